import { describe, expect, it } from 'vitest';
import { type DisplayLevel, displayLevel, levelsToSend, perDisplayLevel } from './levels';

describe('display levels', () => {
  it.each([
    ['WARN', 'warning'],
    ['err', 'error'],
    ['Critical', 'fatal'],
    ['panic', 'fatal'],
    ['info', 'info'],
    ['trace', 'debug'],
    ['', 'debug'],
  ])('%s -> %s', (name, want) => {
    expect(displayLevel(name)).toBe(want);
  });

  it('adds counts up per display level', () => {
    expect(perDisplayLevel({ warn: 2, warning: 3, ERROR: 1, verbose: 4 })).toEqual({ fatal: 0, error: 1, warning: 5, info: 0, debug: 4 });
  });
});

describe('levels sent', () => {
  const sel = (...l: DisplayLevel[]) => new Set<DisplayLevel>(l);
  it.each<[string, Set<DisplayLevel>, Record<string, number> | null, string[]]>([
    ['nothing selected', sel(), { warn: 1 }, []],
    ['overview knows only warn', sel('warning'), { warn: 4, info: 2 }, ['warn']],
    ['overview knows both spellings', sel('warning'), { warning: 1, warn: 4 }, ['warn', 'warning']],
    ['no overview keys for the selection', sel('warning'), { info: 2 }, ['warn', 'warning']],
    ['no overview yet', sel('error', 'warning'), null, ['error', 'warn', 'warning']],
    ['odd names map through display levels', sel('fatal', 'error'), { PANIC: 1, err: 2, info: 3 }, ['PANIC', 'err']],
  ])('%s', (_name, selected, overview, want) => {
    expect(levelsToSend(selected, overview)).toEqual(want);
  });
});
