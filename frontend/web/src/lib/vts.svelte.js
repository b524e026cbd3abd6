// The link to the avatar app: the page itself talks to its plug-in interface on a local
// WebSocket, signs in as a plug-in, moves the avatar's mouth with the sent voice's level and
// presses a hotkey of the user's choice when the voice changes.
import {
  readVtsOn,
  readVtsReactions,
  readVtsToken,
  writeVtsOn,
  writeVtsReactions,
  writeVtsToken,
} from "./storage.js";

export const VTS_URL = "ws://localhost:8001";
const PLUGIN = Object.freeze({ pluginName: "Brindlecast", pluginDeveloper: "Brindlecast" });
export const VTS_TEXTS = {
  notRunning: 'VTube Studio isn\'t running, or its API is off (VTube Studio Settings → "Start API")',
  notConnected: "VTube Studio isn't connected",
  noAnswer: "VTube Studio didn't answer",
  refused: "VTube Studio refused",
  notAllowed: "VTube Studio didn't allow Brindlecast",
  noLonger: "VTube Studio no longer allows Brindlecast. Connect again to allow it.",
};
export const VTS_RETRY_MS = 30_000;
export const VTS_DROP_RETRY_MS = 10_000;
const TOKEN_WAIT_MS = 120_000;
const MOUTH_GAP_MS = 30;

export const vtsState = $state({
  status: "off",
  error: "",
  model: "",
  hotkeys: [],
  reactions: readVtsReactions(),
});

let address = VTS_URL;
let socket = null;
// eslint-disable-next-line svelte/prefer-svelte-reactivity -- requests in flight; nothing renders them
const pending = new Map();
let retryTimer = null;
let counter = 0;
// Each connect or disconnect starts a new attempt; a late outcome of an older one is dropped.
let attempt = 0;
let mouth = 0;
let lastMouthAt = -Infinity;

// Tests point the link at their own server; the page always uses the default.
export function setVtsAddress(url) {
  address = url || VTS_URL;
}

const failure = (err) => (err instanceof Error ? err.message : String(err));

function failPending(text) {
  for (const [id, p] of pending) {
    clearTimeout(p.timer);
    pending.delete(id);
    p.reject(new Error(text));
  }
}

function onMessage(raw) {
  let msg;
  try {
    msg = JSON.parse(typeof raw === "string" ? raw : String(raw));
  } catch {
    return;
  }
  const p = msg && typeof msg === "object" ? pending.get(msg.requestID) : undefined;
  if (!p) return;
  pending.delete(msg.requestID);
  clearTimeout(p.timer);
  if (msg.messageType === "APIError") {
    const text = msg.data?.message;
    p.reject(new Error(typeof text === "string" && text ? text : VTS_TEXTS.refused));
  } else {
    p.resolve(msg.data ?? {});
  }
}

export function vtsRequest(messageType, data = {}, timeout = 5000) {
  const ws = socket;
  if (!ws || ws.readyState !== 1) return Promise.reject(new Error(VTS_TEXTS.notConnected));
  counter += 1;
  const requestID = `bc-${counter}`;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      pending.delete(requestID);
      reject(new Error(VTS_TEXTS.noAnswer));
    }, timeout);
    pending.set(requestID, { resolve, reject, timer });
    try {
      ws.send(
        JSON.stringify({ apiName: "VTubeStudioPublicAPI", apiVersion: "1.0", requestID, messageType, data }),
      );
    } catch (err) {
      clearTimeout(timer);
      pending.delete(requestID);
      reject(err);
    }
  });
}

function openSocket() {
  return new Promise((resolve, reject) => {
    let ws;
    try {
      ws = new WebSocket(address);
    } catch {
      reject(new Error(VTS_TEXTS.notRunning));
      return;
    }
    let opened = false;
    ws.onopen = () => {
      opened = true;
      resolve(ws);
    };
    ws.onerror = () => {
      if (!opened) reject(new Error(VTS_TEXTS.notRunning));
    };
    ws.onmessage = (event) => onMessage(event.data);
    ws.onclose = () => {
      if (!opened) {
        reject(new Error(VTS_TEXTS.notRunning));
        return;
      }
      if (socket !== ws) return;
      socket = null;
      // A request in flight (the token request waits up to two minutes) ends with the link.
      failPending(VTS_TEXTS.notConnected);
      if (vtsState.status === "connected") {
        vtsState.status = "off";
        schedule(VTS_DROP_RETRY_MS);
      }
    };
  });
}

