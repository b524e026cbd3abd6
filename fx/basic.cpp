// Filter, modulation, level and texture stages: one sample after the other, no delay line.
#include "fx/stages_level.hpp"

namespace fx {

// Computes the coefficients of second-order filters and runs the stages that need only the current
// sample and a few values kept in members. Every process method rewrites its block in place, and
// because phases, counters, envelopes and filter memory outlive the call, a sound may be cut into
// blocks at any point. Noise, Beeps and Crackle update their gate from the incoming sample and
// scale what they add by its envelope. Values that later samples depend on are kept finite, since
// one NaN there would spoil everything after it.
Coefficients coefficients(FilterKind kind, float f, float q, float gain_db) {
    float w = f * TWO_PI / SAMPLE_RATE;
    float c = std::cos(w);
    float s = std::sin(w);
    // The floor on q keeps the division away from zero, and fmax also yields 0.05 when q is NaN.
    float alpha = s / (2.0f * std::fmax(q, 0.05f));
    // Divided by 40, not 20, because the peak filter applies A twice: its gain at the centre is
    // (alpha * A) / (alpha / A), or A squared. 12 dB gives A of about 2 and a gain of about 4.
    float A = std::pow(10.0f, gain_db / 40.0f);
    float sA = std::sqrt(A);
    float b0, b1, b2, a0, a1, a2;
    switch (kind) {
    case FilterKind::lowpass:
        b0 = (1.0f - c) / 2.0f;
        b1 = 1.0f - c;
        b2 = (1.0f - c) / 2.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case FilterKind::highpass:
        b0 = (1.0f + c) / 2.0f;
        b1 = -(1.0f + c);
        b2 = (1.0f + c) / 2.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case FilterKind::bandpass:
        b0 = alpha;
        b1 = 0.0f;
        b2 = -alpha;
        a0 = 1.0f + alpha;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha;
        break;
    case FilterKind::peak:
        b0 = 1.0f + alpha * A;
        b1 = -2.0f * c;
        b2 = 1.0f - alpha * A;
        a0 = 1.0f + alpha / A;
        a1 = -2.0f * c;
        a2 = 1.0f - alpha / A;
        break;
    case FilterKind::lowshelf:
        b0 = A * ((A + 1.0f) - (A - 1.0f) * c + 2.0f * sA * alpha);
        b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c);
        b2 = A * ((A + 1.0f) - (A - 1.0f) * c - 2.0f * sA * alpha);
        a0 = (A + 1.0f) + (A - 1.0f) * c + 2.0f * sA * alpha;
        a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c);
        a2 = (A + 1.0f) + (A - 1.0f) * c - 2.0f * sA * alpha;
        break;
    case FilterKind::highshelf:
    default:
        b0 = A * ((A + 1.0f) + (A - 1.0f) * c + 2.0f * sA * alpha);
        b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
        b2 = A * ((A + 1.0f) + (A - 1.0f) * c - 2.0f * sA * alpha);
        a0 = (A + 1.0f) - (A - 1.0f) * c + 2.0f * sA * alpha;
        a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
        a2 = (A + 1.0f) - (A - 1.0f) * c - 2.0f * sA * alpha;
        break;
    }
    // Dividing by a0 makes the leading feedback coefficient 1, so five numbers are enough.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void Biquad::process(std::span<float> s) noexcept {
    DenormalGuard guard;
    for (float& x : s) {
        x = step(x);
        // Output and memory are cleared together; a non-finite z1 or z2 would otherwise feed into
        // every later sample.
        if (!(std::isfinite(x) && std::isfinite(z1) && std::isfinite(z2))) {
            z1 = z2 = 0.0f;
            x = 0.0f;
        }
    }
}

Wah::Wah(float hz, float lo, float hi, float q_)
    : rate(hz / SAMPLE_RATE), low(lo), high(hi), q(q_) {
    Coefficients c = coefficients(FilterKind::bandpass, clampf(low, 10.0f, 21600.0f), q, 0.0f);
    b0 = c.b0;
    b1 = c.b1;
    b2 = c.b2;
    a1 = c.a1;
    a2 = c.a2;
}

