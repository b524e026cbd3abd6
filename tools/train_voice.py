#!/usr/bin/python3
"""Trains the decoder of a learnt AI voice: any English speaker to one target speaker.

The phone and pitch networks stay the designed ones of tools/make_voice_networks.py; only the
decoder is learnt. Everything comes from Debian packages, nothing from outside:

  text     sentences cut from the licence texts in /usr/share/common-licenses (base-files)
  sources  every English voice of espeak-ng (each with its variants), flite and festival,
           except the held-out speakers below and the target speaker's own flite voice
  target   festival's festvox-us-slt-hts (one US English woman)

Each training sentence is said by the target and by three source speakers drawn with the
seed. The decoder moves the envelope in two parts. The designed part keeps each frame's
departure from the speaker's running average envelope (the decoder's state) and puts it on the
target speaker's average, measured here over every training sentence: the average is who is
speaking, the departures are the words. The learnt part, a small network over this frame and
the six before it, adds a correction towards the target's own frame at the same instant
(source frames are aligned to the target's by dynamic time warping of their band envelopes);
--learnt scales it in the exported decoder. At full strength it moves further towards the
target but blurs the words, so the shipped voice takes a share of it that keeps them. Voicing
per band is the designed decoder's, and the level follows the input's, so the converted voice
is as loud as the speaker.

Needs: python3-torch, libopenblas0-pthread, python3-onnx, python3-numpy, espeak-ng, flite,
festival, festvox-us-slt-hts, festvox-kallpc16k, sox. Runs on a developer's machine, not in
the build; the trained files are committed.

Usage: train_voice.py OUT_DIR [--work DIR] [--seed N] [--steps N] [--jobs J] [--stage S]
                      [--learnt SHARE] [--weights-from DECODER]
  stages: render (text to speech, cached in WORK), features, train (then export), export,
  or all of them in order. Rendering, features and training run on J processes or threads
  (at most 6 threads for training), with batches of 256 drawn with the seed, so the same
  steps on the same threads give the same networks.
Sparrow is: train_voice.py resources/voices/sparrow --seed 7 --steps 4000 --learnt 0.4
(about 10 minutes here; rendering 3 and features 2).
"""
import argparse
import json
import math
import os
import random
import re
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_voice_networks as mvn  # noqa: E402

RATE_IN = 16000
RATE_OUT = 24000
HOP_IN = 160
HOP_OUT = 240
BANDS = mvn.BANDS_OUT
CONTEXT = mvn.DEC_CONTEXT  # past phone frames the decoder sees, through its state

ESPEAK_VOICES = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp",
                 "en-gb-x-gbcwmd", "en-029", "en-us-nyc"]
# Variants without a voice source (whispers) teach nothing about voiced speech.
NO_VARIANTS = {"whisper", "whisperf"}
HELD_OUT_VARIANTS = {"f3", "f5", "m3", "Annie", "klatt4", "steph2"}
# Speakers never seen in training: male and female, every engine.
EVAL_SPEAKERS = [("espeak", "en-us+f3"), ("espeak", "en-gb+f5"), ("espeak", "en-us+m3"),
                 ("espeak", "en-gb-x-rp+Annie"), ("espeak", "en-029+klatt4"),
                 ("espeak", "en-us+steph2"), ("flite", "rms"), ("festival", "kal_diphone")]
TARGET = ("festival", "cmu_us_slt_arctic_hts")
FLITE_VOICES = ["kal", "kal16", "awb", "awb_time"]  # slt is the target speaker
FESTIVAL_VOICES = []  # kal_diphone is held out; slt is the target

# Plain sentences for evaluation, none of them in the training text.
EVAL_SENTENCES = [
    "The boat drifted slowly across the quiet lake at dawn.",
    "Please bring me three apples and a loaf of fresh bread.",
    "My sister moved to a small town near the mountains.",
    "We waited for the train for almost an hour.",
    "The children laughed when the dog chased its own tail.",
    "He painted the kitchen a bright shade of yellow.",
    "It rained all night and the river rose over the road.",
    "She found an old letter hidden inside the book.",
    "The market opens early on Saturday morning.",
    "Turn left at the church and walk two more blocks.",
    "Our neighbours planted roses along the garden fence.",
    "The soup was too hot to eat right away.",
    "A cold wind blew through the open window.",
    "They sold their car and bought two bicycles.",
    "I will call you as soon as the meeting ends.",
    "The museum was closed for repairs last week.",
    "He forgot his umbrella on the bus again.",
    "The birds sang loudly in the tall green trees.",
    "We need more chairs for the guests tonight.",
    "The little girl counted the stars before bed.",
]


def variants():
    out = subprocess.run(["espeak-ng", "--voices=variant"], capture_output=True, text=True).stdout
    names = [ln.split()[4].split("/")[-1] for ln in out.splitlines()[1:] if len(ln.split()) >= 5]
    return sorted(n for n in names if n not in NO_VARIANTS)


def training_speakers():
    spk = [("flite", v) for v in FLITE_VOICES] + [("festival", v) for v in FESTIVAL_VOICES]
    for v in ESPEAK_VOICES:
        spk.append(("espeak", v))
        for var in variants():
            if var not in HELD_OUT_VARIANTS:
                spk.append(("espeak", v + "+" + var))
    return spk


