import { describe, expect, it } from "vitest";
import { formatKey, isCompleteKey } from "./key";

describe("formatKey", () => {
  it.each([
    ["", ""],
    ["7", "7"],
    ["7kq", "7KQ"],
    ["7kq4", "7KQ-4"],
    ["7KQ-", "7KQ"], // deleting past a dash leaves no dangling dash
    ["7kq4m2zx9p", "7KQ-4M2-ZX9P"],
    ["7KQ-4M2-ZX9P", "7KQ-4M2-ZX9P"],
    [" 7kq 4m2\tzx9p ", "7KQ-4M2-ZX9P"],
    ["oil", "011"], // look-alikes read as digits
    ["OIL-oil-OILo", "011-011-0110"],
    ["7KQ-4M2-ZX9P-EXTRA", "7KQ-4M2-ZX9P"], // at most ten characters
    ["7kq_4m2.zx9p", "7KQ-4M2-ZX9P"],
    ["ä7ü", "7"], // letters outside A-Z are dropped, not transliterated
  ])("%j -> %j", (input, shown) => {
    expect(formatKey(input)).toBe(shown);
  });

  it("is stable when the shown text is edited again", () => {
    for (const s of ["a", "abcd", "abcdefg", "abcdefghij"]) {
      expect(formatKey(formatKey(s))).toBe(formatKey(s));
    }
  });
});

describe("isCompleteKey", () => {
  it.each([
    ["7KQ-4M2-ZX9P", true],
    ["7kq4m2zx9p", true],
    ["7KQ-4M2-ZX9", false],
    ["7KQ-4M2-ZX9-", false],
    ["", false],
  ])("%j -> %s", (input, complete) => {
    expect(isCompleteKey(input)).toBe(complete);
  });
});
