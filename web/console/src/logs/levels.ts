// Log level names as stored are free text; the page groups them into five
// display levels and asks the server for the exact names it has seen.

export type DisplayLevel = 'fatal' | 'error' | 'warning' | 'info' | 'debug';

/** Rail order, most severe first. */
export const DISPLAY_LEVELS: DisplayLevel[] = ['fatal', 'error', 'warning', 'info', 'debug'];

/** Stacking order of a histogram bar, from the bottom. */
export const STACK_ORDER: DisplayLevel[] = ['debug', 'info', 'warning', 'error', 'fatal'];

export const LEVEL_COLORS: Record<DisplayLevel, { light: string; dark: string }> = {
  fatal: { light: '#d03b3b', dark: '#d03b3b' },
  error: { light: '#ec835a', dark: '#d95926' },
  warning: { light: '#eda100', dark: '#c98500' },
  info: { light: '#2a78d6', dark: '#3987e5' },
  debug: { light: '#898781', dark: '#898781' },
};

export function displayLevel(name: string): DisplayLevel {
  const l = (name ?? '').toLowerCase();
  switch (l) {
    case 'warn':
      return 'warning';
    case 'err':
      return 'error';
    case 'critical':
    case 'panic':
      return 'fatal';
    case 'fatal':
    case 'error':
    case 'warning':
    case 'info':
    case 'debug':
      return l;
    default:
      return 'debug';
  }
}

/**
 * The "levels" values of a query: the overview's own level names whose display
 * level is selected; when it knows none of them, the selected display levels
 * themselves, with "warning" also sent as "warn".
 */
export function levelsToSend(selected: ReadonlySet<DisplayLevel>, overviewLevels: Record<string, number> | null | undefined): string[] {
  if (selected.size === 0) return [];
  const seen = Object.keys(overviewLevels ?? {}).filter((name) => selected.has(displayLevel(name)));
  if (seen.length > 0) return seen.sort();
  const out: string[] = [...selected];
  if (selected.has('warning')) out.push('warn');
  return out.sort();
}

/** Sums level counts per display level. */
export function perDisplayLevel(levels: Record<string, number> | null | undefined): Record<DisplayLevel, number> {
  const out: Record<DisplayLevel, number> = { fatal: 0, error: 0, warning: 0, info: 0, debug: 0 };
  for (const [name, n] of Object.entries(levels ?? {})) out[displayLevel(name)] += n;
  return out;
}
