import { beforeEach, describe, expect, it } from 'vitest';
import { currentLocale, setLocale, translate } from './i18n';
import { browseFolder, checkUpdate, formFromSettings, saveSettings, updateLine } from './settings';
import { clearHistory, historyArgs, isSend, loadHistory, statusKey, statusTone } from './history';
import { createState, onSettingsSaved } from './state';
import { commands, fakeBridge } from './testing/fake-bridge';
import type { HistoryRecord, Settings } from './types';

const stored: Settings = {
  deviceName: 'PC-01',
  locale: 'zh-CN',
  autoStart: true,
  saveDir: 'D:\\Inbox',
  httpPort: 53318,
  fixedIp: '10.0.0.2',
};

beforeEach(() => setLocale('zh-CN'));

describe('settings form', () => {
  it('starts empty and Chinese without loaded settings', () => {
    expect(formFromSettings(null)).toEqual({ deviceName: '', locale: 'zh-CN', autoStart: false, saveDir: '' });
  });

  it('copies the four editable fields', () => {
    expect(formFromSettings(stored)).toEqual({
      deviceName: 'PC-01',
      locale: 'zh-CN',
      autoStart: true,
      saveDir: 'D:\\Inbox',
    });
  });
});

describe('saving', () => {
  it('sends exactly the four form fields and switches the page language once saved', async () => {
    const bridge = fakeBridge({
      save_settings: (args: Record<string, unknown>) => ({ ...stored, ...(args.next as object) }),
    });
    const form = { ...formFromSettings(stored), locale: 'en', deviceName: 'Lab' };
    const pending = saveSettings(bridge, form);
    expect(translate('settings')).toBe('设置'); // not before the native side has answered
    const saved = await pending;
    expect(bridge.calls).toEqual([
      { cmd: 'save_settings', args: { next: { deviceName: 'Lab', locale: 'en', autoStart: true, saveDir: 'D:\\Inbox' } } },
    ]);
    const state = { ...createState(), settings: stored, settingsOpen: true };
    onSettingsSaved(state, saved!);
    expect(currentLocale.value).toBe('en');
    expect(translate('settings')).toBe('Settings');
    expect(state.settings).toMatchObject({ deviceName: 'Lab', fixedIp: '10.0.0.2' });
  });

  it('shows the error and keeps the language when the save fails', async () => {
    const bridge = fakeBridge({ save_settings: new Error('设置写入失败: 拒绝访问') });
    const saved = await saveSettings(bridge, { ...formFromSettings(stored), locale: 'en' });
    expect(saved).toBeNull();
    expect(bridge.notices).toEqual(['操作失败: 设置写入失败: 拒绝访问']);
    expect(currentLocale.value).toBe('zh-CN');
  });
});

describe('save folder', () => {
  it.each([
    ['a chosen folder', '/home/u/下载', '/home/u/下载'],
    ['a cancelled dialog', null, null],
    ['an empty answer', '', null],
    ['a failed dialog', new Error('x'), null],
  ])('%s gives %j', async (_label, answer, expected) => {
    const bridge = fakeBridge({ pick_folder_dialog: answer });
    expect(await browseFolder(bridge.invoke)).toBe(expected);
    // Titled for the save folder, not for a folder to send.
    expect(bridge.calls).toEqual([{ cmd: 'pick_folder_dialog', args: { purpose: 'saveDir' } }]);
  });
});

describe('update check', () => {
  it.each([
    ['a newer version', { hasUpdate: true, version: '3.3.0', notes: '' }, '发现新版本 v3.3.0', true],
    ['an empty version', { hasUpdate: true, version: '' }, '发现新版本 v?', true],
    ['no version', { hasUpdate: true }, '发现新版本 v?', true],
    ['no update', { hasUpdate: false }, '已是最新版本', false],
    ['a failed check', { hasUpdate: false, error: 'offline' }, '已是最新版本', false],
  ])('%s reads %s', async (_label, answer, text, found) => {
    const info = await checkUpdate(fakeBridge({ check_update: answer }).invoke);
    expect(updateLine(info)).toEqual({ text, found });
  });

  it('a rejected call reads as no update', async () => {
    const info = await checkUpdate(fakeBridge({ check_update: new Error('updater 初始化失败: x') }).invoke);
    expect(updateLine(info).text).toBe('已是最新版本');
  });
});

describe('history', () => {
  const record: HistoryRecord = {
    timestamp: 1,
    direction: 'send',
    deviceName: 'A',
    fileName: 'f',
    size: 1,
    status: 'success',
    hash: '',
    resumed: false,
  };

  it.each([
    ['all', {}],
    ['send', { direction: 'send' }],
    ['recv', { direction: 'recv' }],
  ] as const)('filter %s asks with %j', async (filter, args) => {
    expect(historyArgs(filter)).toEqual(args);
    const bridge = fakeBridge({ get_history: [record] });
    expect(await loadHistory(bridge.invoke, filter)).toEqual([record]);
    expect(bridge.calls).toEqual([{ cmd: 'get_history', args }]);
  });

  it('a failed load answers null so the panel keeps its records', async () => {
    expect(await loadHistory(fakeBridge({ get_history: new Error('x') }).invoke, 'all')).toBeNull();
  });

  it('clearing reports whether a reload should follow', async () => {
    const ok = fakeBridge({ clear_history: null });
    expect(await clearHistory(ok.invoke)).toBe(true);
    expect(commands(ok)).toEqual(['clear_history']);
    expect(await clearHistory(fakeBridge({ clear_history: new Error('x') }).invoke)).toBe(false);
  });

  it.each([
    ['success', '成功', 'success'],
    ['failed', '失败', 'failed'],
    ['cancelled', '已取消', 'cancelled'],
    ['rejected', '已拒绝', 'rejected'],
    ['weird', 'statusWeird', 'other'],
    ['', 'status', 'other'],
  ])('status %j reads %s in %s colour', (status, text, tone) => {
    expect(translate(statusKey(status))).toBe(text);
    expect(statusTone(status)).toBe(tone);
  });

  it.each([
    ['send', true],
    ['recv', false],
    ['SEND', false],
    ['', false],
  ])('direction %j counts as sent: %s', (direction, expected) => {
    expect(isSend(direction)).toBe(expected);
  });
});
