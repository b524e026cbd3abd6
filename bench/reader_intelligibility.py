#!/usr/bin/python3
"""How well people could follow the built-in reader, beside the outside speech programs.

The 20 held-out sentences of tools/train_reader.py (never trained on) are spoken five ways:
  reader+wren     the built-in reader through Wren's decoder and vocoder (the built-in road)
  espeak-ng       espeak-ng alone, at 150 words a minute (the outside road without a voice)
  espeak-ng+wren  espeak-ng converted through Wren (the outside road of an AI voice when the
                  reader is missing)
  festival        Festival's kal diphone voice alone
  festival+wren   Festival converted through Wren, the bar the reader through Wren aims at
Each is recognised by pocketsphinx (Debian's en-us model) and scored as word error rate
against the sentence. The last line says whether the reader through Wren reaches the bar.

Needs the build's bc_reader_voice (make build), espeak-ng, festival, festvox-kallpc16k, sox,
pocketsphinx and pocketsphinx-en-us (bench-only: apt-get install them by hand).

Usage: reader_intelligibility.py [--model tts.bin] [--work DIR]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import train_reader as tr  # noqa: E402

ROADS = ["reader+wren", "espeak-ng", "espeak-ng+wren", "festival", "festival+wren"]


def to_16k(src, dst):
    # -R: the same dither every run, so the same audio is always recognised alike.
    subprocess.run(["sox", "-R", src, "-r", "16000", "-b", "16", "-c", "1", dst], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default=tr.OUT, help="the reader's tts.bin (g2p.bin beside it)")
    ap.add_argument("--work", default=None, help="folder for the WAVs (default: a temporary one)")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="bc-reader-wer-")
    os.makedirs(work, exist_ok=True)
    lines = os.path.join(work, "lines.txt")
    with open(lines, "w") as f:
        f.write("\n".join(tr.HELD_OUT) + "\n")
    subprocess.run([tr.TOOL, "render", tr.VOICE, a.model, lines, os.path.join(work, "reader")],
                   check=True, stdout=subprocess.DEVNULL)
    wavs = {r: [] for r in ROADS}
    with open(os.path.join(work, "convert.txt"), "w") as conv:
        for k, s in enumerate(tr.HELD_OUT):
            wavs["reader+wren"].append(os.path.join(work, "reader", f"{k:03d}.wav"))
            es = os.path.join(work, f"espeak_{k:03d}.wav")
            subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", es, s], check=True)
            fe = os.path.join(work, f"festival_{k:03d}.wav")
            subprocess.run(["festival", "--batch", "(voice_kal_diphone)",
                            f'(utt.save.wave (utt.synth (Utterance Text "{tr.scheme_text(s)}"))'
                            f' "{fe}" \'riff)'], check=True, stdout=subprocess.DEVNULL)
            for road, src in (("espeak-ng", es), ("festival", fe)):
                wavs[road].append(src)
                wavs[road + "+wren"].append(src[:-4] + "_wren.wav")
                conv.write(f"{src} {src[:-4]}_wren.wav\n")
    subprocess.run([tr.TOOL, "convert", tr.VOICE, os.path.join(work, "convert.txt")], check=True,
                   stdout=subprocess.DEVNULL)
    rates = {}
    for road in ROADS:
        errors = words = 0
        for k, s in enumerate(tr.HELD_OUT):
            w16 = wavs[road][k][:-4] + "_16k.wav"
            to_16k(wavs[road][k], w16)
            ref = " ".join(re.findall(r"[a-z']+", s.lower()))
            e, n = tr.wer(ref, tr.recognise(w16))
            errors += e
            words += n
        rates[road] = errors / words
        print(f"word error rate, {road:15s} {errors:3d}/{words} = {rates[road]:.3f}", flush=True)
    bar = rates["festival+wren"]
    verdict = "reaches" if rates["reader+wren"] <= bar else "does not reach"
    print(f"the reader through Wren {verdict} the bar of Festival through Wren "
          f"({rates['reader+wren']:.3f} against {bar:.3f})")


if __name__ == "__main__":
    main()
