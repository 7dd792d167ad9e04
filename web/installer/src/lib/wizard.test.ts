import { describe, expect, it } from "vitest";
import { ApiError } from "./api";
import {
  adminSettings, canSaveAdmin, connectedText, defaultSender, initialWizard, insecureCookies, passwordHint, repeatHint,
  screenAfterStatus, unlockFailureText, wizardReducer, type AdminFields, type WizardAction, type WizardState,
} from "./wizard";

const tested = { ok: true, engine_version: "0.1.34", will_create: false };

function play(actions: WizardAction[], from: WizardState = initialWizard("http://h:9071")) {
  return actions.reduce(wizardReducer, from);
}

describe("screenAfterStatus", () => {
  it.each([
    ["console mode", { status: { mode: "console" } }, "done"],
    ["db mode", { status: { mode: "db", filled: {} } }, "wizard"],
    ["settings mode", { status: { mode: "settings", filled: { db: true } } }, "wizard"],
    ["key refused", { error: new ApiError("setup key required", 403) }, "unlock"],
    ["setup closed", { error: new ApiError("setup is complete; the installer is disabled", 410) }, "done"],
    ["node unreachable", { error: new ApiError("Failed to fetch", 0) }, "done"],
  ] as const)("%s", (_, outcome, screen) => {
    expect(screenAfterStatus(outcome)).toBe(screen);
  });
});

describe("unlockFailureText", () => {
  it.each([
    [new ApiError("setup key required", 403), "That setup key is not right."],
    [new ApiError("Failed to fetch", 0), "Could not reach the node."],
    [new ApiError("Internal Server Error", 500), "Could not reach the node."],
  ])("%s", (err, text) => {
    expect(unlockFailureText(err)).toBe(text);
  });
});

describe("wizard steps", () => {
  it("starts at the database step with the local engine's defaults", () => {
    const s = initialWizard("https://zavro.example:8443");
    expect(s.step).toBe(0);
    expect(s.db).toEqual({ addr: "127.0.0.1:5432", user: "zavro", pass: "", db: "zavro", tls: false, create: true });
    expect(s.admin.publicUrl).toBe("https://zavro.example:8443");
  });

  it("forgets a connection test when any database field changes", () => {
    for (const patch of [{ addr: "db:5432" }, { user: "u" }, { pass: "x" }, { db: "d" }, { tls: true }, { create: false }]) {
      const s = play([{ type: "begin" }, { type: "tested", result: tested }, { type: "db", patch }]);
      expect(s.tested, JSON.stringify(patch)).toBeNull();
    }
  });

  it("keeps the test through other steps' edits and a failed save", () => {
    const s = play([
      { type: "begin" },
      { type: "tested", result: tested },
      { type: "admin", patch: { publicUrl: "http://x" } },
      { type: "begin" },
      { type: "fail", message: "database \"zavro\" does not exist" },
    ]);
    expect(s.tested).toEqual(tested);
    expect(s).toMatchObject({ step: 0, busy: false, error: "database \"zavro\" does not exist" });
  });

  it("clears the error when the next action begins, and says failed without a text", () => {
    const s = play([{ type: "begin" }, { type: "fail", message: "" }]);
    expect(s.error).toBe("failed");
    expect(play([{ type: "begin" }], s)).toMatchObject({ busy: true, error: "" });
  });

  it("moves forward to Finish and no further, and back to Database and no further", () => {
    const forward = play(Array(6).fill({ type: "next" }));
    expect(forward.step).toBe(3);
    const back = play(Array(6).fill({ type: "back" }), forward);
    expect(back.step).toBe(0);
  });

  it("does not go back while a call runs", () => {
    const s = play([{ type: "next" }, { type: "begin" }, { type: "back" }]);
    expect(s.step).toBe(1);
  });

  it("returns to the database step after saving, needing a new test there", () => {
    const s = play([{ type: "begin" }, { type: "tested", result: tested }, { type: "begin" }, { type: "next" }, { type: "back" }, { type: "db", patch: { db: "other" } }]);
    expect(s.step).toBe(0);
    expect(s.tested).toBeNull();
  });

  it("drops the sent note only when the SMTP address changes", () => {
    const sent = play([{ type: "begin" }, { type: "mailSent", to: "a@b.c" }]);
    expect(play([{ type: "mail", patch: { from: "x <x@y.z>" } }], sent).sentTo).toBe("a@b.c");
    expect(play([{ type: "mail", patch: { addr: sent.mail.addr } }], sent).sentTo).toBe("a@b.c");
    expect(play([{ type: "mail", patch: { addr: "mx:25" } }], sent).sentTo).toBe("");
  });
});