function closeSocket() {
  const ws = socket;
  socket = null;
  failPending(VTS_TEXTS.notConnected);
  try {
    ws?.close();
  } catch {
    // already closing
  }
}

function cancelRetry() {
  clearTimeout(retryTimer);
  retryTimer = null;
}

function schedule(ms) {
  cancelRetry();
  retryTimer = setTimeout(() => {
    retryTimer = null;
    vtsConnect(true);
  }, ms);
}

export async function vtsConnect(auto = false) {
  cancelRetry();
  if (vtsState.status === "connecting" || vtsState.status === "connected") return;
  const mine = ++attempt;
  vtsState.status = "connecting";
  vtsState.error = "";
  try {
    const ws = await openSocket();
    if (mine !== attempt) {
      ws.close();
      return;
    }
    socket = ws;
    let token = readVtsToken();
    if (!token) {
      // The app asks its user to allow the plug-in, which can take a while.
      const answer = await vtsRequest("AuthenticationTokenRequest", { ...PLUGIN }, TOKEN_WAIT_MS);
      token = typeof answer?.authenticationToken === "string" ? answer.authenticationToken : "";
      if (!token) throw new Error(VTS_TEXTS.notAllowed);
      writeVtsToken(token);
    }
    const auth = await vtsRequest("AuthenticationRequest", { ...PLUGIN, authenticationToken: token });
    if (auth?.authenticated !== true) {
      writeVtsToken("");
      throw new Error(VTS_TEXTS.noLonger);
    }
    if (mine !== attempt) throw new Error("superseded");
    vtsState.status = "connected";
    writeVtsOn(true);
    vtsRefreshModel();
  } catch (err) {
    if (mine !== attempt) return;
    closeSocket();
    if (auto) {
      vtsState.status = "off";
      vtsState.error = "";
      schedule(VTS_RETRY_MS);
    } else {
      vtsState.status = "error";
      vtsState.error = failure(err);
    }
  }
}

export function vtsDisconnect() {
  attempt += 1;
  cancelRetry();
  writeVtsOn(false);
  closeSocket();
  vtsState.status = "off";
  vtsState.error = "";
  vtsState.model = "";
  vtsState.hotkeys = [];
}

export function vtsResume() {
  if (readVtsOn()) vtsConnect(true);
}

export async function vtsRefreshModel() {
  if (vtsState.status !== "connected") return;
  try {
    const m = await vtsRequest("CurrentModelRequest");
    vtsState.model = m?.modelLoaded ? String(m.modelName ?? "") : "";
  } catch {
    // the last known model stays
  }
  try {
    const h = await vtsRequest("HotkeysInCurrentModelRequest");
    const list = Array.isArray(h?.availableHotkeys) ? h.availableHotkeys : [];
    vtsState.hotkeys = list.map((k) => ({
      id: String(k?.hotkeyID ?? ""),
      name: k?.name ? String(k.name) : String(k?.type ?? ""),
    }));
  } catch {
    // the last known hotkeys stay
  }
}

export function vtsSetReaction(voiceId, hotkeyId) {
  const next = { ...vtsState.reactions };
  if (hotkeyId) next[voiceId] = hotkeyId;
  else delete next[voiceId];
  vtsState.reactions = next;
  writeVtsReactions(next);
}

export function vtsReact(voiceId) {
  const hotkeyID = vtsState.reactions[voiceId];
  if (!hotkeyID || vtsState.status !== "connected") return;
  vtsRequest("HotkeyTriggerRequest", { hotkeyID }).catch(() => {});
}

export function vtsMouth(level) {
  if (vtsState.status !== "connected" || !socket) return;
  // One broken level must not hold the mouth at NaN for the rest of the link.
  if (typeof level !== "number" || !Number.isFinite(level)) return;
  const target = Math.max(0, Math.min(1, (level - 0.02) * 3.5));
  mouth += (target - mouth) * (target > mouth ? 0.7 : 0.35);
  const now = Date.now();
  if (now - lastMouthAt < MOUTH_GAP_MS) return;
  lastMouthAt = now;
  const value = Math.round(mouth * 1000) / 1000;
  vtsRequest("InjectParameterDataRequest", {
    faceFound: false,
    mode: "set",
    parameterValues: [{ id: "MouthOpen", value }],
  }).catch(() => {});
}

// The smoothed mouth value, for tests.
export const vtsMouthValue = () => mouth;
