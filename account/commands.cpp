#include "account/commands.hpp"

#include "account/account_commands.hpp"
#include "account/report_commands.hpp"

#include "account/reports.hpp"
#include "account/telemetry.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/report/report.hpp"

namespace account {

void register_commands(platform::ipc::Commands& table) {
    using platform::ipc::Answer;
    using platform::ipc::Args;
    using platform::ipc::Request;
    using platform::ipc::Run;
    namespace pj = platform::json;

    table.add({"get_telemetry", Run::Now,
               [](const Request&) { return Answer::json(Json(telemetry_on())); }});
    // The page records its session for replay only while usage events are on.
    table.add(
        {"replay_on", Run::Now, [](const Request&) { return Answer::json(Json(telemetry_on())); }});
    table.add({"set_telemetry", Run::Now, [](const Request& req) {
                   Args args(req);
                   bool enabled = args.need("enabled", pj::as_bool);
                   if (Telemetry* t = TELEMETRY.get()) {
                       // The switch holds for this run either way; the user learns that the
                       // next start will not know it.
                       t->enabled.store(enabled, std::memory_order_relaxed);
                       if (auto saved = t->save(); !saved)
                           return Answer::error("Couldn't save the setting: " + saved.error());
                   }
                   return Answer::null();
               }});
    table.add({"report_error", Run::Now, [](const Request& req) {
                   Args args(req);
                   std::string kind = args.need("kind", pj::as_string);
                   std::string area = args.need("area", pj::as_string);
                   std::string error = args.need("error", pj::as_string);
                   auto e = normalise_front_error(kind, area, error);
                   platform::report::log_error(e.kind, e.area, e.error);
                   return Answer::null();
               }});
    register_account_commands(table);
    register_report_commands(table);
}

} // namespace account
