import { beforeEach, describe, expect, it, vi } from 'vitest';
import { currentLocale, setLocale } from './i18n';
import {
  batchEndText,
  createState,
  dropIncoming,
  EVENT_NAMES,
  answerOffer,
  eventHandlers,
  incomingEndedText,
  onFixedIpChanged,
  onSettingsSaved,
  selfDeviceName,
  senderOf,
  startUp,
  type AppState,
} from './state';
import { device } from './testing/devices';
import { commands, fakeBridge } from './testing/fake-bridge';
import type { Batch, IncomingEnded, IncomingOffer, Settings } from './types';

const settings = (over: Partial<Settings> = {}): Settings => ({
  deviceName: 'PC-01',
  locale: 'zh-CN',
  autoStart: false,
  saveDir: '',
  httpPort: 53318,
  fixedIp: '',
  ...over,
});

function pendingBatch(id: string, count: number): Batch {
  return {
    id,
    items: Array.from({ length: count }, (_, i) => ({ name: `f${i}`, sent: 0, total: 0, status: 'pending' as const })),
    doneCount: 0,
    refusedCount: 0,
    failedCount: 0,
  };
}

// The state with its handlers wired as App wires them, and the message boxes it showed. A box
// stays up until `closeBox` is called, as the page's own waits for the user.
function routed(init: Partial<AppState> = {}) {
  const state = { ...createState(), ...init };
  const notices: string[] = [];
  const open: Array<() => void> = [];
  const notify = (text: string) => {
    notices.push(text);
    return new Promise<void>((resolve) => open.push(resolve));
  };
  const on = eventHandlers(state, notify) as unknown as Record<string, (payload: unknown) => void>;
  const closeBox = async () => {
    open.shift()?.();
    await Promise.resolve();
  };
  return { state, notices, on, closeBox };
}

beforeEach(() => setLocale('zh-CN'));

const transfer = (id: string, name = 'a.bin') => ({ id, name, sent: 0, total: 0 });

describe('single send events', () => {
  const one = () => ({ transfers: [transfer('t1')] });

  it('keeps the last progress of the followed transfer and ignores other ids', () => {
    const { state, on } = routed(one());
    on['send-progress']({ id: 't1', sent: 10, total: 100 });
    on['send-progress']({ id: 't1', sent: 40, total: 100 });
    on['send-progress']({ id: 't2', sent: 99, total: 100 });
    expect(state.transfers).toEqual([{ ...transfer('t1'), sent: 40, total: 100 }]);
  });

  it('ignores progress that carries a batch even when the id matches', () => {
    const { state, on } = routed(one());
    on['send-progress']({ id: 't1', batch: 'b', index: 0, sent: 10, total: 100 });
    expect(state.transfers[0]).toMatchObject({ sent: 0, total: 0 });
  });

  it.each([
    [true, '文件已发送完成'],
    [false, '发送失败'],
  ])('send-done with ok %s closes the panel and shows %s', (ok, text) => {
    const { state, notices, on } = routed(one());
    on['send-done']({ id: 't1', ok, hash: '', path: '' });
    expect(state.transfers).toEqual([]);
    expect(notices).toEqual([text]);
  });

  it('send-failed closes the panel and shows the error after the prefix', () => {
    const { state, notices, on } = routed(one());
    on['send-failed']({ id: 't1', error: '全部 IP 均不可达: HTTP 403 Forbidden' });
    expect(state.transfers).toEqual([]);
    expect(notices).toEqual(['操作失败: 全部 IP 均不可达: HTTP 403 Forbidden']);
  });

  it('builds the texts in the language shown at that moment', () => {
    const { notices, on } = routed(one());
    setLocale('en');
    on['send-failed']({ id: 't1', error: 'x' });
    expect(notices).toEqual(['Operation failed: x']);
  });

  it('final events of other transfers change nothing and show nothing', () => {
    const { state, notices, on } = routed(one());
    on['send-done']({ id: 'old', ok: true });
    on['send-failed']({ id: 'old', error: 'x' });
    expect(state.transfers.map((t) => t.id)).toEqual(['t1']);
    expect(notices).toEqual([]);
  });

  // A second file to a receiver that still asks its user about the first is refused (409): the
  // first send goes on, and its panel with it, until its own answer comes.
  it('each send keeps its own panel and ends with its own event', () => {
    const { state, notices, on } = routed({ transfers: [transfer('t1', 'first.bin'), transfer('t2', 'second.bin')] });
    on['send-progress']({ id: 't2', sent: 5, total: 5 });
    on['send-failed']({ id: 't2', error: '对方仍有一个来自本机的传输在等待确认' });
    expect(state.transfers.map((t) => t.name)).toEqual(['first.bin']);
    on['send-progress']({ id: 't1', sent: 7, total: 9 });
    expect(state.transfers[0]).toMatchObject({ sent: 7, total: 9 });
    on['send-done']({ id: 't1', ok: true, hash: 'h', path: 'p' });
    expect(state.transfers).toEqual([]);
    expect(notices).toEqual(['操作失败: 对方仍有一个来自本机的传输在等待确认', '文件已发送完成']);
  });
});

