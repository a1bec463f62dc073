// App's state, its start-up and the routing of native events into it. Every function takes the
// state it changes, so the page passes its reactive object and tests pass a plain one.
import { setLocale, translate } from './i18n';
import { nameKey, sharedNameKeys } from './names';
import type {
  ActiveTransfer,
  Batch,
  BatchDoneEvent,
  BatchItem,
  Device,
  IncomingDone,
  IncomingEnded,
  IncomingOffer,
  Invoke,
  Listen,
  Notify,
  SelfInfo,
  SendDoneEvent,
  SendFailedEvent,
  SendProgressEvent,
  Settings,
} from './types';

export interface AppState {
  selfInfo: SelfInfo | null;
  devices: Device[];
  // The moment the device list's "last seen" texts are drawn against (seen.ts moves it).
  nowMs: number;
  settings: Settings | null;
  // Every single send and every batch the user started that has not ended yet: each keeps its
  // own panel until its final event, its cancellation, or its failure to start.
  transfers: ActiveTransfer[];
  batches: Batch[];
  // The offer shown in the prompt; offers from other senders wait in `incomingQueue`.
  incoming: IncomingOffer | null;
  incomingQueue: IncomingOffer[];
  // Why the last offer ended without an answer; shown as one line until dismissed.
  incomingNotice: IncomingEnded | null;
  settingsOpen: boolean;
  historyOpen: boolean;
  pendingDevice: Device | null;
}

export function createState(): AppState {
  return {
    selfInfo: null,
    devices: [],
    nowMs: Date.now(),
    settings: null,
    transfers: [],
    batches: [],
    incoming: null,
    incomingQueue: [],
    incomingNotice: null,
    settingsOpen: false,
    historyOpen: false,
    pendingDevice: null,
  };
}

// --- the sends followed ----------------------------------------------------------------------

export function transferOf(state: AppState, id: string): ActiveTransfer | undefined {
  return state.transfers.find((t) => t.id === id);
}

export function dropTransfer(state: AppState, id: string): void {
  state.transfers = state.transfers.filter((t) => t.id !== id);
}

export function batchOf(state: AppState, id: string): Batch | undefined {
  return state.batches.find((b) => b.id === id);
}

export function dropBatch(state: AppState, id: string): void {
  state.batches = state.batches.filter((b) => b.id !== id);
}

// The item of a followed batch that a payload belongs to: its batch, its index and its id
// "{batch}:{index}" agree, and the batch has an item at that index.
function itemOf(
  state: AppState,
  p: { id: string; batch?: string; index?: number },
): { batch: Batch; item: BatchItem } | null {
  if (typeof p.batch !== 'string' || typeof p.index !== 'number' || p.id !== `${p.batch}:${p.index}`) {
    return null;
  }
  const batch = batchOf(state, p.batch);
  const item = batch?.items[p.index];
  return batch && item ? { batch, item } : null;
}

// The receiver's fixed text for a file that its user refused or did not answer in time (403).
export const REFUSED_BY_RECEIVER = '对方拒绝了此文件（或未在 120 秒内确认）';

function endItem(batch: Batch, item: BatchItem, status: 'done' | 'refused' | 'failed', error?: string): void {
  item.status = status;
  if (error !== undefined) item.error = error;
  if (status === 'done') batch.doneCount += 1;
  else if (status === 'refused') batch.refusedCount += 1;
  else batch.failedCount += 1;
}

// --- event handlers --------------------------------------------------------------------------

export function onDevicesChanged(state: AppState, devices: Device[]): void {
  state.devices = Array.isArray(devices) ? devices : [];
}

// A payload that carries a batch is about a batch item, whatever its id; one without is about
// a single send.
export function onSendProgress(state: AppState, p: SendProgressEvent): void {
  if (p.batch !== undefined) {
    const at = itemOf(state, p);
    if (at === null) return;
    at.item.sent = p.sent;
    at.item.total = p.total;
    at.item.status = 'sending';
    return;
  }
  const single = transferOf(state, p.id);
  if (single) {
    single.sent = p.sent;
    single.total = p.total;
  }
}

export function onSendDone(state: AppState, p: SendDoneEvent, notify: Notify): void {
  if (p.batch !== undefined) {
    const at = itemOf(state, p);
    if (at !== null) endItem(at.batch, at.item, p.ok ? 'done' : 'failed');
    return;
  }
  if (transferOf(state, p.id) === undefined) return;
  dropTransfer(state, p.id);
  notify(translate(p.ok ? 'sendDoneToast' : 'sendFailedToast'));
}

