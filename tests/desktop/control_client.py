"""A local program driving Brindlecast, written from the control protocol alone.

Run as: python3 control_client.py SCENARIO DATA_DIR
It finds the server through DATA_DIR/control.json and the port range, plays one scenario and
exits 0 when everything it saw matched the protocol; otherwise it prints what differed and
exits 1. Only the standard library is used, so it shares nothing with the server.
"""

import base64
import hashlib
import json
import math
import os
import socket
import struct
import sys
import time

PORTS = range(59129, 59139)
FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL:", what, flush=True)


def discover(data_dir):
    """The port and token from control.json, and the port found again by probing /v1."""
    with open(os.path.join(data_dir, "control.json"), encoding="utf-8") as f:
        cfg = json.load(f)
    mode = os.stat(os.path.join(data_dir, "control.json")).st_mode & 0o777
    check(mode == 0o600, "control.json mode is %o" % mode)
    # Another copy of the program may hold a lower port of the range; ours must be found too.
    found = []
    for port in PORTS:
        try:
            status, _, body = request(port, "GET", "/v1")
        except OSError:
            continue
        if status == 200 and json.loads(body).get("app") == "Brindlecast":
            found.append(port)
    check(cfg["port"] in found, "probing found %r, control.json says %r" % (found, cfg["port"]))
    return cfg["port"], cfg["token"]


def raw(port, data, read_all=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(data)
    out = b""
    while read_all:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    return out


def parse_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split(" ")[1])
    return status, lines, body


def request(port, method, target, token=None, body=None, headers=None):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % port,
             "User-Agent: scriptclient/1.0"]
    if token is not None:
        lines.append("Authorization: Bearer " + token)
    for k, v in (headers or {}).items():
        lines.append("%s: %s" % (k, v))
    payload = b""
    if body is not None:
        payload = body if isinstance(body, bytes) else json.dumps(body).encode()
        lines.append("Content-Length: %d" % len(payload))
    data = ("\r\n".join(lines) + "\r\n\r\n").encode() + payload
    return parse_response(raw(port, data))


def error_of(body):
    return json.loads(body)["error"]["code"]


def scenario_refusals(data_dir):
    port, token = discover(data_dir)
    status, lines, body = request(port, "GET", "/v1")
    check(status == 200, "/v1 answers 200")
    check(lines == ["HTTP/1.1 200 OK", "Content-Type: application/json",
                    "Content-Length: %d" % len(body), "Connection: close"],
          "the answer's head is exactly %r" % lines)
    info = json.loads(body)
    check(list(info) == sorted(info), "keys come sorted")
    check(body == b'{"app":"Brindlecast","audio":true,"enabled":true,"version":"0.1.56"}',
          "info body %r" % body)

    cases = [
        ("no token", dict(method="GET", target="/v1/state"), 401, "unauthorized"),
        ("wrong token", dict(method="GET", target="/v1/state", token="0" * 64), 401,
         "unauthorized"),
        ("token plus one", dict(method="GET", target="/v1/state", token=token + "a"), 401,
         "unauthorized"),
        ("lower-case bearer", dict(method="GET", target="/v1/state",
                                   headers={"Authorization": "bearer " + token}), 401,
         "unauthorized"),
        ("origin with the right token", dict(method="GET", target="/v1/state", token=token,
                                             headers={"Origin": "https://example.com"}), 403,
         "forbidden"),
        ("origin on /v1", dict(method="GET", target="/v1", headers={"Origin": "null"}), 403,
         "forbidden"),
        ("a rebound name", dict(method="GET", target="/v1/state", token=token,
                                headers={"Host": "attacker.example:%d" % port}), 403,
         "bad_host"),
        ("unknown endpoint", dict(method="PUT", target="/v1/state", token=token), 404,
         "not_found"),
        ("bad command name", dict(method="POST", target="/v1/voice-list", token=token, body={}),
         404, "not_found"),
        ("array body", dict(method="POST", target="/v1/voice.list", token=token, body=[1]), 400,
         "bad_args"),
    ]
    for what, kw, want_status, want_code in cases:
        headers = kw.pop("headers", {})
        if "Host" in headers:
            # Replace the default Host line.
            host = headers.pop("Host")
            lines = ["%s %s HTTP/1.1" % (kw["method"], kw["target"]), "Host: " + host,
                     "Authorization: Bearer " + kw["token"]]
            status, _, body = parse_response(raw(port, ("\r\n".join(lines) + "\r\n\r\n").encode()))
        else:
            status, _, body = request(port, headers=headers, **kw)
        check(status == want_status, "%s: status %d, want %d" % (what, status, want_status))
        check(error_of(body) == want_code, "%s: code %s, want %s" % (what, error_of(body),
                                                                    want_code))

    # The query's token works when no Bearer value is offered.
    status, _, _ = request(port, "GET", "/v1/nothing?token=" + token)
    check(status == 404, "query token accepted, then no such endpoint: %d" % status)

    # Oversized and malformed requests: 400 and the server goes on answering.
    bad = [
        ("request line of 9 KiB", b"GET /v1/" + b"a" * 9216 + b" HTTP/1.1\r\n\r\n"),
        ("header section above 64 KiB",
         b"GET /v1 HTTP/1.1\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000)
                                            for i in range(70)) + b"\r\n"),
        ("body above 1 MiB", b"POST /v1/x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"),
        ("no line end", b"GET /v1 HTTP/1.1"),
        ("header without colon", b"GET /v1 HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"),
        ("overflowing length",
         b"POST /v1/x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n{}"),
        ("one word", b"GET\r\n\r\n"),
    ]
    for what, data in bad:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(data)
        # The request is incomplete for the server when it has no line end: end our side.
        s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        s.close()
        status, _, body = parse_response(out) if out else (0, [], b"{}")
        check(status == 400, "%s: status %d" % (what, status))
        if status == 400:
            check(body == b'{"error":{"code":"bad_request","message":"Couldn\'t read the request"}}',
                  "%s: body %r" % (what, body))
    status, _, _ = request(port, "GET", "/v1")
    check(status == 200, "still answering after bad input")


