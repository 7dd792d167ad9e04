// Real processes for browser tests: the ferx-db engine and the zavro node,
// each on a temp data folder and free loopback ports, plus a small proxy
// that makes a loopback browser look like a remote one.

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

export const BUILD_DIR = process.env.ZAVRO_BUILD_DIR || path.join(ROOT, "build/test");

/** The executables a suite can ask for, by name. */
export const EXECUTABLES = {
  "ferx-db": path.join(BUILD_DIR, "cmd/ferx-db/ferx-db"),
  zavro: path.join(BUILD_DIR, "cmd/zavro/zavro"),
};

/** Thrown when a suite cannot run yet; the runner reports it as skipped. */
export class Skip extends Error {
  constructor(reason) {
    super(reason);
    this.name = "Skip";
  }
}

/** A loopback port that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

/** Sends one request to a loopback URL; resolves to { status, headers, body,
 *  json } (json is null when the body is not JSON), or null when nothing
 *  answers. An object body is sent as JSON. */
export function httpRequest(method, url, body, headers = {}) {
  return new Promise((resolve) => {
    const data = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
    const h = { ...headers };
    if (data !== undefined) {
      h["content-type"] ??= "application/json";
      h["content-length"] = Buffer.byteLength(data);
    }
    const req = http.request(url, { method, headers: h }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks);
        let json = null;
        try {
          json = JSON.parse(text.toString("utf8"));
        } catch {
          // not JSON
        }
        resolve({ status: res.statusCode, headers: res.headers, body: text, json });
      });
    });
    req.on("error", () => resolve(null));
    req.setTimeout(15_000, () => req.destroy());
    if (data !== undefined) req.write(data);
    req.end();
  });
}

export const httpGet = (url, headers) => httpRequest("GET", url, undefined, headers);

/**
 * A child process whose output is kept (and copied to a log file) so that
 * failures can show it. stop() ends it: SIGTERM, then SIGKILL.
 */
class Proc {
  constructor(name, file, args, opts, logPath) {
    this.name = name;
    this.output = "";
    this.exited = false;
    this.exitCode = null;
    this.log = fs.createWriteStream(logPath);
    this.child = spawn(file, args, { ...opts, stdio: ["ignore", "pipe", "pipe"] });
    const keep = (chunk) => {
      const text = chunk.toString();
      this.output += text;
      this.log.write(text);
    };
    this.child.stdout.on("data", keep);
    this.child.stderr.on("data", keep);
    this.done = new Promise((resolve) => {
      this.child.on("error", (err) => {
        keep(`${name}: ${err.message}\n`);
        this.exited = true;
        resolve();
      });
      this.child.on("exit", (code, signal) => {
        this.exited = true;
        this.exitCode = code ?? signal;
        resolve();
      });
    });
  }

  /** Waits until the output holds text matching re; fails when the process
   *  ends first or the time runs out. */
  async waitForOutput(re, timeoutMs = 20_000) {
    const until = Date.now() + timeoutMs;
    while (!re.test(this.output)) {
      if (this.exited) throw new Error(`${this.name} exited (${this.exitCode}) before printing ${re}:\n${this.tail()}`);
      if (Date.now() > until) throw new Error(`${this.name} did not print ${re} in time:\n${this.tail()}`);
      await sleep(50);
    }
    return this.output.match(re);
  }

  tail(lines = 30) {
    return this.output.split("\n").slice(-lines).join("\n");
  }

  async stop() {
    if (!this.exited) {
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 3000);
      await this.done;
      clearTimeout(timer);
    }
    await new Promise((r) => this.log.end(r));
  }
}

/**
 * Starts ferx-db on dir/ferx-db and a free port with a generated password.
 * Resolves to { host, port, addr, user, password, db, proc }.
 */
