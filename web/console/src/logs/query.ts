// The search and overview queries of the Logs page, and the filter that the
// live tail applies to lines as they arrive.

import type { LogLine } from '../api/types';
import type { Scope } from '../lib/scope';
import { rangeHours } from '../lib/scope';
import { type DisplayLevel, displayLevel } from './levels';

export interface LogsQuery {
  scope: Scope;
  window: { from: number; to: number } | null;
  levels: string[]; // as sent
  releases: string[];
  q: string;
}

export function overviewParams(lq: LogsQuery): Record<string, string | number | undefined> {
  const p: Record<string, string | number | undefined> = {
    projects: lq.scope.projects.join(','),
    envs: lq.scope.envs.join(','),
  };
  if (lq.window) {
    p.from = lq.window.from;
    p.to = lq.window.to;
  } else {
    p.hours = rangeHours(lq.scope.range);
  }
  if (lq.levels.length) p.levels = lq.levels.join(',');
  if (lq.releases.length) p.releases = [...lq.releases].sort().join(',');
  if (lq.q) p.q = lq.q;
  return p;
}

export function searchParams(lq: LogsQuery, before?: number): Record<string, string | number | undefined> {
  return { ...overviewParams(lq), limit: 150, before };
}

/** The fixed window given in the page address, when both ends are sound. */
export function windowFromAddress(search: string): { from: number; to: number } | null {
  const q = new URLSearchParams(search);
  const from = Number(q.get('from'));
  const to = Number(q.get('to'));
  if (!q.get('from') || !q.get('to') || !Number.isFinite(from) || !Number.isFinite(to)) return null;
  return from > 0 && to > from ? { from, to } : null;
}

export interface LiveFilter {
  levelsSent: string[];
  selectedLevels: ReadonlySet<DisplayLevel>;
  releases: ReadonlySet<string>;
  q: string;
  envs: string[];
}

export function liveLineMatches(line: LogLine, f: LiveFilter): boolean {
  if (f.selectedLevels.size > 0 && !f.levelsSent.includes(line.level) && !f.selectedLevels.has(displayLevel(line.level))) return false;
  if (f.releases.size > 0 && !f.releases.has(line.release ?? '')) return false;
  if (f.q) {
    const needle = f.q.toLowerCase();
    if (!(line.message ?? '').toLowerCase().includes(needle) && !(line.service ?? '').toLowerCase().includes(needle)) return false;
  }
  if (f.envs.length > 0 && !f.envs.includes(line.environment ?? '')) return false;
  return true;
}

export const MAX_ROWS = 800;

/**
 * Puts live lines (newest last in the batch) on top of the table, keeping at
 * most MAX_ROWS. When older rows fall off the end, the returned cursor points
 * at the oldest row kept, so that scrolling down loads them again instead of
 * leaving a gap before the next page.
 */
export function prependLive(rows: LogLine[], batch: LogLine[]): { rows: LogLine[]; cursor?: number } {
  const merged = batch.slice().reverse().concat(rows);
  if (merged.length <= MAX_ROWS) return { rows: merged };
  const kept = merged.slice(0, MAX_ROWS);
  return { rows: kept, cursor: kept[kept.length - 1].ts };
}

/** The line as copied by "Copy JSON" and shown under "Raw". */
export function lineJSON(line: LogLine, project?: string): string {
  const out: Record<string, unknown> = {
    ts: line.ts,
    time: new Date(line.ts).toISOString(),
    level: line.level,
    message: line.message,
  };
  if (line.service) out.service = line.service;
  const proj = line.project_name || project;
  if (proj) out.project = proj;
  if (line.environment) out.environment = line.environment;
  if (line.release) out.release = line.release;
  if (line.fields) {
    try {
      const f = JSON.parse(line.fields);
      if (f !== null && typeof f === 'object' && Object.keys(f).length > 0) out.fields = f;
    } catch {
      // An unreadable fields text is left out rather than shown half.
    }
  }
  return JSON.stringify(out, null, 2);
}
