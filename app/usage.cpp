/*
 * Forwards usage events to platform/report and installs its two senders as a pair, so passing an
 * empty function for one resets that one instead of leaving it as it was.
 */
#include "app/usage.hpp"

#include "account/telemetry.hpp"
#include "platform/report/report.hpp"

namespace app::usage {

void track(std::string_view event, Json props) { platform::report::track(event, std::move(props)); }

void track_blocking(std::string_view event, Json props) {
    platform::report::track_blocking(event, std::move(props));
}

void set_senders(Send t, Send b) {
    if (!t) t = [](std::string_view e, Json p) { account::track(e, std::move(p)); };
    if (!b) b = [](std::string_view e, Json p) { account::track_blocking(e, std::move(p)); };
    platform::report::set_track(std::move(t), std::move(b));
}

} // namespace app::usage
