// Starts the system's Chromium for page tests and asset generation.
import { chromium } from "playwright-core";
import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";

export function findChromium() {
  const names = ["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"];
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of names) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  throw new Error("No Chromium on PATH: install Debian's chromium package");
}

// Each launch runs on a new, empty profile folder that Playwright makes and removes.
export function launchBrowser() {
  // headless: true gives Chromium its --headless flag.
  const args = [
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--autoplay-policy=no-user-gesture-required",
  ];
  // Chromium refuses to start its sandbox as root.
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  if (root) args.push("--no-sandbox");
  // Scrollbars stay, as in the program's window: a page test must see them take their room.
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args,
    chromiumSandbox: !root,
    ignoreDefaultArgs: ["--hide-scrollbars"],
  });
}
