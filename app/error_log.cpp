/*
 * Writes failures to standard error and turns them into app_error events by two routes. Ordinary
 * errors go through log_error, which asks admit whether the key may be reported and then scrubs
 * and sends on a separate thread. Panics, from the runtime's hook or the terminate handler, meet
 * in send_panic, which works on the failing thread and skips admit. The admission table and the
 * test seams each have their own mutex.
 */
#include "app/error_log.hpp"

#include "engine/devices.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <unordered_map>

#include "account/reports.hpp"
#include "account/telemetry.hpp"
#include "app/panic_text.hpp"
#include "app/usage.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace app {

using Instant = std::chrono::steady_clock::time_point;
using platform::json::Json;

LastErrorSlot LAST_ERROR;

namespace {

constexpr auto kQuietPeriod = std::chrono::seconds(600);
constexpr uint32_t kMaxReports = 200;
constexpr size_t kKeyChars = 80;

struct Logged {
    std::unordered_map<std::string, Instant> last;
    uint32_t count = 0;
};
std::mutex logged_mu;
std::optional<Logged> LOGGED_ERRORS;

std::mutex seams_mu;
ErrorLogSeams seams;

// The seam is copied under the lock and called after its release, so a seam may itself replace the
// seams without deadlocking. The two functions below do the same.
Instant now() {
    std::function<Instant()> f;
    {
        std::lock_guard lk(seams_mu);
        f = seams.now;
    }
    return f ? f() : std::chrono::steady_clock::now();
}

bool start_thread(std::function<void()> fn) {
    std::function<bool(std::function<void()>)> f;
    {
        std::lock_guard lk(seams_mu);
        f = seams.start_thread;
    }
    if (f) return f(std::move(fn));
    return platform::runtime::spawn_detached("unnamed", std::move(fn));
}

std::vector<std::string> device_names() {
    std::function<std::vector<std::string>()> f;
    {
        std::lock_guard lk(seams_mu);
        f = seams.device_names;
    }
    if (f) return f();
    return engine::device_names();
}

// Steps 3 to 7 of a report: whether this key may be reported now; if so it is stamped and
// counted.
bool admit(const std::string& key, Instant at) {
    // One lock covers both the check and the stamp, so two threads failing with the same key at
    // once cannot both be admitted.
    std::lock_guard lk(logged_mu);
    if (!LOGGED_ERRORS) {
        LOGGED_ERRORS.emplace();
    } else {
        // The count covers all keys together and drops only in reset_error_log: report 200 passes,
        // the next is refused even for a new key.
        if (LOGGED_ERRORS->count >= kMaxReports) return false;
        auto it = LOGGED_ERRORS->last.find(key);
        // A key stamped at 0 s is refused at 599 s and admitted at 600 s. A refusal leaves the
        // stamp alone, so an error that keeps repeating is still reported once per period.
        if (it != LOGGED_ERRORS->last.end() && at - it->second < kQuietPeriod) return false;
    }
    LOGGED_ERRORS->last.insert_or_assign(key, at);
    ++LOGGED_ERRORS->count;
    return true;
}

// The text of the exception being handled, when there is one; non-text payloads read "panic".
std::string panic_message(const std::string& fallback) {
    // While an exception is being handled its own text wins, and the fallback serves only callers
    // outside a handler.
    auto e = std::current_exception();
    if (!e) return fallback.empty() ? "panic" : fallback;
    return exception_text(e);
}

void send_panic(const std::string& thread, const std::string& message,
                const std::source_location& where) {
    // Swallows every exception, so a report that cannot be built or sent does not keep
    // on_terminate from reaching the previous handler.
    try {
        Json props = Json::object();
        props["kind"] = "panic";
        props["area"] = thread.empty() ? "unnamed" : thread;
        props["error"] = account::scrub_error(panic_text(message, where), {});
        usage::track_blocking("app_error", std::move(props));
    } catch (...) {
    }
}

std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> terminating{false};

[[noreturn]] void on_terminate() {
    // A second failure while reporting goes straight to the standard handler.
    if (!terminating.exchange(true) && std::current_exception()) {
        std::string message = panic_message("");
        auto where = platform::runtime::panic_location(std::source_location::current());
        const std::string& thread = platform::runtime::thread_name();
        std::fprintf(stderr, "thread '%s' panicked at %s:%u: %s\n", thread.c_str(),
                     where.file_name(), static_cast<unsigned>(where.line()), message.c_str());
        send_panic(thread, message, where);
    }
    // A terminate handler must not return, so abort covers a previous handler that is missing or
    // comes back.
    if (previous_terminate) previous_terminate();
    std::abort();
}

} // namespace