describe("defaultSender", () => {
  it.each([
    ["zavro.example.com", "zavro <no-reply@zavro.example.com>"],
    ["Ops.Example.ORG", "zavro <no-reply@ops.example.org>"],
    ["127.0.0.1", "zavro <no-reply@localhost>"],
    ["[::1]", "zavro <no-reply@localhost>"],
    ["localhost", "zavro <no-reply@localhost>"],
    ["myhost", "zavro <no-reply@localhost>"],
  ])("%s", (host, from) => {
    expect(defaultSender(host)).toBe(from);
  });

  it("is the mail step's default for the page's host", () => {
    expect(initialWizard("https://zavro.example.com:8443").mail.from).toBe("zavro <no-reply@zavro.example.com>");
  });
});

describe("connectedText", () => {
  it.each([
    [{ ok: true, engine_version: "0.1.34", will_create: false }, "Connected · ferx-db 0.1.34"],
    [{ ok: true, engine_version: "0.1.34", will_create: true }, "Connected · ferx-db 0.1.34 — the database will be created"],
    [{ ok: true, engine_version: "", will_create: true }, "Connected — the database will be created"],
    [{ ok: true, engine_version: "", will_create: false }, "Connected"],
  ])("%j", (r, text) => {
    expect(connectedText(r)).toBe(text);
  });
});

describe("administrator step", () => {
  const ok: AdminFields = { publicUrl: "http://h:9071", email: "ops@example.com", password: "12345678", repeat: "12345678" };

  it.each([
    ["", "At least 8 characters."],
    ["1", "Too short — at least 8 characters."],
    ["1234567", "Too short — at least 8 characters."],
    ["12345678", "At least 8 characters."],
    ["ééééééé", "Too short — at least 8 characters."],
  ])("password %j hints %j", (pw, hint) => {
    expect(passwordHint(pw)).toBe(hint);
  });

  it.each([
    ["all good", {}, true],
    ["blank email", { email: "  " }, false],
    ["blank public URL", { publicUrl: " " }, false],
    ["seven characters", { password: "1234567", repeat: "1234567" }, false],
    ["repeat differs", { repeat: "12345679" }, false],
    ["repeat empty", { repeat: "" }, false],
  ])("continue with %s: %s", (_, patch, enabled) => {
    expect(canSaveAdmin({ ...ok, ...patch })).toBe(enabled);
  });

  it("flags a differing repeat only once something is typed", () => {
    expect(repeatHint({ ...ok, repeat: "" })).toBe("");
    expect(repeatHint({ ...ok, repeat: "1" })).toBe("The passwords do not match.");
    expect(repeatHint(ok)).toBe("");
  });

  it("sends trimmed addresses and refuses a differing repeat", () => {
    expect(adminSettings({ ...ok, email: " ops@example.com ", publicUrl: " http://h:9071 " }, "http://h:9071/")).toEqual({
      admin_email: "ops@example.com",
      admin_password: "12345678",
      public_url: "http://h:9071",
      insecure_cookies: "1",
    });
    expect(() => adminSettings({ ...ok, repeat: "x" }, "http://h:9071/")).toThrow("the passwords do not match");
  });

  it.each([
    ["http://127.0.0.1:9071/", "http://127.0.0.1:9071", "1"],
    ["http://127.0.0.1:9071/", "https://zavro.example", "1"],
    ["https://zavro.example/", "http://zavro.example", "1"],
    ["https://zavro.example/", "HTTPS://zavro.example", "0"],
  ])("page %s, public URL %s: insecure cookies %s", (page, pub, flag) => {
    expect(insecureCookies(page, pub)).toBe(flag);
  });
});
