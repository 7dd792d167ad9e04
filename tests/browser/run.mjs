// Runs every *.test.mjs in this folder against the real engine and node
// from $ZAVRO_BUILD_DIR (default build/test) in headless Chromium.
//
// A suite module exports:
//   needs: names of the executables it starts ("ferx-db", "zavro");
//   tests: an object mapping test names to async functions taking a
//          TestContext (lib/harness.mjs).
// A suite whose executables are missing, or whose node is still the
// placeholder that says it is not built yet, is skipped with a notice.
// Screenshots and, on failure, process logs go to artifacts/.
//
//   node run.mjs [name filter]    exit status 1 when any test failed

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { ARTIFACTS, TestContext } from "./lib/harness.mjs";
import { BUILD_DIR, EXECUTABLES, Skip } from "./lib/procs.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const filter = process.argv[2] ?? "";
const TEST_TIMEOUT_MS = Number(process.env.ZAVRO_BROWSER_TEST_TIMEOUT_MS || 180_000);

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const counts = { passed: 0, failed: 0, skipped: 0 };
const suiteStarted = Date.now();
const failures = [];

// Each run starts with an empty artifacts folder, so what is there belongs
// to the last run.
fs.rmSync(ARTIFACTS, { recursive: true, force: true });

const suites = fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort();
console.log(`browser tests: ${suites.length} suite file(s), executables from ${BUILD_DIR}`);

for (const file of suites) {
  const suite = file.replace(/\.test\.mjs$/, "");
  let mod;
  try {
    mod = await import(pathToFileURL(path.join(here, file)).href);
  } catch (e) {
    counts.failed++;
    failures.push(file);
    console.log(`FAIL ${file} does not load\n${e?.stack ?? e}`);
    continue;
  }
  const tests = Object.entries(mod.tests ?? {}).filter(([name]) => `${suite} ${name}`.includes(filter));
  if (tests.length === 0) continue;

  const missing = (mod.needs ?? []).map((n) => EXECUTABLES[n] ?? n).filter((p) => !fs.existsSync(p));
  if (missing.length > 0) {
    console.log(`SKIP ${suite}: not built: ${missing.join(", ")}`);
    counts.skipped += tests.length;
    continue;
  }

  for (const [i, [name, fn]] of tests.entries()) {
    const t = new TestContext(suite, name);
    const started = Date.now();
    try {
      await withTimeout(fn(t), TEST_TIMEOUT_MS, name);
      counts.passed++;
      console.log(`ok   ${suite} › ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (e) {
      if (e instanceof Skip) {
        // The same reason holds for the suite's other tests.
        console.log(`SKIP ${suite}: ${e.message}`);
        counts.skipped += tests.length - i;
        await t.cleanup();
        break;
      }
      counts.failed++;
      failures.push(`${suite} › ${name}`);
      console.log(`FAIL ${suite} › ${name}\n${e?.stack ?? e}`);
      await t.keepEvidence().catch((err) => console.log(`evidence: ${err.message}`));
    }
    await t.cleanup();
  }
}

const minutes = ((Date.now() - suiteStarted) / 60_000).toFixed(1);
console.log(`browser tests: ${counts.passed} passed, ${counts.failed} failed, ${counts.skipped} skipped in ${minutes} min`);
if (failures.length > 0) {
  console.log(`failed:\n  ${failures.join("\n  ")}`);
  process.exit(1);
}
process.exit(0);
