// Turns the stored JSON texts of events and log lines into rows of a
// key/value table.

/** Nested objects become dotted key paths; every other value shows as its JSON text. */
export function flattenObject(obj: Record<string, unknown>, prefix = '', out: [string, string][] = []): [string, string][] {
  for (const [k, v] of Object.entries(obj)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) flattenObject(v as Record<string, unknown>, key, out);
    else out.push([key, JSON.stringify(v)]);
  }
  return out;
}

/** Parses a JSON text that should hold an object; anything else gives null. */
export function parseObject(text: string | undefined | null): Record<string, unknown> | null {
  if (!text || text === '{}' || text === 'null') return null;
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function flattenText(text: string | undefined | null): [string, string][] {
  const obj = parseObject(text);
  return obj ? flattenObject(obj) : [];
}

export interface Crumb {
  time: string;
  category: string;
  message: string;
}

const pad = (n: number) => String(n).padStart(2, '0');

function crumbTime(v: unknown): string {
  let d: Date | null = null;
  if (typeof v === 'number') d = new Date(v * 1000);
  else if (typeof v === 'string' && v) d = new Date(v);
  if (!d || isNaN(d.getTime())) return '';
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/**
 * The objects of a JSON list that comes either as an array or as an object
 * with "values" (how SDKs send breadcrumbs and exceptions); [] for anything
 * unreadable, and entries that are not objects are left out.
 */
function jsonValues(text: string | undefined | null): Record<string, unknown>[] {
  if (!text) return [];
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return [];
  }
  if (v && typeof v === 'object' && !Array.isArray(v)) v = (v as { values?: unknown }).values;
  if (!Array.isArray(v)) return [];
  return v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object');
}

/** Breadcrumbs come either as an array or as an object with "values". */
export function parseCrumbs(text: string | undefined | null): Crumb[] {
  return jsonValues(text).map((c) => ({
    time: crumbTime(c.timestamp),
    category: String(c.category ?? c.type ?? ''),
    message: typeof c.message === 'string' ? c.message : c.data !== undefined ? JSON.stringify(c.data) : '',
  }));
}

export interface ExceptionView {
  type: string;
  value: string;
  frames: string[];
}

/** Exception values with their frames, innermost call first. */
export function parseException(text: string | undefined | null): ExceptionView[] {
  return jsonValues(text)
    .map((e) => {
      const st = e.stacktrace as { frames?: unknown } | undefined;
      const frames = Array.isArray(st?.frames) ? (st!.frames as Record<string, unknown>[]) : [];
      return {
        type: String(e.type ?? ''),
        value: String(e.value ?? ''),
        frames: frames
          .slice()
          .reverse()
          .map((f) => {
            const name = [f.module, f.function].filter((x) => typeof x === 'string' && x).join('.');
            return (name || String(f.filename ?? '?')) + (f.in_app === false ? ' (lib)' : '');
          }),
      };
    });
}

/** Splits an issue title at its first ": " into head and rest. */
export function splitTitle(title: string): [string, string] {
  const i = title.indexOf(': ');
  return i < 0 ? [title, ''] : [title.slice(0, i), title.slice(i + 2)];
}
