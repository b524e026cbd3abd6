#!/usr/bin/python3
"""Quality figures of the AI voices, side by side, on speakers no voice was trained on.

For each of the evaluation speakers of tools/train_voice.py (20 sentences each) it renders
the input through a plain resynthesis (the designed networks with no pitch or formant change)
and through each voice folder given (AI voices, or an effect voice such as
resources/voices/high for comparison).
It reports per kind:
  wer      word errors of pocketsphinx (pocketsphinx-en-us) against the text, in %
  pitch    median output pitch per speaker against the voice's target
  timbre   distance of the mean mel-cepstrum of voiced frames to the target speaker's
           (festival slt saying the same sentences), and the share of the input's distance
           that the voice removed ("of the way")
  mcd      mean mel-cepstral distance per frame to the target after time alignment, in dB

Needs the build's voice_render, sox, pocketsphinx, and the WAVs of
`tools/train_voice.py OUT --stage render` in --work.

Usage: voice_quality.py BUILD_DIR VOICE_DIR... [--work DIR] [--speakers N] [--sentences N]
"""
import argparse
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


def recognise(wav):
    with tempfile.NamedTemporaryFile(suffix=".wav") as t:
        # -R: the same dither every run, so the same audio is always recognised alike.
        subprocess.run(["sox", "-R", wav, "-r", "16000", "-b", "16", "-c", "1", t.name],
                       check=True, stderr=subprocess.DEVNULL)
        out = subprocess.run(["pocketsphinx_continuous", "-infile", t.name, "-logfn", "/dev/null"],
                             capture_output=True, text=True).stdout
    return out.split()


def words(text):
    return [w.strip(".,;:!?").lower() for w in text.split() if w.strip(".,;:!?")]


def edits(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(b)]


def mel_cepstra(x, rate=16000):
    """13 mel-cepstral coefficients (c1..c12 used) of 25 ms frames every 10 ms, and a
    voiced mask from the designed pitch network."""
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
    # Natural-log amplitudes and an orthonormal transform, as mel-cepstral distances use.
    logm = 0.5 * np.log(spec @ fb + 1e-8)
    k = np.arange(24)
    dct = np.sqrt(2.0 / 24) * np.cos(np.pi / 24 * (k[None, :] + 0.5) * np.arange(13)[:, None])
    cep = logm @ dct.T
    energy = logm.max(axis=1)
    return cep[:, 1:13], energy > energy.max() - 3


def voiced_mask(x):
    fr = tv_frames(x, mvn.PITCH_N)
    _, feats = mvn.pitch_forward(fr)
    return feats[:, 0] >= 0.5


def tv_frames(x, n):
    x = np.concatenate([np.zeros(n, np.float32), x])
    t = (len(x) - n) // 160
    return np.stack([x[i * 160:i * 160 + n] for i in range(t)])


def dtw_mcd(a, b):
    d = np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2))
    acc = np.full((len(a) + 1, len(b) + 1), np.inf)
    acc[0, 0] = 0
    steps = np.zeros((len(a) + 1, len(b) + 1))
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            opts = (acc[i - 1, j - 1], acc[i - 1, j], acc[i, j - 1])
            k = int(np.argmin(opts))
            acc[i, j] = d[i - 1, j - 1] + opts[k]
            steps[i, j] = 1 + (steps[i - 1, j - 1], steps[i - 1, j], steps[i, j - 1])[k]
    # The mel-cepstral distance in dB (natural-log cepstra).
    return 10 / np.log(10) * np.sqrt(2) * acc[-1, -1] / steps[-1, -1]


