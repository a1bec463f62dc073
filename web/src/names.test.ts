import { describe, expect, it } from 'vitest';
import { nameKey, sharedNameKeys } from './names';
import { device } from './testing/devices';

describe('names that read alike', () => {
  it.each([
    ['qg1', 'qg1'],
    ['qg1', 'QG1'],
    ['qg1', ' qg1  '],
    ['qg1', 'qg\u200b1'], // a zero-width space
    ['qg1', 'qg1\u202e'], // a direction mark
    ['qg1', 'ｑｇ１'], // full-width letters
    ['客厅 台式机', '客厅\u00a0\u3000台式机'], // a no-break space and an ideographic one
  ])('%j and %j are one name', (a, b) => {
    expect(nameKey(a)).toBe(nameKey(b));
  });

  it.each([
    ['qg1', 'qg2'],
    ['qg1', 'qg 1'],
    ['客厅台式机', '客厅台式电脑'],
  ])('%j and %j are two', (a, b) => {
    expect(nameKey(a)).not.toBe(nameKey(b));
  });

  it('finds the names that more than one listed device bears', () => {
    const devices = [device('a', 'qg1'), device('b', 'Lab-PC'), device('c', 'QG1\u200b'), device('d', 'other')];
    expect(sharedNameKeys(devices)).toEqual(new Set(['qg1']));
    expect(sharedNameKeys([device('a', 'qg1'), device('b', 'qg2')])).toEqual(new Set());
    expect(sharedNameKeys([])).toEqual(new Set());
  });
});
