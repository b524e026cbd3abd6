#!/usr/bin/python3
"""Quality figures of the AI voices, per speaker, on speakers that neither training nor tuning
used: festival's ked, flite's slt (the target speaker of Sparrow herself, by another
synthesiser), three non-English festival voices reading English (Italian lp, Catalan ona,
Czech machac) and recorded human speech (the eight clips of alsa-utils' speaker test).

For each speaker (20 sentences; the alsa clips are what they are) it renders the input through
a plain resynthesis (the designed networks with no pitch or formant change) and through each
voice folder given, and reports per speaker and kind:
  wer      word errors of pocketsphinx (pocketsphinx-en-us) against the text, in %; only on
           the speakers the recogniser reads (input under 40 %), the others are marked
  pitch    median output pitch (praat) against the voice's target: over whole sentences, over
           their first 2.5 s, and live (all the speaker's sentences as one stream through the
           voice as a live session runs it, learning the pitch as it goes; its last half)
  timbre   the share of the way from the speaker's mean mel-cepstrum of voiced frames to the
           target speaker's (festival slt saying the same sentences) that the voice went
and for 10 s of white noise the output level against the input's and the share of the
output's power above 8 kHz.

Needs the build's voice_render and these Debian packages, which --setup installs (the build
and the tests need none of them): sox praat pocketsphinx pocketsphinx-en-us festival flite
festvox-kdlpc16k festvox-us-slt-hts festvox-italp16k festvox-ca-ona-hts festvox-czech-machac
alsa-utils.

Usage: voice_quality.py BUILD_DIR VOICE_DIR... [--work DIR] [--sentences N] [--setup]
e.g.   bench/voice_quality.py build resources/voices/wren resources/voices/sparrow --setup
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import make_voice_networks as mvn  # noqa: E402
import train_voice as tv  # noqa: E402

PACKAGES = ["sox", "praat", "pocketsphinx", "pocketsphinx-en-us", "festival", "flite",
            "festvox-kdlpc16k", "festvox-us-slt-hts", "festvox-italp16k", "festvox-ca-ona-hts",
            "festvox-czech-machac", "alsa-utils"]
# (engine, voice, what); none of them is among the training or the tuning speakers of
# tools/train_voice.py.
SPEAKERS = [("festival", "ked_diphone", "US man"), ("flite", "slt", "US woman (Sparrow's)"),
            ("festival", "lp_diphone", "Italian woman"),
            ("festival", "upc_ca_ona_hts", "Catalan woman"),
            ("festival", "czech_machac", "Czech man"), ("recorded", "alsa", "recorded man")]
ALSA = "/usr/share/sounds/alsa"
ALSA_CLIPS = ["Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
              "Rear_Right", "Side_Left", "Side_Right"]
READABLE = 40.0  # input word errors under this: a speaker the recogniser reads


def recognise(wav, work):
    """pocketsphinx's words for a file, kept in WORK/words by the file's content."""
    with open(wav, "rb") as f:
        cache = os.path.join(work, "words", hashlib.sha1(f.read()).hexdigest() + ".txt")
    if os.path.exists(cache):
        with open(cache) as f:
            return f.read().split()
    with tempfile.NamedTemporaryFile(suffix=".wav") as t:
        # -R: the same dither every run, so the same audio is always recognised alike.
        subprocess.run(["sox", "-R", wav, "-r", "16000", "-b", "16", "-c", "1", t.name],
                       check=True, stderr=subprocess.DEVNULL)
        out = subprocess.run(["pocketsphinx_continuous", "-infile", t.name, "-logfn", "/dev/null"],
                             capture_output=True, text=True).stdout
    with open(cache, "w") as f:
        f.write(out)
    return out.split()


def words(text):
    return [w.strip(".,;:!?").lower() for w in text.replace("_", " ").split()
            if w.strip(".,;:!?")]


def edits(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(b)]


PRAAT = """form f
  sentence file
  real start 0
  real end 0
