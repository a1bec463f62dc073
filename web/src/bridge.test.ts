import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen } from './bridge';

type Host = Record<string, unknown>;
const host = globalThis as unknown as Host;

function fakeWebkit(postMessage: (msg: unknown) => unknown) {
  const spy = vi.fn(postMessage);
  host.webkit = { messageHandlers: { vobrent: { postMessage: spy } } };
  return spy;
}

function emit(name: string, payload: unknown): void {
  (host.__vobrentEvent as (n: string, p: unknown) => void)(name, payload);
}

afterEach(() => {
  delete host.webkit;
  vi.restoreAllMocks();
});

describe('invoke', () => {
  it('rejects with a clear error when there is no native bridge', async () => {
    await expect(invoke('get_self_info')).rejects.toThrow(/native bridge unavailable.*get_self_info/);
  });

  it('posts the command with its arguments and resolves with the answer', async () => {
    const post = fakeWebkit(async () => ({ id: 'abc', httpPort: 53318 }));
    await expect(invoke('get_self_info')).resolves.toEqual({ id: 'abc', httpPort: 53318 });
    await invoke('send_file', { id: 'x', deviceId: 'd', filePath: '/tmp/a' });
    expect(post.mock.calls).toEqual([
      [{ cmd: 'get_self_info', args: {} }],
      [{ cmd: 'send_file', args: { id: 'x', deviceId: 'd', filePath: '/tmp/a' } }],
    ]);
  });

  it('leaves arguments without a value out, keeping null and falsy values', async () => {
    const post = fakeWebkit(async () => []);
    await invoke('get_history', { direction: undefined, limit: 0, dir: null, name: '' });
    expect(post).toHaveBeenCalledWith({
      cmd: 'get_history',
      args: { limit: 0, dir: null, name: '' },
    });
  });

  it('rejects with the native error text', async () => {
    fakeWebkit(async () => {
      throw new Error('设备不在线');
    });
    await expect(invoke('send_file')).rejects.toThrow(new Error('设备不在线'));
  });

  it.each([
    ['a rejected non-Error value', () => Promise.reject('端口无效')],
    ['a synchronous throw', () => {
      throw '端口无效';
    }],
  ])('turns %s into an Error', async (_label, post) => {
    fakeWebkit(post);
    const err = await invoke('save_settings').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe('端口无效');
  });
});

describe('listen', () => {
  it('installs the event entry point on the global object', () => {
    expect(typeof host.__vobrentEvent).toBe('function');
  });

  it('delivers payloads to the listeners of that event only, until unlistened', () => {
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const unA = listen('send-progress', a);
    const unB = listen('send-progress', b);
    const unOther = listen('send-done', other);

    emit('send-progress', { id: 't', sent: 1, total: 2 });
    expect(a).toHaveBeenCalledWith({ id: 't', sent: 1, total: 2 });
    expect(b).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();

    unA();
    unA(); // a second call is harmless
    emit('send-progress', { id: 't', sent: 2, total: 2 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);

    unB();
    unOther();
    emit('send-progress', {});
    expect(b).toHaveBeenCalledTimes(2);
  });

  it('ignores events nobody listens to', () => {
    expect(() => emit('window-shown', null)).not.toThrow();
  });

  it('keeps delivering when a handler throws or unlistens during delivery', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const unThrowing = listen('batch-done', () => {
      throw new Error('boom');
    });
    const unSelf: () => void = listen('batch-done', () => {
      seen.push('self');
      unSelf();
    });
    const unLast = listen('batch-done', () => seen.push('last'));

    emit('batch-done', { batchId: 'b' });
    emit('batch-done', { batchId: 'b' });
    expect(seen).toEqual(['self', 'last', 'last']);
    expect(console.error).toHaveBeenCalledTimes(2);

    unThrowing();
    unLast();
  });

  it('counts the same function listened twice as two listeners', () => {
    const h = vi.fn();
    const un1 = listen('devices-changed', h);
    const un2 = listen('devices-changed', h);
    emit('devices-changed', []);
    expect(h).toHaveBeenCalledTimes(2);
    un1();
    emit('devices-changed', []);
    expect(h).toHaveBeenCalledTimes(3);
    un2();
  });
});
