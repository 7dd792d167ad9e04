// Width of the filter rail, kept in browser storage.

export const RAIL_KEY = 'zavro.logs.rail-width';
export const RAIL_DEFAULT = 185;
export const RAIL_MIN = 150;
export const RAIL_MAX = 420;

export function clampRail(width: number): number {
  if (!Number.isFinite(width)) return RAIL_DEFAULT;
  return Math.round(Math.min(RAIL_MAX, Math.max(RAIL_MIN, width)));
}

export function loadRail(storage: Pick<Storage, 'getItem'> | undefined): number {
  const raw = storage?.getItem(RAIL_KEY);
  if (raw === null || raw === undefined || raw.trim() === '') return RAIL_DEFAULT;
  return clampRail(Number(raw));
}

export function saveRail(storage: Pick<Storage, 'setItem'> | undefined, width: number) {
  try {
    storage?.setItem(RAIL_KEY, String(clampRail(width)));
  } catch {
    // Storage may be unavailable (private mode); the width then lasts for the page only.
  }
}
