import { describe, expect, it } from 'vitest';
import { compactCount, duration, levelColor, relTime } from './format';
import { flattenText, parseCrumbs, splitTitle } from './flatten';

describe('display rules', () => {
  it.each([
    [9999, '9,999'],
    [10000, '10k'],
    [15600, '15k'],
    [999999, '999k'],
    [1000000, '1.0M'],
    [2450000, '2.5M'],
  ])('rail count %d', (n, s) => expect(compactCount(n)).toBe(s));

  it.each([
    [0, '0ms'],
    [9999, '9999ms'],
    [10000, '10.0s'],
    [12345, '12.3s'],
  ])('duration %d', (n, s) => expect(duration(n)).toBe(s));

  const now = 10 * 86_400_000;
  it.each([
    [0, '—'],
    [now - 59_999, '59s ago'],
    [now - 60_000, '1m ago'],
    [now - 3_599_999, '59m ago'],
    [now - 86_399_999, '23h ago'],
    [now - 2 * 86_400_000, '2d ago'],
  ])('relative time of %d', (ms, s) => expect(relTime(ms, now)).toBe(s));

  it.each([
    ['fatal', 'danger'],
    ['warn', 'warning'],
    ['debug', 'informative'],
    ['notice', 'brand'],
  ])('badge colour of %s', (l, c) => expect(levelColor(l)).toBe(c));
});

describe('flattening', () => {
  it.each<[string, [string, string][]]>([
    ['', []],
    ['{}', []],
    ['null', []],
    ['[1,2]', []],
    ['not json', []],
    ['{"a":{"b":{"c":1}},"s":"x","l":[1],"n":null,"e":{}}', [['a.b.c', '1'], ['s', '"x"'], ['l', '[1]'], ['n', 'null']]],
  ])('%s', (text, rows) => expect(flattenText(text)).toEqual(rows));

  it('reads breadcrumbs as an array or under "values", with category or type and message or data', () => {
    const list = parseCrumbs('[{"timestamp":0,"type":"http","data":{"url":"/x"}}]');
    expect(list).toHaveLength(1);
    expect(list[0].category).toBe('http');
    expect(list[0].message).toBe('{"url":"/x"}');
    expect(parseCrumbs('{"values":[{"category":"ui","message":"click"}]}')[0]).toMatchObject({ category: 'ui', message: 'click', time: '' });
  });

  it('splits titles at the first ": "', () => {
    expect(splitTitle('TypeError: a: b')).toEqual(['TypeError', 'a: b']);
    expect(splitTitle('plain')).toEqual(['plain', '']);
  });
});