const REFUSED = '对方拒绝了此文件（或未在 120 秒内确认）';

describe('batch item events', () => {
  it('routes each event to its item by batch, index and "{batch}:{index}"', () => {
    const { state, on } = routed({ batches: [pendingBatch('b1', 4)] });
    on['send-progress']({ batch: 'b1', id: 'b1:0', index: 0, sent: 5, total: 10 });
    on['send-done']({ batch: 'b1', id: 'b1:0', index: 0, ok: true, hash: 'h', path: 'p' });
    on['send-failed']({ batch: 'b1', id: 'b1:1', index: 1, error: 'e' });
    on['send-failed']({ batch: 'b1', id: 'b1:3', index: 3, error: REFUSED });
    on['send-progress']({ batch: 'b1', id: 'b1:2', index: 2, sent: 1, total: 4 });
    const batch = state.batches[0];
    expect(batch.items.map((i) => i.status)).toEqual(['done', 'failed', 'sending', 'refused']);
    expect(batch.items[0]).toMatchObject({ sent: 5, total: 10 });
    expect(batch.items[2]).toMatchObject({ sent: 1, total: 4 });
    expect(batch.items.map((i) => i.error)).toEqual([undefined, 'e', undefined, REFUSED]);
    expect(batch).toMatchObject({ doneCount: 1, refusedCount: 1, failedCount: 1 });
  });

  // Only the receiver's refusal counts as one: it still holds our upload (409), too many offers
  // (503), or no address reached are failures.
  it.each([
    [REFUSED, 'refused'],
    ['对方仍有一个来自本机的传输在等待确认', 'failed'],
    ['全部 IP 均不可达: ' + REFUSED, 'failed'],
  ])('a file that fails with %j is %s', (error, status) => {
    const { state, on } = routed({ batches: [pendingBatch('b1', 1)] });
    on['send-failed']({ batch: 'b1', id: 'b1:0', index: 0, error });
    expect(state.batches[0].items[0].status).toBe(status);
  });

  it('counts a 2xx answer without ok as a failed file', () => {
    const { state, on } = routed({ batches: [pendingBatch('b1', 1)] });
    on['send-done']({ batch: 'b1', id: 'b1:0', index: 0, ok: false });
    expect(state.batches[0]).toMatchObject({ doneCount: 0, failedCount: 1 });
    expect(state.batches[0].items[0].status).toBe('failed');
  });

  it.each([
    ['another batch', { batch: 'b2', id: 'b2:0', index: 0 }],
    ['an id that does not match', { batch: 'b1', id: 'b1:1', index: 0 }],
    ['no index', { batch: 'b1', id: 'b1:0' }],
    ['an index beyond the items', { batch: 'b1', id: 'b1:7', index: 7 }],
  ])('ignores %s', (_label, ids) => {
    const { state, notices, on } = routed({ batches: [pendingBatch('b1', 2)] });
    on['send-progress']({ ...ids, sent: 1, total: 2 });
    on['send-done']({ ...ids, ok: true });
    on['send-failed']({ ...ids, error: 'e' });
    expect(state.batches).toEqual([pendingBatch('b1', 2)]);
    expect(notices).toEqual([]);
  });

  it('leaves the single transfers alone on batch events', () => {
    const { state, on } = routed({ batches: [pendingBatch('b1', 1)], transfers: [transfer('b1:0')] });
    on['send-done']({ batch: 'b1', id: 'b1:0', index: 0, ok: true });
    expect(state.transfers).toHaveLength(1);
  });

  it('routes the events of two batches at once to their own items', () => {
    const { state, on } = routed({ batches: [pendingBatch('b1', 1), pendingBatch('b2', 1)] });
    on['send-done']({ batch: 'b2', id: 'b2:0', index: 0, ok: true });
    on['send-failed']({ batch: 'b1', id: 'b1:0', index: 0, error: REFUSED });
    expect(state.batches.map((b) => b.items[0].status)).toEqual(['refused', 'done']);
  });
});

