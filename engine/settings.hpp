// The user's live settings that the engine carries to its worker: the speech-gate settings
// and the echo-canceller tuning, with their JSON readers (object or positional array).
#pragma once

#include <cstdint>

#include "platform/json/json.hpp"

namespace engine {

struct GateSettings {
    bool enabled = true;
    float sensitivity = 0.5f;
    uint32_t holdMs = 100;
    bool operator==(const GateSettings&) const = default;
};

// Throws platform::json::DecodeError with the reader's text.
GateSettings read_gate_settings(const platform::json::Json& v);

} // namespace engine

namespace aec {

struct Tuning {
    float suppression = 0.6f;
    bool talkOver = true;
    float amount = 1.0f;
    float delayMs = 0.0f;
    bool highPass = true;
    bool operator==(const Tuning&) const = default;
};

Tuning read_tuning(const platform::json::Json& v);
// The object form with the five keys, as the usage event of a voice start carries it.
platform::json::Json to_json(const Tuning& t);

} // namespace aec