def scenario_relay(data_dir):
    port, token = discover(data_dir)
    status, _, body = request(port, "GET", "/v1/state", token=token)
    check(status == 200, "state: status %d (%r)" % (status, body))
    state = json.loads(body) if status == 200 else {}
    check(state.get("answeredBy") == "page", "state answered by the page: %r" % state)
    check(state.get("name") == "state", "relayed under the name state: %r" % state)
    status, _, body = request(port, "POST", "/v1/echo.args", token=token, body={"b": 1, "a": [2]})
    check(status == 200, "echo: status %d" % status)
    check(body == b'{"answeredBy":"page","args":{"a":[2],"b":1},"name":"echo.args"}',
          "echo body %r" % body)
    for code, want in [("not_running", 409), ("bad_args", 400), ("unknown_command", 404),
                       ("strange", 500)]:
        status, lines, body = request(port, "POST", "/v1/fail", token=token,
                                      body={"code": code})
        check(status == want, "%s: status %d, want %d" % (code, status, want))
        check(error_of(body) == code, "%s: code in the body" % code)
        if want == 500:
            check(lines[0] == "HTTP/1.1 500 Error", "reason phrase %r" % lines[0])


class Stream:
    """One event-stream subscription."""

    def __init__(self, port, token, query=""):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.s.sendall(("GET /v1/events?token=%s%s HTTP/1.1\r\nHost: localhost\r\n\r\n"
                        % (token, query)).encode())
        self.buf = b""
        head = self.read_until(b": connected\n\n")
        self.head = head

    def read_until(self, end):
        while end not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("the stream ended")
            self.buf += chunk
        i = self.buf.index(end) + len(end)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def frame(self):
        return self.read_until(b"\n\n")

    def close(self):
        self.s.close()


