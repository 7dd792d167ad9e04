import { describe, expect, it } from 'vitest';
import { axisLabel, labelEvery, scaleTop, slotOf, zoomOut, zoomToBuckets } from './histogram';

const MIN = 60_000;

describe('histogram', () => {
  it.each([
    [0, 1],
    [1, 1],
    [2, 2],
    [3, 5],
    [7, 10],
    [10, 10],
    [11, 20],
    [1000, 1000],
    [1001, 2000],
    [4500, 5000],
    [999_999, 1_000_000],
  ])('scale for max %d is %d', (max, top) => {
    expect(scaleTop(max)).toBe(top);
  });

  it.each([
    [500, '500'],
    [1000, '1k'],
    [2500, '2.5k'],
    [1_000_000, '1M'],
    [1_500_000, '1.5M'],
  ])('axis label %d', (n, s) => {
    expect(axisLabel(n)).toBe(s);
  });

  it('dragging from the 3rd to the 5th bucket of a 30-minute histogram gives a 90-minute window', () => {
    const t0 = Date.UTC(2026, 0, 1, 10, 0);
    const starts = Array.from({ length: 10 }, (_, i) => t0 + i * 30 * MIN);
    for (const [a, b] of [
      [2, 4],
      [4, 2],
    ]) {
      const w = zoomToBuckets(starts, 30 * MIN, a, b);
      expect(w.from).toBe(starts[2]);
      expect(w.to - w.from).toBe(90 * MIN);
    }
  });

  it('zoom out widens by half each side, the end not beyond now', () => {
    const ten = Date.UTC(2026, 0, 1, 10, 0);
    const eleven = ten + 60 * MIN;
    expect(zoomOut({ from: ten, to: eleven }, eleven + 120 * MIN)).toEqual({ from: ten - 30 * MIN, to: eleven + 30 * MIN });
    expect(zoomOut({ from: ten, to: eleven }, eleven + 10 * MIN)).toEqual({ from: ten - 30 * MIN, to: eleven + 10 * MIN });
  });

  it('labels every ceil(n/7)-th bucket', () => {
    expect([7, 8, 49, 57, 61].map(labelEvery)).toEqual([1, 2, 7, 9, 9]);
  });

  it('bars are the slot less 2 pixels, between 2 and 24 wide, centred', () => {
    const wide = slotOf(0, 4, 44 + 8 + 400); // slot 100
    expect(wide.barWidth).toBe(24);
    expect(wide.barX + wide.barWidth / 2).toBeCloseTo(wide.x + wide.width / 2);
    expect(slotOf(0, 100, 44 + 8 + 100).barWidth).toBe(2); // slot 1
    expect(slotOf(0, 10, 44 + 8 + 100).barWidth).toBe(8);
  });
});
