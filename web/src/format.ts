// Number, size, time and name formatting shared by the panels, the prompt and the history.
import { translate } from './i18n';

const MIB = 1048576;
const KIB = 1024;
const GIB = 1073741824;

// Bytes as mebibytes with exactly one decimal, without the unit.
export function formatMB(bytes: number): string {
  return (bytes / MIB).toFixed(1);
}

export function percentText(sent: number, total: number): string {
  if (!(total > 0)) return '0%';
  return `${Math.min(100, Math.floor((sent / total) * 100))}%`;
}

// Failed files do not advance the bar: only finished ones count.
export function batchPercent(doneCount: number, itemCount: number): number {
  if (itemCount === 0) return 0;
  return Math.floor((doneCount / itemCount) * 100);
}

export function itemPercent(sent: number, total: number): number {
  return Math.floor((sent / Math.max(total, 1)) * 100);
}

// The right end of the panel's bottom line. Before the first progress the sender is hashing the
// file; once every byte has gone it waits for the receiver (its user's answer, then its hash
// check). In between, the speed.
export function transferState(sent: number, total: number, speed: number): string {
  if (!(total > 0)) return translate('sendChecking');
  if (sent >= total) return translate('sendWaiting');
  return `${formatMB(speed)} MB/s`;
}

export interface SpeedSample {
  bytes: number;
  atMs: number;
}

export interface SpeedState {
  speed: number; // bytes per second
  sample: SpeedSample;
}

// Minimum time between two samples; a tick that comes sooner would give a jumpy figure.
const MIN_SAMPLE_SECONDS = 0.2;

export function speedTick(state: SpeedState, sent: number, nowMs: number): SpeedState {
  const elapsed = (nowMs - state.sample.atMs) / 1000;
  if (!(elapsed > MIN_SAMPLE_SECONDS)) return state;
  return {
    speed: Math.max(0, Math.round((sent - state.sample.bytes) / elapsed)),
    sample: { bytes: sent, atMs: nowMs },
  };
}

// History sizes: B, KB and MB with one decimal, GB with two.
export function formatSize(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${(bytes / GIB).toFixed(2)} GB`;
}

// Always the Chinese date style with a 24-hour clock, whatever the page's language.
export function formatTime(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString('zh-CN', { hour12: false });
}

// The part after the last "\" or "/": paths may come from either kind of system.
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return path.slice(cut + 1);
}

export function seenText(lastSeenMs: number, nowMs: number): string {
  const s = Math.max(0, Math.floor((nowMs - lastSeenMs) / 1000));
  return s < 2 ? translate('seenNow') : translate('seenAgo', { s });
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// "操作失败: <the command's error>", in the language shown at this moment.
export function errorMessage(err: unknown): string {
  return `${translate('errorPrefix')}: ${errorText(err)}`;
}
