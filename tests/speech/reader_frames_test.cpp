// The acoustic model: against a torch evaluation, and against weights chosen by hand.
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "speech/tts.hpp"
#include "tests/speech/reader_files.hpp"

using namespace reader_files;
using speech::Frames;
using speech::Tts;

namespace {

const std::string kFixtures = BC_SOURCE_DIR "/tests/fixtures/reader/";

// Throws instead of asserting, because gtest's ASSERT macros can't be used in a function that
// returns a value. The exception fails the running test.
Tts load(const std::vector<uint8_t>& bytes) {
    // No pronunciation data is passed, so the models used here must not have the symbol "AA1"; the
    // loader refuses such a model without it.
    auto t = Tts::load(bytes, std::nullopt);
    if (!t) throw std::runtime_error(t.error());
    return std::move(*t);
}

// An ASSERT that fails here leaves only this function, so the calling test goes on to its next
// check.
void expect_near_all(const std::vector<float>& got, const Json& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // The tolerance is relative above 1 and absolute below it: 0.005 for a wanted value of 50,
        // but 0.0001 for 0.01.
        const float w = want[i].get<float>();
        ASSERT_NEAR(got[i], w, 1e-4f * std::max(1.0f, std::fabs(w))) << what << " " << i;
    }
}

// Symbols: 0 "_", 1 "^", 2 "$", 3 ",", 4 " ", 5 "a", 6 "b". Frames per symbol by design.
const std::vector<std::string> kSymbols = {"_", "^", "$", ",", " ", "a", "b"};

} // namespace

TEST(ReaderFrames, MatchTorch) {
    for (const char* name : {"tts_f32_k3", "tts_f32_k5", "tts_f16_k3", "tts_f16_k5"}) {
        SCOPED_TRACE(name);
        const Tts t = load(read(kFixtures + name + ".bin"));
        ASSERT_TRUE(t.check()) << t.check().error();
        std::ifstream in(kFixtures + name + ".json");
        const Json ref = Json::parse(in);
        for (const Json& c : ref["cases"]) {
            const Frames f = t.frames(ref["line"].get<std::string>(),
                                      c["speaker"].get<std::string>(), c["rate"].get<float>());
            // The reference lists frames per symbol, and their sum is the length of the line.
            // Asserting it first keeps the index into frame_bins below in range.
            size_t total = 0;
            for (const Json& n : c["counts"])
                total += n.get<size_t>();
            ASSERT_EQ(f.frame_bins.size(), total);
            expect_near_all(f.phone_feats, c["phone"], "phone");
            expect_near_all(f.log_amp, c["log_amp"], "log_amp");
            expect_near_all(f.feats, c["feats"], "feats");
            for (size_t i = 0; i < total; ++i) {
                const double p = c["pitch"][i].get<double>();
                // The reference pitch is an unrounded bin number. For 143.4996 the fraction is
                // within 0.001 of a half, so a result of 144 passes although the reference rounds
                // to 143.
                const double frac = std::fabs(p - std::trunc(p));
                // Bins start at 1, so a reference that rounds to zero or below is compared as 1.
                const int64_t want = std::max<int64_t>(1, int64_t(std::round(p)));
                if (std::fabs(frac - 0.5) > 1e-3) {
                    EXPECT_EQ(f.frame_bins[i], want) << i;
                } else { // a half: either neighbour is a faithful rounding of the float sum
                    EXPECT_LE(std::llabs(f.frame_bins[i] - want), 1) << i;
                }
            }
        }
    }
}

