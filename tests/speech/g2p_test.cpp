// The grapheme-to-phoneme model: tokens, the GRU against torch, and greedy decoding's rules.
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "speech/g2p.hpp"
#include "tests/speech/reader_files.hpp"

using namespace reader_files;
using speech::G2p;

namespace {

const std::string kFixtures = BC_SOURCE_DIR "/tests/fixtures/reader/";

G2p load(const std::vector<uint8_t>& bytes) {
    auto g = G2p::load(bytes);
    if (!g) throw std::runtime_error(g.error());
    return std::move(*g);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// H = 1, E = 1 and all weights zero: the hidden state stays 0 and the logits are fc_b.
G2p biased(std::vector<float> fc_b) {
    G2p g = load(g2p_file(""));
    g.weights.at("fc_b") = std::move(fc_b);
    return g;
}

} // namespace

TEST(G2pTokens, Table) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"it's well-known, isn't it?", {"it's", "well-known", ",", "isn't", "it", "?"}},
        {"a - b", {"a", "-", "b"}},
        {"'tis rock- don't-stop", {"'", "tis", "rock", "-", "don't-stop"}},
        {"ABC1x y2z", {"x", "yz"}},
        {"wait...!", {"wait", ".", ".", ".", "!"}},
        {"caf\xC3\xA9 na\xC3\xAFve", {"caf", "nave"}},
        {"a''b --", {"a", "'", "'", "b", "-", "-"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(speech::g2p::tokens(text), want) << text;
}

TEST(G2pPredict, MatchesTorchOnRandomWeights) {
    const G2p g = load(read(kFixtures + "g2p_random.bin"));
    EXPECT_EQ(g.hidden, 8u);
    EXPECT_EQ(g.emb_width, 5u);
    std::ifstream in(kFixtures + "g2p_random.txt");
    size_t n = 0, stopped = 0, long_words = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        const std::string word = line.substr(0, tab);
        const auto want = split(line.substr(tab + 1));
        EXPECT_EQ(g.predict(word), want) << word;
        ++n;
        (want.size() == G2p::MAX_PHONEMES ? long_words : stopped) += 1;
    }
    EXPECT_EQ(n, 50u);
    // The fixture exercises both ends of decoding.
    EXPECT_GT(stopped, 5u);
    EXPECT_GT(long_words, 5u);
}

TEST(G2pPredict, CellFollowsTheGruEquations) {
    // One unit, one input: r, z and n by hand, with the candidate's hidden bias inside r * (...).
    G2p g = load(g2p_file(""));
    g.weights.at("enc_w_ih") = {0.5f, -1.0f, 2.0f};
    g.weights.at("enc_w_hh") = {1.5f, 0.25f, -0.5f};
    g.weights.at("enc_b_ih") = {0.1f, 0.2f, 0.3f};
    g.weights.at("enc_b_hh") = {-0.2f, 0.4f, 0.7f};
    const float x = 0.8f, h = -0.6f;
    auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    const float r = sig(((0.5f * x + 0.1f) + 1.5f * h) + -0.2f);
    const float z = sig(((-1.0f * x + 0.2f) + 0.25f * h) + 0.4f);
    const float n = std::tanh((2.0f * x + 0.3f) + r * (-0.5f * h + 0.7f));
    const std::vector<float> xs = {x}, hs = {h};
    const auto out = g.cell("enc", xs, hs);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (1.0f - z) * n + z * h);
}

TEST(G2pPredict, DecodingRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Stop first: no phonemes. Never stop: exactly 20. Ties keep the lower id; NaN never wins.
    EXPECT_EQ(biased({0, 0, 0, 1, 0}).predict("a"), std::vector<std::string>{});
    EXPECT_EQ(biased({0, 0, 0, 0, 1}).predict("a"), std::vector<std::string>(20, "AA1"));
    EXPECT_EQ(biased({0, 2, 0, 0, 2}).predict("a"), std::vector<std::string>(20, "p1"));
    EXPECT_EQ(biased({nan, 0, 0, 0, -1}).predict("a"), std::vector<std::string>(20, "p1"));
    // All logits NaN: the running maximum never moves, so id 0 is emitted.
    EXPECT_EQ(biased({nan, nan, nan, nan, nan}).predict("a"), std::vector<std::string>(20, "p0"));
}

TEST(G2pPredict, UnknownCharactersReadAsId1) {
    // The encoder's embedding row 1 alone drives the decoder: a word of unknown characters
    // (and "a", id 3, whose row is zero) decides by whether row 1 was read.
    G2p g = load(g2p_file(""));
    g.weights.at("enc_emb") = {0, 4, 0, 0};    // only row 1 (unknown) is non-zero
    g.weights.at("enc_w_ih") = {0, 0, 1};      // the candidate follows the input
    g.weights.at("fc_w") = {0, 0, 0, 0, 10};   // a positive state scores AA1
    g.weights.at("fc_b") = {0, 0, 0, 0.5f, 0}; // otherwise stop
    EXPECT_EQ(g.predict("a"), std::vector<std::string>{});
    EXPECT_EQ(g.predict("zz"), (std::vector<std::string>{"AA1", "AA1"}));
    EXPECT_EQ(g.predict("\xC3\xA9"), (std::vector<std::string>{"AA1", "AA1"}));
}

TEST(G2pPredict, SameAnswerOnEveryThread) {
    const G2p g = load(read(kFixtures + "g2p_random.bin"));
    const auto want = g.predict("decade");
    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread> threads;
    for (auto& r : got)
        threads.emplace_back([&g, &r] {
            for (int i = 0; i < 50; ++i)
                r = g.predict("decade");
        });
    for (auto& t : threads)
        t.join();
    for (const auto& r : got)
        EXPECT_EQ(r, want);
}
