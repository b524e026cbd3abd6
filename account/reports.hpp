// Failure reports: the last error kept for feedback, and the failure events of user actions.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace account {

using platform::json::Json;

// The latest error report: when it was recorded and what it said. Replaced whole by its
// writers (report_failure and the error log's worker), copied by the feedback report.
class LastError {
public:
    using Clock = std::chrono::steady_clock;
    void replace(Json record);
    // The same, recorded at a given instant (the error log keeps its own clock).
    void replace(Json record, Clock::time_point at);
    std::optional<std::pair<Clock::time_point, Json>> copy() const;

private:
    mutable std::mutex mu_;
    std::optional<std::pair<Clock::time_point, Json>> slot_;
};
// Never destroyed, so a reporting thread still running at exit finds it.
LastError& last_error();
inline LastError& LAST_ERROR = last_error();

// The names of the audio devices (inputs, then outputs) for scrubbing; an empty list when
// they cannot be read or before the engine has installed its source.
std::vector<std::string> device_names();
// Installed by the audio engine at start-up.
void set_device_names_source(std::function<std::vector<std::string>()> source);

// A failed user action: sends `event` with the scrubbed error and the source tag added to
// `props` (through track), and records it as the last error. Never fails.
void report_failure(std::string_view event, std::string_view source, std::string_view error,
                    Json props);

// The report_error command's normalising: the kind one of "js", "shown", "command" (else
// "js"), the area cut to 60 characters, the error to 1000.
struct FrontError {
    std::string kind, area, error;
};
FrontError normalise_front_error(std::string_view kind, std::string_view area,
                                 std::string_view error);

} // namespace account
