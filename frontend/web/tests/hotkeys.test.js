import { beforeEach, describe, expect, it } from "vitest";
import { installFakeShell } from "./fake-shell.js";
import { comboFromEvent, isGlobalSafe, isTypingTarget, keyLabel } from "../src/lib/keys.js";
import {
  GLOBAL_FALLBACK,
  TOGGLE_NEEDS,
  SPEAK_NEEDS,
  captureKey,
  globalFallback,
  isWindowToggle,
  registerToggleKey,
  setSpeakBoxKey,
  setToggleKey,
  speakBoxKeyState,
  toggleKeyState,
} from "../src/stores/hotkeys.svelte.js";

const key = (code, mods = {}, target = document.body) => {
  const e = new KeyboardEvent("keydown", {
    code,
    ctrlKey: !!mods.ctrl,
    altKey: !!mods.alt,
    shiftKey: !!mods.shift,
    metaKey: !!mods.meta,
    repeat: !!mods.repeat,
    bubbles: true,
    cancelable: true,
  });
  Object.defineProperty(e, "target", { value: target });
  return e;
};

describe("key combinations", () => {
  it.each([
    ["F13", true],
    ["F24", true],
    ["F25", false],
    ["F0", false],
    ["F1", true],
    ["Numpad7", true],
    ["Shift+F5", true],
    ["KeyV", false],
    ["Space", false],
    ["Control+Alt+KeyV", true],
  ])("%s is global-safe: %s", (combo, safe) => expect(isGlobalSafe(combo)).toBe(safe));

  it.each([
    ["Control+Alt+KeyV", "Ctrl+Alt+V"],
    ["Space", "Space"],
    ["Numpad1", "Num 1"],
    ["Digit4", "4"],
    ["Super+Shift+F5", "Win+Shift+F5"],
  ])("%s reads %s", (combo, label) => expect(keyLabel(combo)).toBe(label));

  it("builds combos in the fixed modifier order and none for a modifier alone", () => {
    expect(comboFromEvent(key("ShiftLeft", { shift: true }))).toBeNull();
    expect(comboFromEvent(key("MetaRight", { meta: true }))).toBeNull();
    expect(comboFromEvent(key("KeyK", { meta: true, shift: true, alt: true, ctrl: true }))).toBe(
      "Control+Alt+Shift+Super+KeyK",
    );
  });

  it.each([
    ["button", "Space", true],
    ["button", "Control+KeyK", false],
    ["input", "Control+KeyK", true],
    ["textarea", "F5", true],
    ["div", "Space", false],
  ])("on a %s, %s is typing: %s", (tag, combo, typing) => {
    const el = document.createElement(tag);
    document.body.append(el);
    expect(isTypingTarget(key("Space", {}, el), combo)).toBe(typing);
    el.remove();
  });
});

