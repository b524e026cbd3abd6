/*
 * Keeps the most recent failure for the feedback report and turns a failed action into a usage
 * event. report_failure fetches the current device names, passes the error through scrub_error,
 * stores the result in LAST_ERROR and then hands the event to track. The names come from a
 * replaceable function, which yields an empty list until one is installed. The stored error and
 * that function each have their own mutex, so threads may report at the same time.
 */
#include "account/reports.hpp"

#include <algorithm>

#include "account/telemetry.hpp"
#include "account/text.hpp"

namespace account {

namespace {

struct Source {
    std::mutex mu;
    std::function<std::vector<std::string>()> fn;
};
Source& source() {
    static auto* s = new Source;
    return *s;
}

} // namespace

void LastError::replace(Json record) { replace(std::move(record), Clock::now()); }

void LastError::replace(Json record, Clock::time_point at) {
    std::lock_guard lk(mu_);
    slot_.emplace(at, std::move(record));
}

std::optional<std::pair<LastError::Clock::time_point, Json>> LastError::copy() const {
    std::lock_guard lk(mu_);
    return slot_;
}

LastError& last_error() {
    static auto* e = new LastError;
    return *e;
}

std::vector<std::string> device_names() {
    std::function<std::vector<std::string>()> fn;
    {
        std::lock_guard lk(source().mu);
        // Copied under the lock but called after its release, so a slow source blocks nobody and
        // one that calls set_device_names_source does not deadlock.
        fn = source().fn;
    }
    if (!fn) return {};
    try {
        return fn();
    } catch (...) {
        return {};
    }
}

void set_device_names_source(std::function<std::vector<std::string>()> fn) {
    std::lock_guard lk(source().mu);
    source().fn = std::move(fn);
}

std::string scrub_error(std::string_view text, const std::vector<std::string>& device_names) {
    std::string out(text);
    std::vector<std::string_view> names;
    // Names of one or two bytes are left out, since replacing them would also hit ordinary words
    // in the text.
    for (const auto& n : device_names)
        if (n.size() > 2) names.push_back(n);
    // Longest first, so a name that begins a longer one does not leave the longer one's tail.
    std::stable_sort(names.begin(), names.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (auto n : names)
        out = text::replace_all(out, n, "<device>");
    struct Var {
        const char* name;
        size_t min;
        const char* marker;
    };
    // The home folder goes before the user name: with HOME=/home/ann and USER=ann, "/home/ann/x"
    // becomes "~/x". The other way round it would turn into "/home/<user>/x" and HOME would no
    // longer match.
    static constexpr Var VARS[] = {{"HOME", 4, "~"},
                                   {"USERPROFILE", 4, "~"},
                                   {"USER", 3, "<user>"},
                                   {"USERNAME", 3, "<user>"},
                                   {"LOGNAME", 3, "<user>"}};
    for (const auto& v : VARS) {
        std::string value;
        if (text::env_text(v.name, value) && value.size() >= v.min)
            out = text::replace_all(out, value, v.marker);
    }
    // Cut only after the replacements, so a name lying across the limit is not left half visible.
    if (text::char_count(out) > 300) {
        std::string cut(text::first_chars(out, 300));
        cut += "\xE2\x80\xA6";
        return cut;
    }
    return out;
}

void report_failure(std::string_view event, std::string_view src, std::string_view error,
                    Json props) {
    std::string scrubbed = scrub_error(error, device_names());
    if (props.is_object()) {
        props["error"] = scrubbed;
        props["source"] = std::string(src);
    }
    Json record = Json::object();
    record["source"] = std::string(src);
    record["error"] = scrubbed;
    Json voice = nullptr;
    if (props.is_object())
        if (auto it = props.find("voice"); it != props.end()) voice = *it;
    record["voice"] = std::move(voice);
    // Recorded before track, which may drop the event: the last error is kept even with usage
    // statistics off.
    LAST_ERROR.replace(std::move(record));
    track(event, std::move(props));
}

FrontError normalise_front_error(std::string_view kind, std::string_view area,
                                 std::string_view error) {
    FrontError e;
    e.kind = (kind == "js" || kind == "shown" || kind == "command") ? std::string(kind) : "js";
    e.area = std::string(text::first_chars(area, 60));
    e.error = std::string(text::first_chars(error, 1000));
    return e;
}

} // namespace account
