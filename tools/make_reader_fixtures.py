#!/usr/bin/python3
"""Writes the reader's reference fixtures into tests/fixtures/reader (run by hand; the files are
committed, so neither the build nor CI needs torch).

  g2p_random.bin, g2p_random.txt   a random-weight pronunciation model and, per line, a word and
                                   the phonemes torch's GRU decodes for it greedily
  tts_<dtype>_k<k>.bin, .json      random-weight acoustic models (f32 and f16 data, kernel 3 and
                                   5) and the frames a torch evaluation gives for one line

Every expected value is kept only with a margin that float summation order cannot cross: the
top two logits of each decoder step differ by more than 1e-3, and each frame count before
rounding is more than 1e-3 away from a half. Pitch bins near a half are listed with their
unrounded value so the test accepts either neighbour there.
"""
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "reader")


def container(tensors, header, tail=b"", dtype="<f4"):
    header = dict(header)
    header["tensors"] = [[n, list(t.shape)] for n, t in tensors]
    head = json.dumps(header, separators=(",", ":")).encode()
    body = b"".join(np.ascontiguousarray(t, dtype=dtype).tobytes() for _, t in tensors)
    return struct.pack("<I", len(head)) + head + body + tail


# ---- grapheme-to-phoneme ----

GRAPHEMES = ["<pad>", "<unk>", "</w>", "a", "b", "c", "d", "e", "'", "xy"]
PHONEMES = ["P0", "P1", "<s>", "</s>", "A", "B", "C", "D", "E", "F", "G", "H"]
WORDS = ["a", "b", "ab", "ba", "abc", "cab", "dead", "bead", "cede", "decade", "e", "ee",
         "aaa", "bbb", "ccc", "ddd", "ace", "bad", "bed", "cad", "dab", "deb", "ebb", "abba",
         "acde", "edcba", "a'b", "ca'd", "xyz", "zz", "q", "abcdeabcde", "eeeeee", "bab",
         "dada", "cece", "beca", "adeb", "debac", "cabbed", "ab'cd", "zab", "aqb", "deed",
         "ceded", "baa", "aab", "bba", "dcba", "abcd"]


def g2p_reference(w, word, H, E):
    gid = {g: i for i, g in enumerate(GRAPHEMES) if len(g) == 1}
    enc = torch.nn.GRU(E, H)
    dec = torch.nn.GRU(E, H)
    with torch.no_grad():
        for g, p in ((enc, "enc"), (dec, "dec")):
            g.weight_ih_l0.copy_(w[p + "_w_ih"])
            g.weight_hh_l0.copy_(w[p + "_w_hh"])
            g.bias_ih_l0.copy_(w[p + "_b_ih"])
            g.bias_hh_l0.copy_(w[p + "_b_hh"])
        h = torch.zeros(1, 1, H)
        for k in [gid.get(c, 1) for c in word] + [2]:
            _, h = enc(w["enc_emb"][k].view(1, 1, E), h)
        tok, out, margin = 2, [], math.inf
        while True:
            _, h = dec(w["dec_emb"][tok].view(1, 1, E), h)
            logits = w["fc_w"] @ h.view(H) + w["fc_b"]
            top = torch.topk(logits, 2).values
            margin = min(margin, float(top[0] - top[1]))
            best = int(torch.argmax(logits))
            if best == 3:
                break
            out.append(PHONEMES[best])
            if len(out) == 20:
                break
            tok = best
    return out, margin


def make_g2p():
    # A seed whose words both stop early and run to the limit, with margins everywhere.
    for seed in range(7, 500):
        lines = g2p_seed(seed)
        ends = sum(len(ln.split("\t")[1].split()) < 20 for ln in lines)
        if len(lines) == len(WORDS) and 10 <= ends <= 40:
            print(f"g2p: seed {seed}, {ends} of {len(lines)} words stop early")
            return
    raise SystemExit("no seed found")