describe('batch-done', () => {
  const ended = (statuses: readonly string[]) => {
    const batch = pendingBatch('b1', statuses.length);
    statuses.forEach((s, i) => (batch.items[i].status = s as Batch['items'][number]['status']));
    return batch;
  };

  it.each([
    [['done', 'done'], '批量发送完成', 'Batch send complete'],
    [['refused', 'refused', 'refused'], '批量发送结束：3 个被拒绝', 'Batch send finished: 3 refused'],
    [['done', 'refused', 'refused'], '批量发送结束：1 个已完成，2 个被拒绝', 'Batch send finished: 1 done, 2 refused'],
    [['done', 'failed'], '批量发送结束：1 个已完成，1 个失败', 'Batch send finished: 1 done, 1 failed'],
    [['refused', 'failed', 'done'], '批量发送结束：1 个已完成，1 个被拒绝，1 个失败', 'Batch send finished: 1 done, 1 refused, 1 failed'],
    [['done', 'sending'], '批量发送结束：1 个已完成，1 个失败', 'Batch send finished: 1 done, 1 failed'], // never ended: not delivered
  ] as const)('items %j read %j', (statuses, zhText, enText) => {
    expect(batchEndText(ended(statuses))).toBe(zhText);
    setLocale('en');
    expect(batchEndText(ended(statuses))).toBe(enText);
  });

  it('shows the final counts while the message is up, then drops the batch', async () => {
    const batch = pendingBatch('b1', 2);
    const { state, notices, on, closeBox } = routed({ batches: [batch] });
    on['send-done']({ batch: 'b1', id: 'b1:0', index: 0, ok: true });
    on['send-failed']({ batch: 'b1', id: 'b1:1', index: 1, error: REFUSED });
    on['batch-done']({ batchId: 'b1', total: 2 });
    expect(notices).toEqual(['批量发送结束：1 个已完成，1 个被拒绝']);
    expect(state.batches).toHaveLength(1); // still on screen behind the message
    expect(state.batches[0]).toMatchObject({ ended: true, doneCount: 1, refusedCount: 1, failedCount: 0 });
    on['batch-done']({ batchId: 'b1', total: 2 }); // asked once
    expect(notices).toHaveLength(1);
    await closeBox();
    expect(state.batches).toEqual([]);
  });

  it('ignores the completion of a batch the page does not follow', () => {
    const { state, notices, on } = routed({ batches: [pendingBatch('b1', 1)] });
    on['batch-done']({ batchId: 'b0', total: 1 });
    expect(state.batches.map((b) => b.id)).toEqual(['b1']);
    expect(notices).toEqual([]);
    const idle = routed();
    idle.on['batch-done']({ batchId: 'b1', total: 1 });
    expect(idle.notices).toEqual([]);
  });
});