def scenario_events(data_dir):
    port, token = discover(data_dir)
    plain = Stream(port, token)
    levels = Stream(port, token, "&level=1")
    yes = Stream(port, token, "&level=yes")
    check(len(plain.head) == 114, "head of %d bytes" % len(plain.head))
    check(plain.head.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                b"Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n"),
          "head %r" % plain.head)
    # The page stand-in sends the event, three level pairs and a closing marker event.
    status, _, _ = request(port, "POST", "/v1/emit.events", token=token)
    check(status == 200, "emit.events: %d" % status)
    want_event = b'event: x\ndata: {"a":2,"b":1}\n\n'
    done = b'event: done\ndata: null\n\n'
    ping = b": ping\n\n"

    def until_done(st):
        """The frames up to the marker event, pings left out (they come while it is quiet)."""
        got = []
        while True:
            f = st.frame()
            if f == done:
                return got
            if f != ping:
                got.append(f)

    for name, st in [("plain", plain), ("level=yes", yes)]:
        frames = until_done(st)
        check(frames == [want_event], "%s frames %r" % (name, frames))
    got = until_done(levels)
    check(got[:1] == [want_event], "level subscriber's first frame %r" % got[:1])
    lv = got[1:]
    # 1.7, then -0.2, then 0.12345 and NaN, each once the bound between level frames has passed;
    # the second call of each pair came at once and made no frame.
    check(lv == [b'event: level\ndata: {"level":1.000}\n\n',
                 b'event: level\ndata: {"level":0.000}\n\n',
                 b'event: level\ndata: {"level":0.123}\n\n',
                 b'event: level\ndata: {"level":0.000}\n\n'], "level frames %r" % lv)
    for st in (plain, levels, yes):
        st.close()


def scenario_pings(data_dir):
    port, token = discover(data_dir)
    plain = Stream(port, token)
    levels = Stream(port, token, "&level=true")
    # Quiet streams get pings, whatever they asked for.
    for name, st in [("plain", plain), ("levels", levels)]:
        check(st.frame() == b": ping\n\n", "%s ping" % name)
    for st in (plain, levels):
        st.close()


