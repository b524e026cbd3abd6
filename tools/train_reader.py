#!/usr/bin/python3
"""Trains the built-in reader's acoustic model for the shipped AI voice Wren and writes
resources/tts/tts.bin (run by hand; the build never trains).

  /usr/bin/python3 tools/train_reader.py WORK [--sentences N] [--limit N] [--epochs N] [--stage S]

Stages, in order (--stage starts at one): sentences, synth, features, train, eval.
  sentences  English sentences from the text files Debian ships (licences, package notes) whose
             words the pronunciation dictionary holds; 20 held-out test sentences are never used
  synth      Festival (voice kal_diphone) speaks each one; its Segment relation gives every
             phone's end time, its syllable's stress, its word and the word's punctuation
  features   build/bench/bc_reader_voice runs Wren's phone and pitch networks over the speech hop
             by hop, so the targets are Wren's own phone features, pitch bins and side values
  train      the convolutional model the reader evaluates, trained with the true durations in
             the length regulator; the duration predictor learns ln(1 + frames)
  eval       the held-out sentences through the reader and Wren's decoder and vocoder, and the
             same sentences from espeak-ng, recognised by pocketsphinx: word error rates

Needs python3-torch, festival, festvox-kallpc16k, festlex-cmu, sox, pocketsphinx,
pocketsphinx-en-us and espeak-ng, and a build (make build) for bc_reader_voice.
"""
import glob
import gzip
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TOOL = os.path.join(ROOT, "build", "bench", "bc_reader_voice")
VOICE = os.path.join(ROOT, "resources", "voices", "wren")
OUT = os.environ.get("READER_OUT", os.path.join(ROOT, "resources", "tts", "tts.bin"))
DICT = "/usr/share/festival/dicts/cmu/cmudict-0.4.out"

VOWELS = "aa ae ah ao aw ax ay eh er ey ih iy ow oy uh uw".split()
CONSONANTS = "b ch d dh f g hh jh k l m n ng p r s sh t th v w y z zh".split()
SPECIAL = ["_", "^", "$", "#", " ", ",", ".", "?", "!", "-", "'"]
SYMBOLS = SPECIAL + [v.upper() + s for v in VOWELS if v != "ax" for s in "012"] + \
    [c.upper() for c in CONSONANTS]
SYM = {s: i for i, s in enumerate(SYMBOLS)}
PHONE_DIM, BPO = 32, 48.0
HELD_OUT = [
    "The birch canoe slid on the smooth planks.",
    "Glue the sheet to the dark blue background.",
    "It's easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.",
    "The juice of lemons makes fine punch.",
    "The box was thrown beside the parked truck.",
    "The hogs were fed chopped corn and garbage.",
    "Four hours of steady work faced us.",
    "A large size in stockings is hard to sell.",
    "The boy was there when the sun rose.",
    "A rod is used to catch pink salmon.",
    "The source of the huge river is the clear spring.",
    "Kick the ball straight and follow through.",
    "Help the woman get back to her feet.",
    "A pot of tea helps to pass the evening.",
    "Smoky fires lack flame and heat.",
    "The soft cushion broke the man's fall.",
    "The salt breeze came across from the sea.",
    "The girl at the booth sold fifty bonds.",
]


def stage_sentences(work, count):
    words = set()
    for line in open(DICT, encoding="latin-1"):
        m = re.match(r'^\("([a-z\']+)"', line)
        if m:
            words.add(m.group(1))
    texts = [open(p, errors="ignore").read() for p in glob.glob("/usr/share/common-licenses/*")
             if os.path.isfile(p)]
    for p in sorted(glob.glob("/usr/share/doc/*/README*") + glob.glob("/usr/share/doc/*/*.txt*") +
                    glob.glob("/usr/share/doc/*/NEWS*")):
        try:
            opener = gzip.open if p.endswith(".gz") else open
            with opener(p, "rt", errors="ignore") as f:
                texts.append(f.read())
        except OSError:
            pass
    held = {s.lower() for s in HELD_OUT}
    found = set()
    for t in texts:
        for s in re.split(r"(?<=[.!?])\s+", re.sub(r"\s+", " ", t)):
            s = s.strip()
            if not re.fullmatch(r"[A-Z][a-z']*(?:,? [a-zA-Z][a-z']*)*[.?!]", s):
                continue
            ws = re.findall(r"[A-Za-z']+", s)
            if 4 <= len(ws) <= 16 and all(w.lower() in words for w in ws) and s.lower() not in held:
                found.add(s)
    random.seed(1)
    chosen = random.sample(sorted(found), min(count, len(found)))
    with open(os.path.join(work, "sentences.txt"), "w") as f:
        f.write("\n".join(chosen) + "\n")
    print(f"{len(chosen)} of {len(found)} sentences")


