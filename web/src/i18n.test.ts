import { beforeEach, describe, expect, it } from 'vitest';
import { currentLocale, resolveText, setLocale, tableKeys, translate } from './i18n';

beforeEach(() => setLocale('zh-CN'));

const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

describe('text lookup', () => {
  const tables = {
    'zh-CN': { both: '两者', zhOnly: '只有中文', empty: '' },
    en: { both: 'both', empty: '' },
  };

  it.each([
    ['en', 'both', 'both'],
    ['en', 'zhOnly', '只有中文'], // missing in English: the Chinese text
    ['en', 'nowhere', 'nowhere'], // missing in both: the key itself
    ['en', 'empty', ''], // an empty text counts as present
    ['zh-CN', 'both', '两者'],
    ['fr', 'both', '两者'], // a table that does not exist reads as Chinese
  ])('%s / %s reads %j', (locale, key, expected) => {
    expect(resolveText(tables, locale, key)).toBe(expected);
  });

  it('fills every occurrence of each placeholder', () => {
    expect(translate('deviceCount', { n: 3 })).toBe('3 台在线');
    expect(translate('seenAgo', { s: 12 })).toBe('12 秒前');
    expect(translate('updateFound', { v: '3.3.0' })).toBe('发现新版本 v3.3.0');
    setLocale('en');
    expect(translate('deviceCount', { n: 0 })).toBe('0 online');
    expect(translate('updateFound', { v: '?' })).toBe('New version v? available');
  });

  it('shows an unknown key as itself', () => {
    expect(translate('statusWeird')).toBe('statusWeird');
  });
});

describe('setLocale', () => {
  it.each([
    ['en', 'en'],
    ['zh-CN', 'zh-CN'],
    ['fr', 'zh-CN'],
    ['EN', 'zh-CN'],
    ['', 'zh-CN'],
    [null, 'zh-CN'],
    ['toString', 'zh-CN'], // not a table, even though every object has it
  ])('%j selects %s', (code, expected) => {
    setLocale('en');
    setLocale(code);
    expect(currentLocale.value).toBe(expected);
  });
});

describe('language tables', () => {
  it('hold the same keys in both languages', () => {
    expect(tableKeys('en').sort()).toEqual(tableKeys('zh-CN').sort());
  });

  it('keep the exact texts that carry quotes, dashes and ellipses', () => {
    expect(translate('emptyTitle')).toBe('正在搜索局域网设备…');
    expect(translate('sendChecking')).toBe('计算校验…');
    expect(translate('sendWaiting')).toBe('等待对方确认…');
    setLocale('en');
    expect(translate('emptyFirewall')).toContain('HTTP port (TCP) — otherwise');
    expect(translate('updateChecking')).toBe('Checking…');
    expect(translate('sendChecking')).toBe('Checking…');
    expect(translate('sendWaiting')).toBe('Waiting for the receiver…');
  });

  // The program is the Linux one: no Windows firewall prompt, no Windows folders or autostart.
  it.each(['zh-CN', 'en'])('speak of the Linux program in %s', (locale) => {
    setLocale(locale);
    for (const key of tableKeys(locale)) {
      expect(translate(key), key).not.toMatch(/Windows|AppData|专用网络|private network/);
    }
    for (const key of ['footerHint', 'emptyFirewall']) {
      for (const port of ['UDP 47418', 'UDP 5353', 'mDNS', 'HTTP', 'TCP']) {
        expect(translate(key), key).toContain(port);
      }
    }
    expect(translate('settingsSaveDirHint')).toContain('~/.config/com.qorvix.vobrent/Inbox');
    expect(translate('settingsSaveDirHint')).toContain('data/Inbox');
  });

  it('name the autostart for what it does', () => {
    setLocale('en');
    expect(translate('settingsAutostart')).toBe('Start when you log in');
  });

  it('label the file column', () => {
    expect(translate('colFile')).toBe('文件');
    setLocale('en');
    expect(translate('colFile')).toBe('File');
  });

  // Each device draws its own code, which no other device sees or checks, and which encrypts
  // nothing: the texts say so, and ask the users for nothing (comparing codes cannot work).
  it.each([
    ['zh-CN', /本机/, /6 位数字/, /不会发给其他设备/, /没有设备会核对/, /不加密/, /明文/, /口头|比对|核对一致|告诉对方/],
    ['en', /this device/, /6-digit number/, /not sent to any other device/, /no device checks it/, /encrypts nothing/, /unencrypted/, /aloud|compare|match|share/i],
  ])('describe the pairing code truthfully in %s', (locale, here, number, notSent, notChecked, noCipher, clear, asks) => {
    setLocale(locale as string);
    expect(translate('encryption')).toMatch(here as RegExp);
    const hint = translate('sasConfirm');
    for (const pattern of [here, number, notSent, notChecked, noCipher, clear]) expect(hint).toMatch(pattern as RegExp);
    for (const key of ['encryption', 'sasConfirm', 'sasHint', 'generateSas']) {
      expect(translate(key), key).not.toMatch(asks as RegExp);
      expect(translate(key), key).not.toMatch(/加密生效|加密配对|encrypted transfer is active|Encryption Pairing/);
    }
  });

  it('hold no Chinese in English', () => {
    setLocale('en');
    const chinese = tableKeys('en').filter((key) => CJK.test(translate(key)));
    expect(chinese).toEqual([]);
  });

    it('label the batch counter as what is done, not as a finished batch', () => {
    expect(translate('batchDoneCount')).toBe('已完成');
    setLocale('en');
    expect(translate('batchDoneCount')).toBe('done');
  });
});

// Every text that the page draws comes from the tables, so that English shows no Chinese; the
// language list names each language in itself, as language lists do.
describe('component templates', () => {
  const SOURCES = import.meta.glob<string>(['./App.vue', './components/*.vue'], {
    query: '?raw',
    import: 'default',
    eager: true,
  });
  const AUTONYMS = ['简体中文'];

  it('are all read', () => {
    expect(Object.keys(SOURCES)).toContain('./components/IncomingDialog.vue');
  });

  it.each(Object.entries(SOURCES))('%s draws no Chinese of its own', (_file, source) => {
    const template = source.slice(source.indexOf('<template>'), source.lastIndexOf('</template>'));
    const drawn = AUTONYMS.reduce((text, name) => text.split(name).join(''), template.replace(/<!--[\s\S]*?-->/g, ''));
    expect(drawn.split('\n').filter((line) => CJK.test(line))).toEqual([]);
  });
});
