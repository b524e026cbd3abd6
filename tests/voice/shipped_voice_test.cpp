// The AI voices that ship with the program, on real speech from espeak-ng by a man and by a
// woman whom no voice was trained or tuned on (a German and a Spanish voice reading English):
// the pitch lands within 3 % of the voice's target, the result is still speech (its loudness and
// the movement of its spectral envelope follow the input's), voicing starts and stops where
// the input's does, the learnt voice turns both speakers into one timbre, and one broken
// input sample never silences a voice.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/voice/measure.hpp"
#include "voice/load.hpp"

using namespace voice;

namespace {

const std::filesystem::path kVoices = std::filesystem::path(BC_SOURCE_DIR) / "resources/voices";
const char* kSentence =
    "The quick brown fox jumps over the lazy dog, and then it runs all the way home again.";

std::vector<float> say(const std::string& speaker, uint32_t& rate) {
    std::string wav = (std::filesystem::temp_directory_path() /
                       ("bc-espeak-" + std::to_string(getpid()) + ".wav"))
                          .string();
    std::string cmd = "espeak-ng -v " + speaker + " -s 150 -w " + wav + " '" + kSentence + "'";
    std::vector<float> speech;
    if (std::system(cmd.c_str()) == 0) measure::read_wav(wav, speech, rate);
    std::filesystem::remove(wav);
    return speech;
}

// Log energies of 16 bands up to 4 kHz in 25 ms frames every 10 ms.
std::vector<std::array<double, 16>> bands(const std::vector<float>& x, double rate) {
    size_t n = static_cast<size_t>(rate * 0.025), step = static_cast<size_t>(rate * 0.01);
    std::vector<std::array<double, 16>> out;
    for (size_t at = 0; at + n <= x.size(); at += step) {
        std::array<double, 16> e{};
        for (int b = 0; b < 16; ++b) {
            // Eight Goertzel probes across each 250 Hz band stand in for the band's energy.
            double sum = 0;
            for (int p = 0; p < 8; ++p) {
                double hz = 250.0 * b + 31.25 * (p + 0.5), w = 2 * M_PI * hz / rate,
                       c = 2 * std::cos(w);
                double s1 = 0, s2 = 0;
                for (size_t i = 0; i < n; ++i) {
                    double win = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
                    double s0 = win * x[at + i] + c * s1 - s2;
                    s2 = s1;
                    s1 = s0;
                }
                sum += s1 * s1 + s2 * s2 - c * s1 * s2;
            }
            e[b] = std::log10(sum + 1e-9);
        }
        out.push_back(e);
    }
    return out;
}

// How well the output's envelope moves with the input's: per band, the correlation over time
// of the two log energies, averaged over the bands; only frames where the input is speaking.
double envelope_tracking(const std::vector<float>& in, double in_rate,
                         const std::vector<float>& out) {
    auto a = bands(in, in_rate), b = bands(out, 24000);
    auto loud = measure::envelope_db(in, in_rate);
    double top = *std::max_element(loud.begin(), loud.end());
    size_t n = std::min({a.size(), b.size(), loud.size()});
    double sum = 0;
    for (int k = 0; k < 16; ++k) {
        std::vector<double> x, y;
        for (size_t i = 0; i < n; ++i)
            if (loud[i] > top - 40) x.push_back(a[i][k]), y.push_back(b[i][k]);
        sum += measure::correlation(x, y);
    }
    return sum / 16;
}

// The average shape of the spectral envelope (band log energies less their mean) over the
// frames where the input is speaking.
std::array<double, 16> average_shape(const std::vector<float>& in, double in_rate,
                                     const std::vector<float>& x, double rate) {
    auto b = bands(x, rate);
    auto loud = measure::envelope_db(in, in_rate);
    double top = *std::max_element(loud.begin(), loud.end());
    std::array<double, 16> sum{};
    size_t used = 0;
    for (size_t i = 0; i < std::min(b.size(), loud.size()); ++i) {
        if (loud[i] < top - 20) continue;
        double mean = 0;
        for (double e : b[i])
            mean += e / 16;
        for (int k = 0; k < 16; ++k)
            sum[k] += b[i][k] - mean;
        ++used;
    }
    for (double& e : sum)
        e /= double(std::max<size_t>(used, 1));
    return sum;
}

double distance(const std::array<double, 16>& a, const std::array<double, 16>& b) {
    double d = 0;
    for (int k = 0; k < 16; ++k)
        d += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(d);
}

// The shift, in 10 ms frames, that best lines the output's voiced frames up with the input's.
int voicing_lag(const std::vector<float>& in, double in_rate, const std::vector<float>& out) {
    auto flags = [](const std::vector<float>& x, double rate) {
        std::vector<int> v;
        size_t n = static_cast<size_t>(rate * 0.04), step = static_cast<size_t>(rate * 0.01);
        for (size_t at = 0; at + n <= x.size(); at += step)
            v.push_back(measure::frame_pitch(x.data() + at, n, rate, 60, 600) ? 1 : 0);
        return v;
    };
    auto a = flags(in, in_rate), b = flags(out, 24000);
    int best = 0;
    long best_agree = -1;
    for (int lag = -8; lag <= 8; ++lag) {
        long agree = 0;
        for (size_t i = 8; i + 8 < std::min(a.size(), b.size()); ++i)
            agree += a[i] == b[static_cast<size_t>(static_cast<long>(i) + lag)];
        if (agree > best_agree) best_agree = agree, best = lag;
    }
    return best;
}

TEST(ShippedVoice, SpeechComesOutAtTheTargetPitchInTime) {
    if (!onnx_available()) GTEST_SKIP() << "ONNX Runtime isn't available";
    // Wren keeps the speaker's timbre; Sparrow, learnt, brings every speaker to its own, so the
    // man's and the woman's average envelopes come out far closer than they go in.
    struct Case {
        const char* voice;
        double envelope; // least envelope tracking
        double converge; // most output timbre distance against the input's (0: not checked)
    } voices[] = {{"wren", 0.7, 0}, {"sparrow", 0.7, 0.5}};
    const char* speakers[] = {"de", "es+f2"};
    for (const auto& c : voices) {
        const auto folder = kVoices / c.voice;
        std::array<double, 16> in_shape[2], out_shape[2];
        int s = 0;
        auto text = platform::json::read_file((folder / "voice.json").string());
        ASSERT_TRUE(text) << c.voice;
        auto vf = voice::VoiceFile::deserialize(*text);
        ASSERT_TRUE(vf) << vf.error();
        float target = (*vf).raw["neural"]["target_f0"].get<float>();
        for (const char* speaker : speakers) {
            SCOPED_TRACE(std::string(c.voice) + " with " + speaker);
            uint32_t rate = 0;
            auto speech = say(speaker, rate);
            ASSERT_FALSE(speech.empty());

            auto loaded = load_voice(*vf, folder, 1, {}, false);
            ASSERT_TRUE(loaded) << loaded.error();
            ASSERT_TRUE(loaded->converter && loaded->converter->is_neural());
            auto out = converter::render_offline(*loaded->converter, speech, rate);
            ASSERT_TRUE(out) << out.error();
            ASSERT_EQ(out->size(), std::llround(double(speech.size()) * 24000 / rate));

            auto out_pitches = measure::pitches(*out, 24000, 80, 600);
            double in_f0 = measure::median(measure::pitches(speech, rate)),
                   out_f0 = measure::median(out_pitches);
            double r = measure::correlation(measure::envelope_db(speech, rate),
                                            measure::envelope_db(*out, 24000));
            double env = envelope_tracking(speech, rate, *out);
            int lag = voicing_lag(speech, rate, *out);
            std::printf(
                "%s, %s: pitch %.1f -> %.1f Hz (target %.1f), %zu voiced frames, loudness %.3f, "
                "envelope %.3f, voicing lag %d ms\n",
                c.voice, speaker, in_f0, out_f0, double(target), out_pitches.size(), r, env,
                lag * 10);
            EXPECT_NEAR(out_f0, target, 0.03 * target);
            EXPECT_GT(out_pitches.size(), 50u);
            EXPECT_GT(r, 0.85);
            EXPECT_GT(env, c.envelope);
            EXPECT_LE(std::abs(lag), 1);
            in_shape[s] = average_shape(speech, rate, speech, rate);
            out_shape[s++] = average_shape(speech, rate, *out, 24000);
        }
        double in_apart = distance(in_shape[0], in_shape[1]),
               out_apart = distance(out_shape[0], out_shape[1]);
        std::printf("%s: the speakers' timbres %.3f apart going in, %.3f coming out\n", c.voice,
                    in_apart, out_apart);
        if (c.converge > 0) {
            EXPECT_LT(out_apart, c.converge * in_apart) << c.voice;
        }
    }
}

// 10 ms frame levels in dB from a sample on.
std::vector<double> levels_db(const std::vector<float>& x, size_t from) {
    std::vector<double> out;
    for (size_t at = from; at + 240 <= x.size(); at += 240) {
        double e = 0;
        for (size_t i = at; i < at + 240; ++i)
            e += double(x[i]) * x[i];
        out.push_back(10 * std::log10(e / 240 + 1e-20));
    }
    return out;
}

TEST(ShippedVoice, OneBrokenSampleIsForgottenWithin100ms) {
    if (!onnx_available()) GTEST_SKIP() << "ONNX Runtime isn't available";
    uint32_t rate = 0;
    auto speech = say("de", rate);
    ASSERT_FALSE(speech.empty());
    const size_t at = rate; // one second in, mid-sentence
    ASSERT_GT(speech.size(), 2 * at);
    const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f};
    for (const char* name : {"wren", "sparrow"}) {
        const auto folder = kVoices / name;
        auto vf = voice::VoiceFile::deserialize(
            *platform::json::read_file((folder / "voice.json").string()));
        ASSERT_TRUE(vf) << vf.error();
        auto loaded = load_voice(*vf, folder, 1, {}, false);
        ASSERT_TRUE(loaded && loaded->converter) << name;
        auto clean = converter::render_offline(*loaded->converter, speech, rate);
        ASSERT_TRUE(clean) << clean.error();
        // From 100 ms after the broken sample to the end: every frame where the clean output
        // speaks comes out within 3 dB of it.
        const size_t from = (at + rate / 10) * 24000 / rate;
        auto want = levels_db(*clean, from);
        double top = *std::max_element(want.begin(), want.end());
        for (float b : bad) {
            SCOPED_TRACE(std::string(name) + " with one sample of " + std::to_string(b));
            auto spoilt = speech;
            spoilt[at] = b;
            auto out = converter::render_offline(*loaded->converter, spoilt, rate);
            ASSERT_TRUE(out) << out.error();
            bool finite = std::all_of(out->begin() + static_cast<long>(from), out->end(),
                                      [](float v) { return std::isfinite(v); });
            EXPECT_TRUE(finite) << "a value that is not a number 100 ms on";
            if (!finite) continue;
            auto got = levels_db(*out, from);
            ASSERT_EQ(got.size(), want.size());
            size_t off = 0, speaking = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                if (want[i] < top - 30) continue;
                ++speaking;
                if (std::abs(got[i] - want[i]) > 3) ++off;
            }
            EXPECT_GT(speaking, 50u);
            EXPECT_EQ(off, 0u) << off << " of " << speaking << " speaking frames off";
        }
    }
}

