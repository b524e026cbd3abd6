// The demo's synthetic voice levels, which its statistics events carry.
import { describe, expect, it } from "vitest";
import { createLevels, level } from "../src/demo/demo.js";

describe("synthetic levels", () => {
  it("follow the shaped sine, silent at the start and where the slow gate is shut", () => {
    const first = [0, 0.13, 0.26, 0.39, 0.52, 0.65, 0.78, 0.91].map((y) => level(y));
    const want = [0, 0.275468, 0.451408, 0.580527, 0.624309, 0.532187, 0.252385, 0];
    first.forEach((v, i) => expect(v).toBeCloseTo(want[i], 5));
    // sin(0.9 y) is below -0.55 here although the fast sine is up.
    expect(Math.sin(2 * Math.PI * 0.6 * 5.2)).toBeGreaterThan(0.5);
    expect(level(5.2)).toBe(0);
  });

  it("keep 96 values, the output a little behind and lower, one new value per step", () => {
    const l = createLevels();
    expect(l.inHistory).toHaveLength(96);
    expect(l.outHistory).toHaveLength(96);
    expect(l.inHistory[1]).toBeCloseTo(level(0.13) * 0.55, 12);
    expect(l.outHistory[1]).toBeCloseTo(level(0.11) * 0.75, 12);
    const last = l.inHistory[95];
    l.step();
    expect(l.inHistory).toHaveLength(96);
    expect(l.inHistory[94]).toBe(last);
    expect(l.inHistory[95]).toBeCloseTo(level(96 * 0.13) * 0.55, 9);
  });
});
