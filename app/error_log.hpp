// Background failures: one standard-error line each, and an app_error usage event at most
// once per key in 600 s and at most 200 times a run. Also the panic hook: every exception that
// escapes a thread entry, pool job or task is reported as kind "panic".
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace app {

// Writes "<kind> error in <area>: <message>" on standard error, and reports the failure on a
// new detached thread unless its key was reported less than 600 s ago or 200 reports went out
// this run. Never fails towards its caller and never ends the process; call it from any
// thread except an audio data callback (it writes, locks and starts a thread).
void log_error(std::string_view kind, std::string_view area, std::string_view message);

// The body of the reporting thread: scrubs the message against the audio device names,
// remembers it in LAST_ERROR unless the kind is "background", and sends app_error.
void report_error_async(std::string kind, std::string area, std::string message);

// The de-duplication key: kind, "|", area, "|" and the first 80 characters (code points; a byte
// that does not start a valid UTF-8 sequence counts as one) of the message.
std::string report_key(std::string_view kind, std::string_view area, std::string_view message);

// A panic's report text: the message, " at ", the source file and ":" the line.
std::string panic_text(std::string_view message, const std::source_location& where);

// The last reported error whose kind is not "background"; read by the feedback report.
struct LastError {
    std::chrono::steady_clock::time_point at;
    platform::json::Json error; // {source, kind, error}
};
// A view of account::LAST_ERROR, the one slot that failure reports write too.
class LastErrorSlot {
public:
    void set(LastError e);
    std::optional<LastError> get() const;
};
extern LastErrorSlot LAST_ERROR;

// Installs the panic hook of the runtime and the terminate handler. Each sends app_error
// {kind "panic", area = the thread's name or "unnamed", error = the scrubbed panic_text} on the
// failing thread before the standard report goes on. The location is a Panic's throw site, else
// the line that caught the exception.
void install_panic_hook();

// --- Seams for tests ---------------------------------------------------------------------------

// Members left empty keep the defaults: the monotonic clock, a detached thread per report
// (answering false when it cannot be created, which drops that report), and the audio device
// list.
struct ErrorLogSeams {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::function<void()>)> start_thread;
    std::function<std::vector<std::string>()> device_names;
};
void set_error_log_seams(ErrorLogSeams seams);
// Forgets every key and the report count, as at the start of a run.
void reset_error_log();

} // namespace app
