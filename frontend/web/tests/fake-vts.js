// A stand-in avatar app on loopback: a small WebSocket server (node's http upgrade, text frames
// only) that answers the plug-in requests the page sends and records every one of them.
import { createServer } from "node:http";
import { createHash } from "node:crypto";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function frame(text, opcode = 1) {
  const body = Buffer.from(text);
  let head;
  if (body.length < 126) head = Buffer.from([0x80 | opcode, body.length]);
  else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

// Client frames are masked; returns [frames, rest].
function parse(buf) {
  const out = [];
  let at = 0;
  for (;;) {
    if (buf.length - at < 2) break;
    const opcode = buf[at] & 0x0f;
    let len = buf[at + 1] & 0x7f;
    const masked = (buf[at + 1] & 0x80) !== 0;
    let p = at + 2;
    if (len === 126) {
      if (buf.length - p < 2) break;
      len = buf.readUInt16BE(p);
      p += 2;
    } else if (len === 127) {
      if (buf.length - p < 8) break;
      len = Number(buf.readBigUInt64BE(p));
      p += 8;
    }
    const maskLen = masked ? 4 : 0;
    if (buf.length - p < maskLen + len) break;
    const mask = masked ? buf.subarray(p, p + 4) : null;
    p += maskLen;
    const data = Buffer.from(buf.subarray(p, p + len));
    if (mask) for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3];
    out.push({ opcode, data });
    at = p + len;
  }
  return [out, buf.subarray(at)];
}

const DEFAULT_HOTKEYS = [
  { hotkeyID: "hk-wave", name: "Wave", type: "TriggerAnimation" },
  { hotkeyID: "hk-blush", name: "", type: "ToggleExpression" },
];

// answers(messageType, data, server) → {messageType?, data} | null (no answer) | undefined
// (the default answer).
export async function startFakeVts({ token = "tok-1", answers } = {}) {
  const state = {
    requests: [],
    connections: 0,
    token,
    model: { modelLoaded: true, modelName: "Mira" },
    hotkeys: DEFAULT_HOTKEYS,
  };
  const sockets = new Set();

  function defaultAnswer(type, data) {
    switch (type) {
      case "AuthenticationTokenRequest":
        return { data: { authenticationToken: state.token } };
      case "AuthenticationRequest":
        return { data: { authenticated: data.authenticationToken === state.token, reason: "" } };
      case "CurrentModelRequest":
        return { data: state.model };
      case "HotkeysInCurrentModelRequest":
        return { data: { availableHotkeys: state.hotkeys } };
      case "HotkeyTriggerRequest":
        return { data: { hotkeyID: data.hotkeyID } };
      case "InjectParameterDataRequest":
        return { data: {} };
      default:
        return { messageType: "APIError", data: { errorID: 2, message: "unknown request" } };
    }
  }

  const server = createServer((req, res) => res.writeHead(426).end());
  server.on("upgrade", (req, socket) => {
    const key = req.headers["sec-websocket-key"];
    const accept = createHash("sha1")
      .update(key + GUID)
      .digest("base64");
    socket.write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    state.connections += 1;
    sockets.add(socket);
    let rest = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      const [frames, left] = parse(Buffer.concat([rest, chunk]));
      rest = left;
      for (const f of frames) {
        if (f.opcode === 8) {
          socket.end(frame("", 8));
          continue;
        }
        if (f.opcode !== 1) continue;
        const msg = JSON.parse(f.data.toString());
        state.requests.push({ at: Date.now(), ...msg });
        let answer = answers?.(msg.messageType, msg.data ?? {}, state);
        if (answer === undefined) answer = defaultAnswer(msg.messageType, msg.data ?? {});
        if (answer === null) continue;
        const reply = {
          apiName: "VTubeStudioPublicAPI",
          apiVersion: "1.0",
          timestamp: Date.now(),
          requestID: msg.requestID,
          messageType: answer.messageType ?? msg.messageType.replace(/Request$/, "Response"),
          data: answer.data ?? {},
        };
        socket.write(frame(JSON.stringify(reply)));
      }
    });
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `ws://127.0.0.1:${port}`,
    state,
    types: () => state.requests.map((r) => r.messageType),
    // Sends text that is not an answer to anything, as the app's own events would be.
    push: (text) => {
      for (const s of sockets) s.write(frame(text));
    },
    // The app quits: every link drops at once.
    drop: () => {
      for (const s of sockets) s.destroy();
      sockets.clear();
    },
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}
