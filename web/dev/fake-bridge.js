// Development only, never part of the build: a stand-in for the native bridge so the built page
// can be looked at in an ordinary browser. Load it before the page's module script.
// Query: lang=zh-CN|en, scene=main|incoming|settings|history|empty.
(function () {
  const q = new URLSearchParams(location.search);
  const lang = q.get('lang') || 'zh-CN';
  const scene = q.get('scene') || 'main';
  const now = Date.now();
  const MB = 1048576;

  const devices =
    scene === 'empty'
      ? []
      : [
          { id: 'a1b2c3d4-lab', name: '设计部-MacBook', ip: '192.168.1.31', allIps: ['192.168.1.31'], httpPort: 53340, version: '3.2.0', source: 'mdns', lastSeenMs: now - 800 },
          { id: 'e5f6a7b8-lab', name: 'Lab-PC', ip: '192.168.1.42', allIps: ['192.168.1.42', '10.0.0.42'], httpPort: 53377, version: '3.2.0', source: 'udp', lastSeenMs: now - 6200 },
          { id: 'c9d0e1f2-lab', name: '前台电脑 (Reception Desk Workstation)', ip: '192.168.1.57', allIps: ['192.168.1.57'], httpPort: 53399, version: '3.2.0', source: 'mdns', lastSeenMs: now - 1500 },
        ];

  const history = [
    { timestamp: 1733980000, direction: 'send', deviceName: 'Lab-PC', fileName: 'quarterly-report-final-v3.pdf', size: 2874123, status: 'success', hash: '0123456789abcdef', resumed: false },
    { timestamp: 1733983600, direction: 'recv', deviceName: 'a1b2c3d4-lab', fileName: '产品照片.zip', size: 734003200, status: 'success', hash: 'fedcba9876543210', resumed: true },
    { timestamp: 1733987200, direction: 'send', deviceName: '设计部-MacBook', fileName: 'notes.txt', size: 1023, status: 'failed', hash: '', resumed: false },
    { timestamp: 1733990800, direction: 'recv', deviceName: 'e5f6a7b8-lab', fileName: 'backup.tar', size: 3221225472, status: 'success', hash: 'aaaaaaaaaaaaaaaa', resumed: false },
  ];

  const answers = {
    get_settings: { deviceName: '工作站-A', locale: lang, autoStart: false, saveDir: '', httpPort: 53360, fixedIp: '192.168.1.20' },
    get_self_info: { id: 'f00dbabe-self', name: '工作站-A', ips: ['192.168.1.20', '10.0.0.8', '172.17.0.1'], udpPort: 47418, httpPort: 53360, mdnsOk: true, udpOk: scene !== 'empty', protocolVersion: 1 },
    list_devices: devices,
    get_history: history,
    pick_file_dialog: '/home/user/Documents/项目方案-2025-最终版.pptx',
    pick_folder_dialog: '/home/user/Pictures/trip',
    list_dir: [
      { name: 'IMG_0001.jpg', path: '/home/user/Pictures/trip/IMG_0001.jpg' },
      { name: 'IMG_0002.jpg', path: '/home/user/Pictures/trip/IMG_0002.jpg' },
      { name: 'IMG_0003.jpg', path: '/home/user/Pictures/trip/IMG_0003.jpg' },
      { name: 'videos/clip-01.mp4', path: '/home/user/Pictures/trip/videos/clip-01.mp4' },
      { name: 'videos/clip-02.mp4', path: '/home/user/Pictures/trip/videos/clip-02.mp4' },
    ],
    generate_sas: '482913',
    check_update: { hasUpdate: scene === 'update', version: '3.3.0', notes: '' },
  };

  const emit = (name, payload) => window.__vobrentEvent && window.__vobrentEvent(name, payload);
  const sends = [];

  window.webkit = {
    messageHandlers: {
      vobrent: {
        postMessage({ cmd, args }) {
          if (cmd === 'send_file') sends.push({ kind: 'file', id: args.id });
          if (cmd === 'send_files') sends.push({ kind: 'batch', id: args.batchId });
          if (cmd === 'save_settings') return Promise.resolve({ ...answers.get_settings, ...args.next });
          return Promise.resolve(cmd in answers ? answers[cmd] : null);
        },
      },
    },
  };
  window.alert = (text) => console.log('alert:', text);

  function click(selector, index) {
    const all = document.querySelectorAll(selector);
    const el = all[index || 0];
    if (el) el.click();
  }

  function play() {
    if (scene === 'empty') return;
    click('[data-testid="send-file"]', 0);
    setTimeout(() => click('[data-testid="send-folder"]', 1), 50);
    setTimeout(() => {
      for (const s of sends) {
        if (s.kind === 'file') emit('send-progress', { id: s.id, sent: 47.3 * MB, total: 128.6 * MB });
        if (s.kind === 'batch') {
          emit('send-done', { batch: s.id, id: s.id + ':0', index: 0, ok: true, hash: '', path: '' });
          emit('send-done', { batch: s.id, id: s.id + ':1', index: 1, ok: true, hash: '', path: '' });
          emit('send-failed', { batch: s.id, id: s.id + ':2', index: 2, error: 'x' });
          emit('send-progress', { batch: s.id, id: s.id + ':3', index: 3, sent: 21 * MB, total: 34 * MB });
        }
      }
      if (scene === 'incoming') {
        emit('incoming-transfer', { mid: 'a1b2c3d4-lab', name: '年度总结-2025.docx', size: 5452595, dir: '/home/user/.local/share/com.qorvix.vobrent/Inbox' });
      }
      if (scene === 'settings') click('[data-testid="open-settings"]');
      if (scene === 'update') {
        click('[data-testid="open-settings"]');
        setTimeout(() => click('[data-testid="check-update"]'), 50);
      }
      if (scene === 'history') click('[data-testid="open-history"]');
      if (scene === 'sas') click('[data-testid="generate-sas"]');
    }, 150);
    // Progress keeps moving so the speed shows a figure.
    let sent = 47.3 * MB;
    setInterval(() => {
      sent = Math.min(sent + 0.8 * MB, 120 * MB);
      for (const s of sends) if (s.kind === 'file') emit('send-progress', { id: s.id, sent, total: 128.6 * MB });
    }, 100);
  }

  window.addEventListener('load', () => setTimeout(play, 100));
})();
