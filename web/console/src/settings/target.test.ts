import { describe, expect, it } from 'vitest';
import { retentionValid, targetOrigin } from './target';

const page = { protocol: 'http:', hostname: '10.0.0.5', port: '9071', origin: 'http://10.0.0.5:9071' };

describe('target origin after a listener change', () => {
  it.each([
    ['unchanged address', '10.0.0.5:9071', page.origin],
    ['wildcard on the same port', '0.0.0.0:9071', page.origin],
    ['empty host on the same port', ':9071', page.origin],
    ['IPv6 wildcard on the same port', '[::]:9071', page.origin],
    ['another port, same host', '0.0.0.0:9081', 'http://10.0.0.5:9081'],
    ['another host', '10.0.0.6:9071', 'http://10.0.0.6:9071'],
    ['IPv6 host keeps usable brackets', '[fd00::5]:9071', 'http://[fd00::5]:9071'],
  ])('%s', (_n, addr, want) => {
    expect(targetOrigin(addr, page)).toBe(want);
  });

  it('a page without a port counts as 80 or 443', () => {
    expect(targetOrigin('0.0.0.0:443', { protocol: 'https:', hostname: 'z.example', port: '', origin: 'https://z.example' })).toBe('https://z.example');
    expect(targetOrigin('0.0.0.0:80', { protocol: 'https:', hostname: 'z.example', port: '', origin: 'https://z.example' })).toBe('https://z.example:80');
  });
});

describe('retention field', () => {
  it.each([
    ['0', null],
    ['3651', null],
    ['2.5', null],
    ['', null],
    ['-3', null],
    ['1', 1],
    ['3650', 3650],
    [' 30 ', 30],
  ])('%j', (text, want) => {
    expect(retentionValid(text)).toBe(want);
  });
});
