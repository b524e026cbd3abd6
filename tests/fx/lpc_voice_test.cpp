// The LPC voice and its pitch tracker.
#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"

using namespace fxtest;

namespace {

// Takes a non-const reference, so it cannot be called on a temporary stage, whose voice would be
// gone by the next statement.
fx::LpcVoice& voice_of(std::unique_ptr<fx::Stage>& s) { return as<fx::LpcVoice>(s); }

// A vowel: a 120 Hz pulse train through three formant resonators (700, 1220, 2600 Hz).
std::vector<float> vowel(std::size_t n, double f0 = 120) {
    std::vector<float> src(n, 0.0f);
    // The next pulse time is kept as a fraction, so rounding does not add up. At 110 Hz the period
    // is 436.36 samples and pulses land on 0, 437 and 873, keeping the average right.
    double period = 48000 / f0, next = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (i >= next) {
            src[i] = 1.0f;
            next += period;
        }
    std::vector<float> out(n, 0.0f);
    for (auto [f, q, g] : {std::tuple{700.0, 6.0, 1.0}, {1220.0, 8.0, 0.6}, {2600.0, 10.0, 0.3}}) {
        // A new filter for each formant starts with empty state. The three run side by side on the
        // same pulses and are summed by weight, not chained.
        fx::Biquad bp(fx::coefficients(fx::FilterKind::bandpass, float(f), float(q), 0));
        for (std::size_t i = 0; i < n; ++i)
            out[i] += float(g) * bp.step(src[i]);
    }
    return out;
}

// Mean frequency weighted by power. Equal amplitudes at 700 and 1200 Hz give 950; doubling the one
// at 700 weights it by 4 and gives 800. It rises or falls with the formants even when the pitch
// stays put.
double centroid(std::span<const float> v) {
    double num = 0, den = 0;
    for (double f = 100; f < 6000; f += 50) {
        double a = amplitude_at(v, f);
        num += f * a * a, den += a * a;
    }
    return num / den;
}

// The tracker's pitch over the blocks of a signal, in Hz (0 where unvoiced).
std::vector<double> pitches(std::span<const float> v) {
    // One tracker is fed the whole signal, so its history builds up from block to block. It
    // reports log2 of the frequency, which exp2 turns back into Hz, and a last part shorter than
    // 256 samples is dropped.
    fx::PitchTracker t;
    std::vector<double> out;
    for (std::size_t off = 0; off + 256 <= v.size(); off += 256) {
        auto p = t.feed(v.subspan(off, 256));
        out.push_back(p ? std::exp2(*p) : 0.0);
    }
    return out;
}

TEST(LpcVoice, WhatConstructionCreates) {
    struct Case {
        const char* json;
        std::size_t latency;
        unsigned c;
        bool shifter, psola, tracker;
    };
    // c is the latency divided by 240. A pitch of 0.005 or a range of 1.005 is too close to
    // neutral to build anything, and whisper or buzz switches range off. Smooth matters only when
    // there is something to shift, and with buzz the plain shifter is used in spite of it.
    const Case cases[] = {
        {R"({"type":"voice"})", 0, 0, false, false, false},
        {R"({"type":"voice","pitch":3})", 720, 3, true, false, false},
        {R"({"type":"voice","pitch":0.005})", 0, 0, false, false, false},
        {R"({"type":"voice","pitch":3,"smooth":true})", 1440, 6, false, true, true},
        {R"({"type":"voice","smooth":true})", 0, 0, false, false, false},
        {R"({"type":"voice","range":2})", 720, 3, true, false, true},
        {R"({"type":"voice","range":1.005})", 0, 0, false, false, false},
        {R"({"type":"voice","range":2,"whisper":true})", 0, 0, false, false, false},
        {R"({"type":"voice","range":2,"buzz":100})", 0, 0, false, false, false},
        {R"({"type":"voice","pitch":-4,"buzz":100,"smooth":true})", 720, 3, true, false, false},
        {R"({"type":"voice","range":0.5,"smooth":true})", 1440, 6, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto s = stage(c.json);
        auto& v = voice_of(s);
        EXPECT_EQ(s->latency(), c.latency);
        EXPECT_EQ(v.frame_delay, c.c);
        EXPECT_EQ(v.shifter.has_value(), c.shifter);
        EXPECT_EQ(v.psola.has_value(), c.psola);
        EXPECT_EQ(v.tracker.has_value(), c.tracker);
    }
    auto s = stage(R"({"type":"voice","pitch":3})");
    // 2048 is the first power of two that holds the 1440-sample window, and the latency of 720 is
    // half that window.
    EXPECT_EQ(voice_of(s).shifter->line.size, 2048u);
    EXPECT_EQ(voice_of(s).shifter->window, 1440.0f);
    // Values out of range are pulled in and not refused: formant 4 becomes 2, breath 3 becomes 1
    // and range 9 becomes 3.
    auto w = stage(R"({"type":"voice","formant":4,"breath":3,"range":9})");
    EXPECT_EQ(voice_of(w).formant, 2.0f);
    EXPECT_EQ(voice_of(w).breath, 1.0f);
    EXPECT_EQ(voice_of(w).range, 3.0f);
    EXPECT_EQ(voice_of(w).noise.state, 0x9E3779B9u);
}

TEST(LpcVoice, BuzzPulsesAtTheClampedRate) {
    // A spacing of 1600 samples is 30 Hz and one of 48 is 1000 Hz, so a buzz of 10 is raised and
    // one of 5000 lowered to those limits.
    for (auto [json, spacing] : {std::pair{R"({"type":"voice","buzz":10})", 1600},
                                 std::pair{R"({"type":"voice","buzz":5000})", 48}}) {
        SCOPED_TRACE(json);
        auto s = stage(json);
        auto x = vowel(9600);
        s->process(x);
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < voice_of(s).excitation.size(); ++i)
            if (voice_of(s).excitation[i] != 0.0f) at.push_back(i);
        // Three pulses give at least two gaps; with fewer than two the loop below would check
        // nothing and still pass.
        ASSERT_GE(at.size(), 3u);
        for (std::size_t i = 1; i < at.size(); ++i)
            EXPECT_EQ(at[i] - at[i - 1], std::size_t(spacing));
    }
}

TEST(LpcVoice, DefaultsGiveTheInputBack) {
    auto x = sine(210, 24000, 0.3);
    auto n = noise(24000, 0.05f);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += n[i];
    // With default settings the stage has no latency, so output and input can be compared at the
    // same index.
    auto s = stage(R"({"type":"voice"})");
    auto y = run(*s, x, 256);
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(y[i], x[i], 1e-4) << i;
    // Also in whole-chunk blocks, and after a reset.
    s->reset();
    auto z = run(*s, x, 4800);
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(z[i], x[i], 1e-4) << i;
}

TEST(LpcVoice, SilenceStaysSilent) {
    for (const char* j :
         {R"({"type":"voice","pitch":3,"smooth":true})", R"({"type":"voice","whisper":true})",
          R"({"type":"voice","buzz":90})", R"({"type":"voice","breath":0.5})",
          R"({"type":"voice","formant":1.5})", R"({"type":"voice","range":2})"}) {
        SCOPED_TRACE(j);
        auto s = stage(j);
        // Whisper, buzz and breath make sound of their own, so exact silence here shows that what
        // they add follows the input's level down to a gain of 0.
        auto y = run(*s, std::vector<float>(10000, 0.0f), 256);
        for (float v : y)
            ASSERT_EQ(v, 0.0f);
        EXPECT_EQ(voice_of(s).gain, 0.0f);
    }
}

TEST(LpcVoice, PitchMovesTheVowelsPitchAndFormantItsEnvelope) {
    auto x = vowel(96000);
    auto in_p = pitches(x);
    EXPECT_NEAR(in_p.back(), 120, 2); // the tracker finds the vowel's pitch

    auto up = run(*stage(R"({"type":"voice","pitch":5})"), x, 256);
    auto p = pitches(up);
    // The first 100 blocks, about half a second, are left for settling. Of the 375 blocks 275
    // remain, and more than 220 must lie within 4 Hz of the target, about 160.2 Hz here and 95.2
    // Hz for the smooth shift down.
    int near = 0;
    for (std::size_t i = 100; i < p.size(); ++i)
        near += std::fabs(p[i] - 120 * std::pow(2, 5 / 12.0)) < 4;
    EXPECT_GT(near, int(0.8 * (p.size() - 100)));

    auto smooth = run(*stage(R"({"type":"voice","pitch":-4,"smooth":true})"), x, 256);
    p = pitches(smooth);
    near = 0;
    for (std::size_t i = 100; i < p.size(); ++i)
        near += std::fabs(p[i] - 120 * std::pow(2, -4 / 12.0)) < 4;
    EXPECT_GT(near, int(0.8 * (p.size() - 100)));

    std::span<const float> tail_in(x.data() + 48000, 24000);
    double c_in = centroid(tail_in);
    auto bright = run(*stage(R"({"type":"voice","formant":1.3})"), x, 256);
    auto dark = run(*stage(R"({"type":"voice","formant":0.8})"), x, 256);
    // The bounds are looser than the factors: 1.3 has to raise the centroid by more than 15
    // percent and 0.8 to lower it by more than 10.
    EXPECT_GT(centroid(std::span<const float>(bright.data() + 48000, 24000)), 1.15 * c_in);
    EXPECT_LT(centroid(std::span<const float>(dark.data() + 48000, 24000)), 0.9 * c_in);
    // A formant change alone keeps the pitch.
    p = pitches(bright);
    EXPECT_NEAR(p.back(), 120, 2);
}

TEST(LpcVoice, WhisperRemovesThePeriodicity) {
    auto x = vowel(48000);
    auto y = run(*stage(R"({"type":"voice","whisper":true})"), x, 256);
    auto p = pitches(y);
    int voiced = 0;
    // 48000 samples make 187 whole blocks, so 167 are counted after the start, and at most 4 of
    // them may look voiced.
    for (std::size_t i = 20; i < p.size(); ++i)
        voiced += p[i] > 0;
    EXPECT_LT(voiced, 5);
    EXPECT_GT(rms(y), 0.1 * rms(x)); // still a voice's loudness
}

TEST(LpcVoice, RangeTargetIsClamped) {
    auto s = stage(R"({"type":"voice","range":3})");
    auto& v = voice_of(s);
    // The mean is set by hand so that the input lies exactly one octave, 12 semitones, above it.
    // Range 3 would stretch that far past the limit of 7.
    v.tracker->mean = std::log2(100.0f);
    v.range_step(std::log2(200.0f), 256);
    // One block moves the offset 0.3 of the way from 0 to the limit, to 2.1. An unvoiced block
    // then lets it shrink by 3 percent, to about 2.04, instead of dropping it at once.
    EXPECT_FLOAT_EQ(v.range_offset, 7.0f * 0.3f);
    v.range_step(std::nullopt, 256);
    EXPECT_FLOAT_EQ(v.range_offset, 7.0f * 0.3f * 0.97f);
}

TEST(PitchTracker, SinesNoiseAndQuietSignals) {
    fx::PitchTracker t;
    auto s = sine(200, 2048, 0.5);
    auto v = t.feed(s);
    ASSERT_TRUE(v.has_value());
    // Exact equality works because 200 Hz is a whole lag of 60 samples at 12000 Hz, a quarter of
    // the input rate.
    EXPECT_EQ(*v, std::log2(12000.0f / 60.0f));
    for (double hz : {90.0, 150.0, 310.0, 440.0}) {
        fx::PitchTracker u;
        auto p = u.feed(sine(hz, 2048, 0.3));
        ASSERT_TRUE(p.has_value()) << hz;
        // Other pitches fall between whole lags, hence the 2 percent: for 440 Hz a lag of 27 would
        // read 444.4 Hz, inside the 8.8 Hz allowed.
        EXPECT_NEAR(std::exp2(*p), hz, hz * 0.02) << hz;
    }
    fx::PitchTracker q;
    // The two refusals have different grounds: this sine is periodic but too quiet, while the
    // noise below is loud but has no period.
    EXPECT_FALSE(q.feed(sine(200, 2048, 0.0005)).has_value());
    fx::PitchTracker w;
    EXPECT_FALSE(w.feed(noise(2048, 0.5f)).has_value());
}

} // namespace
