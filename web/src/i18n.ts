// The page's two language tables and the text lookup. Every visible text goes through
// `translate`, which reads `currentLocale`, so switching the language redraws all texts at once.
import { ref } from 'vue';

export type Table = Record<string, string>;

const zh: Table = {
  appName: '沃传 Vobrent',
  appTagline: '同一局域网内互传，拖进去就传完',
  deviceCount: '{n} 台在线',
  settings: '设置',
  history: '传输历史',
  footerHint: '如启用了防火墙，请放行 UDP 47418、mDNS（UDP 5353）和 Vobrent 的 HTTP 端口（TCP）；两台设备需在同一网络（WiFi 或有线局域网）。',
  errorPrefix: '操作失败',
  sendDoneToast: '文件已发送完成',
  sendFailedToast: '发送失败',
  batchDone: '批量发送完成',
  batchEnded: '批量发送结束：{summary}',
  batchPartDone: '{n} 个已完成',
  batchPartRefused: '{n} 个被拒绝',
  batchPartFailed: '{n} 个失败',
  listSeparator: '，',
  selfSection: '本机',
  settingsDeviceName: '设备名（其他设备看到的名称）',
  deviceName: '设备名',
  localIps: '本机 IP',
  fixedMark: '✓ 固定',
  unfixIp: '取消固定',
  fixedIpHint: '↑ 点击上面任一 IP 按钮设为固定 IP（设好后广播用这个 IP，对方看到的你的 IP 就固定了）',
  channel: '发现通道',
  channelMdns: 'mDNS',
  channelUdp: 'UDP 广播',
  channelOk: '正常',
  channelDown: '不可用',
  encryption: '配对码（仅本机）',
  generateSas: '生成配对码',
  regenerateSas: '重新生成',
  sasHint: '点击生成 6 位配对码',
  sasConfirm: '这是本机随机生成的 6 位数字，不会发给其他设备，也没有设备会核对它；它不加密任何内容，文件在局域网中以明文传输',
  deviceSection: '局域网设备',
  sourceMdns: 'mDNS',
  sourceUdp: 'UDP',
  seenNow: '刚刚',
  seenAgo: '{s} 秒前',
  sendFile: '发送文件',
  sendFolder: '发送文件夹',
  sendClipboard: '发送剪贴板',
  emptyTitle: '正在搜索局域网设备…',
  emptyHint: '请确认对方设备已安装并打开 Vobrent，且与您在同一网络。',
  emptyFirewall: '如启用了防火墙，请放行 UDP 47418、mDNS（UDP 5353）和 Vobrent 的 HTTP 端口（TCP），否则其他设备无法发现本机或向本机发送文件。',
  clipboardEmpty: '剪贴板中没有文件',
  sendCancel: '取消',
  sendCancelBtn: '取消传输',
  sendChecking: '计算校验…',
  sendWaiting: '等待对方确认…',
  batchTitle: '批量发送',
  batchDoneCount: '已完成',
  batchCancelAll: '取消全部',
  incomingTitle: '收到文件',
  incomingFromHint: '局域网设备请求向您发送文件，请确认接收',
  colDevice: '设备',
  colFile: '文件',
  colSize: '大小',
  colTime: '时间',
  colStatus: '状态',
  savePath: '保存到',
  incomingReject: '拒绝',
  incomingAccept: '接受',
  unknownDevice: '未知设备 {ip}',
  sameName: '同名',
  sameNameHint: '另有一台在线设备也叫这个名字，请按地址区分',
  incomingEndedTimeout: '「{name}」未在 120 秒内确认，接收请求已失效',
  incomingEndedSenderGone: '「{name}」的发送方已断开，接收请求已撤回',
  incomingEndedSaveFailed: '「{name}」保存失败：{error}',
  incomingEndedDisplaced: '等待确认的接收请求过多，「{name}」已让位给新的请求',
  incomingEndedDiskFull: '磁盘空间不足，未能接收「{name}」',
  incomingEndedOther: '「{name}」的接收请求已结束',
  settingsTitle: '设置',
  settingsLocale: '界面语言',
  settingsAutostart: '开机自动启动',
  settingsSaveDir: '文件保存位置',
  settingsBrowseFolder: '选择文件夹',
  settingsSaveDirPlaceholder: '留空则用默认目录',
  settingsSaveDirHint: '留空则使用默认目录（~/.config/com.qorvix.vobrent/Inbox；便携模式为程序旁的 data/Inbox）',
  aboutSection: '关于',
  aboutCopyright: '版权',
  aboutSite: '网站',
  aboutEmail: '联系邮箱',
  copyEmail: '复制邮箱',
  aboutVersion: '版本',
  checkUpdate: '检查更新',
  updateChecking: '检查中…',
  updateFound: '发现新版本 v{v}',
  updateLatest: '已是最新版本',
  supportFeedback: '支持反馈',
  settingsCancel: '取消',
  settingsSave: '保存',
  historyTitle: '传输历史',
  directionSend: '发送',
  directionRecv: '接收',
  historyClear: '清空历史',
  historyEmpty: '暂无传输记录',
  statusSuccess: '成功',
  statusFailed: '失败',
  statusCancelled: '已取消',
  statusRejected: '已拒绝',
  resumed: '续传',
};

