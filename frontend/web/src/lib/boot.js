// Start-up of both windows: which page this window shows is decided by its label.
import { mount } from "svelte";
import { callCommand, inApp, installErrorHooks, windowLabel } from "./bridge.js";
import { loadTheme } from "./theme.svelte.js";
import { startReplay } from "./replay.js";
import { isFirstLaunch } from "./storage.js";
import MainShell from "../MainShell.svelte";

async function guarded(name, step) {
  try {
    await step();
  } catch (err) {
    console.error(`${name} failed`, err);
  }
}

const nextFrame = () =>
  new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 0);
  });

export async function bootPage({ target = document.getElementById("app") } = {}) {
  await guarded("error log", () => installErrorHooks());
  await guarded("theme", () => loadTheme());

  const app = inApp();
  if (!app && new URLSearchParams(location.search).has("demo")) {
    const demo = await import("../demo/demo.js");
    await demo.installDemo();
  }

  if (windowLabel() === "speakbox") {
    const { default: SpeakBox } = await import("../speakbox/SpeakBox.svelte");
    mount(SpeakBox, { target });
    return;
  }

  mount(MainShell, { target });

  await guarded("replay", () => {
    startReplay();
  });

  await guarded("startup time", async () => {
    if (!inApp()) return;
    const firstLaunch = isFirstLaunch();
    await nextFrame();
    await new Promise((resolve) => setTimeout(resolve, 0));
    callCommand("window_ready", { firstLaunch }).catch(() => {});
  });
}
