/*
 * Registers the page's virtual microphone commands and turns their results into answers. Status,
 * check and the privacy page are answered straight from the handlers. The install and the listen
 * test can take long, so they run as blocking jobs whose exceptions job_failure turns into an
 * error text. Both also send report events, and the listen test leaves its outcome in
 * LAST_MIC_TEST for other code to read under its mutex.
 */
#include "desktop/virtual_mic_commands.hpp"

#include <exception>
#include <string>

#include "desktop/virtual_mic.hpp"
#include "engine/devices.hpp"
#include "platform/paths/paths.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"

namespace desktop::virtual_mic {

namespace {

namespace pj = platform::json;
using platform::ipc::Answer;
using platform::ipc::Args;
using platform::ipc::Request;
using platform::ipc::Run;

// The text of a blocking job that ended by throwing.
std::string job_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "the background task failed";
    }
}

// Neither option changes the install: `reinstall` and `from` go to the report, while install()
// gets just the cache folder. Missing options count as false and "card".
Answer install_command(const Request& req) {
    Args a(req);
    bool reinstall = a.opt("reinstall", pj::as_bool).value_or(false);
    std::string from = a.opt("from", pj::as_string).value_or("card");
    auto cache = platform::paths::cache_dir();
    if (!cache)
        return Answer::error(
            "cannot resolve the per-user cache folder: neither its XDG variable nor HOME is set");
    Json started = Json::object();
    started["from"] = from;
    started["reinstall"] = reinstall;
    platform::report::track("virtual_mic_install_started", std::move(started));

    // Reinstalling does the same: existing devices stay unless their descriptions are off.
    Result<void> r;
    try {
        r = platform::runtime::blocking([dir = *cache] { return install(dir); }).get();
    } catch (...) {
        return Answer::error(job_failure(std::current_exception()));
    }
    if (!r) {
        std::string message = r.error().full();
        // The order decides when both words occur: "download cancelled" gives "cancelled", not
        // "download".
        const char* reason = message.find("cancelled") != std::string::npos  ? "cancelled"
                             : message.find("download") != std::string::npos ? "download"
                                                                             : "other";
        Json failed = Json::object();
        // The report gets the message after scrub() has gone over it with the device names; the
        // page gets the full text.
        failed["error"] = scrub(message, engine::device_names());
        failed["reason"] = reason;
        platform::report::track("virtual_mic_install_failed", std::move(failed));
        return Answer::error(message);
    }
    platform::report::track("virtual_mic_installer_finished", Json::object());
    return Answer::null();
}

Answer listen_command() {
    Result<std::optional<float>> r;
    try {
        // Listing the devices happens inside the job too, so its error comes back through the same
        // Result as one from listen().
        r = platform::runtime::blocking([]() -> Result<std::optional<float>> {
                auto devices = engine::list_devices();
                if (!devices) return std::unexpected(Error{devices.error(), {}});
                return listen(*devices, 2500);
            }).get();
    } catch (...) {
        return Answer::error(job_failure(std::current_exception()));
    }
    ListenOutcome o = classify(r);
    {
        // The lock covers just the assignment; o.props is copied, since the report below still
        // needs it.
        std::lock_guard lk(LAST_MIC_TEST.mu);
        LAST_MIC_TEST.value = o.props;
    }
    platform::report::track("virtual_mic_test", o.props);
    // No reply means an error. A microphone that is not listed does have a reply, JSON null, and
    // so counts as success.
    if (!o.reply) return Answer::error(o.error);
    return Answer::json(*o.reply);
}

} // namespace

void register_commands(platform::ipc::Commands& table) {
    table.add({"virtual_mic_status", Run::Now, [](const Request&) {
                   auto d = engine::list_devices();
                   if (!d) return Answer::error(d.error());
                   return Answer::json(status(*d).to_json());
               }});
    table.add({"virtual_mic_check", Run::Pool, [](const Request&) {
                   // Unlike the status command, this takes its inputs from the audio host's own
                   // device list.
                   auto d = devices_for_check();
                   if (!d) return Answer::error(d.error());
                   return Answer::json(check(*d).to_json());
               }});
    table.add({"virtual_mic_listen", Run::Task, [](const Request&) { return listen_command(); }});
    table.add({"install_virtual_mic", Run::Task, install_command});
    table.add({"open_mic_privacy", Run::Now, [](const Request&) {
                   return Answer::error("no microphone privacy page on this system");
               }});
}

} // namespace desktop::virtual_mic
