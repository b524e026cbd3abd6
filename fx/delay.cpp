// Stages built on the delay line: echo, vibrato, reverb, reverse, and the two-tap shifters.
#include "fx/stages_delay.hpp"
#include "fx/stages_pitch.hpp"

namespace fx {

void Echo::process(std::span<float> s) noexcept {
    DenormalGuard guard;
    for (float& x : s) {
        // The sample written m samples before this one.
        float e = line.buffer[(line.index + 1 - m) & line.mask];
        line.write(finite_or_zero(x + feedback * e));
        x = x + mix * e;
    }
}

void Vibrato::process(std::span<float> s) noexcept {
    for (float& x : s) {
        line.write(finite_or_zero(x));
        float sn = std::sin(TWO_PI * phase);
        phase = std::fmod(phase + rate, 1.0f);
        x = line.read((0.5f * sn + 0.5f) * depth + 1.0f);
    }
}

Reverb::Reverb(float size, float damp_, float mix_)
    : room(0.7f + 0.28f * clampf(size, 0.0f, 1.0f)), damp(0.4f * clampf(damp_, 0.0f, 1.0f)),
      mix(mix_) {
    static constexpr int comb_base[] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr int allpass_base[] = {556, 441, 341, 225};
    const float scale = 1.0884354f;
    combs.reserve(8);
    for (int n : comb_base) {
        uint64_t L = count(static_cast<float>(n) * scale);
        combs.push_back(Comb{Delay(pow2(L + 4)), L});
    }
    allpasses.reserve(4);
    for (int n : allpass_base) {
        uint64_t L = count(static_cast<float>(n) * scale);
        allpasses.push_back(AllPass{Delay(pow2(L + 4)), L});
    }
}

void Reverb::process(std::span<float> s) noexcept {
    DenormalGuard guard;
    for (float& x : s) {
        const float in = finite_or_zero(x);
        float sum = 0.0f;
        // Each line is read before it is written, L samples back, as the echo reads.
        for (auto& c : combs) {
            float y = c.line.buffer[(c.line.index + 1 - c.length) & c.line.mask];
            c.store = c.store * damp + (1.0f - damp) * y;
            c.line.write(c.store * room + 0.015f * in);
            sum += y;
        }
        for (auto& a : allpasses) {
            float y = a.line.buffer[(a.line.index + 1 - a.length) & a.line.mask];
            a.line.write(0.5f * y + sum);
            sum = y - sum;
        }
        // With a finite input only an overflow (samples far beyond full scale) can put a
        // non-finite value into a line; it reaches the sum within one comb length, and the
        // reverb then starts over rather than ring with it for good.
        if (!std::isfinite(sum)) {
            reset();
            sum = 0.0f;
        }
        x = x + 3.0f * mix * sum;
    }
}

void Reverb::reset() noexcept {
    for (auto& c : combs) {
        c.line.clear();
        c.store = 0.0f;
    }
    for (auto& a : allpasses)
        a.line.clear();
}

void Reverse::process(std::span<float> s) noexcept {
    const uint64_t W = window;
    const uint64_t h = W / 2;
    const float Wf = static_cast<float>(W);
    for (float& x : s) {
        line.write(finite_or_zero(x));
        uint64_t i = counter++;
        if (i < W) {
            x = 0.0f;
            continue;
        }
        uint64_t f = (i - W) % h;
        uint64_t l = (i - W) / h;
        float a = std::sin(PI * (static_cast<float>(f) + 0.5f) / Wf);
        float y = a * a * line.at(2 * f + 1);
        if (l >= 1) {
            uint64_t g = f + h;
            float b = std::sin(PI * (static_cast<float>(g) + 0.5f) / Wf);
            y += b * b * line.at(2 * g + 1);
        }
        x = y;
    }
}

void Chorus::process(std::span<float> s) noexcept {
    if (shifters.empty()) {
        // No shifted voices: only the dry part is left.
        for (float& x : s)
            x = x * (1.0f - mix);
        return;
    }
    const std::size_t n = shifters.size();
    const float scale = mix / static_cast<float>(n);
    for (float& x : s) {
        float wet = 0.0f;
        // The increment is a constant of each shifter; recomputing it gives the same value.
        for (auto& sh : shifters)
            wet += sh.step(x, sh.increment());
        x = wet * scale + x * (1.0f - mix);
    }
}

} // namespace fx
