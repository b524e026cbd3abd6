#include "voice/vocoder.hpp"

#include <algorithm>
#include <cmath>

namespace voice {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr float kBandHz = 12000.0f; // the envelopes cover 0 .. 12 kHz
constexpr float kTopHz = 11500.0f;  // no harmonic above this
constexpr float kHalfLn10 = 1.1512925464970229f;
constexpr unsigned kGroup = 8;
// sqrt(fs 3/2): uniform noise in [-1, 1] has variance 1/3, a one-sided density of 2/(3 fs).
const float kNoiseScale = std::sqrt(static_cast<float>(kVoiceRate) *
                                    1.5f); // samples whose harmonic recurrences run side by side

// The hot loops are built twice, for any x86-64 and for AVX2 (picked when the program
// starts): every lane does the same IEEE operations in the same order in both, so the
// output does not depend on the machine.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define BC_VOCODER_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BC_VOCODER_CLONES
#endif

// kGroup samples of the harmonic sum: sin(h phase) by the recurrence over h, the amplitudes
// a0 + da t cross-faded over the frame. c2 is 2 cos(phase), s the fundamental's sine, t the
// sample's place in the frame.
BC_VOCODER_CLONES
void harmonic_group(const float* a0, const float* da, unsigned top, const double* c2,
                    const double* s1, const float* t, float* y) {
    double s[kGroup], s_prev[kGroup], acc0[kGroup], acc1[kGroup];
    for (unsigned j = 0; j < kGroup; ++j)
        s[j] = s1[j], s_prev[j] = 0, acc0[j] = 0, acc1[j] = 0;
    for (unsigned h = 1; h <= top; ++h) {
        const double a = a0[h], d = da[h];
        for (unsigned j = 0; j < kGroup; ++j) {
            acc0[j] += a * s[j];
            acc1[j] += d * s[j];
            double next = c2[j] * s[j] - s_prev[j];
            s_prev[j] = s[j];
            s[j] = next;
        }
    }
    for (unsigned j = 0; j < kGroup; ++j)
        y[j] += static_cast<float>(acc0[j] + acc1[j] * t[j]);
}

// The noise filter over a frame: taps are symmetric (half of them given, the centre last), so
// the samples k and taps - 1 - k from an output share a tap and are added first. Both the
// previous and the new frame's filter run, and the output fades from one to the other.
BC_VOCODER_CLONES
void noise_frame(const float* x, const float* prev, const float* next, unsigned half,
                 const float* fade, float* y) {
    float a[kHop], b[kHop];
    const unsigned taps = 2 * half - 1, mid = half - 1;
    for (unsigned n = 0; n < kHop; ++n) {
        a[n] = prev[mid] * x[n + mid];
        b[n] = next[mid] * x[n + mid];
    }
    for (unsigned k = 0; k < mid; ++k) {
        const float p = prev[k], q = next[k];
        const float* lo = x + k;
        const float* hi = x + (taps - 1 - k);
        for (unsigned n = 0; n < kHop; ++n) {
            float u = lo[n] + hi[n];
            a[n] += p * u;
            b[n] += q * u;
        }
    }
    for (unsigned n = 0; n < kHop; ++n)
        y[n] += a[n] + (b[n] - a[n]) * fade[n];
}

} // namespace

Vocoder::Vocoder(unsigned bands) : bands_(std::clamp(bands, 2u, kMaxBands)) {
    unsigned taps = 2 * bands_ - 1;
    taps_prev_.assign(bands_, 0.0f);
    taps_new_.assign(bands_, 0.0f);
    noise_hist_.assign(taps - 1, 0.0f);
    noise_buf_.assign(taps - 1 + kHop, 0.0f);
    // The noise filter's cosine basis: tap n of band b, both halves of the symmetric sum. The
    // taps are symmetric about the centre, so only the first half and the centre are kept.
    unsigned mid = bands_ - 1;
    basis_.assign(static_cast<size_t>(bands_) * bands_, 0.0f);
    for (unsigned n = 0; n < bands_; ++n)
        for (unsigned b = 0; b < bands_; ++b) {
            double k = kTwoPi * (static_cast<double>(n) - mid) * b / taps;
            basis_[n * bands_ + b] = static_cast<float>((b == 0 ? 1.0 : 2.0 * std::cos(k)) / taps);
        }
    for (unsigned n = 0; n < kHop; ++n)
        fade_[n] = (static_cast<float>(n) + 0.5f) / kHop;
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
        band_amp[b] = std::exp(harm[b] * kHalfLn10); // the square root of 10^harm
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
        std::array<float, kMaxHarmonics + 1> da;
        for (unsigned h = 1; h <= top; ++h)
            da[h] = amp_new_[h] - amp_prev_[h];
        // The phase turns by a step that itself turns as the pitch glides: four sines per
        // frame instead of two per sample.
        double w0 = kTwoPi * f0_from / kVoiceRate;
        double dw = kTwoPi * (static_cast<double>(f0_to) - f0_from) / kHop / kVoiceRate;
        double uc = std::cos(w0), us = std::sin(w0), dc = std::cos(dw), ds = std::sin(dw);
        for (unsigned n = 0; n < kHop && top > 0; n += kGroup) {
            double c2[kGroup], s1[kGroup];
            for (unsigned j = 0; j < kGroup; ++j) {
                double zc = zc_ * uc - zs_ * us, zs = zc_ * us + zs_ * uc;
                zc_ = zc, zs_ = zs;
                double vc = uc * dc - us * ds, vs = uc * ds + us * dc;
                uc = vc, us = vs;
                c2[j] = 2.0 * zc_;
                s1[j] = zs_;
            }
            harmonic_group(amp_prev_.data(), da.data(), top, c2, s1, fade_.data() + n, y + n);
        }
    }
    amp_prev_ = amp_new_;
    double norm = 1.0 / std::sqrt(zc_ * zc_ + zs_ * zs_);
    zc_ *= norm, zs_ *= norm;

    // Noise part: frequency-sampled linear-phase filter.
    float gains[kMaxBands];
    for (unsigned b = 0; b < bands_; ++b)
        gains[b] = std::exp(noise[b] * kHalfLn10) * kNoiseScale;
    for (unsigned n = 0; n < bands_; ++n) {
        const float* row = basis_.data() + static_cast<size_t>(n) * bands_;
        float acc = 0;
        for (unsigned b = 0; b < bands_; ++b)
            acc += gains[b] * row[b];
        taps_new_[n] = acc;
    }
    unsigned taps = 2 * bands_ - 1;
    std::copy(noise_hist_.begin(), noise_hist_.end(), noise_buf_.begin());
    for (unsigned n = 0; n < kHop; ++n) {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 17;
        seed_ ^= seed_ << 5;
        noise_buf_[taps - 1 + n] = static_cast<float>(seed_) * (2.0f / 4294967296.0f) - 1.0f;
    }
    noise_frame(noise_buf_.data(), taps_prev_.data(), taps_new_.data(), bands_, fade_.data(), y);
    std::copy(noise_buf_.end() - static_cast<long>(taps - 1), noise_buf_.end(),
              noise_hist_.begin());
    std::swap(taps_prev_, taps_new_);
}

} // namespace voice
