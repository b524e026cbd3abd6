#include "engine/commands.hpp"

#include <mutex>

#include "account/telemetry.hpp"
#include "app/commands.hpp"
#include "engine/devices.hpp"
#include "engine/engine.hpp"
#include "engine/settings.hpp"

namespace engine {

namespace json = platform::json;

namespace {

std::mutex access_mu;
EngineAccess& access() {
    static EngineAccess a;
    return a;
}

void with_engine(const std::function<void(Shared&)>& act) {
    EngineAccess a;
    {
        std::lock_guard lk(access_mu);
        a = access();
    }
    if (a) a(act);
}

app::Answer list_devices_body(const app::Request&) {
    auto d = list_devices();
    if (d) return app::Answer::json(d->to_json());
    // The failure report: scrubbed text and source tag, as a usage event.
    json::Json props = json::Json::object();
    props["error"] = account::scrub_error(d.error(), device_names());
    props["source"] = "devices";
    account::track("devices_failed", std::move(props));
    return app::Answer::error(d.error());
}

} // namespace

void set_engine_access(EngineAccess a) {
    std::lock_guard lk(access_mu);
    access() = std::move(a);
}

void register_commands() {
    app::add_command({"list_devices", app::Run::Now, list_devices_body});
    app::add_command({"set_gain", app::Run::Now, [](const app::Request& req) {
                          float gain = app::Args(req).need("gain", json::as_f32);
                          with_engine([&](Shared& s) {
                              s.gain.store(gain, std::memory_order_relaxed);
                          });
                          return app::Answer::null();
                      }});
    app::add_command({"set_echo_cancel", app::Run::Now, [](const app::Request& req) {
                          bool on = app::Args(req).need("on", json::as_bool);
                          with_engine([&](Shared& s) {
                              s.echo.store(on, std::memory_order_relaxed);
                          });
                          return app::Answer::null();
                      }});
    app::add_command({"set_gate", app::Run::Now, [](const app::Request& req) {
                          GateSettings g = app::Args(req).need("gate", read_gate_settings);
                          with_engine([&](Shared& s) { s.set_gate(g); });
                          return app::Answer::null();
                      }});
    app::add_command({"set_echo_tuning", app::Run::Now, [](const app::Request& req) {
                          aec::Tuning t = app::Args(req).need("tuning", aec::read_tuning);
                          with_engine([&](Shared& s) { s.set_echo_tuning(t); });
                          return app::Answer::null();
                      }});
}

} // namespace engine
