#!/usr/bin/python3
"""Brindlecast beside a peer that users pick for one effect on their microphone (EasyEffects),
on one private PipeWire server, with the same speech at the same microphone.

The private server: pipewire, wireplumber and pipewire-pulse on a session bus and a runtime
folder of their own. One stereo null sink "feed" is the probe: speech is played into its left
channel, which is the microphone ("mic", a remap of the left of its monitor), and each
program's virtual microphone is linked straight into its right channel. Both channels cross the same sink and the same recording, so the recorder's buffers
cancel out; the routing's own delay is measured alone (a loopback from the microphone) and
taken off.

Each contestant starts fresh in every round, the contestants alternate, and for each the bench
measures, with the effect on (pitch +5 semitones, then with a reverb added):
  processor time of the whole process tree (per cent of one core, from /proc),
  memory (PSS of the tree, from smaps_rollup),
  the output's pitch ratio against the input's (median over voiced frames) and its level,
  the speech envelope's delay through the effect;
and with the effect off, the round trip (waveform cross-correlation) less the routing, beside
the server's own module-loopback at its 20 ms.

Usage: /usr/bin/python3 bench/peer_bench.py [--rounds 3] [--seconds 20] [--build build]
       [--peer-service] [--json FILE]     (make bench-peer runs it with the defaults)
Both programs run with their windows open (the peer's without, with --peer-service), each on
an Xvfb display of its own. Brindlecast is driven through its control server (voice.set
natural, voice.start, mixer.set {"pitch": 5}); the peer from preset files the bench writes.
It needs the packages pipewire, pipewire-pulse, wireplumber, easyeffects, xvfb, espeak-ng,
sox and pulseaudio-utils; a missing one is installed with apt-get (as root, or with sudo).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np

RATE = 48000
PACKAGES = {
    "pipewire": "pipewire",
    "wireplumber": "wireplumber",
    "pipewire-pulse": "pipewire-pulse",
    "easyeffects": "easyeffects",
    "Xvfb": "xvfb",
    "espeak-ng": "espeak-ng",
    "sox": "sox",
    "pactl": "pulseaudio-utils",
    "dbus-daemon": "dbus",
}
SENTENCES = (
    "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore. "
    "How much wood would a woodchuck chuck if a woodchuck could chuck wood. "
    "Peter Piper picked a peck of pickled peppers."
)


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def ensure_packages():
    missing = sorted({pkg for prog, pkg in PACKAGES.items() if not shutil.which(prog)})
    if not missing:
        return
    log("installing", " ".join(missing))
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-q"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing,
                   check=True, env=env)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- The private sound server ------------------------------------------------------------------


class Server:
    def __init__(self, root):
        self.root = root
        self.procs = []
        run = os.path.join(root, "runtime")
        os.makedirs(os.path.join(run, "pulse"), mode=0o700)
        os.makedirs(os.path.join(root, "home"))
        self.env = dict(os.environ)
        for k in ("PULSE_SERVER", "PIPEWIRE_REMOTE", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        self.env.update(XDG_RUNTIME_DIR=run, HOME=os.path.join(root, "home"),
                        PULSE_RUNTIME_PATH=os.path.join(run, "pulse"),
                        PULSE_SERVER="unix:" + os.path.join(run, "pulse", "native"))
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1", "--nopidfile"], env=self.env, check=True,
                             capture_output=True, text=True).stdout.split("\n")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = out[0]
        self.bus_pid = int(out[1])
        for prog in ("pipewire", "wireplumber", "pipewire-pulse"):
            self.procs.append(subprocess.Popen([prog], env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
            if prog == "pipewire":
                wait_for(lambda: os.path.exists(os.path.join(run, "pipewire-0")), 20, "pipewire")
        wait_for(lambda: self.pactl_ok("info"), 20, "pipewire-pulse")

    def pactl_ok(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True).returncode == 0

    def pactl(self, *args):
        r = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("pactl %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout.strip()

    def load(self, module, *args):
        return int(self.pactl("load-module", module, *args))

    def sources(self):
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sources").split("\n")
                if "\t" in line]

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        os.kill(self.bus_pid, signal.SIGTERM)


def wait_for(cond, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def probe(server):
    """The feed sink, the microphone on its left, a sink over its right, and speakers."""
    server.load("module-null-sink", "sink_name=feed", "rate=48000", "channels=2",
                "format=float32le", "sink_properties=device.description=Feed")
    server.load("module-remap-source", "master=feed.monitor", "source_name=mic", "channels=1",
                "master_channel_map=front-left", "channel_map=mono",
                "source_properties=device.description=Microphone")
    server.load("module-remap-sink", "master=feed", "sink_name=mouth", "channels=1",
                "master_channel_map=front-left", "channel_map=mono",
                "sink_properties=device.description=Mouth")
    server.load("module-remap-sink", "master=feed", "sink_name=probe_r", "channels=1",
                "master_channel_map=front-right", "channel_map=mono",
                "sink_properties=device.description=Probe")
    server.load("module-null-sink", "sink_name=spk", "sink_properties=device.description=Speakers")
    server.pactl("set-default-sink", "spk")
    server.pactl("set-default-source", "mic")


# --- Sound ------------------------------------------------------------------------------------


def speech(root):
    wav = os.path.join(root, "speech.wav")
    raw = os.path.join(root, "speech.raw")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", wav, SENTENCES], check=True)
    subprocess.run(["sox", wav, "-r", str(RATE), "-c", "1", "-b", "32", "-e", "float", "-t", "raw",
                    raw, "gain", "-n", "-6"], check=True)
    return np.fromfile(raw, dtype="<f4")


class Player:
    """pacat playing a float file into a sink, over and over, in a process of its own."""

    def __init__(self, env, sink, path):
        self.p = subprocess.Popen(
            ["sh", "-c", 'while :; do pacat --playback --device="$0" --format=float32le '
             '--rate=48000 --channels=1 --latency-msec=20 "$1" || exit 1; done', sink, path],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        try:
            os.killpg(self.p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.p.wait()


def record(env, seconds):
    """The feed's monitor, stereo floats: left the microphone, right the routed output."""
    p = subprocess.Popen(["parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                          "--latency-msec=20", "--device=feed.monitor"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    want = int(seconds * RATE) * 8
    buf = bytearray()
    end = time.monotonic() + seconds + 10
    while len(buf) < want and time.monotonic() < end:
        chunk = p.stdout.read1(65536)
        if not chunk:
            break
        buf += chunk
    p.terminate()
    p.wait()
    x = np.frombuffer(bytes(buf[: len(buf) // 8 * 8]), dtype="<f4").reshape(-1, 2)
    return x[:, 0].copy(), x[:, 1].copy()


def frames(x, n, hop):
    count = max(0, (len(x) - n) // hop + 1)
    idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
    return x[idx]


def f0_track(x):
    """Median-free per-frame pitch (Hz, 0 where unvoiced): normalised autocorrelation over
    40 ms frames every 10 ms, 70 to 500 Hz, voiced above 0.5."""
    n, hop = 1920, 480
    fr = frames(x, n, hop) * np.hanning(n)[None, :]
    spec = np.fft.rfft(fr, 2 * n, axis=1)
    ac = np.fft.irfft(np.abs(spec) ** 2, axis=1)[:, :n]
    w = np.fft.irfft(np.abs(np.fft.rfft(np.hanning(n), 2 * n)) ** 2)[:n]
    ac = ac / np.maximum(ac[:, :1], 1e-12) / np.maximum(w / w[0], 1e-3)
    lo, hi = RATE // 500, RATE // 70
    lag = lo + np.argmax(ac[:, lo:hi], axis=1)
    peak = ac[np.arange(len(lag)), lag]
    # Parabolic refinement of the peak.
    a, b, c = ac[np.arange(len(lag)), lag - 1], peak, ac[np.arange(len(lag)), lag + 1]
    den = a - 2 * b + c
    shift = np.where(np.abs(den) > 1e-12, 0.5 * (a - c) / np.where(den == 0, 1, den), 0)
    rms = np.sqrt(np.mean(fr ** 2, axis=1))
    voiced = (peak > 0.5) & (rms > 0.1 * np.max(rms))
    return np.where(voiced, RATE / (lag + shift), 0.0)


def delay_ms(a, b, envelope):
    """How far b lags a, by cross-correlation of the waveforms or of their 5 ms envelopes."""
    if envelope:
        k = 240
        a = np.sqrt(np.convolve(a ** 2, np.ones(k) / k, "same"))[::48]
        b = np.sqrt(np.convolve(b ** 2, np.ones(k) / k, "same"))[::48]
        step = 1.0  # ms a sample after decimation by 48
    else:
        step = 1000.0 / RATE
    a = a - a.mean()
    b = b - b.mean()
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    xc = np.fft.irfft(np.conj(np.fft.rfft(a, n)) * np.fft.rfft(b, n), n)
    maxlag = int(400 / step)
    lag = int(np.argmax(xc[:maxlag]))
    return lag * step


def measure_sound(left, right, envelope):
    """Delay, and the output's level and pitch against the input's, with the output moved back
    by its delay so each frame of speech is set against itself."""
    d = delay_ms(left, right, envelope)
    shift = int(round(d * RATE / 1000))
    right = right[shift:]
    left = left[: len(right)]
    fi_frames, fo_frames = frames(left, 480, 480), frames(right, 480, 480)
    act = np.sqrt(np.mean(fi_frames ** 2, axis=1))
    on = act > 0.05 * act.max()
    level_in = 20 * np.log10(np.sqrt(np.mean(fi_frames[on] ** 2)) + 1e-12)
    level_out = 20 * np.log10(np.sqrt(np.mean(fo_frames[on] ** 2)) + 1e-12)
    fi, fo = f0_track(left), f0_track(right)
    fi, fo = fi[fi > 0], fo[fo > 0]
    ratio = float(np.median(fo) / np.median(fi)) if fi.size and fo.size else float("nan")
    return {"delay_ms": d, "level_db": level_out - level_in, "pitch_ratio": ratio}


# --- Process trees ------------------------------------------------------------------------------


def tree(root_pid):
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
        except OSError:
            continue
        ppid = int(st[st.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [root_pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def ticks(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                st = f.read()
        except OSError:
            continue
        fields = st[st.rfind(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])
    return total


def pss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def cpu_pct(root_pid, seconds):
    pids = tree(root_pid)
    hz = os.sysconf("SC_CLK_TCK")
    a, t0 = ticks(pids), time.monotonic()
    time.sleep(seconds)
    pids2 = tree(root_pid)
    b, t1 = ticks(pids2), time.monotonic()
    return 100.0 * (b - a) / hz / (t1 - t0)


# --- The contestants ------------------------------------------------------------------------------


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                   "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.p.terminate()
        self.p.wait()


class Brindlecast:
    def __init__(self, server, root, build, compositing):
        self.name = "Brindlecast" + ("" if compositing else ", compositing off")
        self.server, self.root, self.build, self.compositing = server, root, build, compositing
        self.vmic = "brindlecast_mic"

    def start(self):
        self.x = Xvfb()
        prof = tempfile.mkdtemp(dir=self.root, prefix="bc-")
        dirs = {k: os.path.join(prof, k) for k in ("home", "data", "config", "cache")}
        for d in dirs.values():
            os.makedirs(d)
        self.port, self.token = free_port(), "peer-bench-token"
        data = os.path.join(dirs["data"], "app.brindlecast.desktop")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "control.json"), "w") as f:
            json.dump({"enabled": True, "audio": False, "port": self.port, "token": self.token}, f)
        env = dict(self.server.env, DISPLAY=self.x.display, HOME=dirs["home"],
                   XDG_DATA_HOME=dirs["data"], XDG_CONFIG_HOME=dirs["config"],
                   XDG_CACHE_HOME=dirs["cache"], BRINDLECAST_VOICES_URL="http://127.0.0.1:9",
                   BRINDLECAST_API_BASE="http://127.0.0.1:9",
                   BRINDLECAST_WEB_BASE="http://127.0.0.1:9/")
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        if not self.compositing:
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.p = subprocess.Popen([os.path.join(self.build, "brindlecast")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=open(prof + "/log", "w"))
        self.pid = self.p.pid
        wait_for(lambda: self.ready(), 60, "Brindlecast's control server and page")
        wait_for(lambda: self.vmic in self.server.sources(), 30, "Brindlecast's virtual microphone")

    def call(self, name, args=None, timeout=20):
        req = urllib.request.Request(
            "http://127.0.0.1:%d/v1/%s" % (self.port, name), data=json.dumps(args or {}).encode(),
            headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def ready(self):
        try:
            self.call("state", timeout=2)
            return True
        except Exception:
            return False

    def effect(self, on, reverb=False):
        if not on:
            self.call("mixer.set", {"reset": True, "on": False})
        else:
            self.call("mixer.set", {"reset": True, "pitch": 5, "room": 0.3 if reverb else 0})

    def begin(self):
        # The control server answers before the page has its voice list.
        voices = []
        end = time.monotonic() + 30
        while not voices and time.monotonic() < end:
            try:
                voices = self.call("voice.list")["voices"]
            except Exception:
                pass
            if not voices:
                time.sleep(0.2)
        plain = next((v for v in voices if v.get("id") == "natural"), None)
        if plain is None:
            raise RuntimeError("no unchanged voice in %s" % [v.get("id") for v in voices])
        self.call("voice.set", {"id": plain["id"]})
        self.call("voice.start")

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.x.close()


class EasyEffects:
    name = "EasyEffects"
    vmic = "easyeffects_source"

    def __init__(self, server, root, window):
        self.server, self.root, self.window = server, root, window

    def start(self):
        self.x = Xvfb()
        prof = tempfile.mkdtemp(dir=self.root, prefix="ee-")
        self.config = os.path.join(prof, "config")
        os.makedirs(os.path.join(self.config, "glib-2.0", "settings"))
        os.makedirs(os.path.join(self.config, "easyeffects", "input"))
        # Its defaults move every stream of the session onto its own devices: not here.
        with open(os.path.join(self.config, "glib-2.0", "settings", "keyfile"), "w") as f:
            f.write("[com/github/wwmm/easyeffects]\nprocess-all-inputs=false\n"
                    "process-all-outputs=false\nshutdown-on-window-close=false\n")
        pitch = {"bypass": False, "input-gain": 0.0, "output-gain": 0.0, "cents": 0,
                 "semitones": 5, "octaves": 0, "mode": "HighQuality", "formant": "Shifted",
                 "transients": "Crisp", "detector": "Compound", "phase": "Laminar"}
        reverb = {"bypass": False, "input-gain": 0.0, "output-gain": 0.0, "room-size": "Small",
                  "decay-time": 0.8, "hf-damp": 5000.0, "diffusion": 0.5, "amount": -12.0,
                  "dry": 0.0, "predelay": 0.0, "bass-cut": 300.0, "treble-cut": 5000.0}
        presets = {"off": [], "pitch": ["pitch#0"], "reverb": ["pitch#0", "reverb#0"]}
        for name, order in presets.items():
            body = {"blocklist": [], "plugins_order": order}
            if "pitch#0" in order:
                body["pitch#0"] = pitch
            if "reverb#0" in order:
                body["reverb#0"] = reverb
            with open(os.path.join(self.config, "easyeffects", "input", name + ".json"), "w") as f:
                json.dump({"input": body}, f)
        self.env = dict(self.server.env, DISPLAY=self.x.display, HOME=os.path.join(prof, "home"),
                        XDG_CONFIG_HOME=self.config, GSETTINGS_BACKEND="keyfile",
                        XDG_DATA_HOME=os.path.join(prof, "data"),
                        XDG_CACHE_HOME=os.path.join(prof, "cache"))
        argv = ["easyeffects"] + ([] if self.window else ["--gapplication-service"])
        self.p = subprocess.Popen(argv, env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=open(prof + "/log", "w"))
        self.pid = self.p.pid
        wait_for(lambda: self.vmic in self.server.sources(), 30, "EasyEffects' virtual source")

    def effect(self, on, reverb=False):
        name = "off" if not on else ("reverb" if reverb else "pitch")
        subprocess.run(["easyeffects", "-l", name], env=self.env, capture_output=True, timeout=20)
        time.sleep(1.0)

    def begin(self):
        pass

    def stop(self):
        subprocess.run(["easyeffects", "-q"], env=self.env, capture_output=True, timeout=20)
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.x.close()


# --- The run ----------------------------------------------------------------------------------


class Link:
    """A direct link in the graph from a source's first channel into the probe's right channel:
    no buffer of its own, so the routing adds only what the probe's own remaps add."""

    def __init__(self, server, source):
        self.env = server.env
        ports = subprocess.run(["pw-link", "-o"], env=self.env, capture_output=True,
                               text=True).stdout.split()
        mine = sorted(p for p in ports if p.startswith(source + ":") and "monitor" not in p)
        if not mine:
            raise RuntimeError("no output port of %s in %s" % (source, ports))
        self.ports = (mine[0], "probe_r:playback_MONO")
        subprocess.run(["pw-link", *self.ports], env=self.env, check=True, capture_output=True)

    def close(self):
        subprocess.run(["pw-link", "-d", *self.ports], env=self.env, capture_output=True)


def routing_delay(server, seconds):
    link = Link(server, "mic")
    time.sleep(1.0)
    left, right = record(server.env, seconds)
    link.close()
    return delay_ms(left, right, envelope=False), measure_sound(left, right, False)["level_db"]


def loopback_round_trip(server, seconds, latency):
    """The server's own loopback from the microphone into the probe's right channel (loaded
    once: on PipeWire 0.3.65 a second loopback into the same sink after an unload stays
    silent)."""
    m = server.load("module-loopback", "source=mic", "sink=probe_r", "latency_msec=%d" % latency,
                    "source_dont_move=true", "sink_dont_move=true")
    time.sleep(1.5)
    left, right = record(server.env, seconds)
    server.pactl("unload-module", str(m))
    return delay_ms(left, right, envelope=False)


def run_one(c, server, talk, seconds, routing_ms):
    c.start()
    out = {}
    route = Link(server, c.vmic)
    try:
        c.begin()
        time.sleep(3)
        c.effect(False)
        time.sleep(2)
        left, right = record(server.env, min(seconds, 10))
        plain = measure_sound(left, right, False)
        out["round_trip_ms"] = plain["delay_ms"] - routing_ms
        out["plain_level_db"] = plain["level_db"]
        for label, reverb in (("pitch", False), ("reverb", True)):
            c.effect(True, reverb)
            time.sleep(3)
            out[label + "_cpu_pct"] = cpu_pct(c.pid, seconds)
            out[label + "_pss_mib"] = pss_mib(tree(c.pid))
            if not reverb:
                left, right = record(server.env, min(seconds, 15))
                out.update({"pitch_" + k: v for k, v in measure_sound(left, right, True).items()})
        c.effect(False)
        time.sleep(2)
    finally:
        route.close()
        c.stop()
    return out


def open_cpu(c, seconds):
    """Open with nothing running: the microphone silent, the effect off."""
    c.start()
    try:
        time.sleep(5)
        return cpu_pct(c.pid, seconds)
    finally:
        c.stop()


def median(xs):
    xs = [x for x in xs if x is not None and x == x]
    return float(np.median(xs)) if xs else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--build", default="build")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--peer-service", action="store_true",
                    help="run the peer without its window (as a background service)")
    args = ap.parse_args()
    ensure_packages()
    if not os.path.exists(os.path.join(args.build, "brindlecast")):
        sys.exit("no %s/brindlecast: run make build first" % args.build)
    root = tempfile.mkdtemp(prefix="bc-peer-")
    server = Server(root)
    try:
        probe(server)
        talk = os.path.join(root, "talk.raw")
        speech(root).astype("<f4").tofile(talk)
        player = Player(server.env, "mouth", talk)
        time.sleep(1)
        loop20 = loopback_round_trip(server, 8, 20)
        routing_ms, routing_db = routing_delay(server, 8)
        loop20 -= routing_ms
        contestants = [Brindlecast(server, root, args.build, True),
                       Brindlecast(server, root, args.build, False),
                       EasyEffects(server, root, not args.peer_service)]
        results = {c.name: [] for c in contestants}
        for r in range(args.rounds):
            order = contestants if r % 2 == 0 else contestants[::-1]
            for c in order:
                log("round %d: %s" % (r + 1, c.name))
                out = run_one(c, server, talk, args.seconds, routing_ms)
                out["pitch_level_db"] -= routing_db
                out["plain_level_db"] -= routing_db
                results[c.name].append(out)
        player.stop()
        silent = {c.name: open_cpu(c, min(args.seconds, 10)) for c in contestants}
    finally:
        server.close()
        shutil.rmtree(root, ignore_errors=True)

    peer = "EasyEffects"
    # (label, key, digits, whether a ratio to the peer means anything)
    rows = [("Processor time, pitch +5 on speech, whole process tree, % of one core",
             "pitch_cpu_pct", 1, True),
            ("The same with a reverb added, %", "reverb_cpu_pct", 1, True),
            ("Memory with the effect on, PSS of the tree, MiB", "pitch_pss_mib", 0, True),
            ("Round trip, effect off, less the routing, ms", "round_trip_ms", 1, False),
            ("Speech envelope delay through pitch +5, ms", "pitch_delay_ms", 0, True),
            ("Speech pitch ratio out/in (1.335 wanted)", "pitch_pitch_ratio", 3, True),
            ("Speech level out - in through pitch +5, dB", "pitch_level_db", 1, False),
            ("Speech level out - in, effect off, dB", "plain_level_db", 1, False)]
    names = [c.name for c in contestants]
    table = {}
    print("| Figure (median of %d rounds) | %s | ratio to %s |" % (args.rounds, " | ".join(names),
                                                                 peer))
    print("|---" * (len(names) + 2) + "|")
    for label, key, digits, ratio in rows:
        vals = {n: median([x.get(key) for x in results[n]]) for n in names}
        table[key] = vals
        ratios = " / ".join("%.2f" % (vals[n] / vals[peer]) if ratio and vals[peer] else "-"
                            for n in names if n != peer)
        print("| %s | %s | %s |" % (label, " | ".join("%.*f" % (digits, vals[n]) for n in names),
                                    ratios))
    print("| Open, nothing running, %% of one core | %s | - |" %
          " | ".join("%.1f" % silent[n] for n in names))
    print("| The server's own module-loopback (20 ms), round trip | %.1f ms | | | |" % loop20)
    print("(the routing alone: %.1f ms, %.1f dB, taken off above)" % (routing_ms, routing_db))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"table": table, "rounds": results, "open_cpu_pct": silent,
                       "loopback_ms": loop20,
                       "routing_ms": routing_ms}, f, indent=1)


if __name__ == "__main__":
    main()