def scheme_text(s):
    return s.replace("\\", "\\\\").replace('"', '\\"')


def stage_synth(work, jobs=6):
    sents = open(os.path.join(work, "sentences.txt")).read().splitlines()
    os.makedirs(os.path.join(work, "wav"), exist_ok=True)

    def run(chunk):
        lines = ["(voice_kal_diphone)"]
        for i, s in chunk:
            base = os.path.join(work, "wav", f"{i:05d}")
            lines.append(f'(set! utt (utt.synth (Utterance Text "{scheme_text(s)}")))')
            lines.append(f'(utt.save.wave utt "{base}.wav" \'riff)')
            lines.append(f'(set! fd (fopen "{base}.seg" "w"))')
            lines.append('(mapcar (lambda (s) (format fd "%s %s %s %s %s\\n" (item.name s) '
                         '(item.feat s "end") (item.feat s "R:SylStructure.parent.stress") '
                         '(item.feat s "R:SylStructure.parent.parent.id") '
                         '(item.feat s "R:SylStructure.parent.parent.R:Token.parent.punc"))) '
                         "(utt.relation.items utt 'Segment))")
            lines.append("(fclose fd)")
        script = os.path.join(work, f"synth_{chunk[0][0]}.scm")
        open(script, "w").write("\n".join(lines) + "\n")
        subprocess.run(["festival", "-b", script], check=True, stdout=subprocess.DEVNULL)

    items = list(enumerate(sents))
    chunks = [items[k::jobs] for k in range(jobs)]
    with ThreadPoolExecutor(jobs) as ex:
        list(ex.map(run, chunks))
    print(f"synthesised {len(sents)} sentences")


def stage_features(work):
    wavs = sorted(glob.glob(os.path.join(work, "wav", "*.wav")))
    lst = os.path.join(work, "features.txt")
    with open(lst, "w") as f:
        for w in wavs:
            f.write(f"{w} {w[:-4]}.f32\n")
    subprocess.run([TOOL, "features", VOICE, lst], check=True)
    print(f"features of {len(wavs)} recordings")


def symbol_of(phone, stress):
    if phone == "ax":
        return "AH0"
    if phone in VOWELS:
        return phone.upper() + ("1" if stress not in ("0",) else "0")
    return phone.upper()


def example(base):
    """Symbols, their frame counts and the frame targets of one recording."""
    segs = [ln.split() for ln in open(base + ".seg").read().splitlines()]
    feats = np.fromfile(base + ".f32", "<f4").reshape(-1, PHONE_DIM + 5)
    ids, ends = [SYM["^"]], [0.0]
    word, punc, marked, spaced = None, None, False, False

    def add(sym, end):
        ids.append(SYM[sym])
        ends.append(end)

    for name, end, stress, wid, p in segs:
        end = float(end)
        if name == "pau":
            # A pause belongs to the start, the word's mark, or the space after the word.
            if word is None:
                ends[0] = end
            elif punc and not marked:
                add(punc, end)
                marked = True
            elif not marked and not spaced:
                add(" ", end)
                spaced = True
            else:
                ends[-1] = end
            continue
        if wid != word:
            if word is not None:
                if punc and not marked:
                    add(punc, ends[-1])
                if not spaced:
                    add(" ", ends[-1])
            word, marked, spaced = wid, False, False
            punc = p[0] if p and p[0] in ",.?!" else None
        add(symbol_of(name, stress), end)
    if punc and not marked:
        add(punc, ends[-1])
    ids.append(SYM["$"])
    ends.append(len(feats) / 100.0)
    # The final pause sits on the last mark: move it to the end symbol.
    if len(ids) >= 3 and SYMBOLS[ids[-2]] in ",.?!":
        ends[-2] = ends[-3]
    bounds = [min(len(feats), int(round(e * 100))) for e in ends]
    counts = np.diff([0] + bounds)
    counts = np.maximum(counts, 0)
    # The start symbol says at most 10 frames: drop the silence before them.
    skip = max(0, int(counts[0]) - 10)
    counts[0] -= skip
    total = int(counts.sum())
    frames = feats[skip: skip + total]
    if len(frames) < total:
        counts[-1] -= total - len(frames)
    return np.array(ids), counts.astype(np.int64), frames


