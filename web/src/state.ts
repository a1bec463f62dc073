// App's state, its start-up and the routing of native events into it. Every function takes the
// state it changes, so the page passes its reactive object and tests pass a plain one.
import { setLocale, translate } from './i18n';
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
  activeTransfer: ActiveTransfer | null;
  batch: Batch | null;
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
    activeTransfer: null,
    batch: null,
    incoming: null,
    incomingQueue: [],
    incomingNotice: null,
    settingsOpen: false,
    historyOpen: false,
    pendingDevice: null,
  };
}

// --- batch items -----------------------------------------------------------------------------

function isBatchPayload(
  p: { id: string; batch?: string; index?: number },
): p is { id: string; batch: string; index: number } {
  return typeof p.batch === 'string' && typeof p.index === 'number';
}

// A payload belongs to an item of the followed batch when batch, index and "{batch}:{index}" agree.
function belongsToBatch(state: AppState, p: { id: string; batch?: string; index?: number }): boolean {
  return (
    isBatchPayload(p) &&
    state.batch !== null &&
    p.batch === state.batch.id &&
    p.id === `${p.batch}:${p.index}`
  );
}

function itemAt(state: AppState, index: number): BatchItem | undefined {
  return state.batch?.items[index];
}

// --- event handlers --------------------------------------------------------------------------

export function onDevicesChanged(state: AppState, devices: Device[]): void {
  state.devices = Array.isArray(devices) ? devices : [];
}

export function onSendProgress(state: AppState, p: SendProgressEvent): void {
  const single = state.activeTransfer;
  if (single !== null && p.id === single.id && p.batch === undefined) {
    single.sent = p.sent;
    single.total = p.total;
  }
  if (belongsToBatch(state, p)) {
    const item = itemAt(state, p.index as number);
    if (item) {
      item.sent = p.sent;
      item.total = p.total;
      item.status = 'sending';
    }
  }
}

export function onSendDone(state: AppState, p: SendDoneEvent, notify: Notify): void {
  if (belongsToBatch(state, p)) {
    const item = itemAt(state, p.index as number);
    const batch = state.batch;
    if (!item || !batch) return;
    item.status = p.ok ? 'done' : 'failed';
    if (p.ok) batch.doneCount += 1;
    else batch.failedCount += 1;
    return;
  }
  if (state.activeTransfer !== null && p.id === state.activeTransfer.id) {
    state.activeTransfer = null;
    notify(translate(p.ok ? 'sendDoneToast' : 'sendFailedToast'));
  }
}

export function onSendFailed(state: AppState, p: SendFailedEvent, notify: Notify): void {
  if (belongsToBatch(state, p)) {
    const item = itemAt(state, p.index as number);
    const batch = state.batch;
    if (!item || !batch) return;
    item.status = 'failed';
    batch.failedCount += 1;
    return;
  }
  if (state.activeTransfer !== null && p.id === state.activeTransfer.id) {
    state.activeTransfer = null;
    notify(`${translate('errorPrefix')}: ${p.error}`);
  }
}

export function onBatchDone(state: AppState, p: BatchDoneEvent, notify: Notify): void {
  const batch = state.batch;
  if (batch === null || p.batchId !== batch.id) return;
  const allDone = batch.items.every((item) => item.status === 'done');
  notify(translate(allDone ? 'batchDone' : 'batchFailed'));
  state.batch = null;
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

// A second offer from the same sender replaces its first; others wait their turn, those from a
// listed device's address ahead of unknown senders' (any host can offer many files at once). The
// prompt shown stays: the user may be about to answer it.
export function onIncomingTransfer(state: AppState, offer: IncomingOffer): void {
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
}

// Ids travel in every heartbeat, so any host can claim one: the device's name is shown only when
// the offer came from one of that device's addresses.
export function senderOf(state: AppState, offer: OfferKey): SenderLabel {
  const device = state.devices.find((d) => d.id === offer.mid);
  const ip = offer.ip;
  if (device && ip !== undefined && (device.ip === ip || (device.allIps ?? []).includes(ip))) {
    return { name: device.name || offer.mid, known: true };
  }
  return { name: translate('unknownDevice', { ip: ip ?? '?' }), known: false };
}
