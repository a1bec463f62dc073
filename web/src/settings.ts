// The settings dialog's form, its save and the update check.
import { translate } from './i18n';
import { errorMessage } from './format';
import type { Invoke, Notify, Settings, UpdateInfo } from './types';

// The four settings the user edits; the native side keeps the others.
export interface SettingsForm {
  deviceName: string;
  locale: string;
  autoStart: boolean;
  saveDir: string;
}

export const MAX_DEVICE_NAME_LENGTH = 64;

export function formFromSettings(settings: Settings | null | undefined): SettingsForm {
  return {
    deviceName: settings?.deviceName ?? '',
    locale: settings?.locale ?? 'zh-CN',
    autoStart: settings?.autoStart ?? false,
    saveDir: settings?.saveDir ?? '',
  };
}

// Answers the stored settings, or null after showing the error; the form is left as it was.
export async function saveSettings(
  deps: { invoke: Invoke; notify: Notify },
  form: SettingsForm,
): Promise<Settings | null> {
  const next = {
    deviceName: form.deviceName,
    locale: form.locale,
    autoStart: form.autoStart,
    saveDir: form.saveDir,
  };
  try {
    return await deps.invoke<Settings>('save_settings', { next });
  } catch (err) {
    deps.notify(errorMessage(err));
    return null;
  }
}

// A failing check reads as "no update": the user can do nothing about it anyway.
export async function checkUpdate(invoke: Invoke): Promise<UpdateInfo> {
  try {
    const info = await invoke<UpdateInfo | null>('check_update');
    return info ?? { hasUpdate: false };
  } catch {
    return { hasUpdate: false };
  }
}

export interface UpdateLine {
  text: string;
  found: boolean;
}

export function updateLine(info: UpdateInfo): UpdateLine {
  if (info.hasUpdate === true) {
    return { text: translate('updateFound', { v: info.version || '?' }), found: true };
  }
  return { text: translate('updateLatest'), found: false };
}

// Picks a folder for the save location, in a dialog titled for it (not for a folder to send); a
// cancelled or failed dialog changes nothing.
export async function browseFolder(invoke: Invoke): Promise<string | null> {
  try {
    const path = await invoke<string | null>('pick_folder_dialog', { purpose: 'saveDir' });
    return typeof path === 'string' && path !== '' ? path : null;
  } catch {
    return null;
  }
}
