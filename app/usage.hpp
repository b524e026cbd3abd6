// This folder's usage events, through the reporting slot of platform/report that start-up fills
// with the telemetry sender (or a test with a recorder).
#pragma once

#include <functional>
#include <string_view>

#include "platform/json/json.hpp"

namespace app::usage {

using platform::json::Json;
using Send = std::function<void(std::string_view event, Json props)>;

// account::track: on a short thread, never fails its caller.
void track(std::string_view event, Json props);
// account::track_blocking: on the caller's thread.
void track_blocking(std::string_view event, Json props);

// Replaces both senders (an empty function restores the telemetry sender).
void set_senders(Send track, Send track_blocking);

} // namespace app::usage
