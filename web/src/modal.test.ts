import { describe, expect, it } from 'vitest';
import { nextTabStop } from './modal';

describe('Tab inside a modal box', () => {
  const stops = ['reject', 'accept'];

  it.each([
    [null, false, 'reject'], // from the box itself: the first button
    [null, true, 'accept'], // Shift+Tab from the box: the last one
    ['box', false, 'reject'], // anything that is not a stop counts as the box
    ['reject', false, 'accept'],
    ['accept', false, 'reject'], // round from the last to the first
    ['reject', true, 'accept'], // and back from the first to the last
    ['accept', true, 'reject'],
  ])('from %j (backwards %s) goes to %j', (current, backwards, expected) => {
    expect(nextTabStop(stops, current, backwards)).toBe(expected);
  });

  it('stays on a single stop and has nowhere to go without one', () => {
    expect(nextTabStop(['only'], 'only', false)).toBe('only');
    expect(nextTabStop(['only'], 'only', true)).toBe('only');
    expect(nextTabStop([], null, false)).toBeNull();
  });
});
