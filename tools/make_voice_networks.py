#!/usr/bin/python3
"""Builds the three networks of a designed AI voice (no training: every weight is a formula).

  phone_step.onnx   audio[1,400] (16 kHz)  -> phone[1,32]   log10 power density per Hz on
                    32 triangular bands of 250 Hz spacing and width, 0..8 kHz
  pitch_step.onnx   audio[1,1024] (16 kHz) -> logits[1,BINS], feats[1,3]
                    harmonic summation with a half-harmonic penalty over the magnitude
                    spectrum; bin b means 55 * 2^(b/BPO) Hz. feats = [voicing 0..1,
                    log10 mean power, peakiness]
  decoder_step.onnx phone[1,32], f0_bin int64[1], side[1,4] -> frame[1,96]
                    48 harmonic then 48 noise log10 densities on 250 Hz bands, 0..12 kHz:
                    the input envelope (extended above 8 kHz, resonances moved by --formant),
                    split by voicing (side[1]) times each band's harmonic share

  stream_q1.onnx    (--stream) a streaming voice model for tests: audio[1,320] ->
                    audio_out[1,960] at 48 kHz, each sample repeated three times plus the
                    state, and state_out_0 = state_in_0 + 1, so the steps since a reset show

Usage: make_voice_networks.py OUT_DIR [--target-f0 HZ] [--formant FACTOR]
                              [--voice-json ID NAME DESCRIPTION COLOR] [--stream]

The shipped voice Wren is: --target-f0 210 --formant 1.12 --voice-json wren Wren ...
"""
import argparse
import json
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

RATE = 16000
PHONE_N = 400
PITCH_N = 1024
BANDS_IN = 32
BANDS_OUT = 48
BAND_HZ = 250.0
BPO = 48
BINS = 240  # 55 Hz .. 55 * 2^5 = 1760 Hz
PITCH_TOP_HZ = 2000.0
GAIN_LOG10 = -math.log10(4.0)  # half the amplitude: the engine doubles AI voice output
DEC_CONTEXT = 6  # past phone frames a learnt decoder sees through its state


def const(name, arr):
    return numpy_helper.from_array(np.asarray(arr, dtype=np.float32), name)


def hann(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)


def power_spectrum(n, k, n_fft=None):
    """Nodes from `audio` to `pw`: bins 0 .. k-1 of the one-sided power spectrum of the
    Hann-windowed frame of n samples, zero-padded to n_fft (initializers fold_*, cos_b, sin_b).

    The transform is a matrix product, not the runtime's DFT: only the low bins are wanted,
    and for one frame the DFT costs more (it recomputes its twiddles on every run). Measured
    from the frame's centre c, the window is even, so the samples c + t and c - t share a
    cosine and a sine of opposite signs: their sum meets the cosines and their difference the
    sines, which halves the product. Moving the origin only turns the phase, which the power
    does not see. The window's first sample is 0, so every other sample has a partner."""
    c = n // 2
    taus = np.arange(c)
    w = 2 * np.pi * taus[:, None] * np.arange(k)[None, :] / (n_fft or n)
    win = hann(n).astype(np.float64)[c + taus][:, None]
    cos_b = np.cos(w) * win
    cos_b[0] *= 0.5  # the centre sample is in both halves of the sum
    sin_b = np.sin(w) * win
    i64 = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.int64), name)  # noqa: E731
    nodes = [
        helper.make_node("Slice", ["audio", "fold_c", "fold_end", "axes1"], ["ahead"]),
        helper.make_node("Slice", ["audio", "fold_c", "fold_zero", "axes1", "fold_back"],
                         ["behind"]),
        helper.make_node("Add", ["ahead", "behind"], ["even"]),
        helper.make_node("Sub", ["ahead", "behind"], ["odd"]),
        helper.make_node("MatMul", ["even", "cos_b"], ["re"]),
        helper.make_node("MatMul", ["odd", "sin_b"], ["im"]),
        helper.make_node("Mul", ["re", "re"], ["re2"]),
        helper.make_node("Mul", ["im", "im"], ["im2"]),
        helper.make_node("Add", ["re2", "im2"], ["pw"]),
    ]
    inits = [i64("fold_c", [c]), i64("fold_end", [n]), i64("fold_zero", [0]),
             i64("fold_back", [-1]), i64("axes1", [1]),
             const("cos_b", cos_b.astype(np.float32)), const("sin_b", sin_b.astype(np.float32))]
    return nodes, inits


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="brindlecast-tools")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


