#include "account/commands.hpp"

#include "account/reports.hpp"
#include "account/telemetry.hpp"
#include "app/commands.hpp"
#include "app/error_log.hpp"

namespace account {

void register_commands() {
    using app::Answer;
    using app::Args;
    using app::Request;
    using app::Run;
    namespace pj = platform::json;

    app::add_command({"get_telemetry", Run::Now,
                      [](const Request&) { return Answer::json(Json(telemetry_on())); }});
    // The page records its session for replay only while usage events are on.
    app::add_command({"replay_on", Run::Now,
                      [](const Request&) { return Answer::json(Json(telemetry_on())); }});
    app::add_command({"set_telemetry", Run::Now, [](const Request& req) {
                          Args args(req);
                          bool enabled = args.need("enabled", pj::as_bool);
                          if (Telemetry* t = TELEMETRY.get()) {
                              t->enabled.store(enabled, std::memory_order_relaxed);
                              t->save();
                          }
                          return Answer::null();
                      }});
    app::add_command({"report_error", Run::Now, [](const Request& req) {
                          Args args(req);
                          std::string kind = args.need("kind", pj::as_string);
                          std::string area = args.need("area", pj::as_string);
                          std::string error = args.need("error", pj::as_string);
                          auto e = normalise_front_error(kind, area, error);
                          app::log_error(e.kind, e.area, e.error);
                          return Answer::null();
                      }});
}

} // namespace account
