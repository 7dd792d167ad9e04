// The console's API client: every call goes to "/api" + path with the held
// access token; a 401 triggers one shared token refresh and one retry.

export interface SignIn {
  token: string;
  email: string;
  role: string;
  expires_in?: number;
}

export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.status = status;
  }
}

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export class ApiClient {
  private token: string | null = null;
  private refreshing: Promise<SignIn | null> | null = null;
  private readonly fetchFn: Fetch;
  /** Called when a 401 could not be cured by a refresh. */
  onSignedOut: () => void = () => {};

  constructor(fetchFn?: Fetch) {
    this.fetchFn = fetchFn ?? ((input, init) => fetch(input, init));
  }

  get accessToken(): string | null {
    return this.token;
  }

  setToken(token: string | null) {
    this.token = token;
  }

  /**
   * Exchanges the refresh cookie for a new access token. Callers that ask
   * while one exchange is on its way share its answer; the next call after
   * it has finished sends a new request.
   */
  refresh(): Promise<SignIn | null> {
    if (!this.refreshing) {
      this.refreshing = this.sendRefresh().finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  private async sendRefresh(): Promise<SignIn | null> {
    try {
      const res = await this.fetchFn('/api/auth/refresh', { method: 'POST', credentials: 'same-origin' });
      if (!res.ok) return null;
      const body = (await readBody(res)) as Partial<SignIn>;
      if (typeof body.token !== 'string' || body.token === '') return null;
      this.token = body.token;
      return body as SignIn;
    } catch {
      return null;
    }
  }

  async call<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    const sentWith = this.token;
    let res = await this.send(method, path, body, sentWith);
    if (res.status === 401 && !path.startsWith('/auth/') && path !== '/login') {
      // Another caller may have renewed the token while this request was out;
      // then the new token is simply tried instead of refreshing again.
      let fresh: string | null = this.token !== sentWith ? this.token : null;
      if (!fresh) fresh = (await this.refresh())?.token ?? null;
      if (!fresh) {
        this.token = null;
        this.onSignedOut();
        throw new ApiError(401, 'login required');
      }
      res = await this.send(method, path, body, fresh);
      if (res.status === 401) {
        this.token = null;
        this.onSignedOut();
      }
    }
    const data = await readBody(res);
    if (res.status < 200 || res.status > 299) {
      const text = data && typeof (data as { error?: unknown }).error === 'string' ? (data as { error: string }).error : '';
      throw new ApiError(res.status, text || res.statusText);
    }
    return data as T;
  }

  get<T = unknown>(path: string): Promise<T> {
    return this.call<T>('GET', path);
  }

  private send(method: string, path: string, body: unknown, token: string | null): Promise<Response> {
    const headers: Record<string, string> = {};
    if (token) headers['Authorization'] = 'Bearer ' + token;
    const init: RequestInit = { method, credentials: 'same-origin', headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return this.fetchFn('/api' + path, init);
  }
}

async function readBody(res: Response): Promise<unknown> {
  try {
    const v = await res.json();
    return v ?? {};
  } catch {
    return {};
  }
}

/** Builds "?a=1&b=2" from the pairs, URL-encoded; undefined values are left out. */
export function query(params: Record<string, string | number | undefined>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined) continue;
    parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
  }
  return parts.length ? '?' + parts.join('&') : '';
}

/** The text a page shows for a failed call. */
export function errorText(err: unknown, fallback = 'failed'): string {
  if (err instanceof Error && err.message) return err.message;
  return fallback;
}

export const api = new ApiClient();
