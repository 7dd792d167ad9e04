// Waiting for the node to come back after a listener change restarted it.

export const POLL_TRIES = 40;
export const POLL_MS = 1000;

export interface WaitDeps {
  /** Resolves true when anything answers at the origin, false when nothing does. */
  probe: (origin: string) => Promise<boolean>;
  sleep: (ms: number) => Promise<void>;
  /** False once the page was left; the wait then ends quietly. */
  alive: () => boolean;
}

/**
 * Asks the origin once a second, at most POLL_TRIES times, and tells whether
 * it answered; null when the page was left meanwhile.
 */
export async function waitForNode(origin: string, deps: WaitDeps): Promise<boolean | null> {
  for (let i = 0; i < POLL_TRIES; i++) {
    await deps.sleep(POLL_MS);
    if (!deps.alive()) return null;
    if (await deps.probe(origin)) return true;
  }
  return deps.alive() ? false : null;
}

/** Any HTTP answer counts, whatever its status; only a network failure does not. */
export async function nodeAnswers(origin: string): Promise<boolean> {
  const sameOrigin = origin === window.location.origin;
  try {
    await fetch(origin + '/api/setup/status', { cache: 'no-store', mode: sameOrigin ? 'same-origin' : 'no-cors', credentials: 'omit' });
    return true;
  } catch {
    return false;
  }
}
