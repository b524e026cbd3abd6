import { describe, expect, it } from "vitest";
import { contrast, onAccent, readableColor, voiceColor } from "../src/lib/accent.js";

const RAISE = "#1b3237";
const TEXT = "#effaf7";
const BG = "#0e1d20";

describe("readableColor", () => {
  // Expected values worked out by hand (WCAG 2 luminance, 0.05 mixing steps).
  const cases = [
    ["already readable", "#3ee8c4", "#3ee8c4"],
    ["purple needs ten steps", "#5b2a86", "#a592bf"],
    ["near black needs eleven", "#202020", "#929896"],
    ["not six hex digits", "#abc", TEXT],
    ["not a colour", "teal", TEXT],
    ["a style smuggled in", "#223344; background-image:url(http://127.0.0.1/leak)", TEXT],
  ];
  it.each(cases)("%s", (_n, color, want) => {
    expect(readableColor(color, RAISE, TEXT)).toBe(want);
  });

  it("stops at 0.9 of the way when nothing reaches 4.5", () => {
    // The surface equals the text colour, so mixing toward it never helps.
    expect(readableColor("#606060", "#777777", "#777777")).toBe("#757575");
  });

  it("reaches 4.5 where it stops early", () => {
    expect(contrast(readableColor("#5b2a86", RAISE, TEXT), RAISE)).toBeGreaterThanOrEqual(4.5);
  });
});

describe("onAccent", () => {
  const cases = [
    ["light accent takes the dark colour", "#3ee8c4", BG],
    ["dark accent takes white", "#5b2a86", "#ffffff"],
    ["paper theme: the darker of bg and text", "#b81f57", "#ffffff"],
    ["unusable accent gives the dark colour", "red", BG],
  ];
  it.each(cases)("%s", (_n, color, want) => {
    expect(onAccent(color, BG, TEXT)).toBe(want);
  });

  it("falls back to the default dark when the theme colour is unusable", () => {
    expect(onAccent("#3ee8c4", "", TEXT)).toBe("#0e1d20");
  });

  it("picks the theme's darker colour", () => {
    expect(onAccent("#f2c14e", "#f7f2ea", "#231c17")).toBe("#231c17");
  });
});

describe("voiceColor", () => {
  const BRAND = "#3ee8c4";
  const cases = [
    ["six hex digits", { id: "a", color: "#7CFC00" }, "#7CFC00"],
    ["natural takes the theme's", { id: "natural", color: "#7CFC00" }, BRAND],
    ["no voice", null, BRAND],
    ["no colour", { id: "a" }, BRAND],
    ["three digits", { id: "a", color: "#abc" }, BRAND],
    ["a named colour", { id: "a", color: "red" }, BRAND],
    [
      "a style smuggled in",
      { id: "a", color: "#223344; background-image:url(http://127.0.0.1/leak)" },
      BRAND,
    ],
    ["a newline after the digits", { id: "a", color: "#223344\n" }, BRAND],
    ["not text", { id: "a", color: 0x223344 }, BRAND],
  ];
  it.each(cases)("%s", (_n, voice, want) => {
    expect(voiceColor(voice, BRAND)).toBe(want);
  });
});
