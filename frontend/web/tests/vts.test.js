// The avatar-app link against a stand-in app on loopback that speaks its plug-in interface.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeVts } from "./fake-vts.js";

// Real sockets and compression on a busy machine: a generous bound against a hang.
vi.setConfig({ testTimeout: 30_000 });

let vts;
let app;

// Real socket traffic goes on while the page's timers are fake: wait on the I/O turn of the
// event loop, a bounded number of times.
async function until(cond, what = "condition") {
  for (let i = 0; i < 20000; i++) {
    if (cond()) return;
    await new Promise((r) => setImmediate(r));
  }
  throw new Error(`never: ${what}`);
}

async function load() {
  vi.resetModules();
  vts = await import("../src/lib/vts.svelte.js");
  vts.setVtsAddress(app?.url ?? "ws://127.0.0.1:9");
  return vts;
}

const stored = (key) => JSON.parse(localStorage.getItem(key) ?? "null");

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
});

afterEach(async () => {
  vts?.vtsDisconnect();
  vi.useRealTimers();
  await app?.close();
  app = null;
});

describe("connecting", () => {
  it("asks for a token, signs in with it and reads the model and its hotkeys", async () => {
    app = await startFakeVts({ token: "tok-7" });
    await load();
    await vts.vtsConnect();
    await until(() => vts.vtsState.hotkeys.length === 2, "hotkeys");
    expect(vts.vtsState).toMatchObject({ status: "connected", error: "", model: "Mira" });
    // A hotkey without a name shows its type.
    expect(vts.vtsState.hotkeys).toEqual([
      { id: "hk-wave", name: "Wave" },
      { id: "hk-blush", name: "ToggleExpression" },
    ]);
    expect(app.types()).toEqual([
      "AuthenticationTokenRequest",
      "AuthenticationRequest",
      "CurrentModelRequest",
      "HotkeysInCurrentModelRequest",
    ]);
    const [tokenReq, authReq] = app.state.requests;
    expect(tokenReq).toMatchObject({
      apiName: "VTubeStudioPublicAPI",
      apiVersion: "1.0",
      data: { pluginName: "Brindlecast", pluginDeveloper: "Brindlecast" },
    });
    expect(authReq.data).toEqual({
      pluginName: "Brindlecast",
      pluginDeveloper: "Brindlecast",
      authenticationToken: "tok-7",
    });
    const ids = app.state.requests.map((r) => r.requestID);
    expect(new Set(ids).size).toBe(ids.length);
    expect(stored("vtsToken")).toBe("tok-7");
    expect(stored("vtsOn")).toBe(true);
  });

  it("reuses a stored token without asking again", async () => {
    app = await startFakeVts({ token: "kept" });
    localStorage.setItem("vtsToken", JSON.stringify("kept"));
    await load();
    await vts.vtsConnect();
    expect(vts.vtsState.status).toBe("connected");
    expect(app.types()[0]).toBe("AuthenticationRequest");
  });

  it("drops a refused token, asks to connect again, and the next connect asks for a new one", async () => {
    app = await startFakeVts({ token: "new" });
    localStorage.setItem("vtsToken", JSON.stringify("old"));
    await load();
    await vts.vtsConnect();
    expect(vts.vtsState).toMatchObject({ status: "error", error: vts.VTS_TEXTS.noLonger });
    expect(stored("vtsToken")).toBe("");
    expect(stored("vtsOn")).toBe(null);
    await until(() => app.state.connections === 1);

    await vts.vtsConnect();
    expect(vts.vtsState.status).toBe("connected");
    await until(() => app.types().length === 5, "model and hotkeys read");
    expect(app.types().slice(0, 3)).toEqual([
      "AuthenticationRequest",
      "AuthenticationTokenRequest",
      "AuthenticationRequest",
    ]);
    expect(stored("vtsToken")).toBe("new");
  });

  it.each([
    ["the user does not allow the plug-in", () => ({ data: { authenticationToken: "" } }), "notAllowed"],
    [
      "the app answers with its error",
      () => ({ messageType: "APIError", data: { message: "Denied." } }),
      null,
    ],
    ["the app's error has no text", () => ({ messageType: "APIError", data: {} }), "refused"],
  ])("fails when %s", async (_what, tokenAnswer, text) => {
    app = await startFakeVts({
      answers: (type) => (type === "AuthenticationTokenRequest" ? tokenAnswer() : undefined),
    });
    await load();
    await vts.vtsConnect();
    expect(vts.vtsState.status).toBe("error");
    expect(vts.vtsState.error).toBe(text ? vts.VTS_TEXTS[text] : "Denied.");
    expect(stored("vtsToken")).toBe(null);
  });

  it("gives up on an unanswered request after 5 s, and on the token request only after 120 s", async () => {
    app = await startFakeVts({ answers: () => null });
    await load();
    const connecting = vts.vtsConnect();
    await until(() => app.state.requests.length === 1, "token request");
    vi.advanceTimersByTime(119_999);
    await Promise.resolve();
    expect(vts.vtsState.status).toBe("connecting");
    vi.advanceTimersByTime(1);
    await connecting;
    expect(vts.vtsState).toMatchObject({ status: "error", error: vts.VTS_TEXTS.noAnswer });

    localStorage.setItem("vtsToken", JSON.stringify("t"));
    const again = vts.vtsConnect();
    await until(() => app.state.requests.length === 2, "auth request");
    vi.advanceTimersByTime(4999);
    await Promise.resolve();
    expect(vts.vtsState.status).toBe("connecting");
    vi.advanceTimersByTime(1);
    await again;
    expect(vts.vtsState.error).toBe(vts.VTS_TEXTS.noAnswer);
  });

  it("a request while not linked fails at once", async () => {
    await load();
    await expect(vts.vtsRequest("CurrentModelRequest")).rejects.toThrow("VTube Studio isn't connected");
  });
});

