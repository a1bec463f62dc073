// The three send flows started from a device row. Each flow keeps the device it was started for
// and the id of the transfer or batch it created: pressing another row's button while a picker
// is open, or starting another send meanwhile, never redirects or drops a flow that is running.
import { translate } from './i18n';
import { baseName, errorMessage } from './format';
import type { AppState } from './state';
import type { BatchItem, Device, DirEntry, Invoke, Notify } from './types';

export interface FlowDeps {
  invoke: Invoke;
  notify: Notify;
  newId: () => string;
}

export function newUuid(): string {
  return crypto.randomUUID();
}

function pendingItem(name: string): BatchItem {
  return { name, sent: 0, total: 0, status: 'pending' };
}

// The pickers report no failure: a failed dialog reads as a cancelled one.
async function pick(invoke: Invoke, cmd: 'pick_file_dialog' | 'pick_folder_dialog'): Promise<string | null> {
  try {
    const path = await invoke<string | null>(cmd);
    return typeof path === 'string' && path !== '' ? path : null;
  } catch {
    return null;
  }
}

// While a picker is open the page marks the device it was opened for.
function releasePending(state: AppState, device: Device): void {
  if (state.pendingDevice?.id === device.id) state.pendingDevice = null;
}

export async function sendFileFlow(state: AppState, deps: FlowDeps, device: Device): Promise<void> {
  state.pendingDevice = device;
  try {
    const path = await pick(deps.invoke, 'pick_file_dialog');
    if (path === null) return;
    const id = deps.newId();
    state.activeTransfer = { id, name: baseName(path), sent: 0, total: 0 };
    try {
      await deps.invoke('send_file', { id, deviceId: device.id, filePath: path });
    } catch (err) {
      if (state.activeTransfer?.id === id) state.activeTransfer = null;
      deps.notify(errorMessage(err));
    }
  } finally {
    releasePending(state, device);
  }
}

export async function sendFolderFlow(state: AppState, deps: FlowDeps, device: Device): Promise<void> {
  state.pendingDevice = device;
  try {
    const folder = await pick(deps.invoke, 'pick_folder_dialog');
    if (folder !== null) await sendFolder(state, deps, device, folder);
  } finally {
    releasePending(state, device);
  }
}

export async function sendFolder(
  state: AppState,
  deps: FlowDeps,
  device: Device,
  folder: string,
): Promise<void> {
  let entries: DirEntry[];
  try {
    const listed = await deps.invoke<DirEntry[] | null>('list_dir', { dirPath: folder });
    entries = Array.isArray(listed) ? listed : [];
  } catch (err) {
    deps.notify(errorMessage(err));
    return;
  }
  if (entries.length === 0) {
    deps.notify(translate('emptyHint'));
    return;
  }
  const batchId = deps.newId();
  // Item i is the file the native side sends as index i.
  state.batch = {
    id: batchId,
    items: entries.map((e) => pendingItem(e.name)),
    doneCount: 0,
    failedCount: 0,
  };
  try {
    await deps.invoke('send_files', {
      batchId,
      deviceId: device.id,
      filePaths: entries.map((e) => e.path),
    });
  } catch (err) {
    if (state.batch?.id === batchId) state.batch = null;
    deps.notify(errorMessage(err));
  }
}

export async function sendClipboardFlow(
  state: AppState,
  deps: FlowDeps,
  device: Device,
): Promise<void> {
  const batchId = deps.newId();
  state.batch = { id: batchId, items: [], doneCount: 0, failedCount: 0 };
  const stillMine = () => state.batch !== null && state.batch.id === batchId;
  try {
    const read = await deps.invoke<string[] | null>('read_clipboard_files');
    const paths = Array.isArray(read) ? read : [];
    // Cancelled or replaced while the clipboard was read: the user no longer wants this batch.
    if (!stillMine()) return;
    if (paths.length === 0) {
      state.batch = null;
      deps.notify(translate('clipboardEmpty'));
      return;
    }
    state.batch!.items = paths.map((p) => pendingItem(baseName(p)));
    // The native side reads the clipboard again for what it sends.
    await deps.invoke('send_clipboard_files', { batchId, deviceId: device.id });
  } catch (err) {
    if (stillMine()) state.batch = null;
    deps.notify(errorMessage(err));
  }
}
