// The page's reports: feedback (sent whatever the usage-statistics switch says), session-replay
// batches, and the onboarding answers.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/telemetry.hpp"
#include "engine/devices.hpp"
#include "platform/ipc/ipc.hpp"

namespace account {

inline constexpr const char* FEEDBACK_FAILED =
    "Couldn't send it. Check your connection and try again.";

struct FeedbackArgs {
    std::string choice, text, trigger;
    std::vector<std::string> wanted;
    std::optional<std::string> shown_error;
};
using DeviceLister = std::function<std::expected<engine::Devices, std::string>()>;
// The "app_feedback" properties: the arguments within their limits and the context of now (the
// last error of the last 15 minutes, the last failed download, the virtual microphone, the
// running voice). `devices` defaults to engine::list_devices.
Json feedback_props(const FeedbackArgs& args, const DeviceLister& devices = {});
// Posts "app_feedback" (8 s for the whole exchange); true when the service took it.
bool send_feedback_event(const Telemetry& t, Json props);

namespace replay {
inline constexpr size_t MAX_BATCH = 20'000'000;
struct Batch {
    std::string install, session, seq, enc, first_launch;
    platform::ipc::Bytes body;
};
// Uploads one batch to the replay endpoint (20 s for the whole exchange).
std::expected<void, std::string> send(Batch batch);
} // namespace replay

// The cleaned onboarding answers as the event's properties.
struct Onboarding {
    std::string how;
    uint32_t step = 0;
    std::vector<std::string> reasons, wanted;
    std::string specific;
    std::optional<std::string> picked;
    std::vector<std::string> suggested;
};
Json onboarding_props(const Onboarding& answers);

// send_feedback, send_replay and onboarding_answered.
void register_report_commands(platform::ipc::Commands& table);

} // namespace account
