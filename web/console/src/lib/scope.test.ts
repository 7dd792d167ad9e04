import { describe, expect, it } from 'vitest';
import { ALL, choiceLabel, nextChoice, parseScope, rangeHours, writeScope } from './scope';

describe('scope in the address', () => {
  it.each([
    ['', [], [], 336],
    ['?range=30d', [], [], 720],
    ['?range=1h', [], [], 1],
    ['?range=90d', [], [], 336],
    ['?projects=web,%20api,,web&envs=prod', ['web', 'api'], ['prod'], 336],
  ])('%s', (search, projects, envs, hours) => {
    const s = parseScope(search);
    expect(s.projects).toEqual(projects);
    expect(s.envs).toEqual(envs);
    expect(rangeHours(s.range)).toBe(hours);
  });

  it('writes lists with plain commas, keeps other parameters, drops emptied lists', () => {
    expect(writeScope('?from=1&to=2', { projects: ['web', 'api'] })).toBe('?from=1&to=2&projects=web,api');
    expect(writeScope('?projects=web&range=7d', { projects: [] })).toBe('?range=7d');
    expect(writeScope('', { envs: [] })).toBe('');
    expect(parseScope(writeScope('', { projects: ['a&b'] })).projects).toEqual(['a&b']);
  });

  it.each([
    [[], 'All Projects'],
    [['web'], 'web'],
    [['web', 'api', 'db'], '3 selected'],
  ])('button label for %j', (chosen, label) => {
    expect(choiceLabel(chosen, 'All Projects')).toBe(label);
  });
});

describe('scope menus', () => {
  it.each<[string, string[], string[], string[]]>([
    ['first name picked from all', [], [ALL, 'web'], ['web']],
    ['second name added', ['web'], ['web', 'api'], ['web', 'api']],
    ['all picked while names are chosen', ['web', 'api'], ['web', 'api', ALL], []],
    ['last name unticked', ['web'], [], []],
  ])('%s', (_n, before, checked, want) => {
    expect(nextChoice(before, checked)).toEqual(want);
  });
});
