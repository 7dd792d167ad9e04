// The installer's page state: which screen shows, the wizard's step and
// fields, and the rules that enable its buttons. Kept free of React so the
// transitions can be tested on their own.

import { ApiError, type DbTarget, type DbTestResult, type SmtpTest, type Status } from "./api";

export type Screen = "loading" | "unlock" | "wizard" | "done";

/** Which screen a status answer (or its failure) leads to. The wizard always
 *  starts at the database step. A failure other than 403 (notably 410 once
 *  setup is complete) means the installer is no longer in charge. */
export function screenAfterStatus(outcome: { status: Status } | { error: unknown }): Screen {
  if ("status" in outcome) return outcome.status?.mode === "console" ? "done" : "wizard";
  return outcome.error instanceof ApiError && outcome.error.status === 403 ? "unlock" : "done";
}

/** The unlock screen's message after a key was refused or the call failed. */
export function unlockFailureText(error: unknown): string {
  return error instanceof ApiError && error.status === 403
    ? "That setup key is not right."
    : "Could not reach the node.";
}

export const STEPS = ["Database", "Admin", "Email", "Finish"] as const;
export const LAST_STEP = STEPS.length - 1;

export interface AdminFields {
  publicUrl: string;
  email: string;
  password: string;
  repeat: string;
}

export interface MailFields {
  addr: string;
  from: string;
  user: string;
  pass: string;
}

export interface WizardState {
  step: number;
  db: DbTarget;
  admin: AdminFields;
  mail: MailFields;
  /** The last successful connection test, cleared by any database edit. */
  tested: DbTestResult | null;
  /** Where the last test mail went; "" when none was sent since the SMTP
   *  address last changed. */
  sentTo: string;
  busy: boolean;
  error: string;
}

/** The suggested mail sender: no-reply at the host the page was opened with
 *  when that is a domain name, else at localhost (an IP address is not a
 *  valid mail domain without brackets, and few relays take it). */
export function defaultSender(hostname: string): string {
  const domain = /^(?=.*[a-z])[a-z0-9-]+(\.[a-z0-9-]+)+$/i.test(hostname) ? hostname.toLowerCase() : "localhost";
  return `zavro <no-reply@${domain}>`;
}

/** The wizard's first state. The database defaults are those of the engine
 *  that scripts/run.sh starts, so only its printed password is left to type. */
export function initialWizard(origin: string): WizardState {
  return {
    step: 0,
    db: { addr: "127.0.0.1:5432", user: "zavro", pass: "", db: "zavro", tls: false, create: true },
    admin: { publicUrl: origin, email: "", password: "", repeat: "" },
    mail: { addr: "", from: defaultSender(new URL(origin).hostname), user: "", pass: "" },
    tested: null,
    sentTo: "",
    busy: false,
    error: "",
  };
}

export type WizardAction =
  | { type: "db"; patch: Partial<DbTarget> }
  | { type: "admin"; patch: Partial<AdminFields> }
  | { type: "mail"; patch: Partial<MailFields> }
  | { type: "begin" }
  | { type: "fail"; message: string }
  | { type: "tested"; result: DbTestResult }
  | { type: "mailSent"; to: string }
  | { type: "next" }
  | { type: "back" };

export function wizardReducer(s: WizardState, a: WizardAction): WizardState {
  switch (a.type) {
    case "db":
      // A test only vouches for the fields it was run with.
      return { ...s, db: { ...s.db, ...a.patch }, tested: null };
    case "admin":
      return { ...s, admin: { ...s.admin, ...a.patch } };
    case "mail": {
      const addrChanged = a.patch.addr !== undefined && a.patch.addr !== s.mail.addr;
      return { ...s, mail: { ...s.mail, ...a.patch }, sentTo: addrChanged ? "" : s.sentTo };
    }
    case "begin":
      return { ...s, busy: true, error: "" };
    case "fail":
      return { ...s, busy: false, error: a.message || "failed" };
    case "tested":
      return { ...s, busy: false, tested: a.result };
    case "mailSent":
      return { ...s, busy: false, sentTo: a.to };
    case "next":
      return { ...s, busy: false, step: Math.min(s.step + 1, LAST_STEP) };
    case "back":
      if (s.busy || s.step === 0) return s;
      return { ...s, step: s.step - 1, error: "" };
  }
}

/** The note shown after a successful connection test. */
export function connectedText(r: DbTestResult): string {
  let t = r.engine_version ? `Connected · ferx-db ${r.engine_version}` : "Connected";
  if (r.will_create) t += " — the database will be created";
  return t;
}

export const MIN_PASSWORD = 8;

function length(text: string): number {
  return [...text].length;
}

export function passwordHint(password: string): string {
  const n = length(password);
  return n >= 1 && n < MIN_PASSWORD
    ? "Too short — at least 8 characters."
    : "At least 8 characters.";
}

export function repeatHint(a: AdminFields): string {
  return a.repeat !== "" && a.repeat !== a.password ? "The passwords do not match." : "";
}

export function canSaveAdmin(a: AdminFields): boolean {
  return (
    a.email.trim() !== "" &&
    a.publicUrl.trim() !== "" &&
    length(a.password) >= MIN_PASSWORD &&
    a.repeat === a.password
  );
}

/** The refresh cookie may go without its Secure attribute only when the
 *  console can be reached over plain HTTP; a node set up over HTTPS for an
 *  HTTPS address keeps secure cookies. */
export function insecureCookies(pageUrl: string, publicUrl: string): "1" | "0" {
  const https = (u: string) => u.trim().toLowerCase().startsWith("https://");
  return https(pageUrl) && https(publicUrl) ? "0" : "1";
}

/** The settings call of the administrator step. Throws when the repeated
 *  password differs, which the enabled button already rules out. */
export function adminSettings(a: AdminFields, pageUrl: string): Record<string, string> {
  if (a.repeat !== a.password) throw new Error("the passwords do not match");
  return {
    admin_email: a.email.trim(),
    admin_password: a.password,
    public_url: a.publicUrl.trim(),
    insecure_cookies: insecureCookies(pageUrl, a.publicUrl),
  };
}

export function mailSettings(m: MailFields): Record<string, string> {
  return { smtp_addr: m.addr, smtp_from: m.from, smtp_user: m.user, smtp_pass: m.pass };
}

export function testMail(m: MailFields, admin: AdminFields): SmtpTest {
  return { addr: m.addr, from: m.from, user: m.user, pass: m.pass, to: admin.email.trim() };
}

export function canUseMail(m: MailFields): boolean {
  return m.addr.trim() !== "";
}
