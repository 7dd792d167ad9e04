// Starts Debian's Chromium through playwright-core. No browser is ever
// downloaded: the executable is /usr/bin/chromium unless CHROMIUM names
// another, and every run gets a profile folder of its own.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

const ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Launches a headless browser on a fresh profile. Returns the Playwright
 * context plus close(), which also removes the profile.
 * options.colorScheme: "light" (default) or "dark".
 */
export async function launchBrowser(options = {}) {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} not found: install Debian's chromium package`);
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zavro-chromium-"));
  // launchPersistentContext passes the folder as --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width: 1100, height: 820 },
    colorScheme: options.colorScheme ?? "light",
    locale: "en-US",
    // Two shared cores make a cold start slow.
    timeout: 60_000,
  });
  context.setDefaultTimeout(15_000);
  return {
    context,
    async newPage() {
      return context.newPage();
    },
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
