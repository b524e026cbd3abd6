#include "app/usage.hpp"

#include <mutex>

#include "account/telemetry.hpp"

namespace app::usage {

namespace {
std::mutex mu;
Send track_override;
Send blocking_override;

Send current(const Send& s) {
    std::lock_guard lk(mu);
    return s;
}
} // namespace

void track(std::string_view event, Json props) {
    if (auto s = current(track_override)) return s(event, std::move(props));
    account::track(event, std::move(props));
}

void track_blocking(std::string_view event, Json props) {
    if (auto s = current(blocking_override)) return s(event, std::move(props));
    account::track_blocking(event, std::move(props));
}

void set_senders(Send t, Send b) {
    std::lock_guard lk(mu);
    track_override = std::move(t);
    blocking_override = std::move(b);
}

} // namespace app::usage
