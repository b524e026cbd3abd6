// Shared set-up of the page tests: the built page on a loopback server, Chromium, and pages
// that carry the test shell object.
import { after, before } from "node:test";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { launchBrowser } from "./chromium.js";
import { serveDist } from "./server.js";
import { fakeBridge } from "./fake-bridge.js";

export const VOICES = [
  {
    id: "titan",
    name: "Titan",
    description: "Big metal friend with a warm hum.",
    color: "#4ef0ff",
    ai: true,
    hasSample: true,
    category: "AI",
    genre: "Cool",
    downloaded: true,
    size: 0,
    picture: "",
  },
  {
    id: "natural",
    name: "Your voice",
    description: "Unchanged. Use it to check your mic.",
    color: "#B8B4F0",
    ai: false,
    hasSample: false,
    category: "AI",
    genre: "",
    downloaded: true,
    size: 0,
    picture: "",
  },
  {
    id: "aurora",
    name: "Aurora",
    description: "Bright and friendly, a morning-show host.",
    color: "#ff6f91",
    ai: true,
    hasSample: true,
    category: "AI",
    genre: "Natural",
    downloaded: true,
    size: 0,
    picture: "",
  },
  {
    id: "pixie",
    name: "Pixie",
    description: "Tiny, quick and full of sparkle.",
    color: "#c48bff",
    ai: true,
    hasSample: true,
    category: "AI",
    genre: "Cute",
    downloaded: false,
    size: 38473280,
    picture: "",
  },
  {
    id: "sable",
    name: "Sable",
    description: "Low and smoky, for late-night streams.",
    color: "#9b7bff",
    ai: true,
    hasSample: true,
    category: "AI",
    genre: "Cool",
    downloaded: false,
    size: 38473280,
    picture: "",
  },
  {
    id: "juniper",
    name: "Juniper",
    description: "Cheerful storyteller from the woods.",
    color: "#7fe0a8",
    ai: true,
    hasSample: true,
    category: "AI",
    genre: "Fantasy",
    downloaded: false,
    size: 38473280,
    picture: "",
  },
  {
    id: "robot",
    name: "Robot",
    description: "Beeps, boops and a metal throat.",
    color: "#9fb4c8",
    ai: false,
    hasSample: false,
    category: "Robots",
    genre: "",
    downloaded: true,
    size: 0,
    picture: "",
  },
  {
    id: "cave",
    name: "Cave",
    description: "Every word comes back to you.",
    color: "#c9a06b",
    ai: false,
    hasSample: false,
    category: "Places",
    genre: "",
    downloaded: true,
    size: 0,
    picture: "",
  },
  {
    id: "marlowe",
    name: "Marlowe",
    description: "A detective who has seen it all.",
    color: "#e0b15a",
    ai: true,
    hasSample: true,
    category: "AI",
    genre: "Heroic",
    downloaded: false,
    size: 38473280,
    picture: "",
  },
];

export const DEVICES = {
  inputs: [{ id: "in-1", name: "USB Condenser Microphone", is_default: true }],
  outputs: [
    { id: "out-1", name: "Headphones (USB Audio)", is_default: true },
    { id: "out-vm", name: "Brindlecast Output", is_default: false },
  ],
};

export function baseAnswers(extra = {}) {
  return {
    list_voices: { ok: VOICES },
    list_devices: { ok: DEVICES },
    account_state: { ok: { configured: false, google: false, email: null } },
    virtual_mic_status: {
      ok: {
        supported: true,
        installed: true,
        outputId: "out-vm",
        outputName: "Brindlecast Output",
        micName: "Brindlecast Microphone",
        provider: "PipeWire",
      },
    },
    get_telemetry: { ok: true },
    ...extra,
  };
}

export async function startHarness(distDir) {
  const server = await serveDist(distDir);
  const browser = await launchBrowser();
  // A fresh profile (storage) per call; every page of it gets the test shell.
  // clock: install Playwright's clock before the page loads and stop it at that time, so
  // page.clock.fastForward alone moves the page's time.
  async function openApp({
    label = "main",
    answers = baseAnswers(),
    storage = {},
    size = { width: 1040, height: 700 },
    clock = false,
    userAgent = undefined,
  } = {}) {
    const context = await browser.newContext({ viewport: size, ...(userAgent ? { userAgent } : {}) });
    const calls = [];
    await context.exposeBinding("__bcRecord", (_source, entry) => calls.push(entry));
    await context.addInitScript(
      ({ seed }) => {
        if (!sessionStorage.getItem("__seeded")) {
          sessionStorage.setItem("__seeded", "1");
          for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
        }
      },
      // The first launch's welcome covers the window; only its own tests ask for it.
      { seed: { onboarded: "1", ...storage } },
    );
    const errors = [];
    const open = async (pageLabel = label, pageAnswers = answers) => {
      const page = await context.newPage();
      page.on("pageerror", (e) => errors.push(e));
      await page.addInitScript(fakeBridge, { label: pageLabel, answers: pageAnswers });
      if (clock) await page.clock.install({ time: new Date("2026-11-21T21:04:11") });
      await page.goto(server.url + "/");
      if (clock) await page.clock.pauseAt(new Date("2026-11-21T21:04:21"));
      return page;
    };
    const page = await open();
    // Calls of every open page of this profile, as recorded on the test side.
    const recorded = async () => {
      for (const p of context.pages()) await p.evaluate(() => window.__bcFlush?.()).catch(() => {});
      return calls;
    };
    const named = async (cmd) => (await recorded()).filter((c) => c.cmd === cmd);
    const waitFor = async (cmd, n = 1) => {
      await page.waitForFunction(
        ([c, k]) => window.__bcCalls.filter((x) => x.cmd === c).length >= k,
        [cmd, n],
      );
    };
    // Settles the oldest held call of cmd (see fake-bridge.js), once the page has made it.
    const settle = async (cmd, answer) => {
      await page.waitForFunction((c) => window.__bcHeld(c) > 0, cmd);
      await page.evaluate(([c, a]) => window.__bcSettle(c, a), [cmd, answer]);
    };
    const dispatch = (name, payload) =>
      page.evaluate(([n, p]) => window.__BRINDLECAST__.dispatch(n, null, p), [name, payload]);
    const args = async (cmd) => (await named(cmd)).map((c) => c.args);
    return { context, page, recorded, named, waitFor, open, errors, settle, dispatch, args };
  }

  return {
    browser,
    server,
    openApp,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

const DIST = join(dirname(fileURLToPath(import.meta.url)), "..", "dist");

// Where the page tests' screenshots go.
export const SHOTS = join(DIST, "..", "test-results");
mkdirSync(SHOTS, { recursive: true });

// One harness for the calling test file over the built page: started before its tests and
// closed after them. What it returns reaches the harness once it has started.
export function useHarness() {
  let harness = null;
  before(async () => {
    harness = await startHarness(DIST);
  });
  after(async () => {
    await harness?.close();
  });
  return {
    openApp: (...args) => harness.openApp(...args),
    get browser() {
      return harness.browser;
    },
    get server() {
      return harness.server;
    },
  };
}
