import { describe, expect, it } from "vitest";
import { formatDateTime, makeId } from "./util";

describe("utilities", () => {
  it("makes ids of prefix, time and two random numbers in base 36", () => {
    const id = makeId("conn");
    expect(id).toMatch(/^conn-[0-9a-z]+-[0-9a-z]+$/);
    expect(makeId()).toMatch(/^item-/);
    expect(makeId()).not.toBe(makeId());
  });

  it.each([
    [new Date(2026, 0, 5, 9, 7).getTime(), "2026-01-05 09:07"],
    ["not a date", "—"],
    ["", "—"],
  ])("formats %s as %s", (value, text) => {
    expect(formatDateTime(value)).toBe(text);
  });
});
