#include "account/telemetry.hpp"

namespace account {

// Delivery comes with the telemetry state; until then events are dropped.
void track(std::string_view, Json) {}
void track_blocking(std::string_view, Json) {}

std::string scrub_error(std::string_view text, const std::vector<std::string>&) {
    return std::string(text);
}

} // namespace account