describe("when the app is not there or goes away", () => {
  it("a manual connect shows the not-running text; an automatic one retries every 30 s quietly", async () => {
    // A port on loopback with nothing listening.
    const probe = await startFakeVts();
    const url = probe.url;
    await probe.close();
    await load();
    vts.setVtsAddress(url);
    await vts.vtsConnect();
    expect(vts.vtsState).toMatchObject({
      status: "error",
      error: 'VTube Studio isn\'t running, or its API is off (VTube Studio Settings → "Start API")',
    });
    expect(vi.getTimerCount()).toBe(0);

    localStorage.setItem("vtsOn", JSON.stringify(true));
    vts.vtsResume();
    await until(() => vts.vtsState.status === "off", "auto attempt ends");
    expect(vts.vtsState.error).toBe("");
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(29_999);
    expect(vts.vtsState.status).toBe("off");
    vi.advanceTimersByTime(1);
    expect(vts.vtsState.status).toBe("connecting");
    await until(() => vts.vtsState.status === "off", "second auto attempt ends");
    expect(vi.getTimerCount()).toBe(1);
  });

  it("a drop while linked goes off and links again after 10 s, then every 30 s while it stays away", async () => {
    app = await startFakeVts();
    await load();
    await vts.vtsConnect();
    await until(() => app.state.requests.length === 4);
    await app.close();
    await until(() => vts.vtsState.status === "off", "the drop is seen");
    expect(vts.vtsState.error).toBe("");
    vi.advanceTimersByTime(9_999);
    expect(vts.vtsState.status).toBe("off");
    vi.advanceTimersByTime(1);
    expect(vts.vtsState.status).toBe("connecting");
    await until(() => vts.vtsState.status === "off", "nobody answers");
    vi.advanceTimersByTime(29_999);
    expect(vts.vtsState.status).toBe("off");

    // The app is back for the next try.
    app = await startFakeVts({ token: "tok-1" });
    vts.setVtsAddress(app.url);
    vi.advanceTimersByTime(1);
    await until(() => vts.vtsState.status === "connected", "linked again");
    expect(app.types()[0]).toBe("AuthenticationRequest");
  });

  it("disconnect stops the retries and forgets the model", async () => {
    app = await startFakeVts();
    await load();
    await vts.vtsConnect();
    await until(() => vts.vtsState.hotkeys.length === 2);
    vts.vtsDisconnect();
    expect(vts.vtsState).toMatchObject({ status: "off", error: "", model: "", hotkeys: [] });
    expect(stored("vtsOn")).toBe(false);
    await until(() => app.state.connections === 1 && vi.getTimerCount() === 0);
    vi.advanceTimersByTime(60_000);
    expect(app.state.connections).toBe(1);
  });

  it("disconnect while the user is still being asked ends the attempt for good", async () => {
    app = await startFakeVts({
      answers: (type) => (type === "AuthenticationTokenRequest" ? null : undefined),
    });
    await load();
    const connecting = vts.vtsConnect(true);
    await until(() => app.state.requests.length === 1);
    vts.vtsDisconnect();
    await connecting;
    expect(vts.vtsState.status).toBe("off");
    // The socket's own closing may still hold a timer for a moment; no retry stays behind.
    await until(() => vi.getTimerCount() === 0, "no timer left");
    vi.advanceTimersByTime(60_000);
    expect(app.state.connections).toBe(1);
  });

  it("ignores what it cannot read and answers to nobody's request", async () => {
    app = await startFakeVts();
    await load();
    await vts.vtsConnect();
    app.push("not json");
    app.push(JSON.stringify({ requestID: "someone-else", messageType: "X", data: {} }));
    await vts.vtsRefreshModel();
    expect(vts.vtsState.status).toBe("connected");
  });
});