std::string panic_text(std::string_view message, const std::source_location& where) {
    std::string text(message);
    text.append(" at ").append(where.file_name()).append(":");
    text.append(std::to_string(where.line()));
    return text;
}

std::string report_key(std::string_view kind, std::string_view area, std::string_view message) {
    std::string key;
    // A code point takes at most 4 bytes in UTF-8, so 80 characters need up to 320; the 2 is for
    // the separators.
    key.reserve(kind.size() + area.size() + 2 + std::min(message.size(), kKeyChars * 4));
    key.append(kind).append("|").append(area).append("|");
    key.append(message.substr(0, platform::text::utf8_prefix(message, kKeyChars)));
    return key;
}

void log_error(std::string_view kind, std::string_view area, std::string_view message) {
    try {
        std::string line;
        line.reserve(kind.size() + area.size() + message.size() + 12);
        line.append(kind).append(" error in ").append(area).append(": ").append(message);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);

        // Only the report is limited; the line above is written on every call, repeats included.
        if (!admit(report_key(kind, area, message), now())) return;
        // Audio error callbacks report through here, so a thread that cannot be created drops
        // this one report (its line is written) instead of ending the process.
        start_thread([k = std::string(kind), a = std::string(area), m = std::string(message)] {
            // Works on owned copies, since the caller's views may be gone by the time the thread
            // runs.
            report_error_async(k, a, m);
        });
    } catch (...) {
    }
}

void report_error_async(std::string kind, std::string area, std::string message) {
    // Stays empty when the device list cannot be read; the message is then still scrubbed and
    // sent, only without device names to match.
    std::vector<std::string> names;
    try {
        names = device_names();
    } catch (...) {
    }
    std::string clean = account::scrub_error(message, names);
    // This block copies area, kind and clean, so it must come before the moves into props below.
    if (kind != "background") {
        Json e = Json::object();
        e["source"] = area;
        e["kind"] = kind;
        e["error"] = clean;
        LAST_ERROR.set(LastError{now(), std::move(e)});
    }
    Json props = Json::object();
    props["kind"] = std::move(kind);
    props["area"] = std::move(area);
    props["error"] = std::move(clean);
    usage::track("app_error", std::move(props));
}

// The one last-error record of the program, shared with the failure reports.
void LastErrorSlot::set(LastError e) { account::LAST_ERROR.replace(std::move(e.error), e.at); }

std::optional<LastError> LastErrorSlot::get() const {
    auto c = account::LAST_ERROR.copy();
    if (!c) return std::nullopt;
    return LastError{c->first, std::move(c->second)};
}

void install_panic_hook() {
    platform::runtime::set_panic_hook(
        [](const std::string& thread, const std::string& what, const std::source_location& where) {
            send_panic(thread, panic_message(what), where);
        });
    static std::once_flag once;
    // Guarded because a second set_terminate would return on_terminate itself, and
    // previous_terminate would then call back into it.
    std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

void set_error_log_seams(ErrorLogSeams s) {
    std::lock_guard lk(seams_mu);
    seams = std::move(s);
}

void reset_error_log() {
    std::lock_guard lk(logged_mu);
    // An empty slot also sends the next admit down its first-report branch, which checks neither
    // limit.
    LOGGED_ERRORS.reset();
}

} // namespace app
