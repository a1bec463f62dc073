// Records the native side hands to the page, and the records the page keeps of its own sends.

export interface Device {
  id: string;
  name: string;
  ip: string;
  allIps: string[];
  httpPort: number;
  version: string;
  source: string;
  lastSeenMs: number;
}

// Fields may be missing when an older native side answers; readers default them.
export interface SelfInfo {
  id?: string;
  name?: string;
  ips?: string[];
  udpPort?: number;
  httpPort?: number;
  mdnsOk?: boolean;
  udpOk?: boolean;
  protocolVersion?: number;
}

export interface Settings {
  deviceName: string;
  locale: string;
  autoStart: boolean;
  saveDir: string;
  httpPort: number;
  fixedIp: string;
}

export interface HistoryRecord {
  timestamp: number;
  direction: string;
  deviceName: string;
  fileName: string;
  size: number;
  status: string;
  hash: string;
  resumed: boolean;
}

export interface UpdateInfo {
  hasUpdate: boolean;
  version?: string;
  notes?: string;
  error?: string;
}

export interface DirEntry {
  name: string;
  path: string;
}

// incoming-transfer. An offer is known by the sender's address and the id it claims: one id
// from two addresses is two offers. `ip` is missing only from an older native side.
export interface IncomingOffer {
  mid: string;
  ip?: string;
  name: string;
  size: number;
  dir: string;
}

// incoming-done
export interface IncomingDone {
  mid: string;
  ip?: string;
  name?: string;
  size?: number;
}

// Why an offer ended without the user's answer and without incoming-done.
export type IncomingEndReason = 'timeout' | 'sender-gone' | 'save-failed' | 'displaced' | 'disk-full';

// incoming-ended; `error` only for "save-failed"
export interface IncomingEnded {
  mid: string;
  ip?: string;
  name: string;
  reason: IncomingEndReason | string;
  error?: string;
}

// send-progress; `batch` and `index` only for the files of a batch
export interface SendProgressEvent {
  id: string;
  sent: number;
  total: number;
  batch?: string;
  index?: number;
}

export interface SendDoneEvent {
  id: string;
  ok: boolean;
  hash?: string;
  path?: string;
  batch?: string;
  index?: number;
}

export interface SendFailedEvent {
  id: string;
  error: string;
  batch?: string;
  index?: number;
}

export interface BatchDoneEvent {
  batchId: string;
  total: number;
}

export interface ActiveTransfer {
  id: string;
  name: string;
  sent: number;
  total: number;
}

// "refused": the receiver's user refused the file, or let the decision time pass.
export type ItemStatus = 'pending' | 'sending' | 'done' | 'refused' | 'failed';

export interface BatchItem {
  name: string;
  sent: number;
  total: number;
  status: ItemStatus;
  // Why the file was not delivered ("refused" and "failed" only).
  error?: string;
}

export interface Batch {
  id: string;
  items: BatchItem[];
  doneCount: number;
  refusedCount: number;
  failedCount: number;
  // batch-done came: the panel shows the final counts until the user has read the message.
  ended?: boolean;
}

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
export type Listen = (name: string, handler: (payload: never) => void) => () => void;
// Shows a message box; the promise, when there is one, settles once the user has closed it.
export type Notify = (text: string) => void | Promise<void>;
