#!/usr/bin/python3
"""Trains the reader's grapheme-to-phoneme network and writes resources/tts/g2p.bin.

Run by hand (the build never trains):  /usr/bin/python3 tools/train_g2p.py [out] [--epochs N]

Data: the CMU pronouncing dictionary in Festival's form (Debian festlex-cmu). Its phones become
ARPAbet with stress digits on vowels (Festival's "ax" is "AH0"), the convention the reader's
symbol table uses. A fixed 2% of the words (every 50th word in sorted order) is held out of
training; the script prints the phoneme and word accuracy of greedy decoding on them.

The network is a single-layer GRU encoder over the word's characters followed by the end id,
and a single-layer GRU decoder that starts from the encoder's final state with the start id and
is trained with teacher forcing to emit the phonemes then the stop id. torch.nn.GRU has the gate
order and equations the reader evaluates, so its weights are written as they are.

The file: u32 header length, the JSON header, the f32 tensors, then the dictionary text, one
"word PH PH ..." line per word (every word of the dictionary, held-out words included).
"""
import json
import os
import random
import re
import struct
import sys
import time

import torch
import torch.nn as nn

DICT = "/usr/share/festival/dicts/cmu/cmudict-0.4.out"
VOWELS = "aa ae ah ao aw ax ay eh er ey ih iy ow oy uh uw".split()
CONSONANTS = "b ch d dh f g hh jh k l m n ng p r s sh t th v w y z zh".split()
# Reserved ids: graphemes 0 pad, 1 unknown, 2 end of word; phonemes 0 pad, 1 unused, 2 start,
# 3 stop. Their texts are several characters long so that they never match a character.
GRAPHEMES = ["<pad>", "<unk>", "</w>"] + list("abcdefghijklmnopqrstuvwxyz'-")
PHONEMES = ["<pad>", "<unk>", "<s>", "</s>"]
for v in VOWELS:
    if v != "ax":
        PHONEMES += [v.upper() + "0", v.upper() + "1", v.upper() + "2"]
PHONEMES += [c.upper() for c in CONSONANTS]
MAX_PHONES = 20
WORD_RE = re.compile(r"^[a-z]+(?:['-][a-z]+)*$")
ENTRY_RE = re.compile(r'^\("((?:[^"\\]|\\.)*)" \S+ \((.*)\)\)$')
SYL_RE = re.compile(r"\(\(([a-z ]+)\) ([0-9])\)")


def arpabet(phone, stress):
    if phone == "ax":
        return "AH0"
    if phone in VOWELS:
        return phone.upper() + str(stress)
    return phone.upper()


def read_dictionary():
    words = {}
    with open(DICT, encoding="latin-1") as f:
        for line in f:
            m = ENTRY_RE.match(line.strip())
            if not m:
                continue
            word = m.group(1)
            if word in words or not WORD_RE.match(word):
                continue  # the first entry of a word is Festival's default reading
            phones = []
            for syl in SYL_RE.finditer(m.group(2)):
                stress = int(syl.group(2))
                phones += [arpabet(p, stress) for p in syl.group(1).split()]
            if phones:
                words[word] = phones
    return words


class G2p(nn.Module):
    def __init__(self, emb, hidden):
        super().__init__()
        self.enc_emb = nn.Embedding(len(GRAPHEMES), emb)
        self.dec_emb = nn.Embedding(len(PHONEMES), emb)
        self.enc = nn.GRU(emb, hidden, batch_first=True)
        self.dec = nn.GRU(emb, hidden, batch_first=True)
        self.fc = nn.Linear(hidden, len(PHONEMES))

    def encode(self, src, lengths):
        if bool((lengths == src.shape[1]).all()):
            _, h = self.enc(self.enc_emb(src))  # one length: no packing needed
            return h
        packed = nn.utils.rnn.pack_padded_sequence(
            self.enc_emb(src), lengths, batch_first=True, enforce_sorted=False)
        _, h = self.enc(packed)
        return h

    def forward(self, src, lengths, dec_in):
        h = self.encode(src, lengths)
        out, _ = self.dec(self.dec_emb(dec_in), h)
        return self.fc(out)

    @torch.no_grad()
    def greedy(self, src, lengths):
        h = self.encode(src, lengths)
        tok = torch.full((src.shape[0], 1), 2, dtype=torch.long)
        outs = []
        for _ in range(MAX_PHONES):
            o, h = self.dec(self.dec_emb(tok), h)
            tok = self.fc(o).argmax(-1)
            outs.append(tok)
        return torch.cat(outs, 1)


def batchify(items, gid, pid):
    src = [[gid.get(c, 1) for c in w] + [2] for w, _ in items]
    tgt = [[pid[p] for p in ph] for _, ph in items]
    n = max(len(s) for s in src)
    m = max(len(t) for t in tgt) + 1
    S = torch.zeros(len(items), n, dtype=torch.long)
    D = torch.zeros(len(items), m, dtype=torch.long)
    Y = torch.zeros(len(items), m, dtype=torch.long)
    for i, (s, t) in enumerate(zip(src, tgt)):
        S[i, : len(s)] = torch.tensor(s)
        D[i, : len(t) + 1] = torch.tensor([2] + t)
        Y[i, : len(t) + 1] = torch.tensor(t + [3])
    return S, torch.tensor([len(s) for s in src]), D, Y