describe('devices-changed', () => {
  it('replaces the list as received', () => {
    const { state, on } = routed({ devices: [device('a', 'A')] });
    const next = [device('b', 'beta'), device('c', 'Gamma')];
    on['devices-changed'](next);
    expect(state.devices).toEqual(next);
  });
});

const offerFrom = (mid: string, ip: string, name: string): IncomingOffer => ({ mid, ip, name, size: 1, dir: '/in' });

describe('incoming offers', () => {
  const offer = (mid: string, name = 'f.txt'): IncomingOffer => ({ mid, name, size: 1, dir: '/in' });

  it('shows the first offer and queues offers from other senders', () => {
    const { state, on } = routed();
    on['incoming-transfer'](offer('m1'));
    on['incoming-transfer'](offer('m2'));
    expect(state.incoming?.mid).toBe('m1');
    expect(state.incomingQueue.map((o) => o.mid)).toEqual(['m2']);
  });

  it('replaces an offer from the same sender in place', () => {
    const { state, on } = routed();
    on['incoming-transfer'](offer('m1', 'a'));
    on['incoming-transfer'](offer('m2', 'b'));
    on['incoming-transfer'](offer('m1', 'a2'));
    on['incoming-transfer'](offer('m2', 'b2'));
    expect(state.incoming?.name).toBe('a2');
    expect(state.incomingQueue.map((o) => o.name)).toEqual(['b2']);
  });

  it('incoming-done closes only its own prompt, then the next offer shows', () => {
    const { state, on } = routed();
    on['incoming-transfer'](offer('m1'));
    on['incoming-transfer'](offer('m2'));
    on['incoming-transfer'](offer('m3'));
    on['incoming-done']({ mid: 'm2', name: 'f.txt', size: 1 }); // a waiting one: leaves the prompt
    expect(state.incoming?.mid).toBe('m1');
    expect(state.incomingQueue.map((o) => o.mid)).toEqual(['m3']);
    on['incoming-done']({ mid: 'm1', name: 'f.txt', size: 1 });
    expect(state.incoming?.mid).toBe('m3');
    on['incoming-done']({ mid: 'unknown', name: 'f.txt', size: 1 });
    expect(state.incoming?.mid).toBe('m3');
    dropIncoming(state, 'm3'); // the prompt answered
    expect(state.incoming).toBeNull();
  });

  // The device's name only for an offer from one of its addresses: ids are in every heartbeat.
  it.each([
    ['its main address', 'm1', '10.0.0.5', { name: 'Lab-PC', known: true }],
    ['another of its addresses', 'm1', '192.168.1.7', { name: 'Lab-PC', known: true }],
    ['its id from a third host', 'm1', '10.0.0.66', { name: '未知设备 10.0.0.66', known: false }],
    ['an id nobody lists', 'm9', '10.0.0.5', { name: '未知设备 10.0.0.5', known: false }],
    ['no address at all', 'm1', undefined, { name: '未知设备 ?', known: false }],
  ])('names the sender of an offer from %s', (_what, mid, ip, expected) => {
    const lab = { ...device('m1', 'Lab-PC'), allIps: ['10.0.0.5', '192.168.1.7'] };
    const state = { ...createState(), devices: [lab] };
    expect(senderOf(state, { mid, ip })).toEqual(expected);
  });

  // Any peer may call itself like another listed device: then the address tells them apart.
  it.each([
    ['the real one', 'm1', '10.0.0.5', { name: 'qg1', known: true, address: '10.0.0.5' }],
    ['the one that took its name', 'm2', '10.0.0.66', { name: 'QG1', known: true, address: '10.0.0.66' }],
    ['a device whose name nobody shares', 'm3', '10.0.0.7', { name: 'Lab-PC', known: true }],
  ])('shows the address of %s when two listed devices share a name', (_what, mid, ip, expected) => {
    const state = {
      ...createState(),
      devices: [
        device('m1', 'qg1'),
        { ...device('m2', 'QG1'), ip: '10.0.0.66', allIps: ['10.0.0.66'] },
        { ...device('m3', 'Lab-PC'), ip: '10.0.0.7', allIps: ['10.0.0.7'] },
      ],
    };
    expect(senderOf(state, { mid, ip })).toEqual(expected);
  });

  it('names an unknown sender in English as well', () => {
    setLocale('en');
    expect(senderOf(createState(), { mid: 'm1', ip: '10.0.0.5' }).name).toBe('Unknown device 10.0.0.5');
  });

  // A host with many addresses may offer many files at once: a listed device's offer does not wait
  // behind them, and the prompt shown stays.
  it('queues offers from listed devices ahead of unknown senders', () => {
    const lab = { ...device('m1', 'Lab-PC'), allIps: ['10.0.0.5', '192.168.1.7'] };
    const { state, on } = routed({ devices: [lab, { ...device('m2', 'Desk'), ip: '10.0.0.6', allIps: [] }] });
    on['incoming-transfer'](offerFrom('x1', '10.0.0.66', 'shown'));
    on['incoming-transfer'](offerFrom('x2', '10.0.0.67', 'u1'));
    on['incoming-transfer'](offerFrom('m1', '192.168.1.7', 'k1'));
    on['incoming-transfer'](offerFrom('x3', '10.0.0.68', 'u2'));
    on['incoming-transfer'](offerFrom('m2', '10.0.0.6', 'k2'));
    on['incoming-transfer'](offerFrom('m1', '10.0.0.69', 'spoof')); // m1's id, not its address
    on['incoming-transfer'](offerFrom('x2', '10.0.0.67', 'u1b')); // replaced in place
    expect(state.incoming?.name).toBe('shown');
    expect(state.incomingQueue.map((o) => o.name)).toEqual(['k1', 'k2', 'u1b', 'u2', 'spoof']);
  });

  it('keeps one id from two addresses as two offers', () => {
    const { state, on } = routed();
    on['incoming-transfer'](offerFrom('m1', '10.0.0.5', 'real'));
    on['incoming-transfer'](offerFrom('m1', '10.0.0.66', 'spoof'));
    expect(state.incoming?.name).toBe('real');
    expect(state.incomingQueue.map((o) => o.name)).toEqual(['spoof']);
    on['incoming-transfer'](offerFrom('m1', '10.0.0.66', 'spoof2')); // same sender: replaced
    expect(state.incomingQueue.map((o) => o.name)).toEqual(['spoof2']);
    on['incoming-done']({ mid: 'm1', ip: '10.0.0.66' }); // the waiting one only
    expect(state.incoming?.name).toBe('real');
    expect(state.incomingQueue).toEqual([]);
    dropIncoming(state, 'm1', '10.0.0.66'); // an answer for another address leaves the prompt
    expect(state.incoming?.name).toBe('real');
    dropIncoming(state, 'm1', '10.0.0.5');
    expect(state.incoming).toBeNull();
  });
});