describe("key stores", () => {
  let shell;
  let answer;
  beforeEach(() => {
    localStorage.clear();
    answer = true;
    shell = installFakeShell({
      answers: {
        toggle_hotkey: () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)),
        speak_box_key: () => Promise.resolve(answer),
      },
    });
    Object.assign(toggleKeyState, { combo: "Space", global: false, capturing: false, failed: false });
    Object.assign(speakBoxKeyState, { combo: "Control+Alt+KeyV", on: true, capturing: false, failed: false });
  });
  const lastKey = (cmd) => shell.commands(cmd).at(-1).args.key;

  it("a refused key fails; a failed call fails only when a key was sent", async () => {
    await setToggleKey({ combo: "F5", global: true });
    expect(lastKey("toggle_hotkey")).toBe("F5");
    expect(JSON.parse(localStorage.getItem("toggleKey"))).toEqual({ combo: "F5", global: true });
    answer = false;
    await registerToggleKey();
    expect(toggleKeyState.failed).toBe(true);
    answer = new Error("no X11");
    await registerToggleKey();
    expect(toggleKeyState.failed).toBe(true);
    await setToggleKey({ combo: "F5", global: false });
    expect(lastKey("toggle_hotkey")).toBeNull();
    expect(toggleKeyState.failed).toBe(false);
  });

  it("a plain key is never global, and a speak-box key must be global-safe", async () => {
    await setToggleKey({ combo: "KeyK", global: true });
    expect(toggleKeyState.global).toBe(false);
    expect(lastKey("toggle_hotkey")).toBeNull();
    await setSpeakBoxKey({ combo: "KeyK", on: true });
    expect(speakBoxKeyState.combo).toBe("Control+Alt+KeyV");
    answer = false;
    await setSpeakBoxKey({ combo: "F7", on: true });
    expect(speakBoxKeyState.failed).toBe(true);
    // Off sends no key; the back end drops it and says yes.
    answer = true;
    await setSpeakBoxKey({ combo: "F7", on: false });
    expect(lastKey("speak_box_key")).toBeNull();
    expect(speakBoxKeyState.failed).toBe(false);
    const events = shell.commands("track_event").map((c) => c.args);
    expect(events.at(-1)).toEqual({ event: "speakbox_key_changed", props: { on: false, default: false } });
  });

  it("captures: a modifier alone waits, Escape cancels, an unsafe combo is refused while global", async () => {
    expect(captureKey(key("KeyA"))).toBeNull();
    speakBoxKeyState.capturing = true;
    expect(captureKey(key("ShiftLeft", { shift: true }))).toEqual({});
    expect(speakBoxKeyState.capturing).toBe(true);
    expect(captureKey(key("KeyA"))).toEqual({ message: SPEAK_NEEDS });
    expect(captureKey(key("F5", { shift: true }))).toEqual({ message: null });
    expect(speakBoxKeyState).toMatchObject({ combo: "Shift+F5", on: true, capturing: false });

    toggleKeyState.capturing = true;
    expect(captureKey(key("Escape"))).toEqual({});
    expect(toggleKeyState).toMatchObject({ combo: "Space", capturing: false });
    // Not global: any key will do, a plain letter too.
    toggleKeyState.capturing = true;
    captureKey(key("KeyJ"));
    expect(toggleKeyState.combo).toBe("KeyJ");
    await setToggleKey({ combo: GLOBAL_FALLBACK, global: true });
    toggleKeyState.capturing = true;
    expect(captureKey(key("KeyJ"))).toEqual({ message: TOGGLE_NEEDS });
    expect(toggleKeyState.capturing).toBe(true);
  });

  it.each([
    ["the speak-box key elsewhere", { combo: "Control+Alt+KeyV", on: true }, GLOBAL_FALLBACK],
    ["the speak-box key on the fallback", { combo: GLOBAL_FALLBACK, on: true }, "Control+Shift+KeyB"],
    ["the speak-box key off on the fallback", { combo: GLOBAL_FALLBACK, on: false }, GLOBAL_FALLBACK],
  ])("Also in other apps with %s picks a key of its own", (_name, speak, picked) => {
    const was = { combo: speakBoxKeyState.combo, on: speakBoxKeyState.on };
    Object.assign(speakBoxKeyState, speak);
    expect(globalFallback()).toBe(picked);
    Object.assign(speakBoxKeyState, was);
  });

  it("the window's own key: not while global, capturing, repeating or typing", () => {
    const typing = () => false;
    expect(isWindowToggle(key("Space"), typing)).toBe(true);
    expect(isWindowToggle(key("Space", { repeat: true }), typing)).toBe(false);
    expect(isWindowToggle(key("Space"), () => true)).toBe(false);
    expect(isWindowToggle(key("KeyK"), typing)).toBe(false);
    speakBoxKeyState.capturing = true;
    expect(isWindowToggle(key("Space"), typing)).toBe(false);
    speakBoxKeyState.capturing = false;
    toggleKeyState.global = true;
    expect(isWindowToggle(key("Space"), typing)).toBe(false);
  });
});