const en: Table = {
  appName: 'Vobrent',
  appTagline: 'Transfer files over LAN, just drop and send',
  deviceCount: '{n} online',
  settings: 'Settings',
  history: 'History',
  footerHint: "If a firewall is on, allow UDP 47418, mDNS (UDP 5353) and Vobrent's HTTP port (TCP); both devices must be on the same network (WiFi or wired LAN).",
  errorPrefix: 'Operation failed',
  sendDoneToast: 'File sent',
  sendFailedToast: 'Transfer failed',
  batchDone: 'Batch send complete',
  batchEnded: 'Batch send finished: {summary}',
  batchPartDone: '{n} done',
  batchPartRefused: '{n} refused',
  batchPartFailed: '{n} failed',
  listSeparator: ', ',
  selfSection: 'This device',
  settingsDeviceName: 'Device name (as seen by others)',
  deviceName: 'Device name',
  localIps: 'Local IPs',
  fixedMark: '✓ Fixed',
  unfixIp: 'Clear fixed IP',
  fixedIpHint: '↑ Click any IP above to make it the fixed IP: this device then announces it, so the IP that others see stays the same',
  channel: 'Discovery channel',
  channelMdns: 'mDNS',
  channelUdp: 'UDP broadcast',
  channelOk: 'OK',
  channelDown: 'Unavailable',
  encryption: 'Pairing code (this device only)',
  generateSas: 'Generate Pairing Code',
  regenerateSas: 'Generate again',
  sasHint: 'Click to generate 6-digit pairing code',
  sasConfirm: 'A random 6-digit number drawn on this device: it is not sent to any other device and no device checks it; it encrypts nothing: files cross the LAN unencrypted',
  deviceSection: 'LAN devices',
  sourceMdns: 'mDNS',
  sourceUdp: 'UDP',
  seenNow: 'just now',
  seenAgo: '{s}s ago',
  sendFile: 'Send file',
  sendFolder: 'Send folder',
  sendClipboard: 'Send clipboard',
  emptyTitle: 'Searching for LAN devices…',
  emptyHint: 'Make sure the other device has Vobrent installed and running on the same network.',
  emptyFirewall: "If a firewall is on, allow UDP 47418, mDNS (UDP 5353) and Vobrent's HTTP port (TCP) — otherwise other devices cannot find this one or send files to it.",
  clipboardEmpty: 'No files in clipboard',
  sendCancel: 'Cancel',
  sendCancelBtn: 'Cancel transfer',
  sendChecking: 'Checking…',
  sendWaiting: 'Waiting for the receiver…',
  batchTitle: 'Batch send',
  batchDoneCount: 'done',
  batchCancelAll: 'Cancel all',
  incomingTitle: 'Incoming file',
  incomingFromHint: 'A device on the LAN wants to send you a file. Confirm to accept.',
  colDevice: 'Device',
  colFile: 'File',
  colSize: 'Size',
  colTime: 'Time',
  colStatus: 'Status',
  savePath: 'Save to',
  incomingReject: 'Reject',
  incomingAccept: 'Accept',
  unknownDevice: 'Unknown device {ip}',
  sameName: 'Same name',
  sameNameHint: 'Another listed device has this name: tell them apart by address',
  incomingEndedTimeout: '“{name}” was not answered within 120 s; the offer has expired',
  incomingEndedSenderGone: 'The sender of “{name}” disconnected; the offer was withdrawn',
  incomingEndedSaveFailed: '“{name}” could not be saved: {error}',
  incomingEndedDisplaced: 'Too many offers were waiting; the offer of “{name}” made way for a newer one',
  incomingEndedDiskFull: 'Not enough disk space to receive “{name}”',
  incomingEndedOther: 'The offer of “{name}” has ended',
  settingsTitle: 'Settings',
  settingsLocale: 'UI language',
  settingsAutostart: 'Start when you log in',
  settingsSaveDir: 'File save location',
  settingsBrowseFolder: 'Browse',
  settingsSaveDirPlaceholder: 'Leave empty for the default folder',
  settingsSaveDirHint: 'Leave empty to use default directory (~/.config/com.qorvix.vobrent/Inbox; data/Inbox beside the program in portable mode)',
  aboutSection: 'About',
  aboutCopyright: 'Copyright',
  aboutSite: 'Website',
  aboutEmail: 'Contact',
  copyEmail: 'Copy email',
  aboutVersion: 'Version',
  checkUpdate: 'Check for Updates',
  updateChecking: 'Checking…',
  updateFound: 'New version v{v} available',
  updateLatest: 'You are on the latest version',
  supportFeedback: 'Support & Feedback',
  settingsCancel: 'Cancel',
  settingsSave: 'Save',
  historyTitle: 'Transfer history',
  directionSend: 'Sent',
  directionRecv: 'Received',
  historyClear: 'Clear history',
  historyEmpty: 'No transfers yet',
  statusSuccess: 'Success',
  statusFailed: 'Failed',
  statusCancelled: 'Cancelled',
  statusRejected: 'Rejected',
  resumed: 'Resumed',
};