class WebSocket:
    """A client of the audio socket (RFC 6455: masked frames from the client)."""

    def __init__(self, port, token, query):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /v1/audio?%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Authorization: Bearer %s\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n" % (query, token, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.head = head + b"\r\n\r\n"
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.expected_head = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                              % accept).encode()

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """(opcode, payload) of the next whole message; control frames are returned too."""
        data, op = b"", None
        while True:
            b0, b1 = self.need(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.need(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.need(8))[0]
            payload = self.need(n)
            opcode = b0 & 0x0F
            if opcode >= 8:
                return opcode, payload
            if op is None:
                op = opcode
            data += payload
            if b0 & 0x80:
                return op, data

    def send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.s.sendall(head + mask + masked)

    def close(self):
        try:
            self.send(8, b"")
            while self.recv()[0] != 8:
                pass
        except (EOFError, OSError):
            pass
        self.s.close()


def tone_frequency(samples, rate):
    """The frequency of a steady tone from its rising zero crossings."""
    ups = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(ups) < 3:
        return 0.0
    return (len(ups) - 1) * rate / (ups[-1] - ups[0])


def scenario_audio(data_dir):
    port, token = discover(data_dir)
    rate = 44100
    ws = WebSocket(port, token, "voice=megaphone&rate=%d" % rate)
    check(ws.head == ws.expected_head, "switching answer %r" % ws.head)
    op, ready = ws.recv()
    ready_json = json.loads(ready)
    check(op == 1 and list(ready_json) == sorted(ready_json), "ready is sorted text")
    check(ready_json["rate"] == rate and ready_json["voice"] == "megaphone"
          and ready_json["format"] == "f32le" and ready_json["channels"] == 1,
          "ready %r" % ready)
    check(abs(ready_json["latency_ms"] - 256 / 48) < 1e-4, "latency %r" % ready_json["latency_ms"])

    # A second session runs beside it; a third is refused.
    second = WebSocket(port, token, "voice=natural&rate=16000")
    check(second.head == second.expected_head, "second session switches")
    second.recv()
    status, _, body = parse_response(raw(port, (
        "GET /v1/audio?voice=natural HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % token).encode()))
    check(status == 409 and error_of(body) == "busy", "third session: %d %r" % (status, body))
    # The unconverted voice answers a block unchanged (equal rates, no limiter).
    block = struct.pack("<4f", 0.1, -0.95, 0.5, 1.5)
    second.send(2, block)
    got = b""
    while len(got) < len(block):
        op, data = second.recv()
        check(op == 2, "natural answers binary")
        got += data
    check(got == block, "natural echoes %r" % got)
    second.close()

    # One second of a 1 kHz tone in 10 ms blocks, then a flush for the tail.
    n_in = rate
    tone = [0.5 * math.sin(2 * math.pi * 1000 * i / rate) for i in range(n_in)]
    out = []
    block = rate // 100
    for start in range(0, n_in, block):
        part = tone[start:start + block]
        ws.send(2, struct.pack("<%df" % len(part), *part))
    ws.send(1, b'{"type":"Flush"}')  # ignored
    ws.send(1, b'hello')  # ignored
    ws.send(1, b'{"type":"flush"}')
    flushed = False
    while not flushed:
        op, data = ws.recv()
        if op == 2:
            check(len(data) % 4 == 0 and data, "binary answers are whole floats")
            out.extend(struct.unpack("<%df" % (len(data) // 4), data))
        elif op == 1:
            check(json.loads(data) == {"type": "flushed"}, "text %r" % data)
            flushed = True
        else:
            check(False, "unexpected frame %d" % op)
            break
    # The flush adds half a second of silence in; all of it comes out, less the two
    # resamplers' look-ahead and what waits for a whole chunk.
    total_in = n_in + rate // 2
    check(total_in - 400 <= len(out) <= total_in, "%d samples out of %d in" % (len(out), total_in))
    steady = out[rate // 10:rate * 9 // 10]
    f = tone_frequency(steady, rate)
    check(abs(f - 1000) < 5, "the tone comes back at %.1f Hz" % f)
    peak = max(abs(x) for x in steady)
    check(0.01 < peak <= 1.0, "the tone is heard, limited: peak %.3f" % peak)
    tail = out[n_in + rate // 10:]
    check(max(abs(x) for x in tail) < 0.05 if tail else False, "the flushed tail fades out")
    # A frame that is not whole floats ends the session with an error and a close.
    ws.send(2, b"\x00" * 6)
    op, data = ws.recv()
    check(op == 1 and json.loads(data) == {
        "code": "bad_args", "message": "Binary frames are mono float32 little-endian samples",
        "type": "error"}, "frame error %r" % data)
    op, data = ws.recv()
    check(op == 8 and data == b"", "close frame without a status code: %d %r" % (op, data))
    ws.s.close()

    # Once that slot is free, a new session starts. The server frees it after its side of the
    # close, so a client that comes back at once may still be told "busy": it tries again.
    for _ in range(100):
        again = WebSocket(port, token, "voice=natural")
        if not again.head.startswith(b"HTTP/1.1 409 "):
            break
        again.s.close()
        time.sleep(0.05)
    check(again.head == again.expected_head, "a new session after one closed")
    op, ready = again.recv()
    check(json.loads(ready)["rate"] == 48000 and json.loads(ready)["latency_ms"] == 0,
          "natural ready %r" % ready)
    again.close()


def scenario_page(data_dir):
    """The program's own page answers: state, voice, volume, start and stop, and its events."""
    port, token = discover(data_dir)
    events = Stream(port, token)
    # The page answers once it has mounted; before that the relay finds no command (404) or
    # no page listening (503, at once).
    for _ in range(600):
        status, _, body = request(port, "GET", "/v1/state", token=token)
        if status not in (404, 503):
            break
        time.sleep(0.05)
    check(status == 200, "state: status %d (%r)" % (status, body))
    state = json.loads(body) if status == 200 else {}
    check(sorted(state) == ["latencyMs", "mixer", "recording", "running", "voice", "volume"],
          "state keys %r" % sorted(state))
    check(state.get("running") is False and state.get("latencyMs") is None,
          "off at start: %r" % state)
    check(state.get("volume") == 100 and state.get("recording") is False, "state %r" % state)
    check(state.get("mixer", {}).get("pitch") == 0, "mixer %r" % state.get("mixer"))

    def post(name, args=None):
        status, _, body = request(port, "POST", "/v1/" + name, token=token, body=args or {})
        return status, json.loads(body)

    # Just mounted, the page may still be reading its voices.
    for _ in range(200):
        status, voices = post("voice.list")
        if status != 200 or voices.get("voices"):
            break
        time.sleep(0.05)
    ids = [v["id"] for v in voices.get("voices", [])]
    check(status == 200 and "chipmunk" in ids, "voice.list %d %r" % (status, ids))
    status, body = post("voice.set", {"id": "CHIPMUNK"})
    check(status == 200 and body.get("voice", {}).get("id") == "chipmunk",
          "voice.set by name: %d %r" % (status, body))
    status, body = post("voice.set", {"id": 5})
    check(status == 400 and body["error"] == {"code": "bad_args",
                                              "message": '"id" (text) is required'},
          "voice.set with a number: %d %r" % (status, body))
    status, body = post("volume.set", {"volume": 250})
    check(status == 200 and body.get("volume") == 200, "volume.set: %d %r" % (status, body))
    status, body = post("mixer.set", {"pitch": 3, "robot": "loud"})
    check(status == 400 and body["error"]["message"] == '"robot" must be a number',
          "mixer.set bad value: %d %r" % (status, body))
    status, body = post("mixer.set", {"pitch": 3, "foo": 1})
    check(status == 400 and body["error"]["code"] == "bad_args"
          and body["error"]["message"].startswith('Unknown mixer setting "foo". Settings: on, reset, pitch'),
          "mixer.set unknown key: %d %r" % (status, body))
    status, body = post("state")
    check(body.get("mixer", {}).get("pitch") == 0, "a refused mixer.set changed nothing %r" % body)
    status, body = post("mixer.set", {"pitch": 20, "robot": 0.5})
    check(status == 200 and body.get("pitch") == 12 and body.get("robot") == 0.5 and body.get("on") is True,
          "mixer.set clamps and switches the Mixer on: %d %r" % (status, body))
    status, body = post("recording.start")
    check(status == 409 and body["error"]["code"] == "not_running",
          "recording while off: %d %r" % (status, body))
    status, body = post("voice.start")
    check(status == 200 and body.get("running") is True, "voice.start: %d %r" % (status, body))
    check(body.get("voice", {}).get("id") == "chipmunk", "runs the chosen voice %r" % body)
    status, body = post("voice.stop")
    check(status == 200 and body.get("running") is False, "voice.stop: %d %r" % (status, body))
    # The sound family mounts the Soundboard, which answers once it is there, even with no
    # sound service to fill its catalogue.
    status, body = post("sound.stop_all")
    check(status == 200 and body == {"ok": True}, "sound.stop_all: %d %r" % (status, body))
    status, body = post("sound.play", {"id": "nothing-here"})
    check(status == 404 and body["error"]["code"] == "not_found",
          "sound.play of an unknown sound: %d %r" % (status, body))

    want = [("voice_changed", {"id": "chipmunk", "name": "Chipmunk"}),
            ("volume_changed", {"volume": 200}),
            ("running_changed", {"running": True}),
            ("running_changed", {"running": False})]
    # The Mixer's event comes once changes pause, so anywhere among the others.
    mixer_seen = False
    seen = []
    # Pings keep the stream busy, so a missing event needs a bound of its own.
    give_up = time.time() + 60
    while (want or not mixer_seen) and time.time() < give_up:
        frame = events.frame().decode()
        if frame.startswith(":"):
            continue
        lines = dict(line.split(": ", 1) for line in frame.strip().split("\n"))
        got = (lines.get("event"), json.loads(lines.get("data", "null")))
        seen.append(got)
        if got[0] == "mixer_changed" and got[1].get("pitch") == 12:
            check(got[1].get("on") is True and got[1].get("robot") == 0.5, "mixer event %r" % (got,))
            mixer_seen = True
        if want and got[0] == want[0][0] and (got[0] != "voice_changed" or got[1]["id"] == want[0][1]["id"]):
            check(got == want[0], "event %r, want %r" % (got, want[0]))
            want.pop(0)
    check(not want and mixer_seen, "events missing: %r, mixer %r; seen %r" % (want, mixer_seen, seen))
    events.close()


def main():
    scenario, data_dir = sys.argv[1], sys.argv[2]
    globals()["scenario_" + scenario](data_dir)
    if FAILS:
        sys.exit(1)
    print("ok", scenario)


if __name__ == "__main__":
    main()