export function onSendFailed(state: AppState, p: SendFailedEvent, notify: Notify): void {
  if (p.batch !== undefined) {
    const at = itemOf(state, p);
    if (at !== null) endItem(at.batch, at.item, p.error === REFUSED_BY_RECEIVER ? 'refused' : 'failed', p.error);
    return;
  }
  if (transferOf(state, p.id) === undefined) return;
  dropTransfer(state, p.id);
  notify(`${translate('errorPrefix')}: ${p.error}`);
}

// "批量发送完成" when every file arrived; otherwise what became of the files, refusals apart
// from failures ("批量发送结束：1 个已完成，2 个被拒绝").
export function batchEndText(batch: Batch): string {
  const count = (status: string) => batch.items.filter((i) => i.status === status).length;
  const done = count('done');
  const refused = count('refused');
  const failed = batch.items.length - done - refused;
  if (failed === 0 && refused === 0) return translate('batchDone');
  const parts: Array<[string, number]> = [
    ['batchPartDone', done],
    ['batchPartRefused', refused],
    ['batchPartFailed', failed],
  ];
  const summary = parts
    .filter(([, n]) => n > 0)
    .map(([key, n]) => translate(key, { n }))
    .join(translate('listSeparator'));
  return translate('batchEnded', { summary });
}

// The panel stays with its final counts while the message is up, and goes once it is read.
export async function onBatchDone(state: AppState, p: BatchDoneEvent, notify: Notify): Promise<void> {
  const batch = batchOf(state, p.batchId);
  if (batch === undefined || batch.ended) return;
  batch.ended = true;
  await notify(batchEndText(batch));
  dropBatch(state, batch.id);
}

// An offer is known by the address it came from and the id it claims. Without an address (an
// older native side, or a caller that has none) the id alone decides.
export interface OfferKey {
  mid: string;
  ip?: string;
}

export function sameOffer(a: OfferKey, b: OfferKey): boolean {
  return a.mid === b.mid && (a.ip === undefined || b.ip === undefined || a.ip === b.ip);
}

// The line about an offer that ended goes once the same sender offers or delivers the same file
// again (a resume after a broken connection): what it said no longer holds.
function dropNoticeAbout(state: AppState, p: OfferKey & { name?: string }): void {
  const notice = state.incomingNotice;
  if (notice !== null && notice.name === p.name && sameOffer(notice, p)) state.incomingNotice = null;
}

// A second offer from the same sender replaces its first; others wait their turn, those from a
// listed device's address ahead of unknown senders' (any host can offer many files at once). The
// prompt shown stays: the user may be about to answer it.
export function onIncomingTransfer(state: AppState, offer: IncomingOffer): void {
  dropNoticeAbout(state, offer);
  if (state.incoming === null || sameOffer(state.incoming, offer)) {
    state.incoming = offer;
    return;
  }
  const queue = state.incomingQueue;
  const queued = queue.findIndex((o) => sameOffer(o, offer));
  if (queued >= 0) {
    queue[queued] = offer;
    return;
  }
  const firstUnknown = senderOf(state, offer).known
    ? queue.findIndex((o) => !senderOf(state, o).known)
    : -1;
  if (firstUnknown >= 0) queue.splice(firstUnknown, 0, offer);
  else queue.push(offer);
}

// Closes the prompt of that offer only (answered, or finished on the native side), then shows
// the next waiting offer.
export function dropIncoming(state: AppState, mid: string, ip?: string): void {
  const key = { mid, ip };
  if (state.incoming !== null && sameOffer(state.incoming, key)) {
    state.incoming = state.incomingQueue.shift() ?? null;
    return;
  }
  state.incomingQueue = state.incomingQueue.filter((o) => !sameOffer(o, key));
}

// The user's answer to an offer. The address picks the offer when two senders claim one id. A
// failure is not shown: the receiver had stopped waiting (an incoming-ended says why, or has),
// and the prompt must close either way.
export async function answerOffer(invoke: Invoke, offer: OfferKey, accept: boolean): Promise<void> {
  const args: Record<string, unknown> = { mid: offer.mid, accept };
  if (offer.ip !== undefined) args.ip = offer.ip;
  try {
    await invoke('respond_incoming', args);
  } catch {
    // nothing to do: see above
  }
}

export function onIncomingDone(state: AppState, p: IncomingDone): void {
  dropIncoming(state, p.mid, p.ip);
  dropNoticeAbout(state, p);
}

// The offer can no longer be answered (nobody answered in time, the sender went, or the accepted
// file could not be saved): its prompt goes, and the page says why.
export function onIncomingEnded(state: AppState, p: IncomingEnded): void {
  dropIncoming(state, p.mid, p.ip);
  state.incomingNotice = p;
}

