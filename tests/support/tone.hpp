// A steady microphone that every sound server has: a null sink whose monitor is the source,
// fed continuously with a sine by a playback stream of our own device layer (10 ms blocks, or
// the latency a caller asks for).
// PipeWire has no sine source module, and a module source may deliver in large blocks.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "platform/audio/audio.hpp"

namespace support {

class Tone {
public:
    // Plays `hz` at `level` into the sink named `sink` (a PulseAudio name, say "feed") in
    // blocks of `block_ms`; error() is empty when it plays.
    Tone(const std::string& sink, float hz, float level, uint32_t rate = 48000,
         uint32_t block_ms = 10)
        : level_(std::make_shared<std::atomic<float>>(level)) {
        namespace audio = platform::audio;
        host_ = audio::default_host();
        auto id = audio::parse_device_id("pulseaudio:" + sink);
        auto dev = id ? host_->find(*id) : std::nullopt;
        if (!dev) {
            error_ = "no sink " + sink;
            return;
        }
        auto out = audio::build_output<float>(
            *host_, *dev,
            audio::StreamSpec{1, rate, audio::SampleFormat::F32, rate * block_ms / 1000},
            [lv = level_, ph = 0.0, step = 2.0 * M_PI * hz / rate](std::span<float> b) mutable {
                const float l = lv->load(std::memory_order_relaxed);
                for (float& s : b) {
                    s = l * float(std::sin(ph));
                    ph = std::fmod(ph + step, 2.0 * M_PI);
                }
            },
            [](const std::string&) {});
        if (!out) {
            error_ = out.error();
            return;
        }
        stream_ = std::move(*out);
        if (auto r = stream_->play(); !r) error_ = r.error();
    }
    const std::string& error() const { return error_; }
    void set_level(float v) { level_->store(v, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<float>> level_;
    std::unique_ptr<platform::audio::Host> host_;
    std::unique_ptr<platform::audio::Stream> stream_;
    std::string error_;
};

} // namespace support