def targets(frames):
    """The reader's output channels: phone features, pitch in octaves above 55 Hz (so that
    times bpo it is Wren's bin), log amplitude, the three pitch-side values. Unvoiced frames get
    the pitch interpolated between their voiced neighbours."""
    bins = frames[:, PHONE_DIM].astype(np.float64)
    voiced = frames[:, PHONE_DIM + 1] >= 0.5
    idx = np.arange(len(bins))
    if voiced.any():
        bins = np.interp(idx, idx[voiced], bins[voiced])
    else:
        bins = np.full(len(bins), 40.0)
    out = np.concatenate([frames[:, :PHONE_DIM], (bins / BPO)[:, None],
                          frames[:, PHONE_DIM + 4: PHONE_DIM + 5], frames[:, PHONE_DIM + 1: PHONE_DIM + 4]], 1)
    return out.astype(np.float32), bins[voiced].mean() if voiced.any() else 40.0


def stage_train(work, epochs, limit, d, k, enc, dec):
    import torch
    import torch.nn as nn
    import torch.nn.functional as F
    torch.set_num_threads(int(os.environ.get("READER_THREADS", "4")))
    torch.manual_seed(1)
    data, bins = [], []
    for base in sorted(glob.glob(os.path.join(work, "wav", "*.seg")))[:limit]:
        base = base[:-4]
        if not os.path.exists(base + ".f32"):
            continue
        ids, counts, frames = example(base)
        if counts.sum() < 20:
            continue
        y, b = targets(frames)
        data.append((ids, counts, y))
        bins.append(b)
    allY = np.concatenate([y for _, _, y in data])
    mean, std = allY.mean(0), allY.std(0) + 1e-3
    hz = float(55 * 2 ** (np.mean(bins) / BPO))
    print(f"{len(data)} examples, {len(allY)} frames, speaker pitch {hz:.1f} Hz", flush=True)

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv1d(d, d, k, padding=k // 2)
            self.norm = nn.LayerNorm(d)

        def forward(self, x):  # x: B, d, T
            y = torch.relu(self.conv(x))
            return self.norm(y.transpose(1, 2)).transpose(1, 2) + x

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.emb = nn.Embedding(len(SYMBOLS), d)
            self.enc = nn.ModuleList([Block() for _ in range(enc)])
            self.dur = nn.ModuleList([Block() for _ in range(2)])
            self.dur_out = nn.Conv1d(d, 1, k, padding=k // 2)
            self.dec_in = nn.Conv1d(d + 2, d, k, padding=k // 2)
            self.dec = nn.ModuleList([Block() for _ in range(dec)])
            self.out = nn.Conv1d(d, PHONE_DIM + 5, k, padding=k // 2)

        def forward(self, ids, regs):
            x = self.emb(ids).transpose(1, 2)
            for b in self.enc:
                x = b(x)
            h = x
            for b in self.dur:
                h = b(h)
            L = self.dur_out(h)[:, 0]
            r = torch.cat([torch.bmm(x, regs[0]), regs[1]], 1)
            y = self.dec_in(r)
            for b in self.dec:
                y = b(y)
            return L, self.out(y)

    def prepare(i, c, y):
        # Per example, once: the frame -> symbol index and the two position channels.
        owner = np.repeat(np.arange(len(c)), c)
        m = np.concatenate([np.arange(n) for n in c]).astype(np.float32)
        n = np.repeat(c, c).astype(np.float32)
        pos = np.stack([m / n, (n - m) / 20]).astype(np.float32)
        return (torch.tensor(i), torch.tensor(owner), torch.tensor(pos),
                torch.tensor(((y - mean) / std).T.astype(np.float32)),
                torch.log1p(torch.tensor(c, dtype=torch.float32)))

    data = [prepare(*e) for e in data]

    def regulate(batch):
        B = len(batch)
        T = max(len(e[0]) for e in batch)
        Fm = max(e[1].shape[0] for e in batch)
        ids = torch.zeros(B, T, dtype=torch.long)
        M = torch.zeros(B, T, Fm)
        pos = torch.zeros(B, 2, Fm)
        Y = torch.zeros(B, PHONE_DIM + 5, Fm)
        mask = torch.zeros(B, Fm)
        Ld = torch.zeros(B, T)
        dmask = torch.zeros(B, T)
        for bi, (i, owner, p, y, ld) in enumerate(batch):
            f = owner.shape[0]
            ids[bi, : len(i)] = i
            M[bi, owner, torch.arange(f)] = 1
            pos[bi, :, :f] = p
            Y[bi, :, :f] = y
            mask[bi, :f] = 1
            Ld[bi, : len(ld)] = ld
            dmask[bi, : len(ld)] = 1
        return ids, (M, pos), Y, mask, Ld, dmask

    model = Model()
    opt = torch.optim.AdamW(model.parameters(), lr=2e-3, weight_decay=1e-6)
    steps = epochs * math.ceil(len(data) / 16)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, 2e-3, total_steps=steps, pct_start=0.1)
    order = sorted(range(len(data)), key=lambda i: data[i][1].shape[0])
    batches = [order[j: j + 16] for j in range(0, len(order), 16)]
    for ep in range(epochs):
        t0 = time.time()
        random.shuffle(batches)
        tot = totd = 0.0
        done = 0
        for bidx in batches:
            ids, regs, Y, mask, Ld, dmask = regulate([data[i] for i in bidx])
            L, o = model(ids, regs)
            loss = ((o - Y).abs().mean(1) * mask).sum() / mask.sum()
            dl = (((L - Ld) ** 2) * dmask).sum() / dmask.sum()
            opt.zero_grad()
            (loss + dl).backward()
            nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            sched.step()
            tot += loss.item()
            totd += dl.item()
            done += 1
            if done % 20 == 0:
                print(f"  {done} batches, {time.time() - t0:.0f} s", flush=True)
        print(f"epoch {ep + 1}: frames {tot / len(batches):.4f}, durations {totd / len(batches):.4f} "
              f"({time.time() - t0:.0f} s)", flush=True)
        export(model, mean, std, hz, d, enc, dec)


def export(model, mean, std, hz, d, enc, dec):
    sd = {n: t.detach().float().numpy() for n, t in model.state_dict().items()}
    tensors = [("emb.weight", sd["emb.weight"])]

    def block(prefix, src):
        return [(f"{prefix}.conv.weight", sd[f"{src}.conv.weight"]),
                (f"{prefix}.conv.bias", sd[f"{src}.conv.bias"]),
                (f"{prefix}.norm.weight", sd[f"{src}.norm.weight"]),
                (f"{prefix}.norm.bias", sd[f"{src}.norm.bias"])]

    for i in range(enc):
        tensors += block(f"enc.{i}", f"enc.{i}")
    tensors += block("dur.0", "dur.0") + block("dur.1", "dur.1")
    for name in ("dur_out", "dec_in"):
        tensors += [(f"{name}.weight", sd[f"{name}.weight"]), (f"{name}.bias", sd[f"{name}.bias"])]
    for i in range(dec):
        tensors += block(f"dec.{i}", f"dec.{i}")
    tensors += [("out.weight", sd["out.weight"]), ("out.bias", sd["out.bias"]),
                ("norm", np.stack([mean, std]).astype(np.float32))]
    header = {"dtype": "f16", "symbols": SYMBOLS, "speakers": ["willow"],
              "timing": {"willow": [1.0, 1.0]}, "speaker_hz": {"willow": hz},
              "bpo": BPO, "phone": PHONE_DIM,
              "tensors": [[n, list(t.shape)] for n, t in tensors]}
    head = json.dumps(header, separators=(",", ":")).encode()
    tmp = OUT + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", len(head)) + head)
        for _, t in tensors:
            f.write(np.ascontiguousarray(t, dtype="<f2").tobytes())
    os.replace(tmp, OUT)


def wer(ref, hyp):
    r, h = ref.split(), hyp.split()
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(h)], len(r)


def recognise(wav16):
    out = subprocess.run(["pocketsphinx_continuous", "-infile", wav16], capture_output=True, text=True)
    return " ".join(out.stdout.split())


def stage_eval(work):
    ev = os.path.join(work, "eval")
    os.makedirs(ev, exist_ok=True)
    lines = os.path.join(ev, "lines.txt")
    open(lines, "w").write("\n".join(HELD_OUT) + "\n")
    res = subprocess.run([TOOL, "render", VOICE, OUT, lines, os.path.join(ev, "reader")],
                         check=True, capture_output=True, text=True)
    print(res.stdout.strip())
    totals = {"reader": [0, 0], "espeak-ng": [0, 0], "festival": [0, 0], "festival+wren": [0, 0]}
    # References: Festival's own speech of the line, and that speech converted through Wren.
    conv = os.path.join(ev, "convert.txt")
    with open(conv, "w") as f:
        for k, s in enumerate(HELD_OUT):
            fw = os.path.join(ev, f"festival_{k:03d}.wav")
            subprocess.run(["festival", "--batch", f'(voice_kal_diphone)',
                            f'(utt.save.wave (utt.synth (Utterance Text "{scheme_text(s)}")) "{fw}" \'riff)'],
                           check=True, stdout=subprocess.DEVNULL)
            f.write(f"{fw} {fw[:-4]}_wren.wav\n")
    subprocess.run([TOOL, "convert", VOICE, conv], check=True)
    for k, s in enumerate(HELD_OUT):
        ref = " ".join(re.findall(r"[a-z']+", s.lower()))
        wav = os.path.join(ev, "reader", f"{k:03d}.wav")
        subprocess.run(["sox", wav, "-r", "16000", "-b", "16", wav[:-4] + "_16k.wav"], check=True)
        es = os.path.join(ev, f"espeak_{k:03d}.wav")
        subprocess.run(["espeak-ng", "-s", "150", "-w", es, s], check=True)
        subprocess.run(["sox", es, "-r", "16000", "-b", "16", es[:-4] + "_16k.wav"], check=True)
        fw = os.path.join(ev, f"festival_{k:03d}")
        subprocess.run(["sox", fw + "_wren.wav", "-r", "16000", "-b", "16", fw + "_wren_16k.wav"],
                       check=True)
        for name, w in (("reader", wav[:-4] + "_16k.wav"), ("espeak-ng", es[:-4] + "_16k.wav"),
                        ("festival", fw + ".wav"), ("festival+wren", fw + "_wren_16k.wav")):
            hyp = recognise(w)
            e, n = wer(ref, hyp)
            totals[name][0] += e
            totals[name][1] += n
            print(f"{name:9s} {e}/{n}  {hyp}")
    for name, (e, n) in totals.items():
        print(f"word error rate, {name}: {e}/{n} = {e / n:.3f}")


def main():
    args = sys.argv[1:]
    opts = {"--sentences": "1500", "--limit": "1500", "--epochs": "10", "--stage": "sentences"}
    for key in list(opts):
        if key in args:
            i = args.index(key)
            opts[key] = args[i + 1]
            del args[i: i + 2]
    work = args[0] if args else "/tmp/reader_work"
    os.makedirs(work, exist_ok=True)
    stages = ["sentences", "synth", "features", "train", "eval"]
    for st in stages[stages.index(opts["--stage"]):]:
        t0 = time.time()
        if st == "sentences":
            stage_sentences(work, int(opts["--sentences"]))
        elif st == "synth":
            stage_synth(work)
        elif st == "features":
            stage_features(work)
        elif st == "train":
            # Width, kernel, encoder and decoder blocks of the model, e.g. READER_SHAPE=64,3,2,4.
            d, k, enc, dec = (int(v) for v in os.environ.get("READER_SHAPE", "64,3,2,4").split(","))
            stage_train(work, int(opts["--epochs"]), int(opts["--limit"]), d, k, enc, dec)
        else:
            stage_eval(work)
        print(f"[{st}: {time.time() - t0:.0f} s]", flush=True)


if __name__ == "__main__":
    main()