def decode_ids(row):
    out = []
    for p in row.tolist():
        if p == 3:
            break
        out.append(p)
    return out


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(b)]


def evaluate(model, items, gid, pid):
    model.eval()
    errors = length = right = 0
    for k in range(0, len(items), 512):
        chunk = items[k: k + 512]
        S, L, _, _ = batchify(chunk, gid, pid)
        pred = model.greedy(S, L)
        for (w, ph), row in zip(chunk, pred):
            want = [pid[p] for p in ph]
            got = decode_ids(row)
            errors += edit_distance(got, want)
            length += len(want)
            right += got == want
    model.train()
    return 1 - errors / length, right / len(items)


def write_container(path, tensors, header, tail):
    header = dict(header)
    header["tensors"] = [[name, list(t.shape)] for name, t in tensors]
    head = json.dumps(header, separators=(",", ":")).encode()
    with open(path + ".tmp", "wb") as f:
        f.write(struct.pack("<I", len(head)))
        f.write(head)
        for _, t in tensors:
            f.write(t.detach().to(torch.float32).contiguous().numpy().astype("<f4").tobytes())
        f.write(tail)
    os.replace(path + ".tmp", path)


def export(model, path, words):
    sd = model.state_dict()
    tensors = [
        ("enc_emb", sd["enc_emb.weight"]),
        ("dec_emb", sd["dec_emb.weight"]),
        ("enc_w_ih", sd["enc.weight_ih_l0"]),
        ("enc_w_hh", sd["enc.weight_hh_l0"]),
        ("enc_b_ih", sd["enc.bias_ih_l0"]),
        ("enc_b_hh", sd["enc.bias_hh_l0"]),
        ("dec_w_ih", sd["dec.weight_ih_l0"]),
        ("dec_w_hh", sd["dec.weight_hh_l0"]),
        ("dec_b_ih", sd["dec.bias_ih_l0"]),
        ("dec_b_hh", sd["dec.bias_hh_l0"]),
        ("fc_w", sd["fc.weight"]),
        ("fc_b", sd["fc.bias"]),
    ]
    text = "".join(w + " " + " ".join(p) + "\n" for w, p in sorted(words.items()))
    write_container(path, tensors, {"graphemes": GRAPHEMES, "phonemes": PHONEMES},
                    text.encode())


def main():
    args = sys.argv[1:]
    epochs = 12
    if "--epochs" in args:
        i = args.index("--epochs")
        epochs = int(args[i + 1])
        del args[i: i + 2]
    out = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "resources",
                                            "tts", "g2p.bin")
    torch.manual_seed(1)
    random.seed(1)
    torch.set_num_threads(int(os.environ.get("G2P_THREADS", "4")))
    words = read_dictionary()
    gid = {g: i for i, g in enumerate(GRAPHEMES) if len(g) == 1}
    pid = {p: i for i, p in enumerate(PHONEMES)}
    names = sorted(words)
    held = [(w, words[w]) for i, w in enumerate(names) if i % 50 == 25]
    train = [(w, words[w]) for i, w in enumerate(names)
             if i % 50 != 25 and len(words[w]) <= MAX_PHONES]
    print(f"{len(words)} words, {len(train)} for training, {len(held)} held out", flush=True)
    model = G2p(emb=48, hidden=128)
    opt = torch.optim.Adam(model.parameters(), lr=2e-3)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, epochs)
    loss_fn = nn.CrossEntropyLoss(ignore_index=0)
    # Batches of words of one length need no packing; their order is shuffled every epoch.
    by_len = {}
    for it in train:
        by_len.setdefault(len(it[0]), []).append(it)
    batches = []
    for group in by_len.values():
        random.shuffle(group)
        batches += [group[k: k + 256] for k in range(0, len(group), 256)]
    for epoch in range(epochs):
        t0 = time.time()
        random.shuffle(batches)
        total = 0.0
        for items in batches:
            S, L, D, Y = batchify(items, gid, pid)
            logits = model(S, L, D)
            loss = loss_fn(logits.reshape(-1, logits.shape[-1]), Y.reshape(-1))
            opt.zero_grad()
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            total += loss.item()
        sched.step()
        msg = f"epoch {epoch + 1}: loss {total / len(batches):.4f} ({time.time() - t0:.0f} s)"
        if epoch % 5 == 4 or epoch == epochs - 1:
            pa, wa = evaluate(model, held, gid, pid)
            msg += f", held-out phoneme accuracy {pa:.4f}, word accuracy {wa:.4f}"
        print(msg, flush=True)
        export(model, out, words)
    pa, wa = evaluate(model, held, gid, pid)
    print(f"held-out ({len(held)} words): phoneme accuracy {pa:.4f}, word accuracy {wa:.4f}")


if __name__ == "__main__":
    main()
