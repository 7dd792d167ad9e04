// Geometry and zoom arithmetic of the log-volume histogram.

export const PLOT = { height: 110, top: 6, bottom: 20, left: 44, right: 8 };

/** The top of the vertical scale: the smallest 1, 2, 5 or 10 × 10^k not below max (at least 1). */
export function scaleTop(max: number): number {
  if (max <= 1) return 1;
  let p = Math.pow(10, Math.floor(Math.log10(max)));
  // Floating point may land a hair below the exact power.
  if (p * 10 <= max) p *= 10;
  for (const m of [1, 2, 5, 10]) if (m * p >= max) return m * p;
  return 10 * p;
}

/** Axis numbers: "k" from 1000, "M" from 1000000, one decimal without a trailing ".0". */
export function axisLabel(n: number): string {
  const short = (v: number, unit: string) => v.toFixed(1).replace(/\.0$/, '') + unit;
  if (n >= 1_000_000) return short(n / 1_000_000, 'M');
  if (n >= 1000) return short(n / 1000, 'k');
  return String(n);
}

/** Every k-th bucket carries a time label. */
export function labelEvery(buckets: number): number {
  return Math.max(1, Math.ceil(buckets / 7));
}

export interface Slot {
  x: number;
  width: number;
  barX: number;
  barWidth: number;
}

/** The slot of bucket i of n across a plot of the given outer width. */
export function slotOf(i: number, n: number, width: number): Slot {
  const inner = Math.max(0, width - PLOT.left - PLOT.right);
  const w = n > 0 ? inner / n : inner;
  const barWidth = Math.min(24, Math.max(2, w - 2));
  const x = PLOT.left + i * w;
  return { x, width: w, barX: x + (w - barWidth) / 2, barWidth };
}

/** Index of the slot under the horizontal position, clamped to the plot. */
export function slotAt(px: number, n: number, width: number): number {
  const inner = Math.max(1, width - PLOT.left - PLOT.right);
  const i = Math.floor(((px - PLOT.left) / inner) * n);
  return Math.min(n - 1, Math.max(0, i));
}

export interface Window {
  from: number;
  to: number;
}

/** The window selected by dragging across buckets a..b (either order). */
export function zoomToBuckets(starts: number[], interval: number, a: number, b: number): Window {
  const lo = Math.min(a, b);
  const hi = Math.max(a, b);
  return { from: starts[lo], to: starts[hi] + interval };
}

/** Widens the window by half its length on each side, the end not beyond now. */
export function zoomOut(w: Window, now: number): Window {
  const half = (w.to - w.from) / 2;
  return { from: Math.round(w.from - half), to: Math.round(Math.min(w.to + half, now)) };
}

/** Segment heights in pixels for the stacked counts (bottom first), given the scale. */
export function segmentHeights(counts: number[], top: number, plotHeight = PLOT.height): number[] {
  return counts.map((c) => (c > 0 ? Math.max(1, (c / top) * plotHeight) : 0));
}
