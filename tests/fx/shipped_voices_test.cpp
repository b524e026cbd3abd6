// Every shipped effect voice reads, builds and sounds right on a spoken sentence.
//
// The sentence is spoken by espeak-ng and resampled to 48 kHz by sox. With
// BRINDLECAST_FX_RENDER_DIR set, each voice's rendering is also written there as a WAV file
// (tools/fx_listen.sh uses this to measure the set).
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "tests/fx/fx_support.hpp"
#include "tests/fx/shipped.hpp"
#include "tests/support/files.hpp"
#include "tests/support/speech.hpp"

using namespace fxtest;
namespace fs = std::filesystem;
using platform::json::Json;

namespace {

void write_wav(const fs::path& p, const std::vector<float>& v) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << p;
    sf_writef_float(f, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(f);
}

// A spoken sentence at 48 kHz, or empty when the speech tools are missing.
std::vector<float> sentence(const std::string& espeak_voice) {
    return support::spoken("Hello there! This is my new voice. How does it sound to you today?",
                           48000, espeak_voice);
}

// An effect voice runs as a converter: each chunk through the chain as it comes.
std::vector<float> render(const fx::FxList& list, const std::vector<float>& x, std::size_t chunk) {
    auto chain = fx::FxChain::create(list);
    std::vector<float> y(x.size() + chain.latency() + 24000, 0.0f);
    std::copy(x.begin(), x.end(), y.begin());
    return run(chain, y, chunk);
}

double median_pitch(std::span<const float> v) {
    fx::PitchTracker t;
    std::vector<double> p;
    for (std::size_t off = 0; off + 256 <= v.size(); off += 256)
        if (auto f = t.feed(v.subspan(off, 256))) p.push_back(std::exp2(*f));
    if (p.size() < 10) return 0;
    std::nth_element(p.begin(), p.begin() + p.size() / 2, p.end());
    return p[p.size() / 2];
}

double spectral_centroid(std::span<const float> v) {
    double num = 0, den = 0;
    for (std::size_t off = 0; off + 2048 <= v.size(); off += 4096) {
        auto seg = v.subspan(off, 2048);
        for (double f = 50; f < 8000; f += 50) {
            double a = amplitude_at(seg, f);
            num += f * a * a, den += a * a;
        }
    }
    return den > 0 ? num / den : 0;
}

// Longest stretch of 50 ms windows that are near-silent, in windows.
std::size_t longest_hush(std::span<const float> v, double floor) {
    std::size_t best = 0, run = 0;
    for (std::size_t off = 0; off + 2400 <= v.size(); off += 2400) {
        run = rms(v.subspan(off, 2400)) < floor ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

TEST(ShippedVoices, DescriptionsAreComplete) {
    auto voices = shipped();
    EXPECT_GE(voices.size(), 30u);
    std::set<std::string> names;
    const std::set<std::string> categories = {"Pitch",  "Monsters", "Robots", "Aliens",
                                              "Places", "Radio",    "Fun"};
    for (const auto& v : voices) {
        SCOPED_TRACE(v.id);
        EXPECT_EQ(v.doc.at("id"), v.id);
        for (const char* key : {"name", "description", "color", "category"})
            ASSERT_TRUE(v.doc.contains(key) && v.doc.at(key).is_string()) << key;
        EXPECT_TRUE(names.insert(v.doc.at("name").get<std::string>()).second);
        auto color = v.doc.at("color").get<std::string>();
        EXPECT_EQ(color.size(), 7u);
        EXPECT_EQ(color[0], '#');
        EXPECT_EQ(color.find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << color;
        EXPECT_TRUE(categories.contains(v.doc.at("category").get<std::string>()));
        auto d = v.doc.at("description").get<std::string>();
        EXPECT_FALSE(d.empty());
        EXPECT_LE(d.size(), 60u) << d;
        EXPECT_FALSE(v.effects.empty());
        for (char c : v.id)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-') << v.id;
    }
    // No two voices carry the same effect list.
    for (std::size_t i = 0; i < voices.size(); ++i)
        for (std::size_t j = i + 1; j < voices.size(); ++j)
            EXPECT_NE(voices[i].effects, voices[j].effects) << voices[i].id << " " << voices[j].id;
}

TEST(ShippedVoices, EachSoundsOnASpokenSentence) {
    auto male = sentence("en");
    auto female = sentence("en+f3");
    if (male.empty() || female.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const char* dump = std::getenv("BRINDLECAST_FX_RENDER_DIR");
    if (dump) {
        fs::create_directories(dump);
        write_wav(fs::path(dump) / "_input.wav", male);
    }
    const double in_rms = rms(male);
    if (dump)
        std::printf("%-14s level %5.2f  centroid %6.0f Hz  pitch %5.0f Hz\n", "(input)", 1.0,
                    spectral_centroid(male), median_pitch(male));
    const std::size_t in_hush = longest_hush(male, 0.1 * in_rms);
    std::vector<double> centroids, pitches;
    for (const auto& v : shipped()) {
        SCOPED_TRACE(v.id);
        for (const auto* x : {&male, &female}) {
            for (std::size_t chunk : {256u, 960u}) {
                auto y = render(v.effects, *x, chunk);
                for (float s : y)
                    ASSERT_TRUE(std::isfinite(s));
                for (float s : y)
                    ASSERT_LE(std::fabs(s), 0.8875f);
                double out_rms = rms(std::span<const float>(y).first(x->size()));
                EXPECT_GT(out_rms, 0.25 * in_rms) << "too quiet";
                EXPECT_LT(out_rms, 4.0 * in_rms) << "too loud";
                // No stretch of silence beyond the sentence's own pauses.
                auto chain = fx::FxChain::create(v.effects);
                std::span<const float> heard(y.data() + chain.latency(), x->size());
                EXPECT_LE(longest_hush(heard, 0.01 * in_rms), in_hush + 2);
                if (x == &male && chunk == 960) {
                    centroids.push_back(spectral_centroid(heard));
                    pitches.push_back(median_pitch(heard));
                    if (dump) {
                        write_wav(fs::path(dump) / (v.id + ".wav"), y);
                        std::printf(
                            "%-14s level %5.2f  centroid %6.0f Hz  pitch %5.0f Hz  latency %5zu\n",
                            v.id.c_str(), out_rms / in_rms, centroids.back(), pitches.back(),
                            chain.latency());
                    }
                }
            }
        }
    }
    // The set spreads over brightness and pitch.
    auto [cmin, cmax] = std::minmax_element(centroids.begin(), centroids.end());
    EXPECT_GT(*cmax / *cmin, 2.0);
    std::vector<double> voiced;
    for (double p : pitches)
        if (p > 0) voiced.push_back(p);
    ASSERT_GE(voiced.size(), 5u);
    auto [pmin, pmax] = std::minmax_element(voiced.begin(), voiced.end());
    EXPECT_GT(*pmax / *pmin, 2.0);
}

} // namespace

namespace {

// What a voice's effects promise, read from the list itself.
struct Promise {
    std::optional<double> shift; // semitones, when shifts are all that set the pitch
    std::optional<double> buzz;  // Hz, a pulse train's fixed pitch
    double range = 1;            // the scale of the pitch's movements
    bool paired = true;          // frames keep their time and pitch, so they compare one to one
    bool steady = true;          // nothing bends the pitch away from the shift
    bool whisper = false;
    bool tail = false; // has a reverb or an echo
};

Promise promise_of(const fx::FxList& list) {
    Promise p;
    double shift = 0;
    bool set = true;
    for (const auto& s : list) {
        if (auto* q = std::get_if<fx::FxSpec::Pitch>(&s.kind)) shift += q->semitones;
        if (auto* v = std::get_if<fx::FxSpec::Voice>(&s.kind)) {
            shift += v->pitch;
            p.whisper |= v->whisper;
            if (v->buzz) p.buzz = *v->buzz;
            set &= !v->buzz && !v->whisper;
            p.range = v->range;
            p.paired &= std::fabs(v->range - 1) <= 0.01f;
        }
        // Several voices at once, or partials moved off the harmonic series: no one pitch.
        if (std::holds_alternative<fx::FxSpec::Chorus>(s.kind) ||
            std::holds_alternative<fx::FxSpec::Ring>(s.kind))
            set = false, p.buzz.reset();
        if (auto* w = std::get_if<fx::FxSpec::Vibrato>(&s.kind)) {
            // The sweep of the delay bends the pitch by up to pi f D / 48000 either way; a
            // wide one is the voice's point rather than a pitch it holds.
            double bend = 12 * std::log2(1 + M_PI * w->hz * w->depth_ms * 48 / 48000);
            set &= bend <= 0.5;
            p.steady = false;
        }
        if (std::holds_alternative<fx::FxSpec::Reverse>(s.kind)) p.paired = false;
        if (std::holds_alternative<fx::FxSpec::Reverb>(s.kind) ||
            std::holds_alternative<fx::FxSpec::Echo>(s.kind))
            p.tail = true;
    }
    if (set) p.shift = shift;
    return p;
}

// The pitch of every 256-sample frame in semitones (12 log2 Hz), none where unvoiced.
std::vector<std::optional<double>> track(std::span<const float> v) {
    fx::PitchTracker t;
    std::vector<std::optional<double>> out;
    for (std::size_t off = 0; off + 256 <= v.size(); off += 256) {
        auto p = t.feed(v.subspan(off, 256));
        out.push_back(p ? std::optional<double>(12.0 * *p) : std::nullopt);
    }
    return out;
}

std::vector<double> voiced(const std::vector<std::optional<double>>& frames) {
    std::vector<double> out;
    for (const auto& f : frames)
        if (f) out.push_back(*f);
    std::sort(out.begin(), out.end());
    return out;
}
double quantile(const std::vector<double>& sorted, double q) {
    return sorted[static_cast<std::size_t>(q * double(sorted.size() - 1))];
}

double level_db(std::span<const float> v) { return 20 * std::log10(std::max(rms(v), 1e-12)); }

// Each voice does what its list says it does, on a spoken sentence: a shifted voice is heard
// at its shift, a buzzing one at its buzz, a narrowed or widened range narrows or widens the
// pitch's movements, a whisper has no pitch, and no reverb or echo rings on for long.
TEST(ShippedVoices, KeepWhatTheirNamesPromise) {
    // A voice high enough that shifts down to -10 semitones stay inside the tracker's 60 Hz.
    auto x = sentence("en+f3");
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const auto in = track(x);
    const auto in_voiced = voiced(in);
    ASSERT_GT(in_voiced.size(), 200u);
    const double in_spread = quantile(in_voiced, 0.75) - quantile(in_voiced, 0.25);
    std::size_t checked = 0;
    for (const auto& v : shipped()) {
        SCOPED_TRACE(v.id);
        // ASSERT ends only this voice's checks.
        [&] {
            const Promise p = promise_of(v.effects);
            auto chain = fx::FxChain::create(v.effects);
            const std::size_t lat = chain.latency();
            auto y = x;
            y.resize(x.size() + lat + 8 * 48000, 0.0f);
            y = run(chain, y);
            const auto out = track(std::span<const float>(y).subspan(lat, x.size()));
            const auto out_voiced = voiced(out);
            if (p.shift) {
                ++checked;
                ASSERT_GT(out_voiced.size(), in_voiced.size() / 3) << "the pitch is lost";
                if (p.paired) {
                    // Frame by frame: the shift holds on most voiced frames, and at the median.
                    std::vector<double> d;
                    for (std::size_t i = 0; i < std::min(in.size(), out.size()); ++i)
                        if (in[i] && out[i]) d.push_back(*out[i] - *in[i]);
                    std::sort(d.begin(), d.end());
                    EXPECT_NEAR(quantile(d, 0.5), *p.shift, 0.5);
                    double near = 0;
                    for (double e : d)
                        near += std::fabs(e - *p.shift) <= 1.0;
                    if (p.steady) {
                        EXPECT_GE(near / double(d.size()), 0.75) << "frames within a semitone";
                    }
                } else {
                    EXPECT_NEAR(quantile(out_voiced, 0.5) - quantile(in_voiced, 0.5), *p.shift,
                                0.5);
                }
                const double spread = quantile(out_voiced, 0.75) - quantile(out_voiced, 0.25);
                if (p.range < 0.99) {
                    EXPECT_LT(spread, 0.6 * in_spread) << "a narrowed range";
                } else if (p.range > 1.01) {
                    EXPECT_GT(spread, 1.5 * in_spread) << "a widened range";
                }
            }
            if (p.buzz) {
                ++checked;
                ASSERT_GT(out_voiced.size(), in_voiced.size() / 2);
                EXPECT_NEAR(quantile(out_voiced, 0.5), 12.0 * std::log2(*p.buzz), 0.5);
            }
            if (p.whisper) {
                ++checked;
                double spoken = 0, kept = 0;
                for (std::size_t i = 0; i < std::min(in.size(), out.size()); ++i)
                    if (in[i]) ++spoken, kept += out[i].has_value();
                EXPECT_LT(kept / spoken, 0.2) << "voiced frames left in a whisper";
            }
            if (p.tail) {
                ++checked;
                // 60 dB below the loudest 50 ms of the sentence within 3 s of its end.
                const std::size_t end = x.size() + lat;
                double loudest = -200;
                for (std::size_t at = 0; at + 2400 <= end; at += 2400)
                    loudest =
                        std::max(loudest, level_db(std::span<const float>(y).subspan(at, 2400)));
                for (std::size_t at = end + 3 * 48000; at + 2400 <= y.size(); at += 2400)
                    ASSERT_LT(level_db(std::span<const float>(y).subspan(at, 2400)), loudest - 60)
                        << "still ringing " << double(at - end) / 48000 << " s after the end";
            }
        }();
    }
    EXPECT_GE(checked, 35u);
}

} // namespace
