import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { seenText } from './format';
import { setLocale } from './i18n';
import { refreshSeen, SEEN_REFRESH_MS, startSeenClock, takeSightings, type SeenDeps } from './seen';
import { createState } from './state';
import { commands, fakeBridge } from './testing/fake-bridge';
import type { Device } from './types';

const START = 1_700_000_000_000;
const HEARTBEAT_MS = 5000;

const device = (id: string, lastSeenMs: number): Device => ({
  id,
  name: id,
  ip: '10.0.0.5',
  allIps: ['10.0.0.5'],
  httpPort: 53318,
  version: '3.2.0',
  source: 'udp',
  lastSeenMs,
});

// The native table: a peer heard on every heartbeat, and nothing else about it changes.
function heardEvery5s(id: string): () => Device[] {
  return () => [device(id, Date.now() - (Date.now() % HEARTBEAT_MS))];
}

function deps(bridge: ReturnType<typeof fakeBridge>, visible = () => true): SeenDeps {
  return { invoke: bridge.invoke, now: () => Date.now(), visible };
}

// "刚刚" reads 0 s, "12 秒前" 12 s.
function shownSeconds(text: string): number {
  return text === '刚刚' ? 0 : Number.parseInt(text, 10);
}

beforeEach(() => {
  setLocale('zh-CN');
  vi.useFakeTimers();
  vi.setSystemTime(START);
});

afterEach(() => vi.useRealTimers());

describe('last seen of a device that keeps answering', () => {
  // Between two refreshes the text stays as drawn: a heartbeat that comes meanwhile is shown at the
  // next refresh, so the text may be behind by less than one heartbeat period, never by minutes.
  it('is never more than a few seconds behind its last heartbeat, minutes after devices-changed', async () => {
    const bridge = fakeBridge({ list_devices: heardEvery5s('peer') });
    const state = createState();
    state.devices = [device('peer', START)]; // the one devices-changed, when the peer appeared
    const stop = startSeenClock(state, deps(bridge));
    let worst = 0;
    for (let t = 0; t < 180_000; t += 250) {
      await vi.advanceTimersByTimeAsync(250);
      const realSeconds = (Date.now() % HEARTBEAT_MS) / 1000; // since the last heartbeat
      const shown = shownSeconds(seenText(state.devices[0].lastSeenMs, state.nowMs));
      worst = Math.max(worst, shown - realSeconds);
    }
    stop();
    expect(worst).toBeLessThan(HEARTBEAT_MS / 1000);
    expect(seenText(state.devices[0].lastSeenMs, state.nowMs)).not.toMatch(/^1\d\d /);
  });

  it('stops asking once stopped', async () => {
    const bridge = fakeBridge({ list_devices: heardEvery5s('peer') });
    const stop = startSeenClock(createState(), deps(bridge));
    await vi.advanceTimersByTimeAsync(3 * SEEN_REFRESH_MS);
    expect(commands(bridge)).toEqual(['list_devices', 'list_devices', 'list_devices']);
    stop();
    await vi.advanceTimersByTimeAsync(10 * SEEN_REFRESH_MS);
    expect(commands(bridge)).toHaveLength(3);
  });
});

describe('one refresh', () => {
  it('takes newer sighting times only, of the devices shown only', () => {
    const shown = [device('a', 5000), device('b', 9000), device('gone', 1000)];
    takeSightings(shown, [device('b', 7000), device('a', 8000), device('new', 9999)]);
    expect(shown.map((d) => [d.id, d.lastSeenMs])).toEqual([
      ['a', 8000],
      ['b', 9000], // an older answer does not move it back
      ['gone', 1000], // dropping it is devices-changed's business
    ]);
  });

  it.each([
    ['a hidden page asks nothing', fakeBridge({ list_devices: [device('a', START)] }), false, 0, 1],
    ['a failed fetch keeps the times', fakeBridge({ list_devices: new Error('x') }), true, 1, 1],
    ['an empty answer keeps the times', fakeBridge({ list_devices: null }), true, 1, 1],
  ])('%s, and the clock moves', async (_label, bridge, visible, calls, lastSeenMs) => {
    const state = createState();
    state.devices = [device('a', 1)];
    vi.setSystemTime(START + 60_000);
    await refreshSeen(state, deps(bridge, () => visible));
    expect(commands(bridge)).toHaveLength(calls);
    expect(state.devices[0].lastSeenMs).toBe(lastSeenMs);
    expect(state.nowMs).toBe(START + 60_000);
  });
});