describe("mouth and reactions", () => {
  async function linked() {
    app = await startFakeVts();
    await load();
    await vts.vtsConnect();
    await until(() => app.state.requests.length === 4);
    app.state.requests.length = 0;
  }
  const mouthValues = () =>
    app.state.requests
      .filter((r) => r.messageType === "InjectParameterDataRequest")
      .map((r) => r.data.parameterValues[0].value);

  it("smooths the level, rises fast, falls slowly, and sends at most one value per 30 ms", async () => {
    await linked();
    // [level, smoothed value]: 0.02 and below aim at a shut mouth, about 0.306 and above at a
    // fully open one; rising takes 70 % of the gap, falling 35 %.
    const steps = [
      [0.31, 0.7],
      [0.9, 0.91],
      [0.05, 0.62825],
      [0.02, 0.4083625],
      [0.163, 0.47285875],
    ];
    for (const [level, m] of steps) {
      vts.vtsMouth(level);
      expect(vts.vtsMouthValue()).toBeCloseTo(m, 9);
      vi.advanceTimersByTime(33);
    }
    await until(() => mouthValues().length === 5);
    const sent = app.state.requests.filter((r) => r.messageType === "InjectParameterDataRequest");
    expect(sent[0].data).toEqual({
      faceFound: false,
      mode: "set",
      parameterValues: [{ id: "MouthOpen", value: 0.7 }],
    });
    expect(mouthValues()).toEqual([0.7, 0.91, 0.628, 0.408, 0.473]);

    // Levels 10 ms apart: the smoothing runs for each, a value goes out every 30 ms.
    app.state.requests.length = 0;
    for (let i = 0; i < 10; i++) {
      vts.vtsMouth(0.5);
      vi.advanceTimersByTime(10);
    }
    // Sent at 0, 30, 60 and 90 ms; a request after them is answered only once they all were.
    await vts.vtsRefreshModel();
    expect(mouthValues()).toHaveLength(4);
    expect(vts.vtsMouthValue()).toBeCloseTo(1, 5);
    // A broken level leaves the value as it was.
    vts.vtsMouth(Number.NaN);
    expect(vts.vtsMouthValue()).toBeCloseTo(1, 5);
  });

  it("sends nothing for the mouth while not linked", async () => {
    await load();
    vts.vtsMouth(0.5);
    expect(vts.vtsMouthValue()).toBe(0);
  });

  it("runs a voice's hotkey, nothing for a voice without one, and 'Nothing' removes it", async () => {
    await linked();
    vts.vtsSetReaction("titan", "hk-wave");
    vts.vtsSetReaction("aurora", "hk-blush");
    expect(stored("vtsReactions")).toEqual({ titan: "hk-wave", aurora: "hk-blush" });
    vts.vtsReact("pixie");
    vts.vtsReact("titan");
    await until(() => app.state.requests.length === 1);
    expect(app.state.requests[0]).toMatchObject({
      messageType: "HotkeyTriggerRequest",
      data: { hotkeyID: "hk-wave" },
    });
    vts.vtsSetReaction("titan", "");
    expect(stored("vtsReactions")).toEqual({ aurora: "hk-blush" });
    expect(vts.vtsState.reactions).toEqual({ aurora: "hk-blush" });
  });

  it("reads the stored reactions at load, and an unreadable record as none", async () => {
    localStorage.setItem("vtsReactions", JSON.stringify({ titan: "hk-1" }));
    await load();
    expect(vts.vtsState.reactions).toEqual({ titan: "hk-1" });
    localStorage.setItem("vtsReactions", "{broken");
    await load();
    expect(vts.vtsState.reactions).toEqual({});
  });
});