const END_REASON_KEYS: Record<string, string> = {
  timeout: 'incomingEndedTimeout',
  'sender-gone': 'incomingEndedSenderGone',
  'save-failed': 'incomingEndedSaveFailed',
  displaced: 'incomingEndedDisplaced',
  'disk-full': 'incomingEndedDiskFull',
};

// The notice's line in the language shown now; a reason this page does not know still says
// that the offer ended.
export function incomingEndedText(p: IncomingEnded): string {
  const key = END_REASON_KEYS[p.reason] ?? 'incomingEndedOther';
  return translate(key, { name: p.name, error: p.error || '?' });
}

// The events App listens to, in the order it registers them.
export const EVENT_NAMES = [
  'devices-changed',
  'send-progress',
  'send-done',
  'send-failed',
  'batch-done',
  'incoming-transfer',
  'incoming-done',
  'incoming-ended',
] as const;

export type EventName = (typeof EVENT_NAMES)[number];

export function eventHandlers(
  state: AppState,
  notify: Notify,
): Record<EventName, (payload: never) => void> {
  return {
    'devices-changed': (p: Device[]) => onDevicesChanged(state, p),
    'send-progress': (p: SendProgressEvent) => onSendProgress(state, p),
    'send-done': (p: SendDoneEvent) => onSendDone(state, p, notify),
    'send-failed': (p: SendFailedEvent) => onSendFailed(state, p, notify),
    'batch-done': (p: BatchDoneEvent) => onBatchDone(state, p, notify),
    'incoming-transfer': (p: IncomingOffer) => onIncomingTransfer(state, p),
    'incoming-done': (p: IncomingDone) => onIncomingDone(state, p),
    'incoming-ended': (p: IncomingEnded) => onIncomingEnded(state, p),
  };
}

// --- start-up --------------------------------------------------------------------------------

export interface StartDeps {
  invoke: Invoke;
  listen: Listen;
  notify: Notify;
  log?: (message: string, err: unknown) => void;
}

// Settings, this device and the device list, one after another, then the listeners. A failing
// step is logged and ends the start-up: later steps, the listeners included, are skipped.
export async function startUp(state: AppState, deps: StartDeps): Promise<Array<() => void>> {
  const unlisteners: Array<() => void> = [];
  const log = deps.log ?? ((message, err) => console.error(message, err));
  try {
    const settings = await deps.invoke<Settings | null>('get_settings');
    state.settings = settings ?? null;
    if (settings) setLocale(settings.locale);
    state.selfInfo = (await deps.invoke<SelfInfo | null>('get_self_info')) ?? null;
    const devices = await deps.invoke<Device[]>('list_devices');
    state.devices = Array.isArray(devices) ? devices : [];
    const handlers = eventHandlers(state, deps.notify);
    for (const name of EVENT_NAMES) unlisteners.push(deps.listen(name, handlers[name]));
  } catch (err) {
    log('初始化失败', err);
  }
  return unlisteners;
}

// --- what App does on its components' events ----------------------------------------------

// SelfCard shows the saved name first, then what discovery announces.
export function selfDeviceName(state: AppState): string {
  return state.settings?.deviceName || state.selfInfo?.name || '';
}

export function onFixedIpChanged(state: AppState, ip: string): void {
  if (state.settings !== null) state.settings.fixedIp = ip;
}

export function onSettingsSaved(state: AppState, saved: Settings): void {
  state.settings = saved;
  setLocale(saved.locale);
  if (state.selfInfo !== null) state.selfInfo.name = saved.deviceName;
  state.settingsOpen = false;
}

export interface SenderLabel {
  name: string;
  // The offer came from an address of the listed device whose id it claims.
  known: boolean;
  // The address the offer came from, when another listed device bears a name like this one's:
  // the name alone would not tell the user which of the two asks.
  address?: string;
}

// Ids travel in every heartbeat, so any host can claim one: the device's name is shown only when
// the offer came from one of that device's addresses.
export function senderOf(state: AppState, offer: OfferKey): SenderLabel {
  const device = state.devices.find((d) => d.id === offer.mid);
  const ip = offer.ip;
  if (device && ip !== undefined && (device.ip === ip || (device.allIps ?? []).includes(ip))) {
    const label: SenderLabel = { name: device.name || offer.mid, known: true };
    if (sharedNameKeys(state.devices).has(nameKey(device.name))) label.address = ip;
    return label;
  }
  return { name: translate('unknownDevice', { ip: ip ?? '?' }), known: false };
}
