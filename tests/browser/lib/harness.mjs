// What a browser test gets handed: a temp folder, the real processes it
// starts, browsers, screenshots under artifacts/, and clean-up of it all.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startEngine, startNode, startForwardingProxy, startSmtp } from "./procs.mjs";

export const ARTIFACTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../artifacts");

const slug = (text) => text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");

export class TestContext {
  constructor(suite, name) {
    this.suite = suite;
    this.name = name;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "zavro-browser-"));
    this.artifactDir = path.join(ARTIFACTS, slug(suite));
    this.pages = [];
    this.procs = [];
    this.cleanups = [];
  }

  /** Registers fn to run at the end of the test, last registered first. */
  defer(fn) {
    this.cleanups.push(fn);
  }

  /** Starts ferx-db in this test's folder. */
  async engine() {
    const engine = await startEngine(this.dir);
    this.procs.push(engine.proc);
    this.defer(() => engine.proc.stop());
    return engine;
  }

  /** Starts the zavro node in this test's folder (throws Skip while the node
   *  is only a placeholder). */
  async node() {
    const node = await startNode(this.dir);
    this.procs.push(node.proc);
    this.defer(() => node.proc.stop());
    return node;
  }

  /** An SMTP server that keeps what it receives in its output. */
  async smtp() {
    const smtp = await startSmtp(this.dir);
    this.procs.push(smtp.proc);
    this.defer(() => smtp.proc.stop());
    return smtp;
  }

  /** A proxy to target that marks every request as forwarded. */
  async forwardingProxy(target) {
    const proxy = await startForwardingProxy(target);
    this.defer(() => proxy.close());
    return proxy;
  }

  /** A new page in a fresh headless Chromium. options.colorScheme: "light"
   *  or "dark". */
  async page(options = {}) {
    // Loaded only when a test gets this far, so suites that skip early need
    // no browser at all.
    const { launchBrowser } = await import("./browser.mjs");
    const browser = await launchBrowser(options);
    this.defer(() => browser.close());
    const page = await browser.newPage();
    this.pages.push(page);
    return page;
  }

  /** Saves a screenshot as artifacts/<suite>/<test>-<label>.png. */
  async screenshot(page, label) {
    fs.mkdirSync(this.artifactDir, { recursive: true });
    const file = path.join(this.artifactDir, `${slug(this.name)}-${slug(label)}.png`);
    await page.screenshot({ path: file, fullPage: true });
    return file;
  }

  /** After a failure: a screenshot of every open page, the process logs,
   *  and the tail of each process's output on the console. */
  async keepEvidence() {
    for (const [i, page] of this.pages.entries()) {
      if (!page.isClosed()) await this.screenshot(page, `failure-${i + 1}`).catch(() => {});
    }
    fs.mkdirSync(this.artifactDir, { recursive: true });
    for (const f of fs.readdirSync(this.dir)) {
      if (f.endsWith(".log")) fs.copyFileSync(path.join(this.dir, f), path.join(this.artifactDir, `${slug(this.name)}-${f}`));
    }
    for (const p of this.procs) console.log(`--- ${p.name} output (last lines)\n${p.tail()}`);
  }

  async cleanup() {
    for (const fn of this.cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        console.log(`clean-up: ${e.message}`);
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