describe('answering an offer', () => {
  it.each([
    [{ mid: 'm1', ip: '10.0.0.5' }, true, { mid: 'm1', accept: true, ip: '10.0.0.5' }],
    [{ mid: 'm1', ip: '10.0.0.5' }, false, { mid: 'm1', accept: false, ip: '10.0.0.5' }],
    [{ mid: 'm1' }, true, { mid: 'm1', accept: true }], // an offer from an older native side
  ])('%j, accept %s, sends %j', async (offer, accept, args) => {
    const bridge = fakeBridge();
    await answerOffer(bridge.invoke, offer, accept);
    expect(bridge.calls).toEqual([{ cmd: 'respond_incoming', args }]);
  });

  it('settles quietly when the receiver no longer waits', async () => {
    const bridge = fakeBridge({ respond_incoming: new Error('没有待确认的传输') });
    await expect(answerOffer(bridge.invoke, { mid: 'm1', ip: '10.0.0.5' }, true)).resolves.toBeUndefined();
    expect(bridge.notices).toEqual([]);
  });
});

describe('offers that end without an answer', () => {
  const ended = (over: Partial<IncomingEnded> = {}): IncomingEnded => ({
    mid: 'm1',
    ip: '10.0.0.5',
    name: 'a.bin',
    reason: 'timeout',
    ...over,
  });

  it('closes the shown prompt, shows the next offer and keeps why', () => {
    const { state, on, notices } = routed();
    on['incoming-transfer'](offerFrom('m1', '10.0.0.5', 'a.bin'));
    on['incoming-transfer'](offerFrom('m2', '10.0.0.6', 'b.bin'));
    on['incoming-ended'](ended({ reason: 'sender-gone' }));
    expect(state.incoming?.mid).toBe('m2');
    expect(state.incomingQueue).toEqual([]);
    expect(state.incomingNotice?.reason).toBe('sender-gone');
    expect(notices).toEqual([]); // a line in the page, not a message box
  });

  it('drops a waiting offer and leaves the shown prompt', () => {
    const { state, on } = routed();
    on['incoming-transfer'](offerFrom('m1', '10.0.0.5', 'a.bin'));
    on['incoming-transfer'](offerFrom('m2', '10.0.0.6', 'b.bin'));
    on['incoming-ended'](ended({ mid: 'm2', ip: '10.0.0.6', name: 'b.bin' }));
    expect(state.incoming?.mid).toBe('m1');
    expect(state.incomingQueue).toEqual([]);
    expect(state.incomingNotice?.name).toBe('b.bin');
  });

  it('leaves the offer of the same id from another address alone', () => {
    const { state, on } = routed();
    on['incoming-transfer'](offerFrom('m1', '10.0.0.5', 'a.bin'));
    on['incoming-ended'](ended({ ip: '10.0.0.66' }));
    expect(state.incoming?.name).toBe('a.bin');
  });

  // The sender of big2.bin broke off, then resumed and delivered it: the line no longer holds.
  it.each([
    ['an offer', 'incoming-transfer', { mid: 'm1', ip: '10.0.0.5', name: 'a.bin', size: 1, dir: '/in' }, null],
    ['an arrival', 'incoming-done', { mid: 'm1', ip: '10.0.0.5', name: 'a.bin', size: 1 }, null],
    ['another file', 'incoming-transfer', { mid: 'm1', ip: '10.0.0.5', name: 'b.bin', size: 1, dir: '/in' }, 'a.bin'],
    ['another address', 'incoming-done', { mid: 'm1', ip: '10.0.0.66', name: 'a.bin', size: 1 }, 'a.bin'],
    ['another sender id', 'incoming-transfer', { mid: 'm2', ip: '10.0.0.5', name: 'a.bin', size: 1, dir: '/in' }, 'a.bin'],
  ])('%s of the same file from the same sender drops the line, others keep it', (_what, event, payload, kept) => {
    const { state, on } = routed();
    on['incoming-ended'](ended({ reason: 'sender-gone' }));
    on[event](payload);
    expect(state.incomingNotice?.name ?? null).toBe(kept);
  });

  it.each([
    ['timeout', undefined, '「a.bin」未在 120 秒内确认，接收请求已失效', '“a.bin” was not answered within 120 s; the offer has expired'],
    ['sender-gone', undefined, '「a.bin」的发送方已断开，接收请求已撤回', 'The sender of “a.bin” disconnected; the offer was withdrawn'],
    [
      'save-failed',
      'write: No space left on device (os error 28)',
      '「a.bin」保存失败：write: No space left on device (os error 28)',
      '“a.bin” could not be saved: write: No space left on device (os error 28)',
    ],
    ['save-failed', undefined, '「a.bin」保存失败：?', '“a.bin” could not be saved: ?'],
    [
      'displaced',
      undefined,
      '等待确认的接收请求过多，「a.bin」已让位给新的请求',
      'Too many offers were waiting; the offer of “a.bin” made way for a newer one',
    ],
    ['disk-full', undefined, '磁盘空间不足，未能接收「a.bin」', 'Not enough disk space to receive “a.bin”'],
    ['something-new', undefined, '「a.bin」的接收请求已结束', 'The offer of “a.bin” has ended'],
  ])('says why for %s (error %j) in both languages', (reason, error, zhText, enText) => {
    const p = ended({ reason, error });
    expect(incomingEndedText(p)).toBe(zhText);
    setLocale('en');
    expect(incomingEndedText(p)).toBe(enText);
  });
});