TEST(ReaderFrames, DurationsAndPositionChannels) {
    // ^ 21 frames (capped at 10), a 2, b 5, $ 4.
    const Tts t = load(analytic(kSymbols, {0, 21, 4, 0, 0, 2, 5}).bytes());
    ASSERT_TRUE(t.check()) << t.check().error();
    const Frames f = t.frames("ab", "willow", 1.0f);
    // The line "ab" is read as ^ a b $, so the counts follow that order and not the order of
    // kSymbols.
    const std::vector<size_t> counts = {10, 2, 5, 4};
    ASSERT_EQ(f.frame_bins.size(), 21u);
    // Each frame has 2 phone values, 1 log amplitude and 3 other features. With the pitch, these
    // use up the model's 7 output channels.
    ASSERT_EQ(f.phone_feats.size(), 42u);
    ASSERT_EQ(f.log_amp.size(), 21u);
    ASSERT_EQ(f.feats.size(), 63u);
    size_t frame = 0;
    for (size_t n : counts)
        for (size_t m = 0; m < n; ++m, ++frame) {
            // m starts at 0 and n - m never reaches 0. The five frames of "b" run from 0 and 0.25
            // to 0.8 and 0.05.
            EXPECT_EQ(f.phone_feats[2 * frame], float(m) / float(n)) << frame;
            EXPECT_EQ(f.phone_feats[2 * frame + 1], float(n - m) / 20.0f) << frame;
        }
    // The log amplitude channel carries each symbol's own log duration: the frames of "a" hold
    // ln 3, so the regulator copied the right encoder column.
    EXPECT_FLOAT_EQ(f.log_amp[10], std::log(3.0f));
    // Frame 12 is the first of "b", after 10 frames of ^ and 2 of "a", and holds ln(1 + 5).
    EXPECT_FLOAT_EQ(f.log_amp[12], std::log(6.0f));
    EXPECT_EQ(f.frame_bins[0], 144); // 3 octaves at 48 bins per octave
}

TEST(ReaderFrames, RateAndPauses) {
    // Pause symbols inside the line are stretched by the speaker's second timing value; the
    // start and end never are, even when their fallback id 3 is a pause character.
    auto a = analytic(kSymbols, {0, 2, 4, 3, 3, 2, 5});
    a.header["timing"] = {{"willow", {1.0, 2.0}}, {"fast", {0.6, 1.0}}};
    // "fast" is left out of the speaker list on purpose: its timing below still applies, so timing
    // is looked up by name alone.
    a.header["speakers"] = {"willow"};
    const Tts t = load(a.bytes());
    auto count = [&](const char* text, const char* speaker, float rate) {
        return t.frames(text, speaker, rate).frame_bins.size();
    };
    EXPECT_EQ(count("a b", "willow", 1.0f), 2u + 2 + 6 + 5 + 4);
    EXPECT_EQ(count("a,b", "willow", 1.0f), 2u + 2 + 6 + 5 + 4);
    EXPECT_EQ(count("a b", "nobody", 1.0f), 2u + 2 + 3 + 5 + 4); // no timing entry: 1.0, 1.0
    // The first timing value scales every symbol, and each product is rounded to the nearest whole
    // frame: 2 * 0.6 = 1.2 gives 1, 3 * 0.6 = 1.8 gives 2, 4 * 0.6 = 2.4 gives 2.
    EXPECT_EQ(count("a b", "fast", 1.0f), 1u + 1 + 2 + 3 + 2);
    // The rate multiplies durations, so a larger rate makes a longer line, and 0 leaves no frames
    // at all.
    EXPECT_EQ(count("a b", "nobody", 2.0f), 4u + 4 + 6 + 10 + 8);
    EXPECT_EQ(count("a b", "willow", 0.0f), 0u);
    const Frames none = t.frames("a b", "willow", 0.0f);
    EXPECT_TRUE(none.phone_feats.empty() && none.log_amp.empty() && none.feats.empty());

    // No "^" or "$": both ends are id 3, ",", and keep their unscaled 3 frames.
    std::vector<std::string> no_ends = {"_", "x", "y", ",", " ", "a", "b"};
    auto b = analytic(no_ends, {0, 0, 0, 3, 3, 2, 5});
    b.header["timing"] = {{"willow", {1.0, 2.0}}};
    const Tts u = load(b.bytes());
    // The same id 3 takes 3 frames at each end but 6 in the middle, so the stretch depends on the
    // place in the line and not just on the symbol.
    EXPECT_EQ(u.frames("a,b", "willow", 1.0f).frame_bins.size(), 3u + 2 + 6 + 5 + 3);
}

