import { describe, expect, it } from 'vitest';
import { ApiClient, ApiError } from './client';

interface Seen {
  url: string;
  auth: string | undefined;
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

/** A fake node whose valid token is "new" once refreshed; refresh answers after a tick. */
function fakeNode(opts: { refreshOK?: boolean } = {}) {
  const seen: Seen[] = [];
  let refreshes = 0;
  const fetchFn = async (url: string, init?: RequestInit) => {
    const auth = (init?.headers as Record<string, string> | undefined)?.['Authorization'];
    seen.push({ url, auth });
    if (url === '/api/auth/refresh') {
      refreshes++;
      await new Promise((r) => setTimeout(r, 5));
      if (opts.refreshOK === false) return json(401, { error: 'login required' });
      return json(200, { token: 'new', email: 'a@b.c', role: 'admin', expires_in: 900 });
    }
    if (url === '/api/login') return json(401, { error: 'sign-in failed' });
    if (auth !== 'Bearer new') return json(401, { error: 'login required' });
    return json(200, { url });
  };
  return { seen, fetchFn, refreshes: () => refreshes };
}

describe('ApiClient', () => {
  it('two simultaneous 401s share one refresh and both retry with the new token', async () => {
    const node = fakeNode();
    const c = new ApiClient(node.fetchFn);
    c.setToken('old');
    const [a, b] = await Promise.all([c.get<{ url: string }>('/projects'), c.get<{ url: string }>('/issues')]);
    expect(a.url).toBe('/api/projects');
    expect(b.url).toBe('/api/issues');
    expect(node.refreshes()).toBe(1);
    const retried = node.seen.filter((s) => s.url !== '/api/auth/refresh' && s.auth === 'Bearer new');
    expect(retried).toHaveLength(2);
  });

  it('a later refresh after the first finished sends a new request', async () => {
    const node = fakeNode();
    const c = new ApiClient(node.fetchFn);
    await c.refresh();
    await c.refresh();
    expect(node.refreshes()).toBe(2);
  });

  it.each([['/login'], ['/auth/logout']])('a 401 on %s is not followed by a refresh', async (path) => {
    const node = fakeNode();
    const c = new ApiClient(node.fetchFn);
    await expect(c.call('POST', path, {})).rejects.toMatchObject({ status: 401 });
    expect(node.refreshes()).toBe(0);
  });

  it('a failed refresh drops the token and signs out', async () => {
    const node = fakeNode({ refreshOK: false });
    const c = new ApiClient(node.fetchFn);
    let signedOut = 0;
    c.onSignedOut = () => signedOut++;
    c.setToken('old');
    await expect(c.get('/me')).rejects.toBeInstanceOf(ApiError);
    expect(c.accessToken).toBeNull();
    expect(signedOut).toBe(1);
  });

  it('errors carry the body text, else the status text; unreadable bodies count as empty', async () => {
    const replies = [json(403, { error: 'admin only' }), new Response('<html>', { status: 502, statusText: 'Bad Gateway' })];
    const c = new ApiClient(async () => replies.shift()!);
    await expect(c.get('/users')).rejects.toMatchObject({ status: 403, message: 'admin only' });
    await expect(c.get('/users')).rejects.toMatchObject({ status: 502, message: 'Bad Gateway' });
  });

  it('sends JSON bodies with their content type', async () => {
    let init: RequestInit | undefined;
    const c = new ApiClient(async (_u, i) => {
      init = i;
      return json(200, { ok: true });
    });
    await c.call('PATCH', '/issues/1', { Status: 'resolved' });
    expect((init!.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(init!.body).toBe('{"Status":"resolved"}');
    expect(init!.credentials).toBe('same-origin');
  });
});
