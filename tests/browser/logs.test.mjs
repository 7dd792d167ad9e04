// The log explorer against a live node: lines are posted to the ingest
// listener with a project's DSN key and the page's searches are checked as
// sent (levels, windows) and as shown (columns, live lines, context).

import assert from "node:assert/strict";
import { until, visible } from "./lib/expect.mjs";
import { apiSession, createProject, liveNode, sendLogs, signIn } from "./lib/live.mjs";

export const needs = ["ferx-db", "zavro"];

const MINUTE = 60_000;

/** Records the page's log searches ("/api/logs") as URLSearchParams, and
 *  in seen.tails the live tail streams that the node has answered (it
 *  subscribes them before it answers). */
function recordSearches(page) {
  const seen = [];
  seen.tails = 0;
  page.on("request", (req) => {
    const u = new URL(req.url());
    if (u.pathname === "/api/logs") seen.push(u.searchParams);
  });
  page.on("response", (res) => {
    if (/^\/api\/projects\/[^/]+\/tail$/.test(new URL(res.url()).pathname) && res.status() === 200) seen.tails++;
  });
  return seen;
}

const tailOpen = (seen, n) => until(() => seen.tails >= n, `live tail stream ${n} to open`);

/** Waits for a search sent after the first `since` ones that passes test. */
const searched = (seen, what, test, since = 0) => until(() => seen.slice(since).some(test), what);

/** A node with signed-in page on the Logs page at the given address query. */
async function logsPage(t, node, search, options) {
  const page = await t.page(options);
  const seen = recordSearches(page);
  await page.goto(`${node.consoleUrl}/logs${search}`);
  await signIn(page);
  await visible(page.getByRole("heading", { name: /^\d[\d,]* results$/ }));
  return { page, seen };
}

const table = (page) => page.getByRole("table", { name: "Log lines" });
const dataRows = (page) => table(page).getByRole("row").filter({ hasNot: page.getByRole("columnheader") });
const columns = async (page) => (await table(page).getByRole("columnheader").allInnerTexts()).map((s) => s.trim());

