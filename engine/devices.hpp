// The machine's audio devices as the front end sees them, and the choice of the device a
// stream opens on (with its fall-backs).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.hpp"
#include "platform/json/json.hpp"

namespace engine {

struct DeviceInfo {
    std::string id;
    std::string name;
    bool is_default = false;
    bool operator==(const DeviceInfo&) const = default;
};

struct Devices {
    std::vector<DeviceInfo> inputs;
    std::vector<DeviceInfo> outputs;
    // {"inputs":[{"id":..,"name":..,"is_default":..}],"outputs":[...]}
    platform::json::Json to_json() const;
};

// The program's own virtual microphone and the server's monitor sources, by name.
bool is_own_mic(std::string_view name);
// The description's name; empty when the layer has none.
std::string device_name(const platform::audio::Device& d);

std::expected<Devices, std::string> list_devices(platform::audio::Host& host);
// On a fresh default host.
std::expected<Devices, std::string> list_devices();

// The texts of a missing device.
inline constexpr std::string_view NO_MICROPHONE = "No microphone found";
inline constexpr std::string_view NO_OUTPUT = "No output device found";

// A requested input that is missing falls back to the default input, then to the first
// capture device; own microphones are never chosen.
std::expected<platform::audio::Device, std::string>
find_input(platform::audio::Host& host, const std::optional<std::string>& id);
// A requested output that is missing falls back to the default output; an id that does not
// parse fails.
std::expected<platform::audio::Device, std::string>
find_output(platform::audio::Host& host, const std::optional<std::string>& id);

// Names of all inputs, then all outputs; empty when listing fails. Error texts are scrubbed
// against this list.
std::vector<std::string> device_names();

} // namespace engine
