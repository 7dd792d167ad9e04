// Client of the node's setup API ("/api/setup/…"). Every call sends the setup
// key when one is held and bypasses the browser cache; a reply outside
// 200-299 becomes an ApiError carrying the node's own message and the status.

export class ApiError extends Error {
  /** HTTP status, or 0 when the node could not be reached. */
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

/** The message of a failed reply: the body's "error" when it is a non-empty
 *  string, else the status text, else "request failed". */
export function failureText(body: unknown, statusText: string): string {
  if (body !== null && typeof body === "object") {
    const e = (body as Record<string, unknown>).error;
    if (typeof e === "string" && e !== "") return e;
  }
  return statusText || "request failed";
}

export interface DbTarget {
  addr: string;
  user: string;
  pass: string;
  db: string;
  tls: boolean;
  create: boolean;
}

export interface Status {
  mode: string;
  filled?: Record<string, unknown>;
}

export interface DbTestResult {
  ok: boolean;
  engine_version: string;
  will_create: boolean;
}

export interface SmtpTest {
  addr: string;
  from: string;
  user: string;
  pass: string;
  to: string;
}

type Fetch = typeof fetch;

export class SetupApi {
  /** The setup key sent as "X-Setup-Key"; "" sends none. */
  key = "";

  constructor(private readonly fetchFn: Fetch = (...a) => fetch(...a)) {}

  async call<T>(method: "GET" | "POST", path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (this.key !== "") headers["X-Setup-Key"] = this.key;
    let res: Response;
    try {
      res = await this.fetchFn("/api/setup" + path, {
        method,
        headers,
        cache: "no-store",
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      throw new ApiError(e instanceof Error && e.message ? e.message : "request failed", 0);
    }
    let data: unknown = null;
    try {
      data = await res.json();
    } catch {
      // Not JSON (an HTML page, an empty body): only the status counts then.
    }
    if (res.status < 200 || res.status > 299) {
      throw new ApiError(failureText(data, res.statusText), res.status);
    }
    return data as T;
  }

  version() {
    return this.call<{ version?: string }>("GET", "/version");
  }
  status() {
    return this.call<Status>("GET", "/status");
  }
  testDb(db: DbTarget) {
    return this.call<DbTestResult>("POST", "/db/test", db);
  }
  saveDb(db: DbTarget, publicUrl: string) {
    return this.call<{ ok: boolean }>("POST", "/db", { ...db, public_url: publicUrl });
  }
  saveSettings(settings: Record<string, string>) {
    return this.call<{ ok: boolean }>("POST", "/settings", settings);
  }
  testSmtp(mail: SmtpTest) {
    return this.call<{ ok: boolean }>("POST", "/smtp/test", mail);
  }
  finish() {
    return this.call<{ ok: boolean }>("POST", "/finish");
  }
}
