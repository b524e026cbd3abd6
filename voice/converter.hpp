// The converter the engine runs: one of three kinds.
//
//   kind      input          chunk          output
//   Neural    16 kHz         160 samples    24 kHz, 240 samples per 160 in (the AI voice)
//   Model     16 kHz         its hop        its declared rate (a streaming ONNX voice model)
//   Effects   48 kHz         256 samples    48 kHz, the input's length (an effect chain)
//
// process leaves the chunk's output in the converter's output buffer, replacing the previous
// chunk's; only the thread that holds a converter runs it.
//
// A streaming model, by our convention: input `audio` float[1, window] holding the newest
// `window` input samples (window >= hop, the hop's samples last), output `audio_out`
// float[1, n] appended as the hop's output at `out_rate`, and recurrent states
// state_in_N / state_out_N of the sizes its description lists.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fx/fx.hpp"
#include "voice/network.hpp"
#include "voice/neural.hpp"

namespace voice {

class Converter {
public:
    struct Neural {
        std::unique_ptr<NeuralVoice> voice;
    };
    struct Model {
        std::unique_ptr<Network> net;
        size_t hop = 0;
        size_t window = 0;
        uint32_t out_rate = 0;
        double latency_ms = 0;
        std::vector<Tensor*> states; // the state inputs, zeroed by reset
        std::vector<float> input;    // the newest `window` input samples
        std::vector<float> out;
        Tensor* audio_in = nullptr;
        Tensor* audio_out = nullptr;
    };
    struct Effects {
        fx::FxChain chain;
        std::vector<float> out = std::vector<float>(fx::FxChain::block, 0.0f); // the last chunk
    };

    Converter(Neural n) : kind(std::move(n)) {}
    Converter(Model m) : kind(std::move(m)) {}
    Converter(Effects e) : kind(std::move(e)) {}

    // One chunk (a whole number of hops for Neural and Model; any length for Effects, which
    // never fails).
    std::expected<void, std::string> process(std::span<const float> in);
    void reset();

    std::span<const float> output() const;
    uint32_t input_rate() const;
    uint32_t output_rate() const;
    size_t chunk() const;
    // The delay the conversion adds, in output samples.
    size_t delay() const;

    bool is_neural() const { return std::holds_alternative<Neural>(kind); }
    bool is_model() const { return std::holds_alternative<Model>(kind); }
    bool is_effects() const { return std::holds_alternative<Effects>(kind); }
    NeuralVoice* neural() {
        auto* n = std::get_if<Neural>(&kind);
        return n ? n->voice.get() : nullptr;
    }

    std::variant<Neural, Model, Effects> kind;
};

// Builds a streaming model converter from its network bytes.
std::expected<Converter, std::string> make_model(std::span<const uint8_t> onnx, size_t hop,
                                                 size_t window, uint32_t out_rate,
                                                 double latency_ms,
                                                 const std::vector<unsigned>& states);

namespace converter {
// The whole clip through the voice, at the converter's output rate: reset, resample to the
// input rate, seed an AI voice's speaker pitch from the whole clip, run whole chunks (the tail
// padded with silence), and drop the conversion's delay so the output lines up with the
// input. The error says what failed and why.
std::expected<std::vector<float>, std::string>
render_offline(Converter& c, std::span<const float> samples, uint32_t rate);
} // namespace converter

} // namespace voice
