// The acoustic model: symbol ids to frames. Compiled with -O3: the convolution and the layer
// norm run their inner loops over the T steps of one row, which the compiler vectorises (the
// order of the sums per value stays the written one, since nothing is reassociated).
#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/tts.hpp"

namespace speech {
namespace {

// Handed out by reference from w() for a name the model lacks, so it must live as long as the
// program. Callers test the result with empty() to see whether an optional table exists.
const std::vector<float> kEmpty;
const std::string kNone;

// Adds row `w` of a table (d values) to every step of x, or per step from a row index list.
void add_row(Tensor& x, const float* w) {
    for (size_t c = 0; c < x.channels; ++c) {
        float* __restrict row = x.v.data() + c * x.steps;
        const float v = w[c];
        for (size_t t = 0; t < x.steps; ++t)
            row[t] += v;
    }
}

// Row index[t] of the table goes to step t: with 4 channels and index[t] = 2, channel 1 gets
// table[9]. Nothing is bounds-checked here, so index needs an entry per step and the table a row
// for the largest index; check() proves the row counts.
void add_rows(Tensor& x, const float* table, const std::vector<uint32_t>& index) {
    const size_t d = x.channels;
    for (size_t c = 0; c < d; ++c) {
        float* __restrict row = x.v.data() + c * x.steps;
        for (size_t t = 0; t < x.steps; ++t)
            row[t] += table[size_t(index[t]) * d + c];
    }
}

} // namespace

namespace tts {

int64_t round_sat(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v);
    // As a double this literal is 2^63, one above the largest int64_t, so the test must be >= for
    // the cast below to stay in range.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// The negated comparisons also catch not-a-number, which leaves the bins as they are. From 12 to
// 24 bins per octave, bin 10 becomes 20; from 48 to 12, bin 1 gives 0.25, rounds to 0 and is
// lifted to 1.
void rescale_bins(std::vector<int64_t>& bins, float from_bpo, float to_bpo) {
    if (from_bpo == to_bpo || !(from_bpo > 0) || !(to_bpo > 0)) return;
    const double k = double(to_bpo) / double(from_bpo);
    for (int64_t& b : bins)
        b = std::max<int64_t>(1, round_sat(double(b) * k));
}

} // namespace tts

const std::vector<float>& Tts::w(std::string_view name) const {
    auto it = weights.find(std::string(name));
    return it == weights.end() ? kEmpty : it->second.values;
}

// Weights lie as [out, in, taps]. The output keeps the T steps of the input, and input beyond
// either end counts as zero. A missing weight or a shape that does not match x gives an empty
// tensor, which block() notices by its channel count.
Tensor Tts::conv(std::string_view name, const Tensor& x) const {
    auto wi = weights.find(std::string(name) + ".weight");
    auto bi = weights.find(std::string(name) + ".bias");
    Tensor out;
    if (wi == weights.end() || bi == weights.end() || wi->second.shape.size() != 3) return out;
    const size_t O = wi->second.shape[0], I = wi->second.shape[1], K = wi->second.shape[2];
    if (I != x.channels || K == 0 || bi->second.values.size() < O) return out;
    const size_t T = x.steps;
    const float* W = wi->second.values.data();
    const float* bias = bi->second.values.data();
    out.channels = O;
    out.steps = T;
    out.v.resize(O * T);
    const long pad = long(K / 2);
    for (size_t o = 0; o < O; ++o) {
        float* __restrict row = out.v.data() + o * T;
        std::fill(row, row + T, bias[o]);
        for (size_t i = 0; i < I; ++i) {
            const float* __restrict in = x.v.data() + i * T;
            const float* taps = W + (o * I + i) * K;
            for (size_t j = 0; j < K; ++j) {
                // Steps t whose input t + j - pad lies inside 0 .. T-1.
                const long shift = long(j) - pad;
                // With T = 5 and K = 3, tap 0 has shift -1 and fills steps 1 to 4 from inputs 0 to
                // 3; tap 2 has shift 1 and fills steps 0 to 3 from inputs 1 to 4.
                const size_t t0 = size_t(std::max<long>(0, -shift));
                const size_t t1 = size_t(std::clamp<long>(long(T) - shift, 0, long(T)));
                // On a line shorter than the kernel a tap may reach no input at all. For T = 1, K
                // = 5, tap 0 gives t0 = 2 and t1 = 1, and the unsigned length below would wrap.
                if (t0 >= t1) continue;
                const float wv = taps[j];
                const float* __restrict src = in + (long(t0) + shift);
                float* __restrict dst = row + t0;
                const size_t len = t1 - t0;
                for (size_t t = 0; t < len; ++t)
                    dst[t] += wv * src[t];
            }
        }
    }
    return out;
}

// Convolution, negatives cut to zero, normalisation across the channels of each step, then x added
// back. The last step needs as many output channels as input channels, hence the test against C.
Tensor Tts::block(std::string_view name, const Tensor& x) const {
    const std::string n(name);
    Tensor y = conv(n + ".conv", x);
    const std::vector<float>& g = w(n + ".norm.weight");
    const std::vector<float>& beta = w(n + ".norm.bias");
    const size_t C = x.channels, T = x.steps;
    if (y.channels != C || g.size() < C || beta.size() < C) return Tensor{};
    for (float& v : y.v)
        v = std::max(v, 0.0f);
    // One mean and one variance per step, taken over channels. The loops still walk channel by
    // channel because a channel's steps are adjacent in memory.
    std::vector<float> mean(T, 0.0f), var(T, 0.0f);
    const float cf = float(C);
    for (size_t c = 0; c < C; ++c) {
        const float* __restrict row = y.v.data() + c * T;
        for (size_t t = 0; t < T; ++t)
            mean[t] += row[t];
    }
    for (size_t t = 0; t < T; ++t)
        mean[t] /= cf;
    for (size_t c = 0; c < C; ++c) {
        const float* __restrict row = y.v.data() + c * T;
        for (size_t t = 0; t < T; ++t) {
            const float dv = row[t] - mean[t];
            var[t] += dv * dv;
        }
    }
    // From here var holds the standard deviation. The small term keeps the division below finite
    // when all channels of a step are equal, as when every one was cut to zero.
    for (size_t t = 0; t < T; ++t)
        var[t] = std::sqrt(var[t] / cf + 0.00001f);
    for (size_t c = 0; c < C; ++c) {
        float* __restrict row = y.v.data() + c * T;
        const float* __restrict res = x.v.data() + c * T;
        const float gc = g[c], bc = beta[c];
        for (size_t t = 0; t < T; ++t)
            row[t] = (row[t] - mean[t]) / var[t] * gc + bc + res[t];
    }
    return y;
}

// Encodes the symbols, predicts how many frames each lasts, repeats each symbol's vector that
// often and decodes the result into frames. Too few ids, a failed check() or a total of zero
// frames returns all four vectors empty.
Frames Tts::frames(std::string_view text, std::string_view speaker, float rate) const {
    Frames out;
    const Parsed parsed = parse(text, styles.empty() ? std::string_view() : "calm");
    const size_t T = parsed.ids.size();
    // The start and end ids are always present, so fewer than three means nothing to say. check()
    // has to pass before the code below, which indexes weights without testing sizes.
    if (T < 3 || !check()) return out;
    const size_t d = dim;

    // An unknown speaker, or a model with no speaker list, uses row 0. Timing is looked up by the
    // name itself, not by this row.
    const size_t s = std::min<size_t>(
        size_t(std::find(speakers.begin(), speakers.end(), speaker) - speakers.begin()),
        speakers.size());
    const size_t spk = s == speakers.size() ? 0 : s;
    float a = 1.0f, b = 1.0f;
    if (auto it = timing.find(std::string(speaker)); it != timing.end())
        a = it->second.first, b = it->second.second;
    // This multiplies frame counts, so a larger rate makes the line longer, not faster.
    const float scale = rate * a;
    const float pause = b * pause_scale;

    // Embedding with the encoder's speaker and style offsets.
    Tensor x{d, T, std::vector<float>(d * T)};
    const float* emb = w("emb.weight").data();
    for (size_t c = 0; c < d; ++c)
        for (size_t t = 0; t < T; ++t)
            x.v[c * T + t] = emb[size_t(parsed.ids[t]) * d + c];
    if (const auto& e = w("spk_e.weight"); !e.empty()) add_row(x, e.data() + spk * d);
    if (const auto& e = w("sty_e.weight"); !e.empty()) add_rows(x, e.data(), parsed.style_ids);
    for (size_t i = 0; i < enc_blocks; ++i)
        x = block("enc." + std::to_string(i), x);

    // Durations.
    Tensor h = x;
    // Only the speaker table is tested, since check() demands the style table whenever the speaker
    // one exists.
    if (const auto& e = w("spk_l.weight"); !e.empty()) {
        add_row(h, e.data() + spk * d);
        add_rows(h, w("sty_l.weight").data(), parsed.style_ids);
    }
    h = block("dur.1", block("dur.0", h));
    const Tensor L = conv("dur_out", h);
    std::vector<size_t> n(T, 0);
    size_t total = 0;
    for (size_t t = 0; t < T; ++t) {
        const std::string& sym = parsed.ids[t] < symbols.size() ? symbols[parsed.ids[t]] : kNone;
        const bool pause_sym = t != 0 && t != T - 1 && sym.size() == 1 &&
                               std::string_view(" !,-.:;?").find(sym[0]) != std::string_view::npos;
        // The network's output is read as the logarithm of the count plus one: 2.4 gives about
        // 10.02, so 10 frames at scale 1, or 15 for a pause symbol with pause 1.5.
        const float v = std::round((std::exp(L.v[t]) - 1.0f) * scale * (pause_sym ? pause : 1.0f));
        // Saturated at the frame cap; NaN and negative counts are 0.
        size_t c = v > 0 ? (v >= float(MAX_FRAMES) ? MAX_FRAMES : size_t(v)) : 0;
        // The start symbol gets at most 10 frames, 100 ms of lead-in.
        if (t == 0) c = std::min<size_t>(c, 10);
        // total never exceeds MAX_FRAMES, so the subtraction cannot wrap. At 5990 frames a symbol
        // wanting 30 gets 10, and later ones get none.
        c = std::min(c, MAX_FRAMES - total); // the line stops at the cap
        n[t] = c;
        total += c;
    }
    const size_t F = total;
    if (F == 0) return out;

    // Length regulator with the two position channels.
    Tensor r{d + 2, F, std::vector<float>((d + 2) * F, 0.0f)};
    std::vector<uint32_t> frame_style(F);
    // p is the first frame of symbol t. A symbol of 4 frames gets 0, 0.25, 0.5, 0.75 in the first
    // position channel and 0.2, 0.15, 0.1, 0.05 in the second; one of 0 frames skips the loop, so
    // nothing is divided by zero.
    for (size_t t = 0, p = 0; t < T; p += n[t], ++t) {
        const float nt = float(n[t]);
        for (size_t m = 0; m < n[t]; ++m) {
            frame_style[p + m] = parsed.style_ids[t];
            r.v[d * F + p + m] = float(m) / nt;
            r.v[(d + 1) * F + p + m] = float(n[t] - m) / 20.0f;
        }
        for (size_t c = 0; c < d; ++c)
            std::fill_n(r.v.data() + c * F + p, n[t], x.v[c * T + t]);
    }

    Tensor y = conv("dec_in", r);
    if (const auto& e = w("spk_d.weight"); !e.empty()) {
        add_row(y, e.data() + spk * d);
        add_rows(y, w("sty_d.weight").data(), frame_style);
    }
    for (size_t i = 0; i < dec_blocks; ++i)
        y = block("dec." + std::to_string(i), y);
    const Tensor o = conv("out", y);
    const size_t C = o.channels, P = phone;
    const float* norm = w("norm").data();

    out.phone_feats.resize(F * P);
    out.frame_bins.resize(F);
    out.log_amp.resize(F);
    out.feats.resize(3 * F);
    // Undoes the normalisation: norm holds one offset per output channel, then one scale per
    // channel, which is why the scale sits C places further on.
    auto value = [&](size_t c, size_t f) { return o.v[c * F + f] * norm[C + c] + norm[c]; };
    for (size_t c = 0; c < P; ++c)
        for (size_t f = 0; f < F; ++f)
            out.phone_feats[f * P + c] = value(c, f);
    for (size_t f = 0; f < F; ++f) {
        // The pitch channel counts octaves, so 1.5 at 24 bins per octave is bin 36. Not-a-number
        // becomes 0 in round_sat and ends up as bin 1.
        const int64_t bin = tts::round_sat(double(std::round(value(P, f) * bpo)));
        out.frame_bins[f] = bin < 2 ? 1 : bin;
        out.log_amp[f] = value(P + 1, f);
        for (size_t k = 0; k < 3; ++k)
            out.feats[3 * f + k] = value(P + 2 + k, f);
    }
    return out;
}

} // namespace speech