export const tests = {
  async "two projects in scope; the level names sent"(t) {
    const { node } = await liveNode(t);
    const call = await apiSession(node.consoleUrl);
    const web = await createProject(call, "web");
    const jobs = await createProject(call, "jobs");
    const now = Date.now();
    await sendLogs(node.ingestUrl, web.key, {
      environment: "prod",
      lines: [
        { ts: now - 5 * MINUTE, level: "warn", message: "disk 91% full", service: "host", fields: { disk: { used: 91 } } },
        { ts: now - 4 * MINUTE, level: "info", message: "request served", service: "http" },
      ],
    });
    await sendLogs(node.ingestUrl, jobs.key, { lines: [{ ts: now - 3 * MINUTE, level: "info", message: "job queued" }] });

    // Two projects: a Project column and no live tail.
    const { page, seen } = await logsPage(t, node, "?projects=web,jobs&range=1h");
    await visible(page.getByRole("heading", { name: "3 results" }));
    assert.deepEqual(await columns(page), ["Timestamp", "Level", "Service", "Project", "Message"]);
    assert.equal(await page.getByLabel("live", { exact: true }).count(), 0);
    assert.match(await dataRows(page).first().innerText(), /info[\s\S]*—[\s\S]*jobs[\s\S]*job queued/);
    await t.screenshot(page, "two projects");

    // The overview has seen "warn" only, so "warning" asks for "warn".
    await page.getByRole("region", { name: "Filters" }).getByLabel("warning").check();
    await searched(seen, 'levels "warn"', (q) => q.get("levels") === "warn");
    await visible(page.getByRole("heading", { name: "1 results" }));
    await until(async () => (await dataRows(page).count()) === 1, "the one warning row");
    assert.ok(!seen.some((q) => q.get("levels")?.includes("warning")));

    // One project without warnings: the page follows it live, shows no
    // Project column and sends both spellings.
    await page.goto(`${node.consoleUrl}/logs?projects=jobs&range=1h`);
    await visible(page.getByRole("heading", { name: "1 results" }));
    await visible(page.getByLabel("live", { exact: true }));
    assert.deepEqual(await columns(page), ["Timestamp", "Level", "Service", "Message"]);
    const mark = seen.length;
    await page.getByRole("region", { name: "Filters" }).getByLabel("warning").check();
    await searched(seen, 'levels "warn,warning"', (q) => q.get("levels") === "warn,warning", mark);
    await visible(page.getByText("No log lines match."));
  },

  async "histogram: dragging across buckets and zooming out"(t) {
    const { node } = await liveNode(t);
    const call = await apiSession(node.consoleUrl);
    const web = await createProject(call, "web");
    const now = Date.now();
    const levels = ["info", "error", "warn", "debug", "fatal"];
    await sendLogs(node.ingestUrl, web.key, {
      lines: Array.from({ length: 60 }, (_, i) => ({ ts: now - i * 23 * MINUTE, level: levels[i % 5], message: `tick ${i}` })),
    });

    const page = await t.page({ colorScheme: "dark" });
    const seen = recordSearches(page);
    const overview = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/logs/overview" && r.status() === 200);
    await page.goto(`${node.consoleUrl}/logs?projects=web&range=24h`);
    await signIn(page);
    const ov = await (await overview).json();
    assert.equal(ov.interval, 30 * MINUTE);
    await visible(page.getByRole("heading", { name: "60 results" }));
    await t.screenshot(page, "histogram dark");

    // Drag from the third to the fifth bucket.
    const plot = page.getByRole("img", { name: "Log volume by level" });
    const box = await plot.boundingBox();
    const n = ov.buckets.length;
    const slot = (box.width - 44 - 8) / n;
    const x = (i) => box.x + 44 + (i + 0.5) * slot;
    const y = box.y + 60;
    await page.mouse.move(x(2), y);
    await page.mouse.down();
    await page.mouse.move(x(3), y, { steps: 3 });
    await page.mouse.move(x(4), y, { steps: 3 });
    await page.mouse.up();
    const from = ov.buckets[2].ts;
    const to = from + 90 * MINUTE;
    assert.equal(ov.buckets[4].ts + ov.interval, to);
    await searched(seen, "the dragged window", (q) => q.get("from") === String(from) && q.get("to") === String(to) && !q.has("hours"));
    // A fixed window stops the live tail and shows as a chip.
    await until(async () => (await page.getByLabel("live", { exact: true }).count()) === 0, "the tail to stop");
    const chip = page.getByRole("button", { name: /–/ });
    await visible(chip);

    // Zoom out widens by half the length on each side.
    await page.getByRole("button", { name: "Zoom out" }).click();
    await searched(seen, "the wider window", (q) => q.get("from") === String(from - 45 * MINUTE) && q.get("to") === String(to + 45 * MINUTE));
    // The chip removes the window.
    let mark = seen.length;
    await page.getByRole("button", { name: /–/ }).click();
    await searched(seen, "the range again", (q) => q.get("hours") === "24" && !q.has("from"), mark);
    await visible(page.getByLabel("live", { exact: true }));

    // Near now, the end stops at now.
    await page.goto(`${node.consoleUrl}/logs?projects=web&from=${now - 60 * MINUTE}&to=${now + 60 * MINUTE}`);
    await visible(page.getByRole("heading", { name: /results$/ }));
    mark = seen.length;
    const before = Date.now();
    await page.getByRole("button", { name: "Zoom out" }).click();
    await searched(seen, "a window ending at now", (q) => {
      const f = Number(q.get("from"));
      const e = Number(q.get("to"));
      return f === now - 120 * MINUTE && e >= before && e <= Date.now();
    }, mark);
  },

  async "live lines, the search, the rail and the surrounding context"(t) {
    const { node } = await liveNode(t);
    const call = await apiSession(node.consoleUrl);
    const web = await createProject(call, "web");
    const now = Date.now();
    await sendLogs(node.ingestUrl, web.key, {
      environment: "prod",
      release: "web@2.1",
      lines: [1, 2, 3, 4, 5].map((i) => ({ ts: now - (10 - i) * MINUTE, level: i === 3 ? "error" : "info", message: `step ${i}`, service: "deploy", fields: { step: i } })),
    });
    const { page, seen } = await logsPage(t, node, "?projects=web&range=1h");
    await visible(page.getByLabel("live", { exact: true }));

    // A line sent while the page is open comes in on top.
    await tailOpen(seen, 1);
    await sendLogs(node.ingestUrl, web.key, { lines: [{ level: "info", message: "deploy finished", service: "deploy" }] });
    await until(async () => /deploy finished/.test(await dataRows(page).first().innerText()), "the live line on top");

    // Live lines that do not match the search stay out.
    await page.getByLabel("Message contains").fill("checkout");
    await searched(seen, 'the search "checkout"', (q) => q.get("q") === "checkout");
    await visible(page.getByText("No log lines match."));
    // The stream is opened again for the new search.
    await tailOpen(seen, 2);
    await sendLogs(node.ingestUrl, web.key, {
      lines: [
        { level: "info", message: "cache warmed", service: "cache" },
        { level: "error", message: "Checkout failed", service: "shop" },
      ],
    });
    await until(async () => (await dataRows(page).count()) > 0, "the matching live line");
    await page.waitForTimeout(500);
    assert.deepEqual(
      (await dataRows(page).allInnerTexts()).map((r) => r.split("\n").pop().trim()),
      ["Checkout failed"],
    );
    const mark = seen.length;
    await page.getByLabel("Message contains").fill("");
    await searched(seen, "the search cleared", (q) => !q.has("q"), mark);
    await visible(page.getByRole("heading", { name: "8 results" }));
    await t.screenshot(page, "live");

    // The rail keeps between 150 and 420 pixels, also from storage.
    const handle = page.getByRole("separator", { name: "Resize filters" });
    const width = async () => Number(await handle.getAttribute("aria-valuenow"));
    assert.equal(await width(), 185);
    const drag = async (dx) => {
      const b = await handle.boundingBox();
      await page.mouse.move(b.x + b.width / 2, b.y + 50);
      await page.mouse.down();
      await page.mouse.move(b.x + b.width / 2 + dx, b.y + 50, { steps: 4 });
      await page.mouse.up();
    };
    await drag(-85);
    assert.equal(await width(), 150);
    await drag(400);
    assert.equal(await width(), 420);
    assert.equal(await page.evaluate(() => localStorage.getItem("zavro.logs.rail-width")), "420");
    await page.evaluate(() => localStorage.setItem("zavro.logs.rail-width", "999"));
    await page.reload();
    await visible(handle);
    assert.equal(await width(), 420);
    await handle.dblclick();
    assert.equal(await width(), 185);

    // The surrounding context of a line: its neighbours oldest first, itself
    // marked, and a click opens a neighbour.
    await visible(page.getByRole("heading", { name: "8 results" }));
    await dataRows(page).filter({ hasText: "step 3" }).click();
    const drawer = page.getByRole("dialog", { name: "Log line" });
    await visible(drawer.getByText("env: prod"));
    await visible(drawer.getByText("release: web@2.1"));
    await drawer.getByRole("tab", { name: "Surrounding context" }).click();
    const list = drawer.getByRole("list", { name: "Surrounding lines" });
    await visible(list);
    const items = (await list.getByRole("listitem").allInnerTexts()).map((s) => s.split("\n").pop().trim());
    assert.deepEqual(items.slice(0, 5), ["step 1", "step 2", "step 3", "step 4", "step 5"]);
    assert.match(await list.locator('[aria-current="true"]').innerText(), /step 3/);
    await t.screenshot(page, "context");
    await list.getByRole("listitem").filter({ hasText: "step 4" }).click();
    await visible(drawer.getByRole("tab", { name: "Properties" }));
    await drawer.getByRole("tab", { name: "Properties" }).click();
    await visible(drawer.getByText("step 4").first());
    await page.keyboard.press("Escape");
    await until(async () => (await drawer.count()) === 0, "the drawer to close");
  },
};
