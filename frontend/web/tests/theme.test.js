import { beforeEach, describe, expect, it } from "vitest";
import { applyTheme, loadTheme, setTheme, themeState, themes } from "../src/lib/theme.svelte.js";

beforeEach(() => {
  localStorage.clear();
  delete document.documentElement.dataset.theme;
});

describe("loadTheme", () => {
  const cases = [
    ["nothing stored", {}, "midnight"],
    ["a stored theme", { "theme-v2": "paper" }, "paper"],
    ["an old theme", { theme: "grape" }, "grape"],
    ["the old lagoon default", { theme: "lagoon" }, "midnight"],
    ["the new key wins", { "theme-v2": "ember", theme: "grape" }, "ember"],
    ["a theme that no longer exists", { "theme-v2": "sunset" }, "midnight"],
  ];
  it.each(cases)("%s", (_n, stored, want) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(loadTheme()).toBe(want);
    expect(document.documentElement.dataset.theme).toBe(want);
    expect(themeState.id).toBe(want);
  });

  it("migration and unknown ids write nothing", () => {
    localStorage.setItem("theme", "grape");
    loadTheme();
    localStorage.setItem("theme-v2", "sunset");
    loadTheme();
    expect(localStorage.getItem("theme-v2")).toBe("sunset");
  });
});

it("setTheme stores the applied id", () => {
  setTheme("cobalt");
  expect(localStorage.getItem("theme-v2")).toBe("cobalt");
  setTheme("nope");
  expect(localStorage.getItem("theme-v2")).toBe("midnight");
  applyTheme("grape");
  expect(localStorage.getItem("theme-v2")).toBe("midnight");
});

it("lists six themes in order", () => {
  expect(themes.map((t) => t.id)).toEqual(["midnight", "lagoon", "ember", "cobalt", "grape", "paper"]);
});
