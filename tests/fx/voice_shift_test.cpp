// A pitch-shifting voice keeps the speaker's level and moves the pitch by the asked ratio.
#include <gtest/gtest.h>

#include "tests/fx/fx_support.hpp"
#include "tests/support/speech.hpp"

using namespace fxtest;

namespace {

// Pitch of a frame in Hz by normalised autocorrelation at 24 kHz, refined between lags by a
// parabola; 0 when the frame is not clearly periodic.
double frame_pitch(std::span<const float> v) {
    std::vector<double> d(v.size() / 2);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = 0.5 * (double(v[2 * i]) + v[2 * i + 1]);
    const int lo = 48, hi = 400, n = static_cast<int>(d.size());
    std::vector<double> val(hi + 2, 0.0);
    double best = 0;
    for (int L = lo - 1; L <= hi + 1; ++L) {
        double c = 0, e1 = 0, e2 = 0;
        for (int m = 0; m + L < n; ++m) {
            c += d[m] * d[m + L];
            e1 += d[m] * d[m];
            e2 += d[m + L] * d[m + L];
        }
        val[L] = e1 * e2 > 0 ? c / std::sqrt(e1 * e2) : 0;
        if (L >= lo && L <= hi) best = std::max(best, val[L]);
    }
    if (best < 0.7) return 0;
    for (int L = lo; L <= hi; ++L)
        if (val[L] >= 0.9 * best && val[L] >= val[L - 1] && val[L] >= val[L + 1]) {
            double a = val[L - 1], b = val[L], c = val[L + 1];
            double den = a - 2 * b + c;
            double off = den < 0 ? 0.5 * (a - c) / den : 0.0;
            return 24000.0 / (L + off);
        }
    return 0;
}

// Median ratio of the output's pitch to the input's at the same moment of the input, over the
// frames where both are clearly periodic.
double pitch_ratio(std::span<const float> in, std::span<const float> out, std::size_t latency) {
    std::vector<double> r;
    for (std::size_t off = 0; off + latency + 2048 <= out.size() && off + 2048 <= in.size();
         off += 1024) {
        double a = frame_pitch(in.subspan(off, 2048));
        double b = frame_pitch(out.subspan(off + latency, 2048));
        if (a > 0 && b > 0) r.push_back(b / a);
    }
    if (r.size() < 5) return 0;
    std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
    return r[r.size() / 2];
}

double db(double x) { return 20 * std::log10(x); }

struct Measured {
    double level_db, ratio;
};

// Runs a voice as the engine does (256-sample blocks at 48 kHz) and measures its output
// against its input, leaving out the first half second while the level settles.
Measured measure(const std::string& json, const std::vector<float>& x) {
    auto s = stage(json.c_str());
    std::vector<float> padded(x);
    padded.resize(x.size() + s->latency() + 4096, 0.0f);
    auto y = run(*s, padded, 256);
    const std::size_t skip = 24000, lat = s->latency();
    std::span<const float> in(x.data() + skip, x.size() - skip);
    std::span<const float> out(y.data() + skip + lat, x.size() - skip);
    return {db(rms(out) / rms(in)), pitch_ratio(in, out, 0)};
}

std::vector<float> sentence() {
    return support::spoken("Hello there! This is my new voice. How does it sound to you today?",
                           48000);
}

} // namespace

// Each row: the voice, on a steady 220 Hz tone at half scale or on speech; the output's level
// must stay within 1 dB of the input's (before, speech came out 6 dB low and a tone up to 17 dB
// high, clipped). Pitch: speech through the two-tap shifter lands within 0.5 %; the
// pitch-synchronous shifter follows the tracker, whose period is a whole lag at 12 kHz (0.5 %
// at 120 Hz, more above), so within 1.5 %. A steady tone through the two-tap shifter falls short by
// design: each tap's jump of half a window is a whole number of the tone's periods plus a fraction,
// so the output loses or gains that fraction of a cycle every half sweep (220 Hz at +5 gives about
// 287 Hz); it must land within half a cycle per half sweep of the asked pitch. The two-tap shifter
// at +12 on speech leaves no single clear period for the measure, so that row checks the level
// only.
TEST(VoiceShift, KeepsTheLevelAndMovesThePitch) {
    const auto speech = sentence();
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
    const auto tone = sine(220, 48000 * 3, 0.5);
    struct Row {
        const char* json;
        bool speech;
        double semitones, ratio_tolerance; // 0: level only; -1: a tone's bound
    };
    const Row rows[] = {
        {R"({"type":"voice","pitch":5})", true, 5, 0.005},
        {R"({"type":"voice","pitch":-7})", true, -7, 0.005},
        {R"({"type":"voice","pitch":12})", true, 12, 0},
        {R"({"type":"voice","pitch":5,"smooth":true})", true, 5, 0.015},
        {R"({"type":"voice","pitch":-7,"smooth":true})", true, -7, 0.015},
        {R"({"type":"voice","pitch":12,"smooth":true})", true, 12, 0.015},
        {R"({"type":"voice","pitch":5})", false, 5, -1},
        {R"({"type":"voice","pitch":-7})", false, -7, -1},
        {R"({"type":"voice","pitch":12})", false, 12, -1},
        {R"({"type":"voice","pitch":3})", false, 3, -1},
        {R"({"type":"voice","pitch":5,"smooth":true})", false, 5, 0},
        {R"({"type":"voice","pitch":5,"formant":1.2})", true, 5, 0.005},
        {R"({"type":"voice","pitch":5,"breath":0.4})", true, 5, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.json) + (r.speech ? " on speech" : " on a tone"));
        auto m = measure(r.json, r.speech ? speech : tone);
        EXPECT_NEAR(m.level_db, 0.0, 1.0);
        const double want = std::pow(2.0, r.semitones / 12.0);
        // Half a cycle lost or gained per half sweep (720 / |ratio - 1| samples).
        const double tone_bound = 0.5 * (48000.0 / 720) * std::fabs(want - 1) / (want * 220);
        const double tolerance = r.ratio_tolerance < 0 ? tone_bound : r.ratio_tolerance;
        if (tolerance > 0) {
            EXPECT_NEAR(m.ratio / want, 1.0, tolerance) << m.ratio;
        }
    }
}

// The match follows the input: a tone that drops by 20 dB comes out 20 dB lower once settled,
// and once the first half second has set the gain, a half-scale tone never reaches full scale.
TEST(VoiceShift, LevelFollowsTheInputAndStaysBelowFullScale) {
    auto x = sine(220, 48000 * 2, 0.5);
    auto quiet = sine(220, 48000 * 2, 0.05);
    x.insert(x.end(), quiet.begin(), quiet.end());
    auto s = stage(R"({"type":"voice","pitch":5})");
    auto y = run(*s, x, 256);
    float peak = 0;
    std::size_t at = 0;
    for (std::size_t i = 24000; i < y.size(); ++i)
        if (std::fabs(y[i]) > peak) peak = std::fabs(y[at = i]);
    EXPECT_LT(peak, 1.0f) << "at sample " << at;
    std::span<const float> loud(y.data() + 48000, 48000), soft(y.data() + 48000 * 3, 48000);
    EXPECT_NEAR(db(rms(loud) / 0.3536), 0.0, 1.0);
    EXPECT_NEAR(db(rms(soft) / 0.03536), 0.0, 1.0);
}
