/*
 * Connects the front end's command table to the running engine and the device list. Each
 * live-setting handler decodes its argument first, then hands with_engine a small function that
 * calls the matching setter on Shared. with_engine passes it on to the installed access function,
 * which decides whether an engine is there to receive it. These handlers answer null in either
 * case, so the answer does not tell the front end whether a setting reached an engine.
 */
#include "engine/commands.hpp"

#include <mutex>

#include "engine/devices.hpp"
#include "engine/engine.hpp"
#include "engine/settings.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/report/report.hpp"

namespace engine {

namespace json = platform::json;

namespace {

std::mutex access_mu;
// Callers hold access_mu for as long as they use the returned reference.
EngineAccess& access() {
    static EngineAccess a;
    return a;
}

// The function is copied under access_mu and called after the lock is released. A slow access
// function therefore does not hold up set_engine_access, and one that calls set_engine_access
// itself does not deadlock.
void with_engine(const std::function<void(Shared&)>& act) {
    EngineAccess a;
    {
        std::lock_guard lk(access_mu);
        a = access();
    }
    if (a) a(act);
}

platform::ipc::Answer list_devices_body(const platform::ipc::Request&) {
    auto d = list_devices();
    if (d) return platform::ipc::Answer::json(d->to_json());
    // Scrubbed, sent as a usage event and kept as the last error for feedback.
    platform::report::report_failure("devices_failed", "devices", d.error(), json::Json::object());
    return platform::ipc::Answer::error(d.error());
}

} // namespace

void set_engine_access(EngineAccess a) {
    std::lock_guard lk(access_mu);
    access() = std::move(a);
}

void register_commands(platform::ipc::Commands& table) {
    table.add({"list_devices", platform::ipc::Run::Now, list_devices_body});
    table.add({"set_gain", platform::ipc::Run::Now, [](const platform::ipc::Request& req) {
                   float gain = platform::ipc::Args(req).need("gain", json::as_f32);
                   // The value is captured by reference, so the access function must run the
                   // setter call before it returns and must not keep it.
                   with_engine([&](Shared& s) { s.set_gain(gain); });
                   return platform::ipc::Answer::null();
               }});
    table.add({"set_echo_cancel", platform::ipc::Run::Now, [](const platform::ipc::Request& req) {
                   bool on = platform::ipc::Args(req).need("on", json::as_bool);
                   with_engine([&](Shared& s) { s.set_echo(on); });
                   return platform::ipc::Answer::null();
               }});
    table.add({"set_gate", platform::ipc::Run::Now, [](const platform::ipc::Request& req) {
                   GateSettings g = platform::ipc::Args(req).need("gate", read_gate_settings);
                   with_engine([&](Shared& s) { s.set_gate(g); });
                   return platform::ipc::Answer::null();
               }});
    table.add({"set_echo_tuning", platform::ipc::Run::Now, [](const platform::ipc::Request& req) {
                   aec::Tuning t = platform::ipc::Args(req).need("tuning", aec::read_tuning);
                   with_engine([&](Shared& s) { s.set_echo_tuning(t); });
                   return platform::ipc::Answer::null();
               }});
}

} // namespace engine
