// The Settings section of the avatar-app link, in the page, against the stand-in app.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, tick, unmount } from "svelte";
import { installFakeShell } from "./fake-shell.js";
import { startFakeVts } from "./fake-vts.js";
import { setVtsAddress, vtsDisconnect, vtsState } from "../src/lib/vts.svelte.js";
import VtsSection from "../src/components/VtsSection.svelte";

// Real sockets and compression on a busy machine: a generous bound against a hang.
vi.setConfig({ testTimeout: 30_000 });

let app;
let view;
let target;

async function until(cond, what = "condition") {
  for (let i = 0; i < 20000; i++) {
    flushSync();
    if (cond()) return;
    await new Promise((r) => setImmediate(r));
  }
  throw new Error(`never: ${what}`);
}

const text = () => target.textContent.replace(/\s+/g, " ").trim();
const button = (label) => [...target.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
function choose(select, value) {
  for (const o of select.options) o.selected = o.value === value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
  flushSync();
}

beforeEach(() => {
  localStorage.clear();
  installFakeShell({
    answers: {
      list_voices: [
        { id: "titan", name: "Titan" },
        { id: "aurora", name: "Aurora" },
      ],
    },
  });
  target = document.createElement("div");
  document.body.append(target);
});

afterEach(async () => {
  vtsDisconnect();
  if (view) unmount(view);
  view = null;
  target.remove();
  await app?.close();
  app = null;
});

describe("the VTube Studio section", () => {
  it("connects, lists the reactions and edits them", async () => {
    app = await startFakeVts();
    setVtsAddress(app.url);
    vtsState.reactions = {};
    view = mount(VtsSection, { target });
    flushSync();
    expect(text()).toContain(
      "Move your avatar's mouth with the changed voice, and react when you switch voices.",
    );
    button("Connect").click();
    await until(() => text().includes("Connected to Mira."), "connected");
    expect(text()).toContain("Connected to Mira. Your avatar's mouth follows the voice you send.");
    await until(() => target.querySelector(".adding select")?.options.length === 3, "voices listed");
    expect(text()).toContain("When you pick a voice, run one of Mira's hotkeys:");

    const [voice, hotkey] = target.querySelectorAll(".adding select");
    const add = button("Add");
    expect(hotkey.disabled && add.disabled).toBe(true);
    choose(voice, "titan");
    expect(hotkey.disabled).toBe(false);
    expect(add.disabled).toBe(true);
    choose(hotkey, "hk-blush");
    button("Add").click();
    flushSync();
    expect(JSON.parse(localStorage.getItem("vtsReactions"))).toEqual({ titan: "hk-blush" });
    const row = target.querySelector(".row[data-voice=titan]");
    expect(row.textContent).toContain("Titan");
    expect(row.querySelector("select").value).toBe("hk-blush");
    // The voice with a reaction leaves the adding list; both selects are cleared.
    expect([...target.querySelectorAll(".adding select")[0].options].map((o) => o.value)).toEqual([
      "",
      "aurora",
    ]);
    expect(target.querySelectorAll(".adding select")[0].value).toBe("");

    choose(row.querySelector("select"), "");
    expect(JSON.parse(localStorage.getItem("vtsReactions"))).toEqual({});
    expect(target.querySelector(".row[data-voice=titan]")).toBe(null);

    button("Disconnect").click();
    flushSync();
    expect(button("Connect")).toBeTruthy();
  });

  it("tells a model without hotkeys apart from no model, and Refresh reads again", async () => {
    app = await startFakeVts();
    app.state.hotkeys = [];
    setVtsAddress(app.url);
    view = mount(VtsSection, { target });
    button("Connect").click();
    await until(() => text().includes("Mira has no hotkeys yet."), "no hotkeys");
    expect(text()).toContain(
      "Mira has no hotkeys yet. Add hotkeys in VTube Studio to react to voices. Refresh",
    );
    app.state.model = { modelLoaded: false };
    app.state.hotkeys = [{ hotkeyID: "h", name: "Nod", type: "TriggerAnimation" }];
    button("Refresh").click();
    await until(() => text().includes("run one of the model's hotkeys"), "refreshed");
  });

  it("shows the manual failure under the button", async () => {
    const probe = await startFakeVts();
    setVtsAddress(probe.url);
    await probe.close();
    view = mount(VtsSection, { target });
    button("Connect").click();
    await until(() => !!target.querySelector(".error"), "error shown");
    expect(target.querySelector(".error").textContent).toContain(
      "VTube Studio isn't running, or its API is off",
    );
    await tick();
  });
});