endform
Read from file: file$
To Pitch: 0, 75, 600
q = Get quantile: start, end, 0.5, "Hertz"
writeInfoLine: q
"""


def praat_median(wav, work, start=0.0, end=0.0):
    """praat's median pitch (75 to 600 Hz) of a file, or of [start, end] seconds (end 0: to
    the end); 0 if none."""
    if end <= 0 and start > 0:
        end = float(subprocess.run(["soxi", "-D", wav], capture_output=True, text=True).stdout)
    script = os.path.join(work, "median.praat")
    out = subprocess.run(["praat", "--run", script, wav, str(start), str(end)],
                         capture_output=True, text=True).stdout.strip()
    try:
        return float(out.split()[0])
    except (ValueError, IndexError):
        return 0.0


def mel_cepstra(x, rate=16000):
    """c1..c12 of 25 ms frames every 10 ms, and a mask of frames within 3 nepers of the loudest."""
    n, hop = 400, 160
    if len(x) < n:
        x = np.pad(x, (0, n - len(x)))
    t = (len(x) - n) // hop + 1
    fr = np.stack([x[i * hop:i * hop + n] for i in range(t)]) * np.hanning(n)
    spec = np.abs(np.fft.rfft(fr, 512, axis=1)) ** 2
    mel = lambda f: 2595 * np.log10(1 + f / 700.0)  # noqa: E731
    edges = 700 * (10 ** (np.linspace(mel(60), mel(7600), 26) / 2595) - 1)
    bins = np.fft.rfftfreq(512, 1.0 / rate)
    fb = np.zeros((len(bins), 24))
    for m in range(24):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        fb[:, m] = np.clip(np.minimum((bins - lo) / (c - lo), (hi - bins) / (hi - c)), 0, None)
    logm = 0.5 * np.log(spec @ fb + 1e-8)
    k = np.arange(24)
    dct = np.sqrt(2.0 / 24) * np.cos(np.pi / 24 * (k[None, :] + 0.5) * np.arange(13)[:, None])
    cep = logm @ dct.T
    energy = logm.max(axis=1)
    return cep[:, 1:13], energy > energy.max() - 3


def voiced_cepstra(x):
    c, m = mel_cepstra(x)
    _, feats = mvn.pitch_forward(tv.history_frames(x, mvn.PITCH_N))
    n = min(len(c), len(feats))
    return c[:n][(feats[:n, 0] >= 0.5) & m[:n]]


def noise_figures(wav, level_in):
    """Output level against the input's (dB) and the share of power above 8 kHz."""
    y = tv.read_wav(wav, 24000).astype(np.float64)
    p = np.abs(np.fft.rfft(y)) ** 2
    f = np.fft.rfftfreq(len(y), 1 / 24000)
    level = 10 * np.log10((y ** 2).mean() + 1e-20)
    return level - level_in, p[f > 8000].sum() / p.sum()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("voices", nargs="+")
    ap.add_argument("--work", default="/tmp/brindlecast-quality")
    ap.add_argument("--sentences", type=int, default=len(tv.EVAL_SENTENCES))
    ap.add_argument("--setup", action="store_true", help="apt-get install the packages first")
    ap.add_argument("--offline-live", action="store_true",
                    help="for a voice_render without --live (an older build): the live stream "
                         "is rendered as one clip, which learns the pitch from its start")
    a = ap.parse_args()
    if a.setup:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + PACKAGES,
                       check=True, stdout=subprocess.DEVNULL)
    render = os.path.abspath(os.path.join(a.build, "bench", "voice_render"))
    work = os.path.abspath(a.work)
    for d in ["wav", "out", "words"]:
        os.makedirs(os.path.join(work, d), exist_ok=True)
    with open(os.path.join(work, "median.praat"), "w") as f:
        f.write(PRAAT)

    plain = os.path.join(work, "plain")
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "tools", "make_voice_networks.py"),
                    plain, "--target-f0", "100", "--voice-json", "plain", "Plain", "Resynthesis",
                    "#000000"], check=True, stdout=subprocess.DEVNULL)
    kinds = [("input", None), ("resynthesis", plain)] + [(os.path.basename(v.rstrip("/")), v)
                                                         for v in a.voices]
    targets = {}
    for name, d in kinds[2:]:
        with open(os.path.join(d, "voice.json")) as f:
            doc = json.load(f)
        if "neural" in doc:
            targets[name] = float(doc["neural"]["target_f0"])

    # The inputs: (speaker, clip index, text, wav).
    clips = []
    renders = []
    for e, v, _ in SPEAKERS:
        if e == "recorded":
            for i, c in enumerate(ALSA_CLIPS):
                clips.append(((e, v), i, c, os.path.join(ALSA, c + ".wav")))
            continue
        for i, s in enumerate(tv.EVAL_SENTENCES[:a.sentences]):
            wav = tv.wav_name(work, e, v, "eval", i)
            clips.append(((e, v), i, s, wav))
            renders.append((e, v, s, wav))
    for i, s in enumerate(tv.EVAL_SENTENCES[:a.sentences]):
        renders.append((*tv.TARGET, s, tv.wav_name(work, *tv.TARGET, "eval", i)))
    with ThreadPoolExecutor(6) as ex:
        list(ex.map(lambda r: tv.say(*r), renders))

    jobs = []
    for spk, i, text, src in clips:
        for name, d in kinds:
            if d is None:
                jobs.append((name, spk, i, text, src, None))
                continue
            dst = os.path.join(work, "out", "%s-%s-%s-%02d.wav" % (name, spk[0], spk[1], i))
            cmd = [render, d, src, dst] + (["--target", "0"] if name == "resynthesis" else [])
            jobs.append((name, spk, i, text, dst, cmd))

    # Live: each speaker's clips as one stream, 0.3 s of silence between them.
    live = []
    for spk in [s[:2] for s in SPEAKERS]:
        stream = os.path.join(work, "wav", "stream-%s-%s.wav" % spk)
        parts = [tv.read_wav(c[3], 16000) for c in clips if c[0] == spk]
        gap = np.zeros(4800, np.float32)
        tv.write_wav(stream, np.concatenate([np.concatenate([p, gap]) for p in parts]), 16000)
        for name in targets:
            d = dict(kinds)[name]
            dst = os.path.join(work, "out", "live-%s-%s-%s.wav" % (name, *spk))
            live.append((name, spk, stream, dst,
                         [render, d, stream, dst] + ([] if a.offline_live else ["--live"])))

    noise_in = os.path.join(work, "wav", "white.wav")
    rng = np.random.default_rng(1)
    white = (0.1 * rng.standard_normal(160000)).astype(np.float32)
    tv.write_wav(noise_in, white, 16000)
    level_in = 10 * np.log10((tv.read_wav(noise_in, 16000).astype(np.float64) ** 2).mean())
    noise = []
    for name, d in kinds[1:]:
        dst = os.path.join(work, "out", "white-%s.wav" % name)
        noise.append((name, dst, [render, d, noise_in, dst] +
                      (["--target", "0"] if name == "resynthesis" else [])))

    with ThreadPoolExecutor(6) as ex:
        list(ex.map(lambda j: subprocess.run(j[-1], check=True) if j[-1] else None,
                    jobs + live + noise))

    tgt = np.concatenate([voiced_cepstra(tv.read_wav(tv.wav_name(work, *tv.TARGET, "eval", i),
                                                     16000))
                          for i in range(a.sentences)]).mean(axis=0)

    def score(job):
        name, spk, i, text, wav, _ = job
        hyp = recognise(wav, work)
        ref = words(text)
        return (name, spk, edits(ref, hyp), len(ref), voiced_cepstra(tv.read_wav(wav, 16000)),
                praat_median(wav, work), praat_median(wav, work, 0.0, 2.5))

    with ThreadPoolExecutor(6) as ex:
        scores = list(ex.map(score, jobs))
        live_pitch = list(ex.map(
            lambda j: (j[0], j[1], praat_median(j[3], work, float(
                subprocess.run(["soxi", "-D", j[3]], capture_output=True,
                               text=True).stdout) / 2, 0.0)), live))

    names = [n for n, _ in kinds]
    spk_names = {s[:2]: "%s %s" % s[:2] for s in SPEAKERS}

    def table(title, cell, kinds_shown):
        print("\n" + title)
        print("%-30s" % "speaker" + "".join("%14s" % n for n in kinds_shown))
        for e, v, what in SPEAKERS:
            row = "%-30s" % ("%s (%s)" % (spk_names[(e, v)], what))
            for n in kinds_shown:
                row += "%14s" % cell((e, v), n)
            print(row)

    def wer(spk, n):
        s = [r for r in scores if r[0] == n and r[1] == spk]
        return 100.0 * sum(r[2] for r in s) / max(1, sum(r[3] for r in s))

    readable = {s[:2]: wer(s[:2], "input") < READABLE for s in SPEAKERS}
    table("word errors (%; * the recogniser cannot read the input)",
          lambda spk, n: "%.1f%s" % (wer(spk, n), "" if readable[spk] else "*"), names)
    table("word errors added against the input (points), readable speakers only",
          lambda spk, n: "%+.1f" % (wer(spk, n) - wer(spk, "input")) if readable[spk] else "-",
          names[1:])

    def med(spk, n, k):
        p = [r[k] for r in scores if r[0] == n and r[1] == spk and r[k] > 0]
        return float(np.median(p)) if p else 0.0

    def pitch_cell(k):
        def cell(spk, n):
            p = med(spk, n, k)
            if n in targets:
                return "%.1f %+.1f%%" % (p, 100 * (p / targets[n] - 1))
            return "%.1f" % p
        return cell

    table("median pitch (Hz), whole sentences, offline", pitch_cell(5), names)
    table("median pitch (Hz), first 2.5 s of each sentence, offline", pitch_cell(6), names)

    def live_cell(spk, n):
        p = [r[2] for r in live_pitch if r[0] == n and r[1] == spk][0]
        return "%.1f %+.1f%%" % (p, 100 * (p / targets[n] - 1))

    # The speaker's own last half against their whole stream: a voice that keeps intonation
    # moves as far from its target as that.
    def own(spk):
        stream = os.path.join(work, "wav", "stream-%s-%s.wav" % spk)
        half = float(subprocess.run(["soxi", "-D", stream], capture_output=True,
                                    text=True).stdout) / 2
        whole, last = praat_median(stream, work), praat_median(stream, work, half, 0.0)
        return "%+.1f%%" % (100 * (last / whole - 1))

    speaker_own = {s[:2]: own(s[:2]) for s in SPEAKERS}
    table("median pitch (Hz), live, the last half of each speaker's stream (and the speaker's "
          "own last half against their whole stream)",
          lambda spk, n: live_cell(spk, n) if n != "speaker" else speaker_own[spk],
          list(targets) + ["speaker"])

    def way(spk, n):
        def dist(k):
            cs = [r[4] for r in scores if r[0] == k and r[1] == spk and len(r[4])]
            return np.sqrt(((np.concatenate(cs).mean(axis=0) - tgt) ** 2).sum())
        return "%.0f%%" % (100 * (1 - dist(n) / dist("input")))

    table("timbre: share of the way to the target speaker", way, names[1:])

    print("\nwhite noise (-20 dBFS): output level against the input, share above 8 kHz")
    for name, dst, _ in noise:
        d, hi = noise_figures(dst, level_in)
        print("%-14s %+6.1f dB %6.1f %%" % (name, d, 100 * hi))
    for name, t in targets.items():
        print("target of %s: %.1f Hz" % (name, t))


if __name__ == "__main__":
    main()
