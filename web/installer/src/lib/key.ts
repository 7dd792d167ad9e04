// The one-time setup key: ten characters from digits and capital letters,
// shown as XXX-XXX-XXXX. People copy it from a terminal or type it by hand, so
// the input forgives case, dashes and the look-alikes O, I and L.

export const KEY_LENGTH = 10;

/** The key's characters without the dashes: upper case, O read as 0, I and L
 *  as 1, everything outside 0-9 and A-Z dropped, at most ten kept. */
export function keyChars(text: string): string {
  let out = "";
  for (const ch of text.toUpperCase()) {
    const c = ch === "O" ? "0" : ch === "I" || ch === "L" ? "1" : ch;
    if ((c >= "0" && c <= "9") || (c >= "A" && c <= "Z")) out += c;
    if (out.length === KEY_LENGTH) break;
  }
  return out;
}

/** What the key field shows after an edit: the characters in groups of 3, 3
 *  and 4 joined by "-" (no trailing dash, so deleting never gets stuck). */
export function formatKey(text: string): string {
  const c = keyChars(text);
  return [c.slice(0, 3), c.slice(3, 6), c.slice(6)].filter((g) => g !== "").join("-");
}

/** True when the field holds a whole key. */
export function isCompleteKey(text: string): boolean {
  return keyChars(text).length === KEY_LENGTH;
}
