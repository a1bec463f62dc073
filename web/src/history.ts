// Loading, clearing and drawing the transfer history.
import type { HistoryRecord, Invoke } from './types';

export type HistoryFilter = 'all' | 'send' | 'recv';

// "all" sends no direction at all, which the native side reads as every record.
export function historyArgs(filter: HistoryFilter): Record<string, unknown> {
  return filter === 'all' ? {} : { direction: filter };
}

// The records, or null when the load failed (the panel then keeps what it shows).
export async function loadHistory(
  invoke: Invoke,
  filter: HistoryFilter,
): Promise<HistoryRecord[] | null> {
  try {
    const records = await invoke<HistoryRecord[] | null>('get_history', historyArgs(filter));
    return Array.isArray(records) ? records : [];
  } catch {
    return null;
  }
}

// True when the history was cleared; a failed clear skips the reload.
export async function clearHistory(invoke: Invoke): Promise<boolean> {
  try {
    await invoke('clear_history');
    return true;
  } catch {
    return false;
  }
}

export function isSend(direction: string): boolean {
  return direction === 'send';
}

// "success" reads the text under "statusSuccess"; an unknown status shows the built key itself.
export function statusKey(status: string): string {
  return `status${status.charAt(0).toUpperCase()}${status.slice(1)}`;
}

export type StatusTone = 'success' | 'failed' | 'cancelled' | 'rejected' | 'other';

export function statusTone(status: string): StatusTone {
  switch (status) {
    case 'success':
    case 'failed':
    case 'cancelled':
    case 'rejected':
      return status;
    default:
      return 'other';
  }
}
