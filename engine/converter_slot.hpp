// What the worker needs of a voice converter, and nothing more.
//
// The worker runs one converter at a time, of one of three kinds; the kind decides the input
// rate, the chunk length and how the output is limited:
//
//   kind      input rate   chunk per call   output
//   neural    16 kHz       160 samples      24 kHz, 240 samples per 160 in (the AI voice)
//   model     16 kHz       its hop          its own rate (a streaming voice model)
//   effects   48 kHz       256 samples      48 kHz, the input's length (an effect chain)
//
// The voice folder's converter is wrapped into this interface when a voice is loaded; tests
// and benchmarks implement it directly, so the pipeline can be driven by converters whose
// output and cost are known exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fx/fx.hpp"

namespace engine {

class Converter {
public:
    enum class Kind : uint8_t { neural, model, effects };

    virtual ~Converter() = default;
    virtual Kind kind() const noexcept = 0;
    // Input samples per call of process.
    virtual size_t chunk() const noexcept = 0;
    // The rate of output().
    virtual uint32_t output_rate() const noexcept = 0;
    // One chunk in; the chunk's output replaces the previous one in output(). Runs on the
    // worker thread: it must not block.
    virtual std::expected<void, std::string> process(std::span<const float> in) = 0;
    // Back to the state of a fresh converter (network states, histories, stage states).
    virtual void reset() = 0;
    virtual std::span<const float> output() const noexcept = 0;
    // The delay of an effects converter's stages, in 48 kHz samples; 0 for the other kinds.
    virtual size_t stage_latency() const noexcept { return 0; }

    uint32_t input_rate() const noexcept { return kind() == Kind::effects ? 48000 : 16000; }
};

using ConverterBox = std::unique_ptr<Converter>;

// An effect chain used as the converter: the chunk is copied into the output buffer and the
// chain runs on it in place. It never fails.
class EffectsConverter final : public Converter {
public:
    explicit EffectsConverter(fx::FxChain chain) : chain_(std::move(chain)) {}

    Kind kind() const noexcept override { return Kind::effects; }
    size_t chunk() const noexcept override { return chain_.block; }
    uint32_t output_rate() const noexcept override { return 48000; }
    std::expected<void, std::string> process(std::span<const float> in) override;
    void reset() override { chain_.reset(); }
    std::span<const float> output() const noexcept override { return out_; }
    size_t stage_latency() const noexcept override { return chain_.latency(); }

    fx::FxChain& chain() { return chain_; }

private:
    fx::FxChain chain_;
    std::vector<float> out_ = std::vector<float>(fx::FxChain::block, 0.0f); // the last chunk
};

inline ConverterBox effects_converter(fx::FxChain chain) {
    return std::make_unique<EffectsConverter>(std::move(chain));
}

} // namespace engine
