// The reporting seams every folder may call: background failures (the error log), usage events
// (telemetry) and failed user actions (the failure report). Each is a slot that start-up fills
// before anything else runs; until then, and in a program or test that leaves a slot empty, a
// failure is written to standard error and a usage event is dropped. Neither call ever fails
// towards its caller.
#pragma once

#include <functional>
#include <string_view>

#include "platform/json/json.hpp"

namespace platform::report {

using Json = platform::json::Json;

using LogError =
    std::function<void(std::string_view kind, std::string_view area, std::string_view message)>;
using Track = std::function<void(std::string_view event, Json props)>;

// A background failure: "<kind> error in <area>: <message>". Not from an audio data callback
// (the error log writes, locks and starts a thread).
void log_error(std::string_view kind, std::string_view area, std::string_view message);
// A usage event sent on a short thread of its own.
void track(std::string_view event, Json props);
// A usage event sent on the caller's thread (shutdown, where no later thread may run).
void track_blocking(std::string_view event, Json props);

// A failed user action: `event` with the scrubbed error and the source tag added to `props`,
// remembered as the last error for feedback. Until start-up fills the slot, the unscrubbed
// text goes to standard error.
using Failure = std::function<void(std::string_view event, std::string_view source,
                                   std::string_view error, Json props)>;
void report_failure(std::string_view event, std::string_view source, std::string_view error,
                    Json props);

// Start-up's fillers; an empty function restores the default.
void set_log_error(LogError f);
void set_track(Track track, Track track_blocking);
void set_report_failure(Failure f);

} // namespace platform::report
