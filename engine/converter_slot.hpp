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
// This is the engine's one converter port: the voice folder implements it (the AI voice, the
// streaming model and effect chains, see voice/engine_converter.hpp); tests and benchmarks
// implement it directly, so the pipeline can be driven by converters whose output and cost are
// known exactly. Converters are built and destroyed off the real-time threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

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
    // The delay the conversion adds from input to output, in samples at output_rate(): what
    // a listener hears on top of the chunk that is buffered before it can be converted.
    virtual size_t delay() const noexcept { return 0; }

    uint32_t input_rate() const noexcept { return kind() == Kind::effects ? 48000 : 16000; }
};

using ConverterBox = std::unique_ptr<Converter>;

} // namespace engine