PHONE_FFT = 512  # the phone window, zero-padded to a power of two for the fast transform


def phone_pool():
    k = PHONE_FFT // 2 + 1
    freqs = np.arange(k) * RATE / PHONE_FFT
    # Triangular bands centred at (b + 0.5) * 250 Hz, 250 Hz wide at the base. Twice as wide,
    # they filled the valley after a low voice's first resonance from the resonance itself (by
    # up to 20 dB), and resynthesised low men's voices lost a third more words to a
    # recogniser. The window's own 80 Hz spread still carries a harmonic that sits on a band
    # edge into both bands.
    pool = np.zeros((k, BANDS_IN), dtype=np.float64)
    for b in range(BANDS_IN):
        centre = (b + 0.5) * BAND_HZ
        w = np.maximum(0.0, 1.0 - np.abs(freqs - centre) / (BAND_HZ / 2))
        pool[:, b] = w / max(w.sum(), 1e-9)
    # A Hann-windowed tone of amplitude A over N samples, transformed at length L, puts
    # (3/32) L N A^2 into its one-sided bins, so a bin sum S is a power of (16/3) S / (L N);
    # per bin of width fs/L that is a density per Hz of (16/3) S / (N fs).
    pool *= (16.0 / 3.0) / (PHONE_N * RATE)
    return pool


def spectrum(frames, n, k, n_fft=None):
    """What the power-spectrum nodes compute, in numpy, for frames [T, n]: bins 0 .. k-1."""
    xw = frames * hann(n)
    return (np.abs(np.fft.rfft(xw, n_fft or n, axis=1)) ** 2)[:, :k]


def phone_forward(frames):
    """The phone network in numpy: frames [T, PHONE_N] -> [T, BANDS_IN]."""
    pw = spectrum(frames, PHONE_N, PHONE_FFT // 2 + 1, PHONE_FFT)
    return np.log10(pw @ phone_pool() + 1e-12)


def phone_net(path):
    k = PHONE_FFT // 2 + 1
    spec_nodes, spec_inits = power_spectrum(PHONE_N, k, PHONE_FFT)
    nodes = spec_nodes + [
        helper.make_node("MatMul", ["pw", "pool"], ["bp"]),
        helper.make_node("Add", ["bp", "eps"], ["bpe"]),
        helper.make_node("Log", ["bpe"], ["ln"]),
        helper.make_node("Mul", ["ln", "inv_ln10"], ["phone"]),
    ]
    g = helper.make_graph(
        nodes, "phone",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, PHONE_N])],
        [helper.make_tensor_value_info("phone", TensorProto.FLOAT, [1, BANDS_IN])],
        spec_inits + [const("pool", phone_pool().astype(np.float32)), const("eps", [1e-12]),
                      const("inv_ln10", [1.0 / math.log(10.0)])])
    save(g, path)


PITCH_K = int(PITCH_TOP_HZ * PITCH_N / RATE) + 1
# The subharmonic guard: a candidate loses this share of the score of the candidate an octave
# above it. The true pitch's octave above finds its odd harmonics missing (they sit on that
# candidate's half-harmonic penalties) and scores low, while the octave below the true pitch
# shares every even harmonic with it, so the guard sinks the subharmonic and not the pitch.
GUARD = 0.7


def pitch_score():
    k = PITCH_K
    bin_hz = RATE / PITCH_N
    score = np.zeros((k, BINS), dtype=np.float64)

    def add(col, hz, weight):
        pos = hz / bin_hz
        i = int(math.floor(pos))
        t = pos - i
        if i + 1 < k:
            score[i, col] += weight * (1 - t)
            score[i + 1, col] += weight * t

    for b in range(BINS):
        f0 = 55.0 * 2 ** (b / BPO)
        h = 1
        while h * f0 < PITCH_TOP_HZ and h <= 12:
            add(b, h * f0, 0.84 ** (h - 1))
            add(b, (h - 0.5) * f0, -0.5 * 0.84 ** (h - 1))
            h += 1
    return score


