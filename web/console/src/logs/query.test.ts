import { describe, expect, it } from 'vitest';
import type { LogLine } from '../api/types';
import type { DisplayLevel } from './levels';
import { type LiveFilter, lineJSON, liveLineMatches, MAX_ROWS, overviewParams, prependLive, searchParams, windowFromAddress } from './query';

const line = (over: Partial<LogLine> = {}): LogLine => ({ ts: 1, level: 'info', message: 'request served', service: 'api', ...over });
const filter = (over: Partial<LiveFilter> = {}): LiveFilter => ({
  levelsSent: [],
  selectedLevels: new Set<DisplayLevel>(),
  releases: new Set(),
  q: '',
  envs: [],
  ...over,
});

describe('live tail filter', () => {
  it.each<[string, Partial<LogLine>, Partial<LiveFilter>, boolean]>([
    ['no filters', {}, {}, true],
    ['search misses message and service', { message: 'ok' }, { q: 'Timeout' }, false],
    ['search hits the service', { message: 'ok', service: 'timeout-checker' }, { q: 'TIMEOUT' }, true],
    ['level among those sent', { level: 'WARN' }, { levelsSent: ['WARN'], selectedLevels: new Set(['warning']) }, true],
    ['level by display level', { level: 'warn' }, { levelsSent: ['warning'], selectedLevels: new Set(['warning']) }, true],
    ['level not selected', { level: 'info' }, { levelsSent: ['error'], selectedLevels: new Set(['error']) }, false],
    ['release missing counts as empty', {}, { releases: new Set(['1.0']) }, false],
    ['release selected', { release: '1.0' }, { releases: new Set(['1.0']) }, true],
    ['environment outside scope', { environment: 'dev' }, { envs: ['prod'] }, false],
    ['missing environment with empty env in scope', {}, { envs: [''] }, true],
  ])('%s', (_n, l, f, want) => {
    expect(liveLineMatches(line(l), filter(f))).toBe(want);
  });

  it('keeps at most 800 rows, newest on top, and moves the cursor when rows fall off', () => {
    const rows = Array.from({ length: MAX_ROWS }, (_, i) => line({ ts: 1000 - i }));
    const out = prependLive(rows, [line({ ts: 2000 }), line({ ts: 2001 })]);
    expect(out.rows).toHaveLength(MAX_ROWS);
    expect(out.rows[0].ts).toBe(2001);
    expect(out.rows[1].ts).toBe(2000);
    expect(out.cursor).toBe(1000 - (MAX_ROWS - 3));
    expect(prependLive(rows.slice(0, 10), [line({ ts: 2000 })]).cursor).toBeUndefined();
  });
});

describe('queries', () => {
  const scope = { projects: ['web'], envs: [], range: '24h' as const };
  it('sends projects and envs even when empty, hours without a window, releases sorted', () => {
    expect(overviewParams({ scope, window: null, levels: [], releases: ['b', 'a'], q: '' })).toEqual({
      projects: 'web',
      envs: '',
      hours: 24,
      releases: 'a,b',
    });
  });
  it('a fixed window replaces hours; pages carry limit and before', () => {
    const p = searchParams({ scope, window: { from: 5, to: 9 }, levels: ['warn'], releases: [], q: 'x' }, 7);
    expect(p).toEqual({ projects: 'web', envs: '', from: 5, to: 9, levels: 'warn', q: 'x', limit: 150, before: 7 });
  });
  it.each([
    ['?from=100&to=200', { from: 100, to: 200 }],
    ['?from=200&to=100', null],
    ['?from=0&to=100', null],
    ['?from=abc&to=100', null],
    ['?to=100', null],
  ])('window from %s', (search, want) => {
    expect(windowFromAddress(search)).toEqual(want);
  });
});

describe('copied JSON', () => {
  it('holds the present members only and parses fields', () => {
    const j = JSON.parse(lineJSON(line({ ts: 0, fields: '{"user":{"id":7}}', environment: '' }), 'web'));
    expect(j).toEqual({ ts: 0, time: '1970-01-01T00:00:00.000Z', level: 'info', message: 'request served', service: 'api', project: 'web', fields: { user: { id: 7 } } });
  });
});