TEST(ReaderFrames, NothingToSay) {
    // A log duration at or below zero gives no frames; a line of one symbol still has T = 3.
    const Tts t = load(analytic(kSymbols, {0, 0, 0, 0, 0, -0.5f, 1}).bytes());
    // The embedding of "a" holds ln(0.5), which is negative. Its duration of -0.5 frames must
    // become 0 and not wrap to a huge count.
    EXPECT_EQ(t.frames("a", "willow", 1.0f).frame_bins.size(), 0u);
    EXPECT_EQ(t.frames("b", "willow", 1.0f).frame_bins.size(), 1u);
    // Nothing to say returns before any weight is read: a model without a duration predictor
    // still answers empty frames for it.
    auto a = analytic(kSymbols, {0, 1, 1, 1, 1, 1, 1});
    // The loader accepts the file without this weight, so the gap could only show up later, when
    // the duration predictor runs.
    a.drop("dur.0.conv.weight");
    const Tts broken = load(a.bytes());
    // A space is a symbol of this model, yet a line of nothing but spaces counts as empty. The
    // last text has no character from the symbol table apart from its space.
    for (const char* text : {"", "   ", "\xF0\x9F\x98\x80 ~"}) {
        const Frames f = broken.frames(text, "willow", 1.0f);
        EXPECT_TRUE(f.frame_bins.empty() && f.phone_feats.empty() && f.log_amp.empty() &&
                    f.feats.empty());
    }
}

TEST(ReaderFrames, PitchBins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::pair<float, int64_t>> cases = {
        {3.0f, 30}, {0.25f, 3},         {0.24f, 2},  {0.14f, 1}, {0.04f, 1},
        {-0.3f, 1}, {1e30f, INT64_MAX}, {-1e30f, 1}, {nan, 1},
    };
    // Pitch times 10 is rounded with halves going up, so 2.5 gives 3, and the result is held
    // between 1 and INT64_MAX. The limits matter because converting 1e30 or NaN straight to an
    // integer is undefined in C++.
    for (const auto& [pitch, bin] : cases) {
        const Tts t = load(analytic(kSymbols, {0, 1, 1, 1, 1, 1, 1}, pitch, 10.0f).bytes());
        const Frames f = t.frames("a", "willow", 1.0f);
        ASSERT_EQ(f.frame_bins.size(), 3u);
        // Each symbol lasts one frame, so frame 1 belongs to "a", between the start and the end.
        EXPECT_EQ(f.frame_bins[1], bin) << pitch;
    }
    std::vector<int64_t> bins = {1, 24, 48, 100};
    speech::tts::rescale_bins(bins, 24.0f, 48.0f);
    EXPECT_EQ(bins, (std::vector<int64_t>{2, 48, 96, 200}));
    // Works on the bins the first call left behind. The 2 becomes 2 * 12 / 48 = 0.5 and ends as 1,
    // the lowest bin.
    speech::tts::rescale_bins(bins, 48.0f, 12.0f);
    EXPECT_EQ(bins, (std::vector<int64_t>{1, 12, 24, 50}));
}

TEST(ReaderFrames, FrameCountsAreBounded) {
    // A model that predicts endless durations is cut at the frame cap instead of allocating.
    const Tts t = load(analytic(kSymbols, {0, 1, 1, 1, 1, 1e30f, 1e30f}).bytes());
    const Frames f = t.frames("abab", "willow", 1.0f);
    EXPECT_EQ(f.frame_bins.size(), Tts::MAX_FRAMES);
    EXPECT_EQ(f.log_amp.size(), Tts::MAX_FRAMES);
}

