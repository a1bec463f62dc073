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
  it('offers invoke itself on the global object, for automation', () => {
    expect(host.__vobrentInvoke).toBe(invoke);
  });

  it('rejects with a clear error when there is no native bridge', async () => {
    await expect(invoke('get_self_info')).rejects.toThrow(/native bridge unavailable.*get_self_info/);
  });

  it('posts the command with its arguments and resolves with the answer', async () => {
    const post = fakeWebkit(async () => '{"id":"abc","httpPort":53318}');
    await expect(invoke('get_self_info')).resolves.toEqual({ id: 'abc', httpPort: 53318 });
    await invoke('send_file', { id: 'x', deviceId: 'd', filePath: '/tmp/a' });
    expect(post.mock.calls).toEqual([
      [{ cmd: 'get_self_info', args: {} }],
      [{ cmd: 'send_file', args: { id: 'x', deviceId: 'd', filePath: '/tmp/a' } }],
    ]);
  });

  it('leaves arguments without a value out, keeping null and falsy values', async () => {
    const post = fakeWebkit(async () => '[]');
    await invoke('get_history', { direction: undefined, limit: 0, dir: null, name: '' });
    expect(post).toHaveBeenCalledWith({
      cmd: 'get_history',
      args: { limit: 0, dir: null, name: '' },
    });
  });

  // The native side writes records in their fields' order (and sorts what it assembles); a value
  // handed across as an object would not keep it.
  it('parses the JSON text of the answer, keeping the order of the keys', async () => {
    const settings = '{"deviceName":"PC","locale":"en","autoStart":false,"saveDir":"","httpPort":1,"fixedIp":""}';
    fakeWebkit(async () => settings);
    const got = await invoke<Record<string, unknown>>('get_settings');
    expect(Object.keys(got)).toEqual(['deviceName', 'locale', 'autoStart', 'saveDir', 'httpPort', 'fixedIp']);
    fakeWebkit(async () => '[{"name":"a","path":"/a"},{"name":"b","path":"/b"}]');
    expect((await invoke<object[]>('list_dir')).map((e) => Object.keys(e))).toEqual([
      ['name', 'path'],
      ['name', 'path'],
    ]);
  });

  it.each([
    ['null', null],
    ['"/home/u/a b.txt"', '/home/u/a b.txt'],
    ['"5"', '5'],
    ['[]', []],
  ])('reads the answer %s as %j', async (text, value) => {
    fakeWebkit(async () => text);
    await expect(invoke('pick_file_dialog')).resolves.toEqual(value);
  });

  it.each([
    ['an object instead of text', { id: 'abc' }, /get_self_info answered without JSON text/],
    ['no answer at all', undefined, /get_self_info answered without JSON text/],
    ['text that is not JSON', '{id', /JSON/],
  ])('rejects %s', async (_label, reply, message) => {
    fakeWebkit(async () => reply);
    await expect(invoke('get_self_info')).rejects.toThrow(message);
  });

  it('posts raw bytes as a list of numbers in place of args, for the native side to refuse', async () => {
    const post = fakeWebkit(async () => 'null');
    const buffer = new Uint8Array([9, 0, 123, 255, 9]);
    await invoke('list_dir', new Uint8Array([0, 123, 255]));
    await invoke('list_dir', buffer.subarray(1, 4));
    await invoke('list_dir', new Uint16Array([0x0201]));
    expect(post.mock.calls).toEqual([
      [{ cmd: 'list_dir', bytes: [0, 123, 255] }],
      [{ cmd: 'list_dir', bytes: [0, 123, 255] }],
      [{ cmd: 'list_dir', bytes: [1, 2] }],
    ]);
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