def pitch_guarded(score):
    """The score matrix with the subharmonic guard folded in: what the network computes."""
    shift = np.zeros((BINS, BINS))
    for b in range(BINS - BPO):
        shift[b + BPO, b] = 1.0
    return score @ (np.eye(BINS) - GUARD * shift)


def pitch_forward(frames):
    """The pitch network in numpy: frames [T, PITCH_N] -> logits [T, BINS], feats [T, 3]."""
    pw = spectrum(frames, PITCH_N, PITCH_K)
    cmag = np.sqrt(np.sqrt(pw + 1e-10))
    score = pitch_score()
    raw = cmag @ score
    logits = cmag @ pitch_guarded(score)
    peaky = raw.max(axis=1) / (cmag.sum(axis=1) + 1e-10)
    xw = frames * hann(PITCH_N)
    loud = np.log10((xw * xw).mean(axis=1) + 1e-10)
    sig = lambda v: 1.0 / (1.0 + np.exp(-v))  # noqa: E731
    voicing = sig((peaky - PEAK_AT) * PEAK_SLOPE) * sig((loud - FLOOR) * FLOOR_SLOPE)
    return logits, np.stack([voicing, loud, peaky], axis=1)


PEAK_AT, PEAK_SLOPE, FLOOR, FLOOR_SLOPE = 0.055, 120.0, -6.0, 6.0


def pitch_net(path):
    k = PITCH_K
    spec_nodes, spec_inits = power_spectrum(PITCH_N, k)
    nodes = spec_nodes + [
        helper.make_node("Add", ["pw", "eps"], ["pwe"]),
        # Fourth root of power: square-root magnitude, so strong low harmonics don't drown
        # the rest of the series.
        helper.make_node("Sqrt", ["pwe"], ["mag"]),
        helper.make_node("Sqrt", ["mag"], ["cmag"]),
        helper.make_node("MatMul", ["cmag", "score"], ["raw"]),
        # The subharmonic guard as pitch_guarded folds it in: each score less GUARD times the
        # score an octave above.
        helper.make_node("Slice", ["raw", "octave", "bins", "axes1"], ["above"]),
        helper.make_node("Pad", ["above", "octave_pad"], ["above_pad"]),
        helper.make_node("Mul", ["above_pad", "guard"], ["sink"]),
        helper.make_node("Sub", ["raw", "sink"], ["logits"]),
        # Peakiness: the best unguarded score against the spectrum's total.
        helper.make_node("ReduceMax", ["raw"], ["best"], axes=[1], keepdims=1),
        helper.make_node("ReduceSum", ["cmag", "axes1"], ["total"], keepdims=1),
        helper.make_node("Add", ["total", "eps"], ["total_e"]),
        helper.make_node("Div", ["best", "total_e"], ["peaky"]),
        # Loudness: log10 of the mean power of the windowed frame.
        helper.make_node("Mul", ["audio", "win"], ["xw"]),
        helper.make_node("ReduceSumSquare", ["xw"], ["ss"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["ss", "inv_n"], ["ms"]),
        helper.make_node("Add", ["ms", "eps"], ["mse"]),
        helper.make_node("Log", ["mse"], ["lnms"]),
        helper.make_node("Mul", ["lnms", "inv_ln10"], ["loud"]),
        # Voicing: peaky enough and above the noise floor, both sigmoids at once.
        helper.make_node("Concat", ["peaky", "loud"], ["pl"], axis=1),
        helper.make_node("Sub", ["pl", "v_at"], ["pl0"]),
        helper.make_node("Mul", ["pl0", "v_slope"], ["pl1"]),
        helper.make_node("Sigmoid", ["pl1"], ["pls"]),
        helper.make_node("ReduceProd", ["pls"], ["voicing"], axes=[1], keepdims=1),
        helper.make_node("Concat", ["voicing", "loud", "peaky"], ["feats"], axis=1),
    ]
    g = helper.make_graph(
        nodes, "pitch",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, PITCH_N])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, BINS]),
         helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, 3])],
        spec_inits + [
            const("win", hann(PITCH_N)), const("score", pitch_score().astype(np.float32)),
            numpy_helper.from_array(np.array([BPO], dtype=np.int64), "octave"),
            numpy_helper.from_array(np.array([BINS], dtype=np.int64), "bins"),
            numpy_helper.from_array(np.array([0, 0, 0, BPO], dtype=np.int64), "octave_pad"),
            const("guard", [GUARD]),
            const("eps", [1e-10]), const("inv_n", [1.0 / PITCH_N]),
            const("inv_ln10", [1.0 / math.log(10.0)]),
            const("v_at", [[PEAK_AT, FLOOR]]), const("v_slope", [[PEAK_SLOPE, FLOOR_SLOPE]])])
    save(g, path)


