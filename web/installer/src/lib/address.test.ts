import { describe, expect, it } from "vitest";
import { takeKeyFromAddress } from "./address";

describe("takeKeyFromAddress", () => {
  it.each([
    ["http://h:9071/", "", null],
    ["http://h:9071/?x=1", "", null],
    ["http://h:9071/?key=7KQ-4M2-ZX9P", "7KQ-4M2-ZX9P", "/"],
    ["http://h:9071/?key=7kq4m2zx9p&x=1#top", "7kq4m2zx9p", "/"],
    ["http://h:9071/setup/?x=1&key=AB%20C", "AB C", "/setup/"],
    ["http://h:9071/?key=", "", "/"], // an empty key still leaves the address
  ])("%s", (href, key, cleaned) => {
    expect(takeKeyFromAddress(href)).toEqual({ key, cleaned });
  });
});
