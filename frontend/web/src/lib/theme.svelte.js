// The colour theme: the stylesheet picks the tokens by the root's data-theme attribute.
import { readText, writeText } from "./storage.js";

export const themes = [
  { id: "midnight", name: "Midnight", bg: "#07080d", brand: "#ff5c7a" },
  { id: "lagoon", name: "Lagoon", bg: "#0e1d20", brand: "#3ee8c4" },
  { id: "ember", name: "Ember", bg: "#1c1612", brand: "#ff7a3d" },
  { id: "cobalt", name: "Cobalt", bg: "#0f1a33", brand: "#ff6f61" },
  { id: "grape", name: "Grape", bg: "#1b1424", brand: "#ff6fae" },
  { id: "paper", name: "Paper", bg: "#f7f2ea", brand: "#b81f57" },
];

export const themeState = $state({ id: "midnight" });

const known = (id) => themes.some((t) => t.id === id);

export function applyTheme(id) {
  const applied = known(id) ? id : "midnight";
  if (typeof document !== "undefined") document.documentElement.dataset.theme = applied;
  themeState.id = applied;
  return applied;
}

export function setTheme(id) {
  writeText("theme-v2", applyTheme(id));
}

// An earlier version kept the theme under "theme"; its "lagoon" was the old default look.
export function storedThemeId() {
  const current = readText("theme-v2");
  if (current) return current;
  const old = readText("theme");
  return old && old !== "lagoon" ? old : "midnight";
}

export function loadTheme() {
  return applyTheme(storedThemeId());
}
