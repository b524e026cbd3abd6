#include "voice/vocoder.hpp"

#include <algorithm>
#include <cmath>

namespace voice {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr float kBandHz = 12000.0f; // the envelopes cover 0 .. 12 kHz
constexpr float kTopHz = 11500.0f;  // no harmonic above this
} // namespace

Vocoder::Vocoder(unsigned bands) : bands_(std::clamp(bands, 2u, kMaxBands)) {
    unsigned taps = 2 * bands_ - 1;
    taps_prev_.assign(taps, 0.0f);
    taps_new_.assign(taps, 0.0f);
    noise_hist_.assign(taps - 1, 0.0f);
    noise_buf_.assign(taps - 1 + kHop, 0.0f);
    // The noise filter's cosine basis: tap n of band b, both halves of the symmetric sum.
    unsigned mid = bands_ - 1;
    basis_.assign(static_cast<size_t>(taps) * bands_, 0.0f);
    for (unsigned n = 0; n < taps; ++n)
        for (unsigned b = 0; b < bands_; ++b) {
            double k = kTwoPi * (static_cast<double>(n) - mid) * b / taps;
            basis_[n * bands_ + b] = static_cast<float>((b == 0 ? 1.0 : 2.0 * std::cos(k)) / taps);
        }
    reset();
}

void Vocoder::reset() {
    zc_ = 1, zs_ = 0;
    last_f0_ = 0;
    amp_prev_.fill(0.0f);
    amp_new_.fill(0.0f);
    std::fill(taps_prev_.begin(), taps_prev_.end(), 0.0f);
    std::fill(noise_hist_.begin(), noise_hist_.end(), 0.0f);
    seed_ = 0x9E3779B9u;
}

// Linear interpolation of the band amplitudes (square roots of the densities) between band
// centres, so the powers are taken once per band and not once per harmonic.
float Vocoder::amp_at(const float* amp, float hz) const {
    float pos = hz * static_cast<float>(bands_) / kBandHz - 0.5f;
    if (pos <= 0) return amp[0];
    auto i = static_cast<unsigned>(pos);
    if (i >= bands_ - 1) return amp[bands_ - 1];
    float t = pos - static_cast<float>(i);
    return amp[i] + (amp[i + 1] - amp[i]) * t;
}