def g2p_seed(seed):
    H, E = 8, 5
    G, P = len(GRAPHEMES), len(PHONEMES)
    gen = torch.Generator().manual_seed(seed)
    r = lambda *s: (torch.rand(*s, generator=gen) * 2 - 1)
    w = {
        "enc_emb": r(G, E) * 2, "dec_emb": r(P, E) * 2,
        "enc_w_ih": r(3 * H, E) * 2, "enc_w_hh": r(3 * H, H) * 2, "enc_b_ih": r(3 * H),
        "enc_b_hh": r(3 * H),
        "dec_w_ih": r(3 * H, E) * 2, "dec_w_hh": r(3 * H, H) * 2, "dec_b_ih": r(3 * H),
        "dec_b_hh": r(3 * H),
        "fc_w": r(P, H) * 4, "fc_b": r(P) * 0.3,
    }
    w["fc_b"][3] += 1.0  # some words stop before the limit
    lines = []
    for word in WORDS:
        out, margin = g2p_reference(w, word, H, E)
        if margin > 1e-3:
            lines.append(word + "\t" + " ".join(out))
    order = ["enc_emb", "dec_emb", "enc_w_ih", "enc_w_hh", "enc_b_ih", "enc_b_hh",
             "dec_w_ih", "dec_w_hh", "dec_b_ih", "dec_b_hh", "fc_w", "fc_b"]
    data = container([(n, w[n].numpy()) for n in order],
                     {"graphemes": GRAPHEMES, "phonemes": PHONEMES})
    with open(os.path.join(OUT, "g2p_random.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(OUT, "g2p_random.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return lines


# ---- acoustic model ----

SYMBOLS = ["_", "^", "$", "?", " ", ",", "."] + list("abcdefghijklmnopqrstuvwxyz")
SPEAKERS = ["willow", "x"]
STYLES = ["calm", "happy"]
TIMING = {"willow": [1.1, 1.7]}
LINE = "hello, world. it works"


def char_ids(text):
    # The line above normalises to itself: lower-case letters, ",", "." and single spaces.
    return [SYMBOLS.index("^")] + [SYMBOLS.index(c) for c in text] + [SYMBOLS.index("$")]


def conv(w, name, x):
    k = w[name + ".weight"].shape[2]
    return F.conv1d(x.unsqueeze(0), w[name + ".weight"], w[name + ".bias"], padding=k // 2)[0]


def block(w, name, x):
    y = torch.relu(conv(w, name + ".conv", x))
    y = F.layer_norm(y.T, (y.shape[0],), w[name + ".norm.weight"], w[name + ".norm.bias"], 1e-5).T
    return y + x


def tts_reference(w, ids, spk, rate):
    d = w["emb.weight"].shape[1]
    T = len(ids)
    sty = torch.zeros(T, dtype=torch.long)  # every symbol in the default style "calm"
    s = SPEAKERS.index(spk) if spk in SPEAKERS else 0
    a, b = TIMING.get(spk, [1.0, 1.0])
    x = w["emb.weight"][ids].T + w["spk_e.weight"][s].view(d, 1) + w["sty_e.weight"][sty].T
    for i in range(2):
        x = block(w, f"enc.{i}", x)
    h = x + w["spk_l.weight"][s].view(d, 1) + w["sty_l.weight"][sty].T
    L = conv(w, "dur_out", block(w, "dur.1", block(w, "dur.0", h)))[0]
    scale = np.float32(rate) * np.float32(a)
    raw = []
    for t in range(T):
        pause = 0 < t < T - 1 and SYMBOLS[ids[t]] in list(" !,-.:;?")
        f = np.float32(b) if pause else np.float32(1)
        raw.append(float((np.float32(math.exp(float(L[t]))) - np.float32(1)) * scale * f))
    margin = min(abs(abs(v - math.floor(v)) - 0.5) for v in raw)
    n = [max(0, int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)) for v in raw]
    n[0] = min(n[0], 10)
    cols, m_ch, r_ch = [], [], []
    for t, c in enumerate(n):
        for m in range(c):
            cols.append(t)
            m_ch.append(np.float32(m) / np.float32(c))
            r_ch.append(np.float32(c - m) / np.float32(20))
    Fn = len(cols)
    r = torch.cat([x[:, cols], torch.tensor([m_ch, r_ch], dtype=torch.float32)], 0)
    y = conv(w, "dec_in", r) + w["spk_d.weight"][s].view(d, 1) + w["sty_d.weight"][0].view(d, 1)
    for i in range(2):
        y = block(w, f"dec.{i}", y)
    o = conv(w, "out", y)
    C = o.shape[0]
    v = o * w["norm"][1].view(C, 1) + w["norm"][0].view(C, 1)
    return n, margin, v, Fn


def make_tts(dtype, k, seed):
    d, P, C = 16, 6, 12
    N, S, Y = len(SYMBOLS), len(SPEAKERS), len(STYLES)
    gen = torch.Generator().manual_seed(seed)
    r = lambda *s, a=1.0: (torch.rand(*s, generator=gen) * 2 - 1) * a
    w = {"emb.weight": r(N, d), "spk_e.weight": r(S, d, a=0.3), "sty_e.weight": r(Y, d, a=0.3),
         "spk_l.weight": r(S, d, a=0.3), "sty_l.weight": r(Y, d, a=0.3),
         "spk_d.weight": r(S, d, a=0.3), "sty_d.weight": r(Y, d, a=0.3)}
    blocks = ["enc.0", "enc.1", "dur.0", "dur.1", "dec.0", "dec.1"]
    for bname in blocks:
        w[bname + ".conv.weight"] = r(d, d, k, a=0.4)
        w[bname + ".conv.bias"] = r(d, a=0.1)
        w[bname + ".norm.weight"] = 1 + r(d, a=0.2)
        w[bname + ".norm.bias"] = r(d, a=0.2)
    w["dur_out.weight"] = r(1, d, k, a=0.05)
    w["dur_out.bias"] = torch.tensor([math.log(4.0)])
    w["dec_in.weight"] = r(d, d + 2, k, a=0.3)
    w["dec_in.bias"] = r(d, a=0.1)
    w["out.weight"] = r(C, d, k, a=0.3)
    w["out.bias"] = r(C, a=0.1)
    norm = torch.stack([r(C, a=0.5), 1 + r(C, a=0.3)])
    norm[0, P] = 3.0  # pitch around 3 octaves above 55 Hz
    w["norm"] = norm
    if dtype == "f16":  # the reference sees the values the file holds
        w = {n: t.half().float() for n, t in w.items()}
    order = ["emb.weight", "spk_e.weight", "sty_e.weight"]
    order += [f"{b}.{p}" for b in blocks[:2] for p in ("conv.weight", "conv.bias", "norm.weight", "norm.bias")]
    order += ["spk_l.weight", "sty_l.weight"]
    order += [f"{b}.{p}" for b in blocks[2:4] for p in ("conv.weight", "conv.bias", "norm.weight", "norm.bias")]
    order += ["dur_out.weight", "dur_out.bias", "dec_in.weight", "dec_in.bias", "spk_d.weight", "sty_d.weight"]
    order += [f"{b}.{p}" for b in blocks[4:] for p in ("conv.weight", "conv.bias", "norm.weight", "norm.bias")]
    order += ["out.weight", "out.bias"]
    header = {"symbols": SYMBOLS, "speakers": SPEAKERS, "styles": STYLES, "timing": TIMING,
              "bpo": 48, "phone": P, "norm": w["norm"].tolist()}
    if dtype == "f16":
        header["dtype"] = "f16"
    cases = []
    ids = char_ids(LINE)
    for spk, rate in (("willow", 1.0), ("x", 1.3)):
        n, margin, v, Fn = tts_reference(w, ids, spk, rate)
        if margin < 1e-3:
            return None
        pitch = (v[P] * np.float32(48)).tolist()
        cases.append({"speaker": spk, "rate": rate, "counts": n,
                      "phone": v[:P].T.reshape(-1).tolist(), "pitch": pitch,
                      "log_amp": v[P + 1].tolist(), "feats": v[P + 2: P + 5].T.reshape(-1).tolist()})
    np_dtype = "<f2" if dtype == "f16" else "<f4"
    data = container([(nm, w[nm].numpy()) for nm in order], header, dtype=np_dtype)
    base = os.path.join(OUT, f"tts_{dtype}_k{k}")
    with open(base + ".bin", "wb") as f:
        f.write(data)
    with open(base + ".json", "w") as f:
        json.dump({"line": LINE, "cases": cases}, f)
    return sum(len(c["log_amp"]) for c in cases)


def main():
    os.makedirs(OUT, exist_ok=True)
    make_g2p()
    for dtype in ("f32", "f16"):
        for k in (3, 5):
            for seed in range(1, 100):
                frames = make_tts(dtype, k, seed)
                if frames:
                    print(f"tts {dtype} k{k}: seed {seed}, {frames} frames")
                    break


if __name__ == "__main__":
    main()
