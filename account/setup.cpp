/*
 * Fills the process-wide TELEMETRY and ACCOUNT cells and answers from the cells, so a repeated
 * call returns what was stored first.
 */
#include "account/setup.hpp"

#include "account/telemetry.hpp"

namespace account {

TelemetryStart setup_telemetry(const std::string& data_dir) {
    TELEMETRY.set(Telemetry::load(data_dir));
    const Telemetry* t = TELEMETRY.get();
    return TelemetryStart{t->install_id, t->first_launch};
}

std::shared_ptr<Account> setup_account(std::optional<std::string> data_dir) {
    ACCOUNT.set(Account::create(ServiceConfig::load(), std::move(data_dir)));
    return *ACCOUNT.get();
}

} // namespace account