VOICED_FROM, VOICED_TO = 0.3, 0.7
BREATH = 0.97  # the share of a fully voiced band's noise that the harmonics take


def voicing_nodes(inp, out):
    """The harmonic share of a frame from the pitch network's voicing: none up to 0.3, all
    from 0.7, linear between. A pitch window that still holds the end of a vowel reports some
    voicing while the next sound has begun; without this cut its harmonics would buzz on into
    the next consonant 10 dB down (initializers v_from, v_span, zero_f, one_f)."""
    return [
        helper.make_node("Sub", [inp, "v_from"], [out + "_0"]),
        helper.make_node("Div", [out + "_0", "v_span"], [out + "_1"]),
        helper.make_node("Clip", [out + "_1", "zero_f", "one_f"], [out]),
    ]


def voicing_inits():
    return [const("v_from", [VOICED_FROM]), const("v_span", [VOICED_TO - VOICED_FROM]),
            const("zero_f", 0.0), const("one_f", 1.0)]


def voiced_share(v):
    """voicing_nodes in numpy."""
    return np.clip((v - VOICED_FROM) / (VOICED_TO - VOICED_FROM), 0.0, 1.0)


def band_share():
    """The harmonic share of each output band in a fully voiced frame: all of it up to 3 kHz,
    falling to 15 % by 6.4 kHz, where voiced speech is mostly breath."""
    hz = (np.arange(BANDS_OUT) + 0.5) * BAND_HZ
    return np.clip(1.0 - (hz - 3000.0) / 4000.0, 0.15, 1.0).astype(np.float32)


def decoder_net(path, formant=1.0):
    # Output band b (centre (b + 0.5) * 250 Hz) reads the input envelope at centre / formant,
    # interpolating between the two nearest input bands: a formant factor above 1 moves every
    # resonance up (a shorter vocal tract), 1 keeps the envelope as it is.
    ext = np.zeros((BANDS_IN, BANDS_OUT), dtype=np.float32)
    bias = np.full((BANDS_OUT,), GAIN_LOG10, dtype=np.float32)
    for b in range(BANDS_OUT):
        pos = (b + 0.5) / formant - 0.5
        if pos <= BANDS_IN - 1:
            pos = max(pos, 0.0)
            i = int(math.floor(pos))
            t = pos - i
            ext[i, b] += 1.0 - t
            if t > 0:
                ext[i + 1, b] += t
        else:
            # Above 8 kHz: the top band, falling 1 dB per band.
            ext[BANDS_IN - 1, b] = 1.0
            bias[b] += -0.1 * (pos - (BANDS_IN - 1))
    # Few and small operations: at this size the runtime's cost is per node, not per value.
    # The envelope twice over, for the harmonic and the noise halves of the frame.
    ext2 = np.concatenate([ext, ext], axis=1)
    bias2 = np.concatenate([bias, bias])[None, :]
    # The frame's voicing as voicing_nodes maps it (before the clip): side . pick + offset.
    pick = np.zeros((4, 1), dtype=np.float32)
    pick[1, 0] = 1.0 / (VOICED_TO - VOICED_FROM)
    offset = np.array([[-VOICED_FROM / (VOICED_TO - VOICED_FROM)]], dtype=np.float32)
    # (v, 1 - breath v) from the per-band voicing v.
    split = np.concatenate([np.eye(BANDS_OUT), -BREATH * np.eye(BANDS_OUT)], axis=1)
    split_bias = np.concatenate([np.zeros(BANDS_OUT), np.ones(BANDS_OUT)])[None, :]
    nodes = [
        helper.make_node("Gemm", ["phone", "ext2", "bias2"], ["env"]),
        helper.make_node("Gemm", ["side", "pick", "offset"], ["v_lin"]),
        helper.make_node("Clip", ["v_lin", "zero_f", "one_f"], ["v_raw"]),
        # Voicing per band: the frame's voicing times the share of each band that voiced
        # speech keeps harmonic, so a voiced frame is harmonic low and breathy high.
        helper.make_node("Mul", ["v_raw", "band_share"], ["v_band"]),
        helper.make_node("Clip", ["v_band", "v_lo", "one_f"], ["v"]),
        helper.make_node("Gemm", ["v", "split", "split_bias"], ["shares"]),
        helper.make_node("Log", ["shares"], ["ln_shares"]),
        helper.make_node("Mul", ["ln_shares", "inv_ln10"], ["lg_shares"]),
        helper.make_node("Add", ["env", "lg_shares"], ["frame"]),
    ]
    g = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("phone", TensorProto.FLOAT, [1, BANDS_IN]),
         helper.make_tensor_value_info("f0_bin", TensorProto.INT64, [1]),
         helper.make_tensor_value_info("side", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("frame", TensorProto.FLOAT, [1, 2 * BANDS_OUT])],
        [const("ext2", ext2), const("bias2", bias2), const("pick", pick), const("offset", offset),
         const("band_share", band_share()[None, :]), const("v_lo", 1e-4),
         const("split", split), const("split_bias", split_bias), const("zero_f", 0.0),
         const("one_f", 1.0), const("inv_ln10", [1.0 / math.log(10.0)])])
    save(g, path)


