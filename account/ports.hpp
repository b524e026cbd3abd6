// What this folder needs from folders beside it and above it, handed down by the application at
// start-up. Until a port is filled its default answers (noted per port) stand in.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/devices.hpp"
#include "platform/json/json.hpp"

namespace account {

using platform::json::Json;

struct Ports {
    // Starts the background refresh of the account's own voices (default: nothing).
    std::function<void()> refresh_mine;
    // The voice properties added to props, taking the application state's lock itself
    // (default: props with "voice" set to the id when props is an object).
    std::function<Json(const std::string& voice_id, Json props)> with_voice;
    // Whether the sound server lists a sink (kind "sinks") or a source (any other kind) of
    // exactly that name; an error when it cannot be asked (default: an error).
    std::function<std::expected<bool, std::string>(std::string_view kind, std::string_view name)>
        mic_exists;
    // The virtual microphone's state computed from the device lists, for feedback: the
    // `installed` flag of its status and its check record {driver, micListed, micAccess,
    // desktopAppsAccess} (default: none, sent as nulls).
    struct MicState {
        bool installed = false;
        Json check;
    };
    std::function<std::optional<MicState>(const engine::Devices&)> mic_state;
    // The properties of the last virtual-microphone listening test (default: none).
    std::function<std::optional<Json>()> last_mic_test;
    // The record of the last failed voice download (default: none).
    std::function<std::optional<Json>()> download_failure;
    // The running session as feedback reports it, copied under the application state's lock
    // (default: nothing running).
    struct Running {
        bool engine = false;
        std::optional<std::string> voice;
        std::optional<bool> to_apps;
    };
    std::function<Running()> running;
};

// Replaces every port (empty members take their defaults).
void set_ports(Ports ports);
// A copy of the current ports, every member set.
Ports ports();

} // namespace account
