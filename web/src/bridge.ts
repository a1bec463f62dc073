// The page's only channel to the native side.
//
// Commands go through the WebKit script message handler "vobrent", whose reply resolves the
// promise with the command's result as JSON text, or rejects it with an Error carrying the error
// text. The text is parsed here, so records keep the order of their keys.
// Events arrive as calls of window.__vobrentEvent(name, payload) made by the native side.

export type EventHandler<P = unknown> = (payload: P) => void;
export type Unlisten = () => void;

// A command's arguments: an object, or raw bytes (which no command takes: the native side answers
// them with its bytes-payload error).
export type Args = Record<string, unknown> | ArrayBufferView;

// A typed array would reach the native side as a plain object; bytes travel as a list of numbers.
type Message = { cmd: string; args: Record<string, unknown> } | { cmd: string; bytes: number[] };

interface MessageHandler {
  postMessage(message: Message): Promise<unknown>;
}

interface BridgeHost {
  webkit?: { messageHandlers?: { vobrent?: MessageHandler } };
  __vobrentEvent?: (name: string, payload: unknown) => void;
  __vobrentInvoke?: typeof invoke;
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

function decodeReply(cmd: string, reply: unknown): unknown {
  if (typeof reply !== 'string') throw new Error(`native bridge: ${cmd} answered without JSON text`);
  return JSON.parse(reply);
}

function message(cmd: string, args: Args): Message {
  if (!ArrayBuffer.isView(args)) return { cmd, args: definedOnly(args) };
  return { cmd, bytes: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
}

export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const handler = host.webkit?.messageHandlers?.vobrent;
  if (!handler) {
    throw new Error(`native bridge unavailable (window.webkit.messageHandlers.vobrent): ${cmd}`);
  }
  let reply: unknown;
  try {
    reply = await handler.postMessage(message(cmd, args));
  } catch (reason) {
    throw toError(reason);
  }
  return decodeReply(cmd, reply) as T;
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
// The same invoke for scripts that drive the window from outside the page's bundle (automation).
host.__vobrentInvoke = invoke;