def sentences():
    text = ""
    for name in ["GPL-3", "Apache-2.0", "MPL-2.0", "LGPL-2.1", "GFDL-1.3", "Artistic"]:
        path = os.path.join("/usr/share/common-licenses", name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read() + "\n"
    text = re.sub(r"\s+", " ", text)
    out = []
    for s in re.split(r"(?<=[.;:!?])\s+", text):
        s = re.sub(r"[^A-Za-z ,'-]", " ", s)
        s = re.sub(r"\s+", " ", s).strip()
        # Long sentences are cut at commas into pieces of 5 to 20 words.
        piece = []
        for part in s.split(","):
            w = part.split()
            if len(piece) + len(w) > 20 and len(piece) >= 5:
                out.append(" ".join(piece))
                piece = []
            piece += w
        if 5 <= len(piece) <= 24:
            out.append(" ".join(piece))
    good = []
    seen = set()
    for s in out:
        w = s.split()
        if any(len(x) > 14 for x in w) or any(x.isupper() and len(x) > 1 for x in w):
            continue
        if s.lower() not in seen:
            seen.add(s.lower())
            good.append(s)
    return good


def say(engine, voice, text, wav):
    """Renders text with a speaker into a 16-bit mono WAV."""
    if os.path.exists(wav):
        return wav
    tmp = wav + ".tmp.wav"
    if engine == "espeak":
        subprocess.run(["espeak-ng", "-v", voice, "-w", tmp, text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elif engine == "flite":
        subprocess.run(["flite", "-voice", voice, "-t", text, "-o", tmp], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        txt = wav + ".txt"
        with open(txt, "w") as f:
            f.write(text + "\n")
        subprocess.run(["text2wave", "-eval", "(voice_%s)" % voice, txt, "-o", tmp], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(txt)
    os.replace(tmp, wav)
    return wav


def read_wav(path, rate):
    """A WAV as float samples at `rate` (sox converts)."""
    raw = subprocess.run(["sox", path, "-t", "raw", "-e", "float", "-b", "32", "-c", "1",
                          "-r", str(rate), "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype=np.float32).copy()


def write_wav(path, x, rate):
    subprocess.run(["sox", "-t", "raw", "-e", "float", "-b", "32", "-c", "1", "-r", str(rate), "-",
                    "-b", "16", path], input=np.asarray(x, np.float32).tobytes(), check=True)


def plan(seed):
    """The data recipe: (sentence index, speaker) pairs for training, and the evaluation set."""
    rng = random.Random(seed)
    sents = sentences()
    spk = training_speakers()
    pairs = []
    for i in range(len(sents)):
        for s in rng.sample(spk, 3):
            pairs.append((i, s))
    return sents, spk, pairs


def wav_name(work, engine, voice, kind, i):
    safe = re.sub(r"[^A-Za-z0-9_+-]", "_", voice)
    return os.path.join(work, "wav", "%s-%s-%s-%03d.wav" % (kind, engine, safe, i))


def render(work, seed, jobs):
    os.makedirs(os.path.join(work, "wav"), exist_ok=True)
    sents, _, pairs = plan(seed)
    tasks = [(TARGET[0], TARGET[1], sents[i], wav_name(work, *TARGET, "train", i))
             for i in range(len(sents))]
    tasks += [(e, v, sents[i], wav_name(work, e, v, "train", i)) for i, (e, v) in pairs]
    for i, s in enumerate(EVAL_SENTENCES):
        tasks.append((TARGET[0], TARGET[1], s, wav_name(work, *TARGET, "eval", i)))
        for e, v in EVAL_SPEAKERS:
            tasks.append((e, v, s, wav_name(work, e, v, "eval", i)))
    t0 = time.time()
    with ProcessPoolExecutor(jobs) as ex:
        for n, _ in enumerate(ex.map(say, *zip(*tasks), chunksize=8)):
            if n % 200 == 0:
                print("render %d/%d (%.0f s)" % (n, len(tasks), time.time() - t0), flush=True)
    print("rendered %d files from %d sentences" % (len(tasks), len(sents)), flush=True)


DTW_C = r"""
#include <math.h>
#include <stdlib.h>
/* Dynamic time warping of a [n, d] and b [m, d]; path[i] = the b frame matched to a frame i. */
void dtw(const float* a, int n, const float* b, int m, int d, int* path) {
    double* acc = malloc(sizeof(double) * (n + 1) * (m + 1));
    char* from = malloc((size_t)(n + 1) * (m + 1));
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= m; ++j) acc[i * (m + 1) + j] = INFINITY;
    acc[0] = 0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= m; ++j) {
            double c = 0;
            for (int k = 0; k < d; ++k) {
                double t = a[(i - 1) * d + k] - b[(j - 1) * d + k];
                c += t * t;
            }
            c = sqrt(c);
            double x = acc[(i - 1) * (m + 1) + j - 1], y = acc[(i - 1) * (m + 1) + j],
                   z = acc[i * (m + 1) + j - 1];
            char f = 0;
            double best = x;
            if (y < best) best = y, f = 1;
            if (z < best) best = z, f = 2;
            acc[i * (m + 1) + j] = c + best;
            from[i * (m + 1) + j] = f;
        }
    int i = n, j = m;
    while (i > 0 && j > 0) {
        path[i - 1] = j - 1;
        char f = from[i * (m + 1) + j];
        if (f == 0) --i, --j;
        else if (f == 1) --i;
        else --j;
    }
    while (i > 0) path[--i] = 0;
    free(acc);
    free(from);
}
"""


def dtw_lib(work):
    import ctypes
    so = os.path.join(work, "dtw.so")
    if not os.path.exists(so):
        src = os.path.join(work, "dtw.c")
        with open(src, "w") as f:
            f.write(DTW_C)
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", src, "-o", so, "-lm"], check=True)
    lib = ctypes.CDLL(so)
    return lib


def align(lib, a, b):
    import ctypes
    a = np.ascontiguousarray(a, np.float32)
    b = np.ascontiguousarray(b, np.float32)
    path = np.zeros(len(a), np.int32)
    fp = ctypes.POINTER(ctypes.c_float)
    lib.dtw(a.ctypes.data_as(fp), len(a), b.ctypes.data_as(fp), len(b), a.shape[1],
            path.ctypes.data_as(ctypes.POINTER(ctypes.c_int)))
    return path


def history_frames(x, n):
    """Frame i: the n samples ending at 160 (i + 1), zeros before the start (the live step)."""
    x = np.concatenate([np.zeros(n, np.float32), x.astype(np.float32)])
    t = (len(x) - n) // HOP_IN
    idx = np.arange(n)[None, :] + HOP_IN * (np.arange(t)[:, None] + 1)
    return x[idx]


def lead():
    return int(round((mvn.PITCH_N - mvn.PHONE_N) / (2.0 * HOP_IN)))


def source_inputs(x):
    """The decoder's inputs for every hop of a clip at 16 kHz, as the live step pairs them,
    before the pitch move: phone [T, 32], bin [T], side [T, 4], and the phone features of
    each hop (for alignment)."""
    ph = mvn.phone_forward(history_frames(x, mvn.PHONE_N))
    logits, feats = mvn.pitch_forward(history_frames(x, mvn.PITCH_N))
    t = min(len(ph), len(logits))
    ph, logits, feats = ph[:t], logits[:t], feats[:t]
    hops = x[:t * HOP_IN].reshape(t, HOP_IN).astype(np.float64)
    la = np.log10(np.maximum(np.sqrt((hops ** 2).mean(axis=1)), 1e-5))
    bins = np.maximum(1, logits.argmax(axis=1))
    voiced = feats[:, 0] >= 0.5
    # Unvoiced hops keep the last voiced bin.
    held = bins.copy()
    last = None
    for i in range(t):
        if voiced[i]:
            last = bins[i]
        elif last is not None:
            held[i] = last
    ld = lead()
    ip = np.maximum(np.arange(t) - ld, 0)
    ia = np.maximum(np.arange(t) - ld - 1, 0)
    side = np.stack([la[ia], feats[:, 0], feats[:, 1], feats[:, 2]], axis=1)
    return ph[ip], held, side, ph, voiced, bins


def speaker_mean(bins, voiced):
    """The learnt mean pitch, in bins, as the voice's speaker statistics would hold it."""
    if not voiced.any():
        return None
    return float(np.median(bins[voiced]))


def target_frames(y24, f0_hz):
    """The target speaker's frames on the 10 ms grid (centre of frame j at 24 kHz sample
    240 j - 60, the phone window centre of hop j): envelope [T, 48] as log10 density per Hz
    on 250 Hz bands and the harmonic share of each band [T, 48]."""
    n = 600
    k = n // 2 + 1
    freqs = np.arange(k) * RATE_OUT / n
    pool = np.zeros((k, BANDS))
    for b in range(BANDS):
        w = np.maximum(0.0, 1.0 - np.abs(freqs - (b + 0.5) * mvn.BAND_HZ) / mvn.BAND_HZ)
        pool[:, b] = w / max(w.sum(), 1e-9)
    pool *= (16.0 / 3.0) / (n ** 2) / (RATE_OUT / n)
    t = len(f0_hz)
    centre = 240 * np.arange(t) - 60
    pad = np.concatenate([np.zeros(1200), y24, np.zeros(1200)])
    idx = (centre[:, None] + 1200 - n // 2) + np.arange(n)[None, :]
    fr = pad[idx] * mvn.hann(n)
    env = np.log10((np.abs(np.fft.rfft(fr, axis=1)) ** 2) @ pool + 1e-12)
    # Harmonic share: in a 40 ms window, the spectrum at the harmonics against between them.
    m = 960
    idx = (centre[:, None] + 1200 - m // 2) + np.arange(m)[None, :]
    spec = np.abs(np.fft.rfft(pad[idx] * np.hanning(m), 4096, axis=1)) ** 2
    df = RATE_OUT / 4096
    share = np.zeros((t, BANDS))
    for j in range(t):
        f0 = f0_hz[j]
        if f0 <= 0:
            continue
        h = np.arange(1, int(12000 / f0))
        peak = spec[j, np.clip(np.round(h * f0 / df).astype(int), 0, 2048)]
        valley = spec[j, np.clip(np.round((h + 0.5) * f0 / df).astype(int), 0, 2048)]
        band = np.minimum((h * f0 / mvn.BAND_HZ).astype(int), BANDS - 1)
        hp = np.bincount(band, peak, BANDS)
        vp = np.bincount(band, valley, BANDS)
        r = np.where(hp > 0, (hp - vp) / (hp + vp + 1e-20), 0.0)
        share[j] = np.clip(r, 0, 1)
    # Bands without harmonics in them (below the pitch) take their neighbour's share.
    return env, share


def utterance(args):
    work, src_wav, tgt_cache = args
    x = read_wav(src_wav, RATE_IN)
    phone, held, side, ph_all, voiced, bins = source_inputs(x)
    tgt = np.load(tgt_cache)
    path = align(dtw_lib(work), norm_cep(ph_all), norm_cep(tgt["phone"]))
    ld = lead()
    # The job of hop i describes the instant of phone(i - lead), matched to a target frame.
    j = path[np.maximum(np.arange(len(path)) - ld, 0)]
    mean = speaker_mean(bins, voiced)
    return dict(phone=phone.astype(np.float32), bin=held.astype(np.float32),
                mean=np.float32(mean if mean is not None else np.nan),
                side=side.astype(np.float32), env=tgt["env"][j], share=tgt["share"][j],
                tvoiced=tgt["voiced"][j], tphone=tgt["phone"][j].astype(np.float32))


def norm_cep(ph):
    """Band envelopes for alignment: a cepstrum without its level, each coefficient centred."""
    k = np.arange(ph.shape[1])
    dct = np.cos(np.pi / ph.shape[1] * (k[None, :] + 0.5) * np.arange(1, 16)[:, None])
    c = ph @ dct.T
    return c - c.mean(axis=0)


def target_cache(args):
    work, wav, out = args
    if os.path.exists(out):
        return out
    y16 = read_wav(wav, RATE_IN)
    y24 = read_wav(wav, RATE_OUT)
    ph = mvn.phone_forward(history_frames(y16, mvn.PHONE_N))
    logits, feats = mvn.pitch_forward(history_frames(y16, mvn.PITCH_N))
    t = min(len(ph), len(logits))
    voiced = feats[:t, 0] >= 0.5
    hz = 55.0 * 2 ** (np.maximum(1, logits[:t].argmax(axis=1)) / mvn.BPO)
    # Pitch of hop j + lead describes the instant of phone(j).
    ld = lead()
    idx = np.minimum(np.arange(t) + ld, t - 1)
    f0 = np.where(voiced[idx], hz[idx], 0.0)
    env, share = target_frames(y24, f0)
    np.savez(out, phone=ph[:t], env=env[:t].astype(np.float32), share=share[:t].astype(np.float32),
             voiced=voiced[idx], f0=f0)
    return out


def features(work, seed, jobs):
    sents, _, pairs = plan(seed)
    cache = os.path.join(work, "target")
    os.makedirs(cache, exist_ok=True)
    dtw_lib(work)
    tasks = [(work, wav_name(work, *TARGET, "train", i), os.path.join(cache, "%03d.npz" % i))
             for i in range(len(sents))]
    with ProcessPoolExecutor(jobs) as ex:
        tc = list(ex.map(target_cache, tasks, chunksize=4))
    t0 = time.time()
    tasks = [(work, wav_name(work, e, v, "train", i), tc[i]) for i, (e, v) in pairs]
    out = {k: [] for k in ["phone", "bin", "side", "env", "share", "tvoiced", "tphone", "mean",
                           "utt"]}
    with ProcessPoolExecutor(jobs) as ex:
        for n, u in enumerate(ex.map(utterance, tasks, chunksize=8)):
            for k in ["phone", "bin", "side", "env", "share", "tvoiced", "tphone"]:
                out[k].append(u[k])
            out["mean"].append(np.full(len(u["bin"]), u["mean"], np.float32))
            out["utt"].append(np.full(len(u["bin"]), n, np.int32))
            if n % 500 == 0:
                print("features %d/%d (%.0f s)" % (n, len(tasks), time.time() - t0), flush=True)
    f0t = np.concatenate([np.load(p)["f0"] for p in tc])
    target_f0 = float(np.median(f0t[f0t > 0]))
    np.savez(os.path.join(work, "features.npz"), target_f0=target_f0,
             **{k: np.concatenate(v) for k, v in out.items()})
    print("features: %d frames, target median pitch %.1f Hz" % (sum(map(len, out["bin"])), target_f0),
          flush=True)


# The envelope move. A voice's timbre is mostly its long-term average envelope, the shape every
# sound of it shares; the words are in how each frame departs from that average. So the decoder
# keeps each frame's departure from the speaker's own running average and puts it on the
# target's average, and a small learnt network adds what a plain move misses. The running
# average is the decoder's state: a mean over voiced frames that starts from the training
# speakers' average (worth PRIOR_FRAMES voiced frames) and, after LONG_FRAMES, forgets at that
# pace, so it settles on a new speaker within a second or two of speech and follows them.
PRIOR_FRAMES = 50.0
LONG_FRAMES = 300.0
# How far the bands above 8 kHz may depart from the target's average, in log10 units: down as
# far as a vowel's quiet top goes, up no further than a fricative's.
HIGH_DOWN, HIGH_UP = 1.5, 0.5
U_DIM = 38  # per-frame input of the learnt part: 32 band departures, level, side values, pitch
HIDDEN = 128


def band_pool(n, n_fft, rate, bands):
    """The phone network's triangular bands (250 Hz spacing and width) for another rate: one-sided
    power bins of a Hann window of n samples at n_fft to log10 density per Hz."""
    k = n_fft // 2 + 1
    freqs = np.arange(k) * rate / n_fft
    pool = np.zeros((k, bands))
    for b in range(bands):
        w = np.maximum(0.0, 1.0 - np.abs(freqs - (b + 0.5) * mvn.BAND_HZ) / (mvn.BAND_HZ / 2))
        pool[:, b] = w / max(w.sum(), 1e-9)
    return pool * (16.0 / 3.0) / (n * rate)


def shapes48(y16, y24):
    """Band shapes of a clip on the 10 ms grid, 48 bands: the phone network's 32 less their
    mean, and above 8 kHz the same bands measured at 24 kHz (on the same instants, the centre
    of each phone window), against the same mean. Also each hop's voiced share, taken where
    the pitch window describes the same instant."""
    ph = mvn.phone_forward(history_frames(y16, mvn.PHONE_N))
    _, feats = mvn.pitch_forward(history_frames(y16, mvn.PITCH_N))
    t = min(len(ph), len(feats))
    ph = ph[:t]
    n, n_fft = 600, 768
    centre = 240 * np.arange(t) - 60
    pad = np.concatenate([np.zeros(1200), y24, np.zeros(1200 + n)])
    idx = (centre[:, None] + 1200 - n // 2) + np.arange(n)[None, :]
    pw = np.abs(np.fft.rfft(pad[idx] * mvn.hann(n), n_fft, axis=1)) ** 2
    hi = np.log10(pw @ band_pool(n, n_fft, RATE_OUT, BANDS) + 1e-12)
    out = np.empty((t, BANDS), np.float32)
    out[:, :mvn.BANDS_IN] = ph - ph.mean(axis=1, keepdims=True)
    out[:, mvn.BANDS_IN:] = hi[:, mvn.BANDS_IN:] - hi[:, :mvn.BANDS_IN].mean(axis=1, keepdims=True)
    v = mvn.voiced_share(feats[np.minimum(np.arange(t) + lead(), t - 1), 0])
    return out, v


def target_sums(wav):
    y16 = read_wav(wav, RATE_IN)
    y24 = read_wav(wav, RATE_OUT)
    sh, v = shapes48(y16, y24)
    return (sh * v[:, None]).sum(axis=0), v.sum()


def target_shape(work, jobs):
    """The target speaker's average band shape over voiced frames of every training sentence."""
    wavs = [wav_name(work, *TARGET, "train", i) for i in range(len(sentences()))]
    with ProcessPoolExecutor(jobs) as ex:
        sums = list(ex.map(target_sums, wavs, chunksize=8))
    return (sum(s for s, _ in sums) / sum(n for _, n in sums)).astype(np.float32)


def running_departures(shape, v, prior, utt):
    """What the decoder's state makes of each clip, frame by frame: the band shape less the
    running average after the frame's own update. shape [T, 32], v [T] voiced shares."""
    out = np.empty_like(shape)
    r = np.zeros(shape.shape[1], np.float64)
    n = 0.0
    cur = -1
    for t in range(len(shape)):
        if utt[t] != cur:
            r[:] = 0.0
            n = 0.0
            cur = utt[t]
        a = v[t] / min(n + PRIOR_FRAMES, LONG_FRAMES)
        r += a * (shape[t] - prior - r)
        n += v[t]
        out[t] = shape[t] - prior - r
    return out


def frame_inputs(x, level, side, binf, target_bins):
    """The learnt part's per-frame input, before normalisation (the exported graph builds the
    same): the departures, the level, the side values and the moved pitch against the target,
    in octaves."""
    pitch = (binf[:, None] - target_bins) / mvn.BPO
    return np.concatenate([x, level[:, None], side, pitch], axis=1).astype(np.float32)


def train(work, seed, steps, threads, jobs):
    import torch
    torch.manual_seed(seed)
    np.random.seed(seed)
    torch.set_num_threads(threads)
    d = np.load(os.path.join(work, "features.npz"))
    target_f0 = float(d["target_f0"])
    target_bins = mvn.BPO * math.log2(target_f0 / 55.0)
    t48 = target_shape(work, jobs)
    phone = d["phone"].astype(np.float64)
    level = phone.mean(axis=1)
    shape = phone - level[:, None]
    v = mvn.voiced_share(d["side"][:, 1])
    prior = (shape * v[:, None]).sum(axis=0) / v.sum()
    t0 = time.time()
    x = running_departures(shape, v, prior, d["utt"]).astype(np.float32)
    print("running averages (%.0f s)" % (time.time() - t0), flush=True)
    ok = np.isfinite(d["mean"])
    # The pitch move of the live step: the speaker's mean to the target.
    moved = np.clip(d["bin"] + np.round(target_bins - np.nan_to_num(d["mean"])), 1, mvn.BINS - 1)
    u = frame_inputs(x, level.astype(np.float32), d["side"], moved, target_bins)
    mu, sd = u[ok].mean(axis=0), u[ok].std(axis=0) + 1e-3
    un = (u - mu) / sd
    # What the move leaves between the departure on the target's average and the target's own
    # frame at the same instant (time-aligned): the learnt part's aim.
    tshape = d["tphone"] - d["tphone"].mean(axis=1, keepdims=True)
    aim = (tshape - t48[None, :mvn.BANDS_IN] - x).astype(np.float32)
    utt = d["utt"]
    n = len(u)
    # Context: frame t sees frames t-1 .. t-CONTEXT of its own clip, zeros before its start.
    ctx = np.zeros((n, CONTEXT), np.int64)
    for k in range(1, CONTEXT + 1):
        prev = np.arange(n) - k
        same = (prev >= 0) & (utt[np.maximum(prev, 0)] == utt)
        ctx[:, k - 1] = np.where(same, prev, n)  # n: the zero row
    # Utterances held out of the fit, to watch for overfitting.
    rng = np.random.default_rng(seed)
    val_utt = rng.choice(utt.max() + 1, size=max(1, (utt.max() + 1) // 20), replace=False)
    val = np.isin(utt, val_utt) & ok
    tr = ~np.isin(utt, val_utt) & ok
    U = torch.from_numpy(np.concatenate([un, np.zeros((1, U_DIM), np.float32)]))
    CTX = torch.from_numpy(ctx)
    A = torch.from_numpy(aim)
    M = torch.from_numpy(level.astype(np.float32))

    net = torch.nn.Sequential(
        torch.nn.Linear(U_DIM * (CONTEXT + 1), HIDDEN), torch.nn.ReLU(),
        torch.nn.Linear(HIDDEN, HIDDEN), torch.nn.ReLU(),
        torch.nn.Linear(HIDDEN, mvn.BANDS_IN))
    # The last layer starts at zero: the network starts as the plain move and learns away from it.
    torch.nn.init.zeros_(net[4].weight)
    torch.nn.init.zeros_(net[4].bias)
    lr0 = 1e-3
    opt = torch.optim.Adam(net.parameters(), lr=lr0)
    tr_idx = torch.from_numpy(np.nonzero(tr)[0])
    va_idx = torch.from_numpy(np.nonzero(val)[0][:20000])

    def batch(idx):
        return torch.cat([U[idx]] + [U[CTX[idx, k]] for k in range(CONTEXT)], dim=1)

    def loss_of(idx):
        r = net(batch(idx))
        # Loud frames matter more than silence: weight by the source level.
        w = torch.clamp(M[idx] + 9.0, 0.2, 4.0)
        return (((r - A[idx]) ** 2).mean(dim=1) * w).mean() / w.mean()

    with torch.no_grad():
        base = loss_of(va_idx).item()
    print("held-out error of the plain move: %.4f" % base, flush=True)
    t0 = time.time()
    for step in range(1, steps + 1):
        frac = step / steps
        for g in opt.param_groups:
            g["lr"] = lr0 * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * frac)))
        idx = tr_idx[torch.randint(len(tr_idx), (256,))]
        loss = loss_of(idx)
        opt.zero_grad()
        loss.backward()
        opt.step()
        if step % 1000 == 0:
            with torch.no_grad():
                le = loss_of(va_idx).item()
            print("step %d (%.0f s): held-out error %.4f" % (step, time.time() - t0, le), flush=True)
    w = [(l.weight.detach().numpy().T.copy(), l.bias.detach().numpy().copy())
         for l in net if isinstance(l, torch.nn.Linear)]
    np.savez(os.path.join(work, "decoder_weights.npz"), mu=mu, sd=sd, target_f0=target_f0,
             t48=t48, prior=prior.astype(np.float32),
             w1=w[0][0], b1=w[0][1], w2=w[1][0], b2=w[1][1], w3=w[2][0], b3=w[2][1], steps=step)
    print("trained %d steps" % step, flush=True)


def export(work, out, learnt=1.0):
    """The decoder as decoder_step.onnx beside the designed phone and pitch networks. `learnt`
    scales the learnt network's share of the move (0: the plain move)."""
    from onnx import TensorProto, helper, numpy_helper
    d = np.load(os.path.join(work, "decoder_weights.npz"))
    target_f0 = float(d["target_f0"])
    target_bins = mvn.BPO * math.log2(target_f0 / 55.0)
    os.makedirs(out, exist_ok=True)
    mvn.phone_net(os.path.join(out, "phone_step.onnx"))
    mvn.pitch_net(os.path.join(out, "pitch_step.onnx"))
    ctx = U_DIM * CONTEXT
    nb = mvn.BANDS_IN
    state = ctx + nb + 1
    # Band b < 32 is input band b; above 8 kHz the top band's departure carries on, bounded
    # (the last row): the input says nothing of what lies above 8 kHz, and unbounded, a
    # departure such as broadband noise's, which has far more top band than voiced speech,
    # filled all sixteen bands above 8 kHz with hiss.
    ext = np.zeros((nb + 1, BANDS), np.float32)
    for b in range(BANDS):
        ext[b if b < nb else nb, b] = 1.0
    # The target's average and the engine's halving of AI voices, as one bias.
    bias = (d["t48"] + mvn.GAIN_LOG10)[None, :].astype(np.float32)
    split = np.concatenate([np.eye(BANDS), -mvn.BREATH * np.eye(BANDS)], axis=1)
    split_bias = np.concatenate([np.zeros(BANDS), np.ones(BANDS)])[None, :]
    c = mvn.const
    i64 = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.int64), name)  # noqa: E731
    nodes = [
        helper.make_node("Slice", ["state_in_0", "zero", "ctx_len", "axis1"], ["ctx_in"]),
        helper.make_node("Slice", ["state_in_0", "ctx_len", "avg_end", "axis1"], ["avg_in"]),
        helper.make_node("Slice", ["state_in_0", "avg_end", "state_len", "axis1"], ["count_in"]),
        helper.make_node("ReduceMean", ["phone"], ["m"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["phone", "m"], ["shape_in"]),
        helper.make_node("Sub", ["shape_in", "prior"], ["rel"]),
        helper.make_node("Slice", ["side", "one_i", "two_i", "axis1"], ["v_side"]),
    ] + mvn.voicing_nodes("v_side", "v") + [
        # The running average: a mean of voiced frames with the prior's weight, then a
        # forgetting one.
        helper.make_node("Add", ["count_in", "prior_frames"], ["count_p"]),
        helper.make_node("Min", ["count_p", "long_frames"], ["den"]),
        helper.make_node("Div", ["v", "den"], ["rate"]),
        helper.make_node("Sub", ["rel", "avg_in"], ["dev"]),
        helper.make_node("Mul", ["dev", "rate"], ["step"]),
        helper.make_node("Add", ["avg_in", "step"], ["avg_out"]),
        helper.make_node("Add", ["count_in", "v"], ["count_out"]),
        helper.make_node("Sub", ["rel", "avg_out"], ["x"]),
        # The learnt part, on this frame and the CONTEXT before it.
        helper.make_node("Cast", ["f0_bin"], ["binf"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["binf", "shape11"], ["bin11"]),
        helper.make_node("Sub", ["bin11", "tbins"], ["bin_rel"]),
        helper.make_node("Mul", ["bin_rel", "inv_bpo"], ["pitch"]),
        helper.make_node("Concat", ["x", "m", "side", "pitch"], ["u_raw"], axis=1),
        helper.make_node("Sub", ["u_raw", "mu"], ["u_c"]),
        helper.make_node("Div", ["u_c", "sd"], ["u"]),
        helper.make_node("Concat", ["u", "ctx_in"], ["xin"], axis=1),
        helper.make_node("Slice", ["xin", "zero", "ctx_len", "axis1"], ["ctx_out"]),
        helper.make_node("Concat", ["ctx_out", "avg_out", "count_out"], ["state_out_0"], axis=1),
        helper.make_node("Gemm", ["xin", "w1", "b1"], ["h1b"]),
        helper.make_node("Relu", ["h1b"], ["h1"]),
        helper.make_node("Gemm", ["h1", "w2", "b2"], ["h2b"]),
        helper.make_node("Relu", ["h2b"], ["h2"]),
        helper.make_node("Gemm", ["h2", "w3", "b3"], ["r"]),
        helper.make_node("Add", ["x", "r"], ["y"]),
        helper.make_node("Slice", ["y", "top_band", "bands_in", "axis1"], ["y_top"]),
        helper.make_node("Clip", ["y_top", "high_lo", "high_hi"], ["y_high"]),
        helper.make_node("Concat", ["y", "y_high"], ["y_ext"], axis=1),
        # On the target's average, at the speaker's level.
        helper.make_node("Gemm", ["y_ext", "ext", "bias"], ["env0"]),
        helper.make_node("Add", ["env0", "m"], ["env_m"]),
        # An unvoiced frame as loud below 8 kHz as the input's (less the engine's doubling): the
        # level above keeps the mean of the log bands, but the target's shape is less flat than
        # noise, and broadband noise came out 2 dB louder than it went in. Voiced frames keep
        # the mean: matched in power too, they lost a recogniser more words.
        helper.make_node("Mul", ["phone", "ln10"], ["phone_ln"]),
        helper.make_node("ReduceLogSumExp", ["phone_ln"], ["power_in"], axes=[1], keepdims=1),
        helper.make_node("Slice", ["env_m", "zero", "bands_in", "axis1"], ["env_lo"]),
        helper.make_node("Mul", ["env_lo", "ln10"], ["env_ln"]),
        helper.make_node("ReduceLogSumExp", ["env_ln"], ["power_out"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["power_in", "power_out"], ["gain_ln"]),
        helper.make_node("Mul", ["gain_ln", "inv_ln10"], ["gain_0"]),
        helper.make_node("Add", ["gain_0", "half_amp"], ["gain_1"]),
        helper.make_node("Sub", ["one_f", "v"], ["unvoiced"]),
        helper.make_node("Mul", ["gain_1", "unvoiced"], ["gain"]),
        helper.make_node("Add", ["env_m", "gain"], ["env"]),
        helper.make_node("Concat", ["env", "env"], ["env2"], axis=1),
        # Voicing per band, as the designed decoder splits it.
        helper.make_node("Mul", ["v", "band_share"], ["v_band"]),
        helper.make_node("Clip", ["v_band", "v_lo", "one_f"], ["vb"]),
        helper.make_node("Gemm", ["vb", "split", "split_bias"], ["shares"]),
        helper.make_node("Log", ["shares"], ["ln_shares"]),
        helper.make_node("Mul", ["ln_shares", "inv_ln10"], ["lg_shares"]),
        helper.make_node("Add", ["env2", "lg_shares"], ["frame"]),
    ]
    inits = [
        i64("zero", [0]), i64("ctx_len", [ctx]), i64("avg_end", [ctx + nb]),
        i64("state_len", [state]), i64("axis1", [1]), i64("one_i", [1]), i64("two_i", [2]),
        i64("shape11", [1, 1]), i64("top_band", [nb - 1]), i64("bands_in", [nb]),
        c("high_lo", -HIGH_DOWN), c("high_hi", HIGH_UP),
        c("prior", d["prior"][None, :]), c("prior_frames", [[PRIOR_FRAMES]]),
        c("long_frames", [[LONG_FRAMES]]),
        c("tbins", [target_bins]), c("inv_bpo", [1.0 / mvn.BPO]),
        c("mu", d["mu"][None, :]), c("sd", d["sd"][None, :]),
        c("w1", d["w1"]), c("b1", d["b1"][None, :]), c("w2", d["w2"]), c("b2", d["b2"][None, :]),
        c("w3", d["w3"] * learnt), c("b3", d["b3"][None, :] * learnt),
        c("ext", ext), c("bias", bias),
        c("band_share", mvn.band_share()[None, :]), c("v_lo", 1e-4),
        c("split", split), c("split_bias", split_bias), c("inv_ln10", [1.0 / math.log(10.0)]),
        c("ln10", [math.log(10.0)]), c("half_amp", [mvn.GAIN_LOG10]),
    ] + mvn.voicing_inits()
    g = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("phone", TensorProto.FLOAT, [1, nb]),
         helper.make_tensor_value_info("f0_bin", TensorProto.INT64, [1]),
         helper.make_tensor_value_info("side", TensorProto.FLOAT, [1, 4]),
         helper.make_tensor_value_info("state_in_0", TensorProto.FLOAT, [1, state])],
        [helper.make_tensor_value_info("frame", TensorProto.FLOAT, [1, 2 * BANDS]),
         helper.make_tensor_value_info("state_out_0", TensorProto.FLOAT, [1, state])],
        inits)
    mvn.save(g, os.path.join(out, "decoder_step.onnx"))
    spec = mvn.spec()
    spec["states"] = {"decoder": [state]}
    neural = {"phone": "phone_step.onnx", "pitch": "pitch_step.onnx",
              "decoder": "decoder_step.onnx", "target_f0": round(target_f0, 1), "spec": spec}
    doc = {"id": VOICE_ID, "name": VOICE_NAME, "description": VOICE_DESCRIPTION,
           "color": VOICE_COLOR, "category": "AI", "genre": "Natural", "neural": neural}
    with open(os.path.join(out, "voice.json"), "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    print("exported %s (target %.1f Hz, %d training steps, learnt part %.2f)" % (
        out, target_f0, int(d["steps"]), learnt))


def weights_from(decoder, work, learnt):
    """Writes WORK/decoder_weights.npz back from an exported decoder (made with --learnt
    LEARNT), so a change of the exported graph needs no new training."""
    import onnx
    from onnx import numpy_helper
    g = {i.name: numpy_helper.to_array(i) for i in onnx.load(decoder).graph.initializer}
    target_f0 = 55.0 * 2 ** (float(g["tbins"][0]) / mvn.BPO)
    os.makedirs(work, exist_ok=True)
    np.savez(os.path.join(work, "decoder_weights.npz"), mu=g["mu"][0], sd=g["sd"][0],
             target_f0=target_f0, t48=g["bias"][0] - mvn.GAIN_LOG10, prior=g["prior"][0],
             w1=g["w1"], b1=g["b1"][0], w2=g["w2"], b2=g["b2"][0],
             w3=g["w3"] / learnt, b3=g["b3"][0] / learnt, steps=0)


VOICE_ID = "sparrow"
VOICE_NAME = "Sparrow"
VOICE_DESCRIPTION = "A clear, even woman's voice learnt from one speaker: your words, her sound."
VOICE_COLOR = "#6b8fb8"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--work", default="/tmp/brindlecast-train")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--steps", type=int, default=4000)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--stage", choices=["render", "features", "train", "export", "all"],
                    default="all")
    ap.add_argument("--learnt", type=float, default=0.4)
    ap.add_argument("--weights-from", metavar="DECODER",
                    help="export stage: take the learnt weights from this exported decoder "
                         "(made with the same --learnt) instead of WORK's training")
    a = ap.parse_args()
    if a.weights_from:
        weights_from(a.weights_from, a.work, a.learnt)
    if a.stage in ("render", "all"):
        render(a.work, a.seed, a.jobs)
    if a.stage in ("features", "all"):
        features(a.work, a.seed, a.jobs)
    if a.stage in ("train", "all"):
        train(a.work, a.seed, a.steps, min(a.jobs, 6), a.jobs)
    if a.stage in ("train", "export", "all"):
        export(a.work, a.out, a.learnt)


if __name__ == "__main__":
    main()
