// Setup links carry the key as "?key=…". The key is taken out of the page
// address at once so it does not linger in the address bar or the history.

export interface KeyFromAddress {
  /** The key from the query, or "" when there is none. */
  key: string;
  /** The address to show instead (the path alone), or null when the address
   *  needs no change. */
  cleaned: string | null;
}

export function takeKeyFromAddress(href: string): KeyFromAddress {
  const url = new URL(href);
  if (!url.searchParams.has("key")) return { key: "", cleaned: null };
  return { key: url.searchParams.get("key") ?? "", cleaned: url.pathname };
}