def median_pitch(x):
    fr = tv_frames(x, mvn.PITCH_N)
    logits, feats = mvn.pitch_forward(fr)
    v = feats[:, 0] >= 0.5
    if not v.any():
        return 0.0
    bins = np.maximum(1, logits.argmax(axis=1))[v]
    return float(np.median(55.0 * 2 ** (bins / mvn.BPO)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("voices", nargs="+")
    ap.add_argument("--work", default="/tmp/brindlecast-train")
    ap.add_argument("--sentences", type=int, default=20)
    ap.add_argument("--speakers", type=int, default=len(tv.EVAL_SPEAKERS))
    a = ap.parse_args()
    render = os.path.abspath(os.path.join(a.build, "bench", "voice_render"))
    out_dir = os.path.join(a.work, "quality")
    os.makedirs(out_dir, exist_ok=True)

    plain = os.path.join(out_dir, "plain")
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
            targets[name] = doc["neural"]["target_f0"]

    speakers = tv.EVAL_SPEAKERS[:a.speakers]
    jobs = []
    for e, v in speakers:
        for i in range(a.sentences):
            src = tv.wav_name(a.work, e, v, "eval", i)
            for name, d in kinds:
                if d is None:
                    jobs.append((name, e, v, i, src))
                    continue
                dst = os.path.join(out_dir, "%s-%s" % (name, os.path.basename(src)))
                cmd = [render, d, src, dst] + (["--target", "0"] if name == "resynthesis" else [])
                jobs.append((name, e, v, i, dst, cmd))

    def run(job):
        if len(job) == 6:
            subprocess.run(job[5], check=True)
        return job[:5]

    with ThreadPoolExecutor(6) as ex:
        done = list(ex.map(run, jobs))

    tgt_cep = {}
    for i in range(a.sentences):
        x = tv.read_wav(tv.wav_name(a.work, *tv.TARGET, "eval", i), 16000)
        c, m = mel_cepstra(x)
        tgt_cep[i] = (c, voiced_mask(x)[:len(c)] & m[:len(voiced_mask(x))])
    tgt_mean = np.concatenate([c[v] for c, v in tgt_cep.values()]).mean(axis=0)

    def score(job):
        name, e, v, i, wav = job
        x = tv.read_wav(wav, 16000)
        hyp = recognise(wav)
        ref = words(tv.EVAL_SENTENCES[i])
        c, m = mel_cepstra(x)
        vm = voiced_mask(x)
        n = min(len(c), len(vm))
        mcd = dtw_mcd(c[::2], tgt_cep[i][0][::2])
        return name, (e, v), edits(ref, hyp), len(ref), c[:n][vm[:n] & m[:n]], mcd, median_pitch(x)

    with ThreadPoolExecutor(6) as ex:
        scores = list(ex.map(score, done))

    print("%-14s %6s %8s %8s %8s" % ("kind", "wer%", "timbre", "of way", "mcd dB"))
    in_dist = None
    rows = {}
    for name, _ in kinds:
        s = [r for r in scores if r[0] == name]
        wer = 100.0 * sum(r[2] for r in s) / sum(r[3] for r in s)
        # Timbre per speaker: distance of the speaker's mean voiced cepstrum to the target's.
        dist = []
        for spk in speakers:
            cs = [r[4] for r in s if r[1] == spk and len(r[4])]
            if cs:
                dist.append(np.sqrt(((np.concatenate(cs).mean(axis=0) - tgt_mean) ** 2).sum()))
        timbre = float(np.mean(dist))
        if name == "input":
            in_dist = timbre
        way = 100.0 * (1 - timbre / in_dist)
        mcd = float(np.mean([r[5] for r in s]))
        rows[name] = (wer, timbre, way, mcd)
        print("%-14s %6.1f %8.3f %7.0f%% %8.2f" % (name, wer, timbre, way, mcd))
    print("\nmedian output pitch per speaker (Hz)")
    print("%-22s" % "speaker" + "".join("%12s" % n for n, _ in kinds))
    for spk in speakers:
        row = "%-22s" % ("%s %s" % spk)
        for name, _ in kinds:
            p = [r[6] for r in scores if r[0] == name and r[1] == spk]
            row += "%12.0f" % np.median(p)
        print(row)
    print("\nword errors per speaker (%)")
    print("%-22s" % "speaker" + "".join("%12s" % n for n, _ in kinds))
    for spk in speakers:
        row = "%-22s" % ("%s %s" % spk)
        for name, _ in kinds:
            s = [r for r in scores if r[0] == name and r[1] == spk]
            row += "%12.1f" % (100.0 * sum(r[2] for r in s) / sum(r[3] for r in s))
        print(row)
    for name, t in targets.items():
        print("target of %s: %.0f Hz" % (name, t))


if __name__ == "__main__":
    main()
