// What the output callback mixes into every block after the voice (the soundboard): a port that
// a higher folder implements and hands to the engine in its start options.
#pragma once

#include <cstdint>
#include <span>

namespace engine {

class OutputMixer {
public:
    virtual ~OutputMixer() = default;
    // Adds into the block (mono, at `rate`). Called on the output device's thread: it must
    // never wait, allocate or free.
    virtual void mix(std::span<float> block, uint32_t rate) noexcept = 0;
    // Destroys what mix let go of (it never frees on the device thread). Called by the engine's
    // control thread on every tick.
    virtual void collect() {}
};

} // namespace engine
