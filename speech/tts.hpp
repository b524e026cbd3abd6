// The built-in reader: its model (tts.bin, with g2p.bin when it reads phonemes), the text
// analysis that turns a typed line into styled symbol ids, and the acoustic model that turns
// them into feature frames for an AI voice's decoder.
//
// API (the say pipeline builds on exactly these):
//   Tts::load(tts, g2p?)      whole file contents -> Tts, or the load's one message
//   Tts::check()              whether frames() can run this model (every weight it reads is
//                             there with the shapes it needs); say::model refuses a model that
//                             fails it, and frames() of such a model is empty
//   Tts::parse(text, style)   -> Parsed {ids, style_ids}, start and end ids always present
//   Tts::normalize(text)      English normalisation of one stretch of text
//   Tts::frames(text, speaker, rate) -> Frames, empty when there is nothing to say
//   tts::number(n)            the words for n
//   tts::rescale_bins(bins, from_bpo, to_bpo)  bins of one bins-per-octave in another
//   say::model()              the process's reader, loaded once (speech/model.hpp)
// A Tts is read-only after load and may be used by any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/g2p.hpp"

namespace speech {

struct Weight {
    std::vector<size_t> shape;
    std::vector<float> values;
};

// One typed line as symbol ids with one style index each (equal lengths).
struct Parsed {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> style_ids;
};

// Per frame (10 ms, 240 samples at 24 kHz): `phone` features, a pitch bin (>= 1, in the
// reader's bins per octave, 55 Hz at bin 0), the log10 amplitude and three pitch-side values.
// All four are empty together or describe the same frames.
struct Frames {
    std::vector<float> phone_feats; // frame-major, `phone` per frame
    std::vector<int64_t> frame_bins;
    std::vector<float> log_amp;
    std::vector<float> feats; // frame-major, 3 per frame
};

// A C x T activation, channel-major: channel c at step t is v[c * t_len + t].
struct Tensor {
    size_t channels = 0, steps = 0;
    std::vector<float> v;
};

struct Tts {
    // A line never yields more frames than this (60 s): a model that predicts more is cut
    // there instead of allocating without bound.
    static constexpr size_t MAX_FRAMES = 6000;
    // A word the dictionary lacks that is longer than this is spelled letter by letter.
    static constexpr size_t MAX_WORD = 32;

    std::vector<std::string> symbols;
    std::vector<std::string> speakers;
    std::vector<std::string> styles;
    std::optional<G2p> g2p;
    std::unordered_map<std::string, Weight> weights;
    std::map<std::string, std::string> emoticons;
    std::map<char32_t, std::string> emoji;
    std::map<std::string, float> speaker_hz;
    std::map<std::string, std::pair<float, float>> timing;
    size_t phone = 0;
    size_t dim = 0;
    size_t enc_blocks = 0;
    size_t dec_blocks = 0;
    float bpo = 0;
    float pause_scale = 1.0f;
    bool reads_sounds = false;

    static std::expected<Tts, std::string> load(std::span<const uint8_t> tts,
                                                std::optional<std::span<const uint8_t>> g2p);
    std::expected<void, std::string> check() const;

    // Symbol texts to ids, unknown texts dropped (phoneme mode).
    std::vector<uint32_t> ids(std::span<const std::string> texts) const;
    // Characters to ids, an unknown character becoming id 3 (character mode).
    std::vector<uint32_t> char_ids(std::string_view text) const;

    Parsed parse(std::string_view text, std::string_view default_style) const;
    static std::string normalize(std::string_view text);
    static bool faces(std::string_view lowered_word, std::string_view key);

    Frames frames(std::string_view text, std::string_view speaker, float rate) const;
    Tensor block(std::string_view name, const Tensor& x) const;
    Tensor conv(std::string_view name, const Tensor& x) const;
    const std::vector<float>& w(std::string_view name) const;

private:
    std::unordered_map<std::string, uint32_t> symbol_index_; // first position of each text
    uint32_t symbol_or_3(std::string_view text) const;
    std::vector<uint32_t> phoneme_ids(std::string_view normalised) const;
};

namespace tts {

std::string number(uint64_t n);

// Bins of `from_bpo` bins per octave expressed in `to_bpo` (both counted from 55 Hz), rounded
// half away from zero and kept at least 1. The say pipeline calls it when a reader's bins per
// octave differ from the voice's.
void rescale_bins(std::vector<int64_t>& bins, float from_bpo, float to_bpo);

// Round half away from zero to a saturated 64-bit integer, not-a-number giving 0.
int64_t round_sat(double v);

} // namespace tts
} // namespace speech
