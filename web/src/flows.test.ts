import { beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from './i18n';
import { createState } from './state';
import { sendClipboardFlow, sendFileFlow, sendFolderFlow } from './flows';
import { commands, deferred, fakeBridge } from './testing/fake-bridge';
import type { Device } from './types';

const dev = (id: string): Device => ({
  id,
  name: id,
  ip: '10.0.0.5',
  allIps: [],
  httpPort: 53318,
  version: '3.2.0',
  source: 'mdns',
  lastSeenMs: 0,
});

beforeEach(() => setLocale('zh-CN'));

describe('send-file flow', () => {
  it('follows the new transfer and sends the picked file to the device', async () => {
    const bridge = fakeBridge({ pick_file_dialog: 'C:\\Users\\me\\report.pdf' });
    const state = createState();
    await sendFileFlow(state, bridge, dev('d1'));
    expect(bridge.calls).toEqual([
      { cmd: 'pick_file_dialog', args: {} },
      { cmd: 'send_file', args: { id: 'id-1', deviceId: 'd1', filePath: 'C:\\Users\\me\\report.pdf' } },
    ]);
    expect(state.transfers).toEqual([{ id: 'id-1', name: 'report.pdf', sent: 0, total: 0 }]);
    expect(state.pendingDevice).toBeNull();
    expect(bridge.notices).toEqual([]);
  });

  it.each([
    ['cancelled', null],
    ['failed', new Error('dialog broke')],
  ])('a %s picker ends the flow silently', async (_label, answer) => {
    const bridge = fakeBridge({ pick_file_dialog: answer });
    const state = createState();
    await sendFileFlow(state, bridge, dev('d1'));
    expect(commands(bridge)).toEqual(['pick_file_dialog']);
    expect(state.transfers).toEqual([]);
    expect(state.pendingDevice).toBeNull();
    expect(bridge.notices).toEqual([]);
  });

  it('drops the panel and shows the error when send_file fails', async () => {
    const bridge = fakeBridge({ pick_file_dialog: '/a/b.txt', send_file: new Error('设备不在线') });
    const state = createState();
    await sendFileFlow(state, bridge, dev('d1'));
    expect(state.transfers).toEqual([]);
    expect(bridge.notices).toEqual(['操作失败: 设备不在线']);
  });

  it('keeps its own device when another row is pressed while its picker is open', async () => {
    const picks = [deferred<string>(), deferred<string>()];
    let n = 0;
    const bridge = fakeBridge({ pick_file_dialog: () => picks[n++].promise });
    const state = createState();
    const first = sendFileFlow(state, bridge, dev('d1'));
    const second = sendFileFlow(state, bridge, dev('d2'));
    picks[0].resolve('/x/one.txt');
    await first;
    picks[1].resolve('/x/two.txt');
    await second;
    const sends = bridge.calls.filter((c) => c.cmd === 'send_file').map((c) => c.args.deviceId);
    expect(sends).toEqual(['d1', 'd2']);
    expect(state.transfers.map((t) => t.name)).toEqual(['one.txt', 'two.txt']);
  });

  it('a late failure of an earlier send drops its own panel only', async () => {
    const slow = deferred<null>();
    let n = 0;
    const bridge = fakeBridge({
      pick_file_dialog: '/x/f.txt',
      send_file: () => (n++ === 0 ? slow.promise : null),
    });
    const state = createState();
    const first = sendFileFlow(state, bridge, dev('d1'));
    await sendFileFlow(state, bridge, dev('d2'));
    slow.reject(new Error('设备不在线'));
    await first;
    expect(state.transfers.map((t) => t.id)).toEqual(['id-2']);
    expect(bridge.notices).toEqual(['操作失败: 设备不在线']);
  });
});

describe('send-folder flow', () => {
  const listing = [
    { name: 'a.txt', path: '/pics/a.txt' },
    { name: 'sub/b.txt', path: '/pics/sub/b.txt' },
  ];

  it('follows one pending item per file and sends the paths in the same order', async () => {
    const bridge = fakeBridge({ pick_folder_dialog: '/pics', list_dir: listing });
    const state = createState();
    await sendFolderFlow(state, bridge, dev('d1'));
    expect(bridge.calls.slice(1)).toEqual([
      { cmd: 'list_dir', args: { dirPath: '/pics' } },
      { cmd: 'send_files', args: { batchId: 'id-1', deviceId: 'd1', filePaths: ['/pics/a.txt', '/pics/sub/b.txt'] } },
    ]);
    expect(state.batches).toEqual([
      {
        id: 'id-1',
        items: [
          { name: 'a.txt', sent: 0, total: 0, status: 'pending' },
          { name: 'sub/b.txt', sent: 0, total: 0, status: 'pending' },
        ],
        doneCount: 0,
        refusedCount: 0,
        failedCount: 0,
      },
    ]);
    expect(state.pendingDevice).toBeNull();
  });

  it('a cancelled picker sends nothing', async () => {
    const bridge = fakeBridge({ pick_folder_dialog: null });
    const state = createState();
    await sendFolderFlow(state, bridge, dev('d1'));
    expect(commands(bridge)).toEqual(['pick_folder_dialog']);
    expect(state.batches).toEqual([]);
  });

  it('an empty folder shows the hint and starts no batch', async () => {
    const bridge = fakeBridge({ pick_folder_dialog: '/empty', list_dir: [] });
    const state = createState();
    await sendFolderFlow(state, bridge, dev('d1'));
    expect(commands(bridge)).toEqual(['pick_folder_dialog', 'list_dir']);
    expect(state.batches).toEqual([]);
    expect(bridge.notices).toEqual(['请确认对方设备已安装并打开 Vobrent，且与您在同一网络。']);
  });

  it.each([
    ['list_dir', { list_dir: new Error('不是有效目录') }, '操作失败: 不是有效目录'],
    ['send_files', { list_dir: listing, send_files: new Error('设备不在线') }, '操作失败: 设备不在线'],
  ])('a failing %s shows the error and leaves no batch panel', async (_cmd, answers, text) => {
    const bridge = fakeBridge({ pick_folder_dialog: '/pics', ...answers });
    const state = createState();
    await sendFolderFlow(state, bridge, dev('d1'));
    expect(state.batches).toEqual([]);
    expect(bridge.notices).toEqual([text]);
  });
});

describe('send-clipboard flow', () => {
  it('shows the batch at once, then one item per clipboard path, and sends', async () => {
    const read = deferred<string[]>();
    const bridge = fakeBridge({ read_clipboard_files: () => read.promise });
    const state = createState();
    const flow = sendClipboardFlow(state, bridge, dev('d1'));
    expect(state.batches).toEqual([{ id: 'id-1', items: [], doneCount: 0, refusedCount: 0, failedCount: 0 }]);
    read.resolve(['C:\\a\\x.png', '/b/y.doc']);
    await flow;
    expect(state.batches[0].items.map((i) => i.name)).toEqual(['x.png', 'y.doc']);
    expect(bridge.calls.at(-1)).toEqual({
      cmd: 'send_clipboard_files',
      args: { batchId: 'id-1', deviceId: 'd1' },
    });
  });

  it('an empty clipboard drops the batch and says so', async () => {
    const bridge = fakeBridge({ read_clipboard_files: [] });
    const state = createState();
    await sendClipboardFlow(state, bridge, dev('d1'));
    expect(state.batches).toEqual([]);
    expect(commands(bridge)).toEqual(['read_clipboard_files']);
    expect(bridge.notices).toEqual(['剪贴板中没有文件']);
  });

  it('a failing send drops the batch and shows the error', async () => {
    const bridge = fakeBridge({
      read_clipboard_files: ['/a.txt'],
      send_clipboard_files: new Error('剪贴板中没有文件'),
    });
    const state = createState();
    await sendClipboardFlow(state, bridge, dev('d1'));
    expect(state.batches).toEqual([]);
    expect(bridge.notices).toEqual(['操作失败: 剪贴板中没有文件']);
  });

  it('sends nothing when its batch was cancelled while the clipboard was read', async () => {
    const read = deferred<string[]>();
    const bridge = fakeBridge({ read_clipboard_files: () => read.promise });
    const state = createState();
    const flow = sendClipboardFlow(state, bridge, dev('d1'));
    state.batches = []; // cancel-all
    read.resolve(['/a.txt']);
    await flow;
    expect(commands(bridge)).toEqual(['read_clipboard_files']);
    expect(state.batches).toEqual([]);
    expect(bridge.notices).toEqual([]);
  });

  it('a batch started meanwhile keeps its panel whatever becomes of the older flow', async () => {
    const reads = [deferred<string[]>(), deferred<string[]>()];
    let n = 0;
    const bridge = fakeBridge({ read_clipboard_files: () => reads[n++].promise });
    const state = createState();
    const older = sendClipboardFlow(state, bridge, dev('d1'));
    const newer = sendClipboardFlow(state, bridge, dev('d2'));
    reads[1].resolve(['/n.txt']);
    await newer;
    reads[0].resolve([]);
    await older;
    expect(state.batches.map((b) => [b.id, b.items.map((i) => i.name)])).toEqual([['id-2', ['n.txt']]]);
    expect(bridge.notices).toEqual(['剪贴板中没有文件']);
  });
});