def stream_net(path):
    rep = np.zeros((320, 960), dtype=np.float32)
    for i in range(320):
        rep[i, 3 * i:3 * i + 3] = 1.0
    nodes = [
        helper.make_node("MatMul", ["audio", "rep"], ["up"]),
        helper.make_node("Add", ["up", "state_in_0"], ["audio_out"]),
        helper.make_node("Add", ["state_in_0", "one"], ["state_out_0"]),
    ]
    g = helper.make_graph(
        nodes, "stream",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 320]),
         helper.make_tensor_value_info("state_in_0", TensorProto.FLOAT, [1, 1])],
        [helper.make_tensor_value_info("audio_out", TensorProto.FLOAT, [1, 960]),
         helper.make_tensor_value_info("state_out_0", TensorProto.FLOAT, [1, 1])],
        [const("rep", rep), const("one", [1.0])])
    save(g, path)


def spec():
    return {"version": 1, "phone_dim": BANDS_IN, "pitch_bins": BINS,
            "pitch_bins_per_octave": BPO, "bands": BANDS_OUT,
            "phone_window": PHONE_N, "pitch_window": PITCH_N}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--target-f0", type=float, default=220.0)
    ap.add_argument("--voice-json", nargs=4, metavar=("ID", "NAME", "DESCRIPTION", "COLOR"))
    ap.add_argument("--formant", type=float, default=1.0)
    ap.add_argument("--stream", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.stream:
        stream_net(os.path.join(a.out, "stream_q1.onnx"))
    phone_net(os.path.join(a.out, "phone_step.onnx"))
    pitch_net(os.path.join(a.out, "pitch_step.onnx"))
    decoder_net(os.path.join(a.out, "decoder_step.onnx"), a.formant)
    neural = {"phone": "phone_step.onnx", "pitch": "pitch_step.onnx",
              "decoder": "decoder_step.onnx", "target_f0": a.target_f0, "spec": spec()}
    if a.voice_json:
        vid, name, desc, color = a.voice_json
        doc = {"id": vid, "name": name, "description": desc, "color": color,
               "category": "AI", "neural": neural}
        with open(os.path.join(a.out, "voice.json"), "w") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")
    else:
        with open(os.path.join(a.out, "neural.json"), "w") as f:
            json.dump(neural, f, indent=2)
            f.write("\n")


if __name__ == "__main__":
    main()
