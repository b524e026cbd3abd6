// The shipped reader: the pronunciation network spells words it was not trained on
// (tools/train_g2p.py holds out every 50th word, from the 25th, of the sorted dictionary), and
// the acoustic model turns a line into frames in Wren's feature space.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "speech/tts.hpp"
#include "tests/speech/reader_files.hpp"

namespace {

size_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<size_t> d(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        d[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t prev = d[0];
        d[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cur = std::min({d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1])});
            prev = d[j];
            d[j] = cur;
        }
    }
    return d[b.size()];
}

} // namespace

TEST(G2pTrained, SpellsHeldOutWords) {
    const std::string path = BC_SOURCE_DIR "/resources/tts/g2p.bin";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shipped pronunciation model";
    auto g = speech::G2p::load(reader_files::read(path));
    ASSERT_TRUE(g.has_value()) << g.error();
    std::vector<std::string> words;
    for (const auto& [w, _] : g->dictionary)
        words.push_back(w);
    std::sort(words.begin(), words.end());
    ASSERT_GT(words.size(), 100000u);
    size_t errors = 0, length = 0, right = 0, n = 0;
    for (size_t i = 25; i < words.size(); i += 50, ++n) {
        const auto& want = g->dictionary.at(words[i]);
        const auto got = g->predict(words[i]);
        errors += distance(got, want);
        length += want.size();
        right += got == want;
    }
    const double phonemes = 1.0 - double(errors) / double(length);
    std::printf("held-out words: %zu, phoneme accuracy %.4f, word accuracy %.4f\n", n, phonemes,
                double(right) / double(n));
    EXPECT_GT(phonemes, 0.72);
}

TEST(ShippedReader, SpeaksInWrensFeatures) {
    const std::string dir = BC_SOURCE_DIR "/resources/tts/";
    if (!std::filesystem::exists(dir + "tts.bin")) GTEST_SKIP() << "no shipped reader";
    const auto g2p = reader_files::read(dir + "g2p.bin");
    auto t = speech::Tts::load(reader_files::read(dir + "tts.bin"), std::span<const uint8_t>(g2p));
    ASSERT_TRUE(t.has_value()) << t.error();
    ASSERT_TRUE(t->check()) << t->check().error();
    EXPECT_TRUE(t->reads_sounds);
    EXPECT_EQ(t->phone, 32u); // Wren's phone_dim
    EXPECT_EQ(t->bpo, 48.0f); // Wren's pitch_bins_per_octave
    ASSERT_TRUE(t->speaker_hz.contains("willow"));
    const speech::Frames f = t->frames("Hello, world. This is 42!", "willow", 1.0f);
    const size_t n = f.frame_bins.size();
    // About a second and a half of speech at 100 frames a second.
    EXPECT_GT(n, 80u);
    EXPECT_LT(n, 400u);
    EXPECT_EQ(f.phone_feats.size(), 32 * n);
    for (int64_t b : f.frame_bins) {
        EXPECT_GE(b, 1);
        EXPECT_LT(b, 240); // inside Wren's pitch bins
    }
}
