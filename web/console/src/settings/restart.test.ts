import { describe, expect, it } from 'vitest';
import { POLL_MS, POLL_TRIES, waitForNode } from './restart';

function deps(answerAt: number | null, leaveAt: number | null = null) {
  let tries = 0;
  let slept = 0;
  return {
    tries: () => tries,
    slept: () => slept,
    d: {
      probe: async () => ++tries === answerAt,
      sleep: async (ms: number) => {
        slept += ms;
      },
      alive: () => leaveAt === null || tries < leaveAt,
    },
  };
}

describe('waiting for the restarted node', () => {
  it('stops at the first answer', async () => {
    const x = deps(3);
    expect(await waitForNode('http://h:1', x.d)).toBe(true);
    expect(x.tries()).toBe(3);
    expect(x.slept()).toBe(3 * POLL_MS);
  });

  it('gives up after 40 tries a second apart', async () => {
    const x = deps(null);
    expect(await waitForNode('http://h:1', x.d)).toBe(false);
    expect(x.tries()).toBe(POLL_TRIES);
    expect(x.slept()).toBe(40_000);
  });

  it('ends quietly when the page is left', async () => {
    const x = deps(null, 5);
    expect(await waitForNode('http://h:1', x.d)).toBeNull();
    expect(x.tries()).toBe(5);
  });
});
