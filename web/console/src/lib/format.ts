// Display rules shared by every page: times, counts, durations, level colours.

export function relTime(ms: number, now = Date.now()): string {
  if (!ms) return '—';
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return `${s}s ago`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

export function absTime(ms: number): string {
  if (!ms) return '—';
  return new Date(ms).toLocaleString();
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** "Mar 4 14:05:09" — month, day and 24-hour local time. */
export function shortStamp(ms: number, millis = false): string {
  const d = new Date(ms);
  const t = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  return `${MONTHS[d.getMonth()]} ${d.getDate()} ${t}${millis ? '.' + pad(d.getMilliseconds(), 3) : ''}`;
}

/** "Mar 4 14:05" */
export function dayMinute(ms: number): string {
  const d = new Date(ms);
  return `${MONTHS[d.getMonth()]} ${d.getDate()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function clock(ms: number, seconds = true): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}${seconds ? ':' + pad(d.getSeconds()) : ''}`;
}

export function monthDay(ms: number): string {
  const d = new Date(ms);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}`;
}

export function thousands(n: number): string {
  return n.toLocaleString('en-US');
}

/** Counts of the filter rail: full below 10000, then "k", then "M". */
export function compactCount(n: number): string {
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(1) + 'M';
  if (n >= 10_000) return Math.floor(n / 1000) + 'k';
  return thousands(n);
}

export function duration(ms: number): string {
  if (ms < 10_000) return `${ms}ms`;
  return `${(ms / 1000).toFixed(1)}s`;
}

export type BadgeColor = 'danger' | 'warning' | 'brand' | 'informative' | 'success' | 'subtle';

export function levelColor(level: string): BadgeColor {
  switch (level) {
    case 'fatal':
    case 'error':
      return 'danger';
    case 'warning':
    case 'warn':
      return 'warning';
    case 'debug':
      return 'informative';
    default:
      return 'brand';
  }
}

export function statusColor(status: string): BadgeColor {
  if (status === 'open') return 'danger';
  if (status === 'resolved') return 'success';
  return 'informative';
}
