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

// An effect voice runs as a converter: the whole chunk through `work`.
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
    const std::set<std::string> categories = {"Pitch", "Monsters", "Robots", "Aliens",
                                              "Places", "Radio", "Fun"};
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
        for (char c : v.id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-') << v.id;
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
                for (float s : y) ASSERT_TRUE(std::isfinite(s));
                for (float s : y) ASSERT_LE(std::fabs(s), 0.8875f);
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
                        std::printf("%-14s level %5.2f  centroid %6.0f Hz  pitch %5.0f Hz  latency %5zu\n",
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