void Vocoder::synth(const Frame& f, float f0_from, float f0_to, std::vector<float>& out) {
    const float* harm = f.harm();
    const float* noise = f.noise();
    size_t base = out.size();
    out.resize(base + kHop, 0.0f);
    float* y = out.data() + base;

    // Harmonic part. A harmonic of spacing f0 carries the power density times f0.
    bool voiced = f0_from > 0 && f0_to > 0;
    if (!voiced)
        f0_from = f0_to = last_f0_;
    else
        last_f0_ = f0_to;
    float f0_max = std::max(f0_from, f0_to);
    unsigned nh =
        voiced ? std::min<unsigned>(kMaxHarmonics, static_cast<unsigned>(kTopHz / f0_max)) : 0;
    if (f0_max <= 0) f0_from = f0_to = f0_max = 0;
    float f0_mid = 0.5f * (f0_from + f0_to);
    float band_amp[kMaxBands];
    for (unsigned b = 0; b < bands_; ++b)
        band_amp[b] = std::sqrt(std::pow(10.0f, harm[b]));
    float scale = std::sqrt(2.0f * f0_mid);
    for (unsigned h = 1; h <= kMaxHarmonics; ++h)
        amp_new_[h] = h <= nh ? scale * amp_at(band_amp, static_cast<float>(h) * f0_mid) : 0.0f;
    {
        unsigned top = 0;
        for (unsigned h = kMaxHarmonics; h >= 1; --h)
            if (amp_prev_[h] != 0.0f || amp_new_[h] != 0.0f) {
                top = h;
                break;
            }
        // The phase turns by a step that itself turns as the pitch glides: four sines per
        // frame instead of two per sample.
        double w0 = kTwoPi * f0_from / kVoiceRate;
        double dw = kTwoPi * (static_cast<double>(f0_to) - f0_from) / kHop / kVoiceRate;
        double uc = std::cos(w0), us = std::sin(w0), dc = std::cos(dw), ds = std::sin(dw);
        // Four samples at a time, so the four harmonic recurrences run side by side.
        for (unsigned n = 0; n < kHop && top > 0; n += 4) {
            double c2[4], s[4], s_prev[4] = {0, 0, 0, 0}, acc[4] = {0, 0, 0, 0};
            float t[4];
            for (unsigned j = 0; j < 4; ++j) {
                double zc = zc_ * uc - zs_ * us, zs = zc_ * us + zs_ * uc;
                zc_ = zc, zs_ = zs;
                double vc = uc * dc - us * ds, vs = uc * ds + us * dc;
                uc = vc, us = vs;
                c2[j] = 2.0 * zc_;
                s[j] = zs_;
                t[j] = (static_cast<float>(n + j) + 0.5f) / kHop;
            }
            for (unsigned h = 1; h <= top; ++h) {
                float a0 = amp_prev_[h], da = amp_new_[h] - amp_prev_[h];
                for (unsigned j = 0; j < 4; ++j) {
                    acc[j] += (a0 + da * t[j]) * s[j];
                    double next = c2[j] * s[j] - s_prev[j];
                    s_prev[j] = s[j];
                    s[j] = next;
                }
            }
            for (unsigned j = 0; j < 4; ++j)
                y[n + j] += static_cast<float>(acc[j]);
        }
    }
    amp_prev_ = amp_new_;
    double norm = 1.0 / std::sqrt(zc_ * zc_ + zs_ * zs_);
    zc_ *= norm, zs_ *= norm;

    // Noise part: frequency-sampled linear-phase filter. Uniform noise in [-1, 1] has variance
    // 1/3, i.e. a one-sided density of 2/(3 fs) per Hz.
    unsigned taps = 2 * bands_ - 1;
    float gains[kMaxBands];
    for (unsigned b = 0; b < bands_; ++b)
        gains[b] = std::sqrt(std::pow(10.0f, noise[b]) * kVoiceRate * 1.5f);
    for (unsigned n = 0; n < taps; ++n) {
        const float* row = basis_.data() + static_cast<size_t>(n) * bands_;
        float acc = 0;
        for (unsigned b = 0; b < bands_; ++b)
            acc += gains[b] * row[b];
        taps_new_[n] = acc;
    }
    std::copy(noise_hist_.begin(), noise_hist_.end(), noise_buf_.begin());
    for (unsigned n = 0; n < kHop; ++n) {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 17;
        seed_ ^= seed_ << 5;
        noise_buf_[taps - 1 + n] = static_cast<float>(seed_) * (2.0f / 4294967296.0f) - 1.0f;
    }
    // The taps are symmetric, so the filter is a plain dot product with the history; four
    // samples at a time keep eight sums going at once.
    for (unsigned n = 0; n < kHop; n += 4) {
        const float* x = noise_buf_.data() + n;
        float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
        for (unsigned k = 0; k < taps; ++k) {
            float p = taps_prev_[k], q = taps_new_[k];
            for (unsigned j = 0; j < 4; ++j) {
                a[j] += p * x[k + j];
                b[j] += q * x[k + j];
            }
        }
        for (unsigned j = 0; j < 4; ++j) {
            float t = (static_cast<float>(n + j) + 0.5f) / kHop;
            y[n + j] += a[j] + (b[j] - a[j]) * t;
        }
    }
    std::copy(noise_buf_.end() - static_cast<long>(taps - 1), noise_buf_.end(),
              noise_hist_.begin());
    std::swap(taps_prev_, taps_new_);
}

} // namespace voice