export async function startEngine(dir, timeoutMs = 30_000) {
  const data = path.join(dir, "ferx-db");
  fs.mkdirSync(data, { recursive: true });
  const port = await freePort();
  const password = crypto.randomBytes(12).toString("base64url");
  const proc = new Proc(
    "ferx-db",
    EXECUTABLES["ferx-db"],
    ["-data", data, "-listen", `127.0.0.1:${port}`],
    { env: { ...process.env, FERX_DB_PASSWORD: password } },
    path.join(dir, "ferx-db.log"),
  );
  const until = Date.now() + timeoutMs;
  while (!(await canConnect(port))) {
    if (proc.exited) throw new Error(`ferx-db exited (${proc.exitCode}):\n${proc.tail()}`);
    if (Date.now() > until) {
      await proc.stop();
      throw new Error(`ferx-db did not listen on ${port} in time:\n${proc.tail()}`);
    }
    await sleep(100);
  }
  return { host: "127.0.0.1", port, addr: `127.0.0.1:${port}`, user: "zavro", password, db: "zavro", proc };
}

const NOT_BUILT = /not built yet/i;

/**
 * Starts the node with its bootstrap file at dir/zavro.json and both
 * listeners on free ports, and waits until the console listener answers.
 * Throws Skip when the executable is still the placeholder that only says
 * it is not built yet. Resolves to { consoleUrl, ingestUrl, config, keyFile,
 * proc }.
 */
export async function startNode(dir, timeoutMs = 30_000) {
  const config = path.join(dir, "zavro.json");
  const [ingestPort, panelPort] = [await freePort(), await freePort()];
  const proc = new Proc(
    "zavro",
    EXECUTABLES.zavro,
    ["-config", config, "-ingest", `127.0.0.1:${ingestPort}`, "-panel", `127.0.0.1:${panelPort}`],
    { cwd: dir, env: process.env },
    path.join(dir, "zavro.log"),
  );
  const consoleUrl = `http://127.0.0.1:${panelPort}`;
  const until = Date.now() + timeoutMs;
  for (;;) {
    if (proc.exited) {
      await proc.done;
      if (NOT_BUILT.test(proc.output)) throw new Skip("the zavro node is not built yet");
      throw new Error(`zavro exited (${proc.exitCode}):\n${proc.tail()}`);
    }
    if (NOT_BUILT.test(proc.output)) {
      await proc.stop();
      throw new Skip("the zavro node is not built yet");
    }
    if (await httpGet(`${consoleUrl}/api/setup/version`)) break;
    if (Date.now() > until) {
      await proc.stop();
      throw new Error(`zavro did not answer on ${consoleUrl} in time:\n${proc.tail()}`);
    }
    await sleep(100);
  }
  return {
    consoleUrl,
    ingestUrl: `http://127.0.0.1:${ingestPort}`,
    config,
    keyFile: path.join(dir, "setup-token"),
    proc,
  };
}

/**
 * Debian's aiosmtpd on a free loopback port; it prints every message it
 * receives. Resolves to { addr, proc }.
 */
export async function startSmtp(dir, timeoutMs = 20_000) {
  const port = await freePort();
  const proc = new Proc(
    "smtp",
    "/usr/bin/python3",
    ["-u", "-m", "aiosmtpd", "-n", "-l", `127.0.0.1:${port}`],
    { cwd: dir, env: { ...process.env, PYTHONUNBUFFERED: "1" } },
    path.join(dir, "smtp.log"),
  );
  const until = Date.now() + timeoutMs;
  while (!(await canConnect(port))) {
    if (proc.exited) throw new Error(`aiosmtpd exited (${proc.exitCode}):\n${proc.tail()}`);
    if (Date.now() > until) {
      await proc.stop();
      throw new Error(`aiosmtpd did not listen on ${port} in time:\n${proc.tail()}`);
    }
    await sleep(100);
  }
  return { addr: `127.0.0.1:${port}`, proc };
}

/**
 * A reverse proxy on a free loopback port that forwards everything to
 * target (an http://host:port origin) and adds "X-Forwarded-For", so the
 * node treats the browser as a remote client. Resolves to { url, close }.
 */
export async function startForwardingProxy(target) {
  const to = new URL(target);
  const server = http.createServer((req, res) => {
    const up = http.request(
      {
        host: to.hostname,
        port: to.port,
        method: req.method,
        path: req.url,
        headers: { ...req.headers, "x-forwarded-for": "203.0.113.7" },
      },
      (upRes) => {
        res.writeHead(upRes.statusCode, upRes.statusMessage, upRes.headers);
        upRes.pipe(res);
      },
    );
    up.on("error", () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(up);
  });
  const port = await freePort();
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
