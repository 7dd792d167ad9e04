import { describe, expect, it } from 'vitest';
import { clampRail, loadRail, RAIL_KEY } from './rail';

describe('rail width', () => {
  it.each([
    [100, 150],
    [150, 150],
    [300, 300],
    [420, 420],
    [999, 420],
    [NaN, 185],
  ])('dragged to %d stays at %d', (w, want) => {
    expect(clampRail(w)).toBe(want);
  });

  it.each<[string | null, number]>([
    [null, 185],
    ['', 185],
    ['abc', 185],
    ['500', 420],
    ['90', 150],
    ['240', 240],
  ])('stored %j reads as %d', (stored, want) => {
    expect(loadRail({ getItem: (k) => (k === RAIL_KEY ? stored : null) })).toBe(want);
  });
});
