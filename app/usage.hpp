// Where this folder's usage events go: the telemetry sender, or a recorder a test puts in its
// place.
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