describe('start-up', () => {
  const answers = () => ({
    get_settings: settings({ locale: 'en' }),
    get_self_info: { id: 'me', name: 'PC-01', ips: ['10.0.0.2'] },
    list_devices: [device('a', 'A')],
  });

  it('loads settings, this device and the devices in order, then listens', async () => {
    const bridge = fakeBridge(answers());
    const state = createState();
    const unlisten = await startUp(state, bridge);
    expect(commands(bridge)).toEqual(['get_settings', 'get_self_info', 'list_devices']);
    expect(bridge.listened).toEqual([...EVENT_NAMES]);
    expect(unlisten).toHaveLength(EVENT_NAMES.length);
    expect(currentLocale.value).toBe('en');
    expect(state.selfInfo?.name).toBe('PC-01');
    expect(state.devices).toHaveLength(1);

    bridge.emit('devices-changed', []);
    expect(state.devices).toEqual([]);
  });

  it.each([['fr'], ['']])('a settings locale of %j puts the page in Chinese', async (locale) => {
    setLocale('en');
    const bridge = fakeBridge({ ...answers(), get_settings: settings({ locale }) });
    await startUp(createState(), bridge);
    expect(currentLocale.value).toBe('zh-CN');
  });

  it('stops at a failing call: no later call, no listener, only a console line', async () => {
    const bridge = fakeBridge({ ...answers(), get_self_info: new Error('boom') });
    const log = vi.fn();
    const state = createState();
    const unlisten = await startUp(state, { ...bridge, log });
    expect(commands(bridge)).toEqual(['get_settings', 'get_self_info']);
    expect(unlisten).toEqual([]);
    expect(bridge.listened).toEqual([]);
    expect(log).toHaveBeenCalledWith('初始化失败', expect.any(Error));
    expect(state.settings).not.toBeNull(); // what came before the failure stays
    expect(state.devices).toEqual([]);
    expect(bridge.notices).toEqual([]);
  });
});

