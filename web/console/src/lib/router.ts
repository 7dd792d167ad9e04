// A small history-based router: the current address as React state, and
// navigation that keeps or rewrites the query string.

import { useSyncExternalStore } from 'react';

const listeners = new Set<() => void>();

function notify() {
  for (const l of listeners) l();
}

window.addEventListener('popstate', notify);

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

const snapshot = () => window.location.pathname + window.location.search;

export function useAddress(): { path: string; search: string } {
  const full = useSyncExternalStore(subscribe, snapshot);
  const i = full.indexOf('?');
  return i < 0 ? { path: full, search: '' } : { path: full.slice(0, i), search: full.slice(i) };
}

/** Opens an address as a new history entry. */
export function navigate(to: string) {
  if (to === snapshot()) return;
  window.history.pushState(null, '', to);
  notify();
}

/** Rewrites the address in place, without a new history entry. */
export function replaceAddress(to: string) {
  if (to === snapshot()) return;
  window.history.replaceState(null, '', to);
  notify();
}

/** Rewrites only the query string in place. */
export function replaceSearch(search: string) {
  replaceAddress(window.location.pathname + search);
}
