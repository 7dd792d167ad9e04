import { describe, expect, it } from "vitest";
import { ApiError, SetupApi } from "./api";

function fakeFetch(reply: () => Response) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fn = (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return reply();
  }) as unknown as typeof fetch;
  return { fn, calls };
}

const json = (body: unknown, status = 200, statusText = "") =>
  new Response(JSON.stringify(body), { status, statusText, headers: { "Content-Type": "application/json" } });

describe("SetupApi", () => {
  it("sends the key, JSON body and no-cache on a POST", async () => {
    const f = fakeFetch(() => json({ ok: true }));
    const api = new SetupApi(f.fn);
    api.key = "7KQ-4M2-ZX9P";
    await api.saveSettings({ smtp_addr: "mx:25" });
    const { url, init } = f.calls[0];
    expect(url).toBe("/api/setup/settings");
    expect(init.method).toBe("POST");
    expect(init.cache).toBe("no-store");
    expect(init.headers).toEqual({ "Content-Type": "application/json", "X-Setup-Key": "7KQ-4M2-ZX9P" });
    expect(JSON.parse(init.body as string)).toEqual({ smtp_addr: "mx:25" });
  });

  it("sends neither key nor content type on a bare GET without a key", async () => {
    const f = fakeFetch(() => json({ mode: "db", filled: {} }));
    await new SetupApi(f.fn).status();
    expect(f.calls[0].init.headers).toEqual({});
    expect(f.calls[0].init.body).toBeUndefined();
  });

  it("sends the database fields at the top level with the public URL", async () => {
    const f = fakeFetch(() => json({ ok: true }));
    const db = { addr: "127.0.0.1:5432", user: "zavro", pass: "p", db: "zavro", tls: false, create: true };
    await new SetupApi(f.fn).saveDb(db, "http://h:9071");
    expect(JSON.parse(f.calls[0].init.body as string)).toEqual({ ...db, public_url: "http://h:9071" });
  });

  it.each([
    ["the node's message", () => json({ error: "setup key required" }, 403, "Forbidden"), "setup key required", 403],
    ["empty message", () => json({ error: "" }, 502, "Bad Gateway"), "Bad Gateway", 502],
    ["message not a string", () => json({ error: 7 }, 400, "Bad Request"), "Bad Request", 400],
    ["not JSON", () => new Response("<html>", { status: 500, statusText: "Internal Server Error" }), "Internal Server Error", 500],
    ["nothing at all", () => new Response(null, { status: 410 }), "request failed", 410],
  ])("a failed reply with %s", async (_, reply, message, status) => {
    const err = await new SetupApi(fakeFetch(reply).fn).status().catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe(message);
    expect(err.status).toBe(status);
  });

  it("reports an unreachable node with status 0", async () => {
    const api = new SetupApi((async () => {
      throw new TypeError("Failed to fetch");
    }) as unknown as typeof fetch);
    const err = await api.finish().catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(0);
  });
});