describe('what App does on its components\' events', () => {
  it('shows the saved name, else the announced name, else nothing', () => {
    const state = createState();
    expect(selfDeviceName(state)).toBe('');
    state.selfInfo = { name: 'Announced' };
    expect(selfDeviceName(state)).toBe('Announced');
    state.settings = settings({ deviceName: '' });
    expect(selfDeviceName(state)).toBe('Announced');
    state.settings = settings({ deviceName: 'Saved' });
    expect(selfDeviceName(state)).toBe('Saved');
  });

  it('records a new fixed address only when settings are loaded', () => {
    const state = createState();
    onFixedIpChanged(state, '10.0.0.2');
    expect(state.settings).toBeNull();
    state.settings = settings({ fixedIp: '10.0.0.2' });
    onFixedIpChanged(state, '');
    expect(state.settings.fixedIp).toBe('');
  });

  it('takes the saved settings, their language and name, and closes the dialog', () => {
    const state = { ...createState(), selfInfo: { name: 'old' }, settingsOpen: true };
    const saved = settings({ deviceName: 'New', locale: 'en' });
    onSettingsSaved(state, saved);
    expect(state.settings).toEqual(saved);
    expect(currentLocale.value).toBe('en');
    expect(state.selfInfo.name).toBe('New');
    expect(state.settingsOpen).toBe(false);
  });
});