// The share of a signal's power above `hz`: a Hann-windowed DFT of 20 ms frames, 50 Hz apart.
double share_above(const std::vector<float>& y, double rate, double hz) {
    const size_t n = static_cast<size_t>(rate / 50);
    double above = 0, all = 0;
    for (size_t at = 0; at + n <= y.size(); at += 5 * n) {
        for (size_t k = 1; k < n / 2; ++k) {
            double re = 0, im = 0, w = 2 * M_PI * double(k) / double(n);
            for (size_t i = 0; i < n; ++i) {
                double v = y[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n)));
                re += v * std::cos(w * double(i));
                im -= v * std::sin(w * double(i));
            }
            double p = re * re + im * im;
            all += p;
            if (double(k) * 50 > hz) above += p;
        }
    }
    return all > 0 ? above / all : 0;
}

TEST(ShippedVoice, BroadbandNoiseKeepsItsLevelAndGainsNoHiss) {
    if (!onnx_available()) GTEST_SKIP() << "ONNX Runtime isn't available";
    // Four seconds of white noise (band-limited to 8 kHz by the 16 kHz input): it comes out
    // about as loud as it went in, with the engine's doubling, and not turned into hiss above
    // 8 kHz.
    std::vector<float> noise(4 * 16000);
    uint32_t seed = 7;
    for (float& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.3f * (float(seed >> 8) / float(1u << 24) - 0.5f);
    }
    auto db = [](const std::vector<float>& x, double gain) {
        double e = 0;
        for (float v : x)
            e += gain * gain * double(v) * v;
        return 10 * std::log10(e / double(x.size()));
    };
    for (const char* name : {"wren", "sparrow"}) {
        SCOPED_TRACE(name);
        const auto folder = kVoices / name;
        auto vf = voice::VoiceFile::deserialize(
            *platform::json::read_file((folder / "voice.json").string()));
        ASSERT_TRUE(vf) << vf.error();
        auto loaded = load_voice(*vf, folder, 1, {}, false);
        ASSERT_TRUE(loaded && loaded->converter);
        auto out = converter::render_offline(*loaded->converter, noise, 16000);
        ASSERT_TRUE(out) << out.error();
        double level = db(*out, 2.0) - db(noise, 1.0), hiss = share_above(*out, 24000, 8000);
        std::printf("%s: white noise %+.2f dB, %.1f %% of its power above 8 kHz\n", name, level,
                    100 * hiss);
        EXPECT_NEAR(level, 0.0, 2.0);
        EXPECT_LT(hiss, 0.2);
    }
}

} // namespace