TEST(ReaderFrames, UnusableModelsAreRefused) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(Analytic&);
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no dec_in", [](Analytic& a) { a.drop("dec_in.weight"); },
         "unusable model: no weight dec_in.weight"},
        {"dur_out bias missing", [](Analytic& a) { a.drop("dur_out.bias"); },
         "unusable model: no weight dur_out.bias"},
        {"block norm missing", [](Analytic& a) { a.drop("dur.1.norm.bias"); },
         "unusable model: no weight dur.1.norm.bias"},
        {"spk_l without sty_l",
         [](Analytic& a) {
             // The width of 4 matches the model, which leaves the missing sty_l.weight as the only
             // thing to report.
             a.tensors.push_back({"spk_l.weight", {1, 4}, std::vector<float>(4)});
         },
         "unusable model: no weight sty_l.weight"},
        {"spk_d without sty_d",
         [](Analytic& a) {
             a.tensors.push_back({"spk_d.weight", {1, 4}, std::vector<float>(4)});
         },
         "unusable model: no weight sty_d.weight"},
        {"too few style rows",
         [](Analytic& a) {
             a.header["styles"] = {"calm", "happy"};
             a.tensors.push_back({"sty_e.weight", {1, 4}, std::vector<float>(4)});
         },
         "unusable model: sty_e.weight has too few rows"},
        {"too few symbol rows",
         [](Analytic& a) {
             // Values and shape change together. The file stores tensors back to back, so a
             // mismatch would shift the bytes of each tensor after this one.
             a.get("emb.weight").values.resize(8), a.get("emb.weight").shape = {2, 4};
         },
         "unusable model: emb.weight has too few rows"},
        {"in-channels differ",
         [](Analytic& a) {
             // 4 * 3 * 2 is 24 values, the same as the original 4 * 6 * 1, so the later tensors
             // still line up and only the channel count is wrong.
             a.get("dec_in.weight").shape = {4, 3, 2};
         },
         "unusable model: dec_in has the wrong shape"},
        {"an encoder block of other width",
         [](Analytic& a) {
             // The block has no norm tensors either, but the wrong shape of the convolution is
             // what gets reported.
             a.tensors.push_back({"enc.0.conv.weight", {3, 4, 1}, std::vector<float>(12)});
             a.tensors.push_back({"enc.0.conv.bias", {4}, std::vector<float>(4)});
         },
         "unusable model: enc.0.conv has the wrong shape"},
        {"too few outputs",
         [](Analytic& a) {
             // Six channels are one short of phone + 5 = 7. The norm shrinks to six as well, so
             // that its own size check isn't the one that fails.
             a.get("out.weight") = {"out.weight", {6, 4, 1}, std::vector<float>(24)};
             a.header["norm"] = {std::vector<float>(6), std::vector<float>(6)};
         },
         "unusable model: out has fewer than phone + 5 channels"},
        {"norm of another size",
         [](Analytic& a) {
             a.header["norm"] = {std::vector<float>(8), std::vector<float>(8, 1.0f)};
         },
         "unusable model: norm does not hold two values per output channel"},
        {"no norm", [](Analytic& a) { a.header.erase("norm"); }, "unusable model: no weight norm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analytic a = analytic(kSymbols, {0, 1, 1, 1, 1, 1, 1});
        c.change(a);
        const Tts t = load(a.bytes());
        // The file loads, because load would have thrown otherwise; these faults are found by
        // check() and not by the loader.
        ASSERT_FALSE(t.check());
        EXPECT_EQ(t.check().error(), c.error);
        // Calling frames on a refused model has to give an empty result and must not reach for the
        // missing or misshapen weights.
        const Frames f = t.frames("ab", "willow", 1.0f);
        EXPECT_TRUE(f.frame_bins.empty() && f.phone_feats.empty());
    }
}
