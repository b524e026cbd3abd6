/*
 * A meter thread opens an input stream whose callback raises a shared atomic peak; every PERIOD
 * the thread takes that peak, clears it and emits it. start and stop both advance GENERATION,
 * which ends a running meter without a handle to it. A device error reaches the meter through a
 * second shared flag, which its loop polls.
 */
#include "engine/mic_check.hpp"

#include <algorithm>

#include <bit>
#include <cmath>
#include <thread>

#include "dsp/formats.hpp"
#include "engine/devices.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"

namespace engine::miccheck {

namespace audio = platform::audio;
using platform::json::Json;

namespace {

// Non-negative floats order like their bit patterns, so the maximum works on the bits.
void raise_to(std::atomic<uint32_t>& level, float v) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    // A failed exchange reloads cur, so the loop ends once these bits are in or a value at least
    // as high is there. Example: 0.5 is 0x3F000000 and 1.0 is 0x3F800000, so 1.0 replaces 0.5.
    uint32_t cur = level.load(std::memory_order_relaxed);
    while (cur < bits && !level.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
}

void meter(Emit emit, std::optional<std::string> input_id, uint64_t generation) {
    auto level = std::make_shared<std::atomic<uint32_t>>(0);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto host = audio::default_host();
    auto stream = open(*host, input_id, level, failed);
    if (!stream) {
        emit("mic_level_error", Json(stream.error()));
        return;
    }
    while (GENERATION.load() == generation) {
        if (failed->load()) break;
        std::this_thread::sleep_for(PERIOD);
        // Reading and clearing in one step loses no peak raised in between; the bits 0 are the
        // float 0.0.
        float v = std::bit_cast<float>(level->exchange(0));
        emit("mic_level", Json(double(std::min(v, 1.0f))));
    }
    if (failed->load()) emit("mic_level_error", Json("The microphone stopped"));
    stream->reset();
}

} // namespace

std::expected<std::unique_ptr<audio::Stream>, std::string>
open(audio::Host& host, const std::optional<std::string>& input_id,
     std::shared_ptr<std::atomic<uint32_t>> level, std::shared_ptr<std::atomic<bool>> failed) {
    auto device = find_input(host, input_id);
    if (!device) return std::unexpected(device.error());
    auto config = host.default_config(*device, audio::Direction::Input);
    if (!config) return std::unexpected(config.error());
    // A 10 ms fragment: each 60 ms reading holds several blocks of the microphone.
    audio::StreamSpec spec{config->channels, config->rate, config->format,
                           std::max<uint32_t>(config->rate / 100, 1)};
    auto on_error = [failed](const std::string& text) {
        failed->store(true);
        platform::report::log_error("background", "mic_check", text);
    };
    // The answer that remains if the lambda below is never called for this format.
    std::expected<std::unique_ptr<audio::Stream>, std::string> out =
        std::unexpected("unsupported sample format " + config->name());
    dsp::with_sample_type(config->format, [&]<class T>(T) {
        out = audio::build_input<T>(
            host, *device, spec,
            [level](std::span<const T> block) {
                // Starting at 0 keeps the peak non-negative, which raise_to needs to compare bits.
                float peak = 0.0f;
                for (T s : block) {
                    float v = std::fabs(dsp::to_float(s));
                    if (v > peak) peak = v; // NaN never compares greater
                }
                raise_to(*level, peak);
            },
            on_error);
    });
    if (!out) return out;
    if (auto played = (*out)->play(); !played) return std::unexpected(played.error());
    return out;
}

void start(Emit emit, std::optional<std::string> input_id) {
    if (input_id && input_id->empty()) input_id.reset();
    // fetch_add returns the old value: from 4 this meter holds 5, and the next start or stop moves
    // GENERATION to 6 and ends its loop.
    uint64_t generation = GENERATION.fetch_add(1) + 1;
    platform::runtime::spawn_detached("unnamed", [emit = std::move(emit), input_id, generation] {
        meter(emit, input_id, generation);
    });
}

void stop() { GENERATION.fetch_add(1); }

} // namespace engine::miccheck
