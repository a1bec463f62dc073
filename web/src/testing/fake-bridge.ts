// A stand-in for the native side in tests: canned answers per command, recorded calls, events
// delivered by hand, message boxes collected instead of shown.
import type { Invoke, Listen, Notify } from '../types';

type Answer = unknown | Error | ((args: Record<string, unknown>) => unknown);

export interface FakeBridge {
  invoke: Invoke;
  listen: Listen;
  notify: Notify;
  newId: () => string;
  emit: (name: string, payload: unknown) => void;
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  notices: string[];
  listened: string[];
  answer: (cmd: string, value: Answer) => void;
}

export function fakeBridge(answers: Record<string, Answer> = {}): FakeBridge {
  const table = new Map<string, Answer>(Object.entries(answers));
  const handlers = new Map<string, (payload: never) => void>();
  const bridge: FakeBridge = {
    calls: [],
    notices: [],
    listened: [],
    invoke: (async (cmd: string, args: Record<string, unknown> = {}) => {
      bridge.calls.push({ cmd, args });
      const answer = table.get(cmd);
      if (answer instanceof Error) throw answer;
      if (typeof answer === 'function') return (answer as (a: Record<string, unknown>) => unknown)(args);
      return answer ?? null;
    }) as Invoke,
    listen: (name, handler) => {
      bridge.listened.push(name);
      handlers.set(name, handler);
      return () => handlers.delete(name);
    },
    notify: (text) => {
      bridge.notices.push(text);
    },
    newId: (() => {
      let n = 0;
      return () => `id-${++n}`;
    })(),
    emit: (name, payload) => handlers.get(name)?.(payload as never),
    answer: (cmd, value) => table.set(cmd, value),
  };
  return bridge;
}

export function commands(bridge: FakeBridge): string[] {
  return bridge.calls.map((c) => c.cmd);
}

// A promise that the test settles by hand, for answers that must arrive late.
export function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
