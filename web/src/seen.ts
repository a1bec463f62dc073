// "Last seen" in the device list. devices-changed comes only when one of a device's fields
// changes, so the lastSeenMs that it delivered ages in the page while the peer goes on answering.
// Every few seconds, while the page is visible, the sighting times are fetched anew, and the
// relative texts are drawn against a clock that moves with them.
import type { Device, Invoke } from './types';

export const SEEN_REFRESH_MS = 2000;

export interface SeenState {
  devices: Device[];
  nowMs: number; // the moment the relative times are drawn against
}

export interface SeenDeps {
  invoke: Invoke;
  now: () => number;
  visible: () => boolean;
}

// Takes the newer sighting times of the devices shown; which devices are shown is devices-changed's
// business.
export function takeSightings(devices: Device[], fresh: Device[]): void {
  const seen = new Map(fresh.map((d) => [d.id, d.lastSeenMs]));
  for (const device of devices) {
    const at = seen.get(device.id);
    if (typeof at === 'number' && at > device.lastSeenMs) device.lastSeenMs = at;
  }
}

// One tick. A hidden page asks nothing; a failed fetch leaves the times for the next tick.
export async function refreshSeen(state: SeenState, deps: SeenDeps): Promise<void> {
  if (deps.visible()) {
    try {
      const fresh = await deps.invoke<Device[] | null>('list_devices');
      if (Array.isArray(fresh)) takeSightings(state.devices, fresh);
    } catch {
      // nothing to tell the user: the times stay as they were
    }
  }
  state.nowMs = deps.now();
}

// Ticks every SEEN_REFRESH_MS until the returned function is called.
export function startSeenClock(state: SeenState, deps: SeenDeps): () => void {
  const timer = setInterval(() => void refreshSeen(state, deps), SEEN_REFRESH_MS);
  return () => clearInterval(timer);
}
