// The scope of the data pages (projects, environments, time range) lives in
// the page address's query string so that it survives reloads.

export type RangeKey = '1h' | '24h' | '7d' | '14d' | '30d';

export const RANGES: { key: RangeKey; label: string; hours: number }[] = [
  { key: '1h', label: '1H', hours: 1 },
  { key: '24h', label: '24H', hours: 24 },
  { key: '7d', label: '7D', hours: 168 },
  { key: '14d', label: '14D', hours: 336 },
  { key: '30d', label: '30D', hours: 720 },
];

export const DEFAULT_RANGE: RangeKey = '14d';

export interface Scope {
  projects: string[];
  envs: string[];
  range: RangeKey;
}

/** Splits a comma-separated value, trimming pieces and dropping empty ones. */
export function splitList(value: string | null): string[] {
  if (!value) return [];
  const out: string[] = [];
  for (const piece of value.split(',')) {
    const p = piece.trim();
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

export function rangeOf(value: string | null): RangeKey {
  return RANGES.some((r) => r.key === value) ? (value as RangeKey) : DEFAULT_RANGE;
}

export function rangeHours(range: RangeKey): number {
  return RANGES.find((r) => r.key === range)?.hours ?? 336;
}

export function parseScope(search: string): Scope {
  const q = new URLSearchParams(search);
  return { projects: splitList(q.get('projects')), envs: splitList(q.get('envs')), range: rangeOf(q.get('range')) };
}

/**
 * Returns the query string (with "?" when not empty) with the scope written
 * into it; other parameters stay, an emptied list removes its parameter.
 */
export function writeScope(search: string, scope: Partial<Scope>): string {
  const q = new URLSearchParams(search);
  if (scope.projects !== undefined) setList(q, 'projects', scope.projects);
  if (scope.envs !== undefined) setList(q, 'envs', scope.envs);
  if (scope.range !== undefined) q.set('range', scope.range);
  const s = q.toString().replace(/%2C/g, ',');
  return s ? '?' + s : '';
}

function setList(q: URLSearchParams, key: string, list: string[]) {
  if (list.length === 0) q.delete(key);
  else q.set(key, list.join(','));
}

/** The label of a multi-choice menu button: all, the one name, or a count. */
export function choiceLabel(chosen: string[], all: string): string {
  if (chosen.length === 0) return all;
  if (chosen.length === 1) return chosen[0];
  return `${chosen.length} selected`;
}

/** The value of the first entry ("All …") of a scope menu. */
export const ALL = '';

/**
 * Applies a change of a check menu whose first entry ("All …") stands for no
 * choice: ticking it while names are chosen clears them; ticking a name while
 * nothing was chosen leaves just that name.
 */
export function nextChoice(before: string[], checked: string[]): string[] {
  if (before.length > 0 && checked.includes(ALL)) return [];
  return checked.filter((x) => x !== ALL);
}
