// One audio-socket session's conversion: the client's blocks resampled to the converter's
// rate, run in whole chunks, limited and resampled back. The lists are kept for the whole
// session and only cleared between blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/resample.hpp"
#include "voice/converter.hpp"

namespace control {

// Leaves |y| <= 0.8 alone and bends louder samples smoothly towards 1.
float soft_limit(float y);
// The ready message's latency_ms: one chunk's time plus the voice's own delay.
float estimate_latency(const voice::Converter* c);

struct AudioSession {
    AudioSession(std::optional<voice::Converter> converter, uint32_t client_rate);

    // One block of client samples to the answer's bytes (32-bit floats, little-endian, at the
    // client rate), or the converter's error text.
    std::expected<void, std::string> convert_block(std::span<const float> samples,
                                                   std::string& bytes);

    std::optional<voice::Converter> converter;
    uint32_t rate, in_rate, out_rate;
    size_t chunk;
    float gain;
    dsp::Resampler input, output;
    std::vector<float> resampled, pending, converted, out;
};

} // namespace control
