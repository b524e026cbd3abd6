// The mic check: a meter that opens the chosen microphone on its own, independently of the
// engine, and reports the loudest sample of every 60 ms as `mic_level`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio.hpp"
#include "platform/json/json.hpp"

namespace engine::miccheck {

inline constexpr std::chrono::milliseconds PERIOD{60};

// Every start and stop moves it on; a meter runs only while it still holds its start's value.
inline std::atomic<uint64_t> GENERATION{0};

// Sends one event to every window.
using Emit = std::function<void(const std::string& event, const platform::json::Json& payload)>;

// Starts a meter on an unnamed thread (not joined); an older meter ends by itself within a
// period. An empty id counts as none.
void start(Emit emit, std::optional<std::string> input_id);
void stop();

// Opens and starts the input stream whose callback raises `level` (a float's bits) to the
// block's largest absolute sample and whose error callback sets `failed`.
std::expected<std::unique_ptr<platform::audio::Stream>, std::string>
open(platform::audio::Host& host, const std::optional<std::string>& input_id,
     std::shared_ptr<std::atomic<uint32_t>> level, std::shared_ptr<std::atomic<bool>> failed);

} // namespace engine::miccheck
