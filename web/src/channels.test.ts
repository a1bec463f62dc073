import { beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from './i18n';
import { transportPill } from './channels';

beforeEach(() => setLocale('zh-CN'));

describe('the UDP and HTTP pill', () => {
  it.each([
    [{ udpOk: true, udpPort: 47418, httpPort: 53318 }, true, 'UDP 广播 :47418 / HTTP :53318 正常'],
    // a port that nobody serves is not OK, whatever the UDP channel does
    [{ udpOk: true, udpPort: 47418, httpPort: 0 }, false, 'UDP 广播 :47418 正常 / HTTP :0 不可用'],
    [{ udpOk: false, udpPort: 47418, httpPort: 53318 }, false, 'UDP 广播 :47418 不可用 / HTTP :53318 正常'],
    [{ udpOk: false, udpPort: 47418, httpPort: 0 }, false, 'UDP 广播 :47418 不可用 / HTTP :0 不可用'],
    [{}, false, 'UDP 广播 :0 不可用 / HTTP :0 不可用'],
  ])('%j: ok %s, %j', (info, ok, text) => {
    expect(transportPill(info)).toEqual({ ok, text });
  });

  it('names the part that is down in English as well', () => {
    setLocale('en');
    expect(transportPill({ udpOk: true, udpPort: 47418, httpPort: 0 })).toEqual({
      ok: false,
      text: 'UDP broadcast :47418 OK / HTTP :0 Unavailable',
    });
    expect(transportPill(null).ok).toBe(false);
  });
});
