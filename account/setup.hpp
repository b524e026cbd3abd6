// The start-up steps of this folder, in the order the application's setup calls them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "account/account.hpp"

namespace account {

struct TelemetryStart {
    std::string install_id; // for the voice library
    bool first_launch;      // the first_open property of "app_opened"
};
// Loads settings.json from the per-user data folder and stores the state in TELEMETRY (a
// second call keeps the first state). Call before the panic hook and the first usage event.
TelemetryStart setup_telemetry(const std::string& data_dir);

// Builds the service configuration and the account from <data_dir>/account.json (none: the
// account lives in memory only) and stores it in ACCOUNT unless that is set already.
// Returns the account in ACCOUNT.
std::shared_ptr<Account> setup_account(std::optional<std::string> data_dir);

} // namespace account
