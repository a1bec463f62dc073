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

// A second offer from the same sender replaces its first; others wait their turn.
export function onIncomingTransfer(state: AppState, offer: IncomingOffer): void {
  if (state.incoming === null) {
    state.incoming = offer;
    return;
  }
  if (state.incoming.mid === offer.mid) {
    state.incoming = offer;
    return;
  }
  const queued = state.incomingQueue.findIndex((o) => o.mid === offer.mid);
  if (queued >= 0) state.incomingQueue[queued] = offer;
  else state.incomingQueue.push(offer);
}

// Closes the prompt of that sender only (answered, or finished on the native side), then shows
// the next waiting offer.
export function dropIncoming(state: AppState, mid: string): void {
  if (state.incoming !== null && state.incoming.mid === mid) {
    state.incoming = state.incomingQueue.shift() ?? null;
    return;
  }
  state.incomingQueue = state.incomingQueue.filter((o) => o.mid !== mid);
}

export function onIncomingDone(state: AppState, p: IncomingDone): void {
  dropIncoming(state, p.mid);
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

// The name of the device that offers a file, or its id when the list does not know it.
export function senderName(state: AppState, mid: string): string {
  return state.devices.find((d) => d.id === mid)?.name || mid;
}