const tables: Record<string, Table> = { 'zh-CN': zh, en };

export const FALLBACK_LOCALE = 'zh-CN';

export const currentLocale = ref(FALLBACK_LOCALE);

// An unknown code falls back to Chinese rather than to a table that does not exist.
export function setLocale(code: string | null | undefined): void {
  currentLocale.value = code != null && Object.hasOwn(tables, code) ? code : FALLBACK_LOCALE;
}

export type Params = Record<string, string | number>;

function lookup(table: Table | undefined, key: string): string | undefined {
  return table !== undefined && Object.hasOwn(table, key) ? table[key] : undefined;
}

// The locale's table, then the Chinese one, then the key itself; an empty text counts as present.
export function resolveText(all: Record<string, Table>, locale: string, key: string): string {
  return lookup(all[locale], key) ?? lookup(all[FALLBACK_LOCALE], key) ?? key;
}

export function fillPlaceholders(text: string, params?: Params): string {
  if (!params) return text;
  let out = text;
  for (const [name, value] of Object.entries(params)) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

export function translate(key: string, params?: Params): string {
  return fillPlaceholders(resolveText(tables, currentLocale.value, key), params);
}

// For tests and for checking that both tables carry the same keys.
export function tableKeys(locale: string): string[] {
  return Object.keys(tables[locale] ?? {});
}
