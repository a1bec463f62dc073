// The three send flows started from a device row. Each flow keeps the device it was started for
// and the id of the transfer or batch it created: pressing another row's button while a picker
// is open, or starting another send meanwhile, never redirects or drops a flow that is running,
// and every send keeps its own panel.
import { translate } from './i18n';
import { baseName, errorMessage } from './format';
import { batchOf, dropBatch, dropTransfer, type AppState } from './state';
import type { Batch, BatchItem, Device, DirEntry, Invoke, Notify } from './types';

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

function newBatch(id: string, items: BatchItem[]): Batch {
  return { id, items, doneCount: 0, refusedCount: 0, failedCount: 0 };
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
    state.transfers.push({ id, name: baseName(path), sent: 0, total: 0 });
    try {
      await deps.invoke('send_file', { id, deviceId: device.id, filePath: path });
    } catch (err) {
      dropTransfer(state, id);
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
  state.batches.push(newBatch(batchId, entries.map((e) => pendingItem(e.name))));
  try {
    await deps.invoke('send_files', {
      batchId,
      deviceId: device.id,
      filePaths: entries.map((e) => e.path),
    });
  } catch (err) {
    dropBatch(state, batchId);
    deps.notify(errorMessage(err));
  }
}

export async function sendClipboardFlow(
  state: AppState,
  deps: FlowDeps,
  device: Device,
): Promise<void> {
  const batchId = deps.newId();
  state.batches.push(newBatch(batchId, []));
  try {
    const read = await deps.invoke<string[] | null>('read_clipboard_files');
    const paths = Array.isArray(read) ? read : [];
    // Cancelled while the clipboard was read: the user no longer wants this batch.
    const batch = batchOf(state, batchId);
    if (batch === undefined) return;
    if (paths.length === 0) {
      dropBatch(state, batchId);
      deps.notify(translate('clipboardEmpty'));
      return;
    }
    batch.items = paths.map((p) => pendingItem(baseName(p)));
    // The native side reads the clipboard again for what it sends.
    await deps.invoke('send_clipboard_files', { batchId, deviceId: device.id });
  } catch (err) {
    dropBatch(state, batchId);
    deps.notify(errorMessage(err));
  }
}
