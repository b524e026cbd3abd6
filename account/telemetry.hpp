// Usage events and error scrubbing, called by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace account {

using platform::json::Json;

// Sends a usage event on a short thread; drops it before the telemetry state exists or when
// usage events are off. Never fails its caller.
void track(std::string_view event, Json props);
// The same, on the caller's thread, returning when the exchange has ended.
void track_blocking(std::string_view event, Json props);

// Replaces each device name with "<device>", the home folder with "~", the user name with
// "<user>".
std::string scrub_error(std::string_view text, const std::vector<std::string>& device_names);

} // namespace account
