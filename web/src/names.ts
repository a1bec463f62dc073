// Device names that the user would take for one another. Any peer may announce any name, so
// where two listed devices read alike, the page shows each one's address beside the name.
import type { Device } from './types';

// The form in which two names compare: compatibility forms (full-width letters), letter case,
// invisible format characters and runs of blanks make no difference that the eye would catch.
export function nameKey(name: string): string {
  return name
    .normalize('NFKC')
    .replace(/[\p{Cc}\p{Cf}]/gu, '')
    .replace(/\s+/gu, ' ')
    .trim()
    .toLowerCase();
}

// The keys of the names that more than one listed device bears.
export function sharedNameKeys(devices: readonly Device[]): Set<string> {
  const seen = new Set<string>();
  const shared = new Set<string>();
  for (const device of devices) {
    const key = nameKey(device.name);
    if (seen.has(key)) shared.add(key);
    else seen.add(key);
  }
  return shared;
}
