import { beforeEach, describe, expect, it } from 'vitest';
import {
  baseName,
  batchPercent,
  formatMB,
  formatSize,
  formatTime,
  itemPercent,
  percentText,
  seenText,
  speedTick,
  transferState,
  type SpeedState,
} from './format';
import { setLocale } from './i18n';

const MIB = 1048576;

beforeEach(() => setLocale('zh-CN'));

describe('transfer panel figures', () => {
  it.each([
    [0, 0, '0%'], // before the first progress event
    [5, 0, '0%'],
    [5, -1, '0%'],
    [MIB, 3 * MIB, '33%'],
    [3 * MIB, 3 * MIB, '100%'],
    [4 * MIB, 3 * MIB, '100%'], // more than announced still reads 100%
    [999, 1000, '99%'], // whole part, never rounded up
  ])('percent of %d / %d is %s', (sent, total, expected) => {
    expect(percentText(sent, total)).toBe(expected);
  });

  it.each([
    [0, '0.0'],
    [MIB, '1.0'],
    [3 * MIB, '3.0'],
    [1.26 * MIB, '1.3'],
    [1024 * MIB, '1024.0'],
  ])('%d bytes are %s MB', (bytes, expected) => {
    expect(formatMB(bytes)).toBe(expected);
  });
});

describe('transfer panel state', () => {
  // The first progress event carries the file's size: until then the sender hashes.
  it.each([
    ['zh-CN', 0, 0, 0, '计算校验…'],
    ['zh-CN', 0, 3 * MIB, 0, '0.0 MB/s'],
    ['zh-CN', MIB, 3 * MIB, 2 * MIB, '2.0 MB/s'],
    ['zh-CN', 3 * MIB, 3 * MIB, 2 * MIB, '等待对方确认…'], // every byte sent, no answer yet
    ['zh-CN', 4 * MIB, 3 * MIB, 0, '等待对方确认…'],
    ['en', 0, 0, 0, 'Checking…'],
    ['en', 3 * MIB, 3 * MIB, 0, 'Waiting for the receiver…'],
    ['en', MIB, 3 * MIB, MIB, '1.0 MB/s'],
  ])('%s: %d of %d bytes at %d B/s reads %s', (locale, sent, total, speed, expected) => {
    setLocale(locale);
    expect(transferState(sent, total, speed)).toBe(expected);
  });
});

describe('speed sampling', () => {
  const start: SpeedState = { speed: 0, sample: { bytes: 0, atMs: 10_000 } };

  it('takes a new sample only when more than 0.2 s have passed', () => {
    expect(speedTick(start, 5 * MIB, 10_150)).toBe(start);
    expect(speedTick(start, 5 * MIB, 10_200)).toBe(start); // exactly 0.2 s is not above it
    expect(speedTick(start, MIB, 10_500)).toEqual({
      speed: 2 * MIB,
      sample: { bytes: MIB, atMs: 10_500 },
    });
  });

  it('measures from the last sample and rounds to whole bytes per second', () => {
    const first = speedTick(start, 1000, 10_500);
    const second = speedTick(first, 1000 + 333, 11_100);
    expect(second.speed).toBe(555); // 333 bytes in 0.6 s
    expect(second.sample).toEqual({ bytes: 1333, atMs: 11_100 });
  });

  it('never goes below zero when the count restarts', () => {
    const high: SpeedState = { speed: 9, sample: { bytes: 5 * MIB, atMs: 0 } };
    expect(speedTick(high, MIB, 1000).speed).toBe(0);
  });
});

describe('batch panel figures', () => {
  it.each([
    [0, 0, 0],
    [1, 3, 33], // failed files do not advance the bar
    [3, 3, 100],
  ])('%d done of %d items fill %d%%', (done, items, expected) => {
    expect(batchPercent(done, items)).toBe(expected);
  });

  it.each([
    [0, 0, 0], // total 0 counts as 1
    [50, 0, 5000],
    [512, 1024, 50],
  ])('item %d / %d shows %d', (sent, total, expected) => {
    expect(itemPercent(sent, total)).toBe(expected);
  });
});

describe('history sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1073741824 + 536870912, '5.50 GB'],
  ])('%d bytes read %s', (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected);
  });
});

describe('history time', () => {
  it('uses the Chinese date style with a 24-hour clock in every language', () => {
    const ts = Math.floor(new Date(2024, 0, 2, 15, 4, 5).getTime() / 1000); // local time
    expect(formatTime(ts)).toBe('2024/1/2 15:04:05');
    setLocale('en');
    expect(formatTime(ts)).toBe('2024/1/2 15:04:05');
  });
});

describe('device seen text', () => {
  const now = 1_700_000_000_000;
  it.each([
    [now - 1900, '刚刚'],
    [now - 2000, '2 秒前'],
    [now - 59_999, '59 秒前'],
    [now + 5000, '刚刚'], // a time in the future
  ])('last seen %d reads %s', (lastSeen, expected) => {
    expect(seenText(lastSeen, now)).toBe(expected);
  });

  it('follows the language', () => {
    setLocale('en');
    expect(seenText(now - 3000, now)).toBe('3s ago');
    expect(seenText(now, now)).toBe('just now');
  });
});

describe('file names from paths', () => {
  it.each([
    ['C:\\Users\\me\\report.pdf', 'report.pdf'],
    ['/home/me/photo.jpg', 'photo.jpg'],
    ['C:\\mixed/dir\\name.txt', 'name.txt'],
    ['plain.txt', 'plain.txt'],
    ['C:\\folder\\', ''],
    ['/folder/', ''],
  ])('%s shows %j', (path, expected) => {
    expect(baseName(path)).toBe(expected);
  });
});