void Wah::process(std::span<float> s) noexcept {
    DenormalGuard guard;
    // The sweep is even in pitch, not in Hz: from 400 to 2200 the ratio is 5.5, and the midpoint
    // is 400 * sqrt(5.5), about 938 Hz.
    float base = high / low;
    float twoq = 2.0f * std::fmax(q, 0.05f);
    for (float& x : s) {
        // The costly cosines and powers run once per 32 samples; the counter is a member, so block
        // borders do not shift the rhythm.
        if (counter % 32 == 0) {
            float u = std::cos(TWO_PI * phase);
            // Phase 0 gives u = 1 and the low end, phase 0.5 gives u = -1 and the high end.
            float f = low * std::pow(base, 0.5f - 0.5f * u);
            f = clampf(f, 10.0f, 21600.0f);
            float w = f * TWO_PI / SAMPLE_RATE;
            float c = std::cos(w);
            float sn = std::sin(w);
            float alpha = sn / twoq;
            float a0 = 1.0f + alpha;
            b0 = alpha / a0;
            b1 = 0.0f / a0;
            b2 = -alpha / a0;
            a1 = (-2.0f * c) / a0;
            a2 = (1.0f - alpha) / a0;
        }
        ++counter;
        phase = std::fmod(phase + rate, 1.0f);
        float y = b0 * x + z1;
        // The order matters: z1 needs the old z2, which the next line overwrites.
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        x = 2.0f * y;
        if (!(std::isfinite(x) && std::isfinite(z1) && std::isfinite(z2))) {
            z1 = z2 = 0.0f;
            x = 0.0f;
        }
    }
}

void Ring::process(std::span<float> s) noexcept {
    for (float& x : s) {
        float m = std::sin(TWO_PI * phase);
        phase = std::fmod(phase + rate, 1.0f);
        x = m * x * mix + (1.0f - mix) * x;
    }
}

void Drive::process(std::span<float> s) noexcept {
    // Dividing by norm brings full scale back to about 1: with k = 2, tanh(2) / tanh(2) is 1.
    for (float& x : s)
        x = std::tanh(k * x) / norm * mix + x * (1.0f - mix);
}

void Crush::process(std::span<float> s) noexcept {
    for (float& x : s) {
        // With 8 levels, 0.3 becomes round(2.4) / 8 = 0.25, and that value is repeated for hold
        // samples.
        if (counter == 0) held = finite_or_zero(std::round(x * levels) / levels);
        x = held;
        counter = (counter + 1) % hold;
    }
}

void Noise::process(std::span<float> s) noexcept {
    for (float& x : s) {
        gate.update(x);
        float u = generator.value();
        x = x + u * level * gate.env;
    }
}

void Gain::process(std::span<float> s) noexcept {
    for (float& x : s)
        x *= factor;
}

void Limiter::process(std::span<float> s) noexcept {
    DenormalGuard guard;
    for (float& x : s) {
        // A non-finite sample would stick in the envelope for good; it becomes silence.
        if (!std::isfinite(x)) x = 0.0f;
        float a = std::fabs(x);
        // The envelope jumps up at once and falls slowly. It is updated before the gain, so the
        // very sample that raises it is already turned down.
        if (env < a)
            env = a;
        else
            env = release * env + (1.0f - release) * a;
        if (env > 0.9f) x = x * 0.9f / env;
        // Above 0.8 a soft knee bends the signal towards 0.95. An input of 1.5 is first scaled to
        // 0.9 and leaves here as about 0.887.
        if (std::fabs(x) > 0.8f)
            x = std::copysign(0.8f + 0.15f * std::tanh((std::fabs(x) - 0.8f) / 0.15f), x);
    }
}

void Beeps::process(std::span<float> s) noexcept {
    for (float& x : s) {
        gate.update(x);
        if (beep_left == 0) {
            // The gap drawn along with a beep starts to count only once that beep has ended;
            // meanwhile samples pass unchanged.
            if (gap_left != 0) {
                --gap_left;
                continue;
            }
            // A fraction of 0.5 gives a beep of 0.08 s (3840 samples) at 1500 Hz and a gap of
            // 0.575 s.
            beep_left = count((0.08f * generator.fraction() + 0.04f) * SAMPLE_RATE);
            step = (1800.0f * generator.fraction() + 600.0f) / SAMPLE_RATE;
            gap_left = count((0.85f * generator.fraction() + 0.15f) * SAMPLE_RATE);
        }
        --beep_left;
        phase = std::fmod(phase + step, 1.0f);
        x = x + 0.5f * gate.env * (phase < 0.5f ? level : -level);
    }
}

void Crackle::process(std::span<float> s) noexcept {
    for (float& x : s) {
        gate.update(x);
        float u = generator.value();
        if (u > 0.9996f) click = 0.6f * generator.fraction() + 0.4f;
        float r = generator.value();
        // The bed moves 2% of the way to each new random value, which leaves a dull rumble.
        bed = bed + 0.02f * (r - bed);
        // A click halves in about 138 samples, near 3 ms; it scales fresh noise below, so it
        // sounds as a short burst.
        click = click * 0.995f;
        x = x + level * gate.env * (0.6f * bed + click * r);
    }
}

} // namespace fx
