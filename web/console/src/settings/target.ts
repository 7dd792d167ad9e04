// Where the console can be reached after the node restarts on new addresses.

export interface PageLocation {
  protocol: string; // "http:"
  hostname: string;
  port: string;
  origin: string;
}

/** Splits host:port at the last ":", removing IPv6 brackets from the host. */
export function splitAddr(addr: string): { host: string; port: string } {
  const i = addr.lastIndexOf(':');
  let host = i < 0 ? addr : addr.slice(0, i);
  const port = i < 0 ? '' : addr.slice(i + 1);
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  return { host, port };
}

const WILDCARDS = ['', '0.0.0.0', '::'];

export function targetOrigin(panelAddr: string, loc: PageLocation): string {
  const { host, port } = splitAddr(panelAddr.trim());
  const pageHost = loc.hostname.replace(/^\[(.*)\]$/, '$1');
  const pagePort = loc.port || (loc.protocol === 'https:' ? '443' : '80');
  const wildcard = WILDCARDS.includes(host);
  if (port === pagePort && (wildcard || host === pageHost)) return loc.origin;
  const h = wildcard ? pageHost : host;
  // An IPv6 literal needs its brackets back to form a usable address.
  const shown = h.includes(':') ? `[${h}]` : h;
  return `${loc.protocol}//${shown}:${port}`;
}

export function retentionValid(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 3650 ? n : null;
}
