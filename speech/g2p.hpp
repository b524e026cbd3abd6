// The reader's grapheme-to-phoneme model: the pronunciation dictionary of g2p.bin and a small
// GRU encoder-decoder that spells the words the dictionary lacks.
//
// API used by the text analysis (and by the say pipeline through Tts):
//   G2p::load(bytes)          the g2p.bin container -> G2p, or the load's one message
//   g2p::tokens(text)         normalised text -> words (a-z with inner ' or -) and single marks
//   G2p::predict(word)        greedy decoding, at most 20 phonemes, never fails
//   G2p::cell(prefix, x, h)   one GRU step ("enc" or "dec"), gates r, z, n
// A G2p is read-only after load; any number of threads may predict at once.
//
// Reserved ids: grapheme 1 unknown character, 2 end of word; phoneme 2 start, 3 stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace speech {

struct G2p {
    static constexpr size_t MAX_PHONEMES = 20;

    std::vector<std::string> phonemes;
    std::unordered_map<std::string, std::vector<std::string>> dictionary;
    std::unordered_map<char32_t, uint32_t> grapheme_ids;
    std::unordered_map<std::string, std::vector<float>> weights;
    size_t hidden = 0;
    size_t emb_width = 0;

    // Fails with "short", "no tensors", "no weights", the JSON reader's or the UTF-8 check's
    // message; a network whose weights are missing or too small for its sizes is refused too,
    // so predict never reads outside a weight.
    static std::expected<G2p, std::string> load(std::span<const uint8_t> bytes);

    std::vector<float> cell(std::string_view prefix, std::span<const float> x,
                            std::span<const float> h) const;
    std::vector<std::string> predict(std::string_view word) const;

private:
    struct Gru {
        const float *w_ih, *w_hh, *b_ih, *b_hh;
    };
    Gru gru(std::string_view prefix) const;
    void step(const Gru& g, const float* x, const float* h, float* out) const;
};

namespace g2p {

// Keeps a-z and " '.,?!-", splits at spaces, then cuts each piece into word tokens (a letter,
// then letters, and ' or - only when a letter follows) and single-character tokens.
std::vector<std::string> tokens(std::string_view text);

} // namespace g2p
} // namespace speech
