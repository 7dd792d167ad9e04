// Waiting assertions for pages that change on their own.

/** Polls check() until it returns true; fails with what after timeoutMs. */
export async function until(check, what, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      if (await check()) return;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const visible = (locator, timeout) => locator.first().waitFor({ state: "visible", timeout });
export const enabled = (locator, what) => until(() => locator.isEnabled(), `${what} to be enabled`);
export const disabled = (locator, what) => until(() => locator.isDisabled(), `${what} to be disabled`);
