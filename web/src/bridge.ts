// The page's only channel to the native side.
//
// Commands go through the WebKit script message handler "vobrent", whose reply resolves the
// promise with the command's JSON value or rejects it with an Error carrying the error text.
// Events arrive as calls of window.__vobrentEvent(name, payload) made by the native side.

export type EventHandler<P = unknown> = (payload: P) => void;
export type Unlisten = () => void;

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

interface BridgeHost {
  webkit?: { messageHandlers?: { vobrent?: MessageHandler } };
  __vobrentEvent?: (name: string, payload: unknown) => void;
}

// globalThis is window in the web view; tests run without a window and set globals on it.
const host = globalThis as unknown as BridgeHost;

const listeners = new Map<string, Set<EventHandler>>();

function toError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(String(reason));
}

// Arguments without a value are left out, so the native side sees them as absent, not null.
function definedOnly(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const handler = host.webkit?.messageHandlers?.vobrent;
  if (!handler) {
    throw new Error(`native bridge unavailable (window.webkit.messageHandlers.vobrent): ${cmd}`);
  }
  try {
    return (await handler.postMessage({ cmd, args: definedOnly(args) })) as T;
  } catch (reason) {
    throw toError(reason);
  }
}

export function listen<P = unknown>(name: string, handler: EventHandler<P>): Unlisten {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  // A wrapper of its own, so listening twice with one function needs two unlistens.
  const entry: EventHandler = (payload) => handler(payload as P);
  set.add(entry);
  return () => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(name);
  };
}

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  // A copy: handlers may unlisten (or listen) while the event is being delivered.
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (err) {
      // One failing handler must not keep the event from the others.
      console.error(`event handler for "${name}" failed`, err);
    }
  }
}

host.__vobrentEvent = dispatch;
