/*
 * Turns three commands into outgoing reports: user feedback, replay batches and onboarding
 * answers. For feedback and onboarding a builder bounds the texts and lists before they are sent;
 * a replay batch passes through as raw bytes with its description in headers. Feedback also
 * gathers the application's state through the ports, the device lists and the stored last error.
 * Feedback and replay need TELEMETRY to be set beforehand: without it feedback answers an error,
 * while replay answers null and sends nothing.
 */
#include "account/report_commands.hpp"

#include "account/ports.hpp"
#include "account/reports.hpp"
#include "account/text.hpp"
#include "platform/http/http.hpp"
#include "platform/report/report.hpp"

namespace account {

namespace {

using platform::ipc::Answer;
using platform::ipc::Args;
using platform::ipc::Request;
using platform::ipc::Run;
namespace pj = platform::json;
using Clock = std::chrono::steady_clock;

std::string cut(std::string_view s, size_t chars) {
    return std::string(text::first_chars(s, chars));
}

Json or_null(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

// A value that isn't an object, such as the null standing for "no record", gives null, so callers
// can pass a record without checking it first.
Json key_or_null(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json(nullptr) : *it;
}

// At most 30 bytes of ASCII letters, digits, "-" and "_"; the empty text included.
bool answer_item(std::string_view s) {
    if (s.size() > 30) return false;
    // The ranges are spelled out because std::isalnum would depend on the locale and needs care
    // with negative char values.
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    return true;
}

// An unfit item is dropped whole, not shortened, and the cap counts kept items: of 25 items whose
// first 5 are unfit, the other 20 all get through.
Json clean_items(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& i : items) {
        if (out.size() == 20) break;
        if (answer_item(i)) out.push_back(i);
    }
    return out;
}

} // namespace

// Builds one feedback event from the caller's arguments and a snapshot of the application. The
// ports are copied once at the top, so one event uses one set of callbacks even if they are
// replaced meanwhile. What can't be learned is sent as null, so the event has the same keys each
// time.
Json feedback_props(const FeedbackArgs& a, const DeviceLister& devices) {
    Ports ports = account::ports();
    Json wanted = Json::array();
    // Free text is accepted here: an overlong item is shortened to 30, where clean_items would
    // drop it.
    for (const auto& w : a.wanted) {
        if (wanted.size() == 20) break;
        wanted.push_back(cut(w, 30));
    }
    // Trimmed before it is cut, so leading blanks don't use up the 2000.
    std::string body = cut(text::trim(a.text), 2000);

    Ports::Running running = ports.running();
    // One read serves both the microphone state and the names given to scrub_error, so the two
    // agree. If it fails, the event still goes out, with the microphone state null.
    auto lists = devices ? devices() : engine::list_devices();
    std::optional<Ports::MicState> mic;
    if (lists) mic = ports.mic_state(*lists);
    std::optional<Json> mic_test = ports.last_mic_test();
    std::optional<Json> download = ports.download_failure();
    Json shown = nullptr;
    // An error text made of blanks alone counts as none and stays null.
    if (a.shown_error && !text::trim(*a.shown_error).empty()) {
        // The device names of the lists just read; none when they could not be read.
        std::vector<std::string> names;
        if (lists) {
            for (const auto& d : lists->inputs)
                names.push_back(d.name);
            for (const auto& d : lists->outputs)
                names.push_back(d.name);
        }
        shown = scrub_error(*a.shown_error, names);
    }
    Json last = nullptr;
    if (auto rec = LAST_ERROR.copy()) {
        // Measured on the steady clock, so a change of the system time can't make a record look
        // older or newer. The cast drops fractions: 899.9 seconds becomes 899 and is still sent,
        // 900 is left out.
        auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - rec->first);
        if (age.count() <= 899) {
            // A record that isn't an object is replaced by an empty one, so that the age has
            // somewhere to go.
            last = rec->second.is_object() ? rec->second : Json::object();
            last["seconds_ago"] = std::max<int64_t>(0, age.count());
        }
    }

    Json p = Json::object();
    p["choice"] = cut(a.choice, 60);
    p["text"] = body;
    p["has_text"] = !body.empty();
    p["trigger"] = cut(a.trigger, 40);
    p["wanted"] = std::move(wanted);
    p["shown_error"] = std::move(shown);
    // Must come before the next line, which moves `last` away.
    p["last_error_source"] = key_or_null(last, "source");
    p["last_error"] = std::move(last);
    p["download_failure"] = or_null(download);
    p["download_voice_id"] = download ? key_or_null(*download, "voice_id") : Json(nullptr);
    p["download_error_code"] = download ? key_or_null(*download, "error_code") : Json(nullptr);
    p["virtual_mic"] = mic ? mic->check : Json(nullptr);
    p["virtual_mic_installed"] = mic ? Json(mic->installed) : Json(nullptr);
    p["virtual_mic_test"] = or_null(mic_test);
    // An optional without a value becomes null, which keeps "not known" apart from a plain false.
    p["virtual_mic_output"] = running.to_apps ? Json(*running.to_apps) : Json(nullptr);
    p["voice_running"] = running.engine;
    p["voice"] = running.voice ? Json(*running.voice) : Json(nullptr);
    return p;
}

// Blocks until the post has ended, so it belongs on a pool thread. True means the post brought
// back a value.
bool send_feedback_event(const Telemetry& t, Json props) {
    Json body = telemetry::make_body(t.install_id, "app_feedback", std::move(props));
    return telemetry::post(body, std::chrono::milliseconds(8000)).has_value();
}

namespace replay {

std::expected<void, std::string> send(Batch b) {
    platform::http::Request req;
    req.method = "POST";
    req.url = telemetry::endpoint().web_base + "/ingest/replay/";
    req.headers = {{"content-type", "application/octet-stream"},
                   {"x-install", b.install},
                   {"x-session", b.session},
                   {"x-seq", b.seq},
                   {"x-enc", b.enc},
                   {"x-first-launch", b.first_launch},
                   {"x-app-version", telemetry::APP_VERSION},
                   {"x-os", "linux"},
                   {"x-os-version", telemetry::os_version()},
                   {"x-arch", "x86_64"},
                   {"x-debug", "0"}};
    req.body.assign(b.body.begin(), b.body.end());
    req.total_timeout = std::chrono::milliseconds(20000);
    // The finer limits equal the total, so none of them ends a slow upload before the 20 seconds
    // are up.
    req.connect_timeout = req.total_timeout;
    req.head_timeout = req.total_timeout;
    req.read_timeout = req.total_timeout;
    // Only the status counts: the reply's body is left unread, however long.
    req.max_body = 0;
    req.drop_over_cap = true;
    auto r = platform::http::send(req);
    if (!r) return std::unexpected(r.error().message);
    // Statuses below 400, redirects included, count as delivered.
    if (r->status >= 400)
        return std::unexpected("The requested URL returned error: " + std::to_string(r->status));
    return {};
}

} // namespace replay

Json onboarding_props(const Onboarding& a) {
    // Any answer other than "skipped" is recorded as "done", so no other text reaches the event.
    std::string status = a.how == "skipped" ? "skipped" : "done";
    Json reasons = clean_items(a.reasons);
    Json wanted = clean_items(a.wanted);
    std::string specific = cut(text::trim(a.specific), 200);
    Json set = Json::object();
    set["onboarding"] = status;
    // Copied, because the lists are moved into the event further down. An empty list adds no key
    // to "$set", though the event itself still carries it as an empty array.
    if (!reasons.empty()) set["install_reasons"] = reasons;
    if (!wanted.empty()) set["wanted_voices"] = wanted;
    Json p = Json::object();
    p["how"] = status;
    p["step"] = a.step;
    p["reasons"] = std::move(reasons);
    p["wanted"] = std::move(wanted);
    p["specific"] = specific.empty() ? Json(nullptr) : Json(specific);
    p["picked"] = a.picked ? Json(*a.picked) : Json(nullptr);
    p["suggested"] = clean_items(a.suggested);
    p["$set"] = std::move(set);
    return p;
}

void register_report_commands(platform::ipc::Commands& table) {
    // Off the thread that delivers commands: the device lists are read and the send waits for
    // the service's answer.
    table.add({"send_feedback", Run::Pool, [](const Request& req) {
                   Args args(req);
                   FeedbackArgs a;
                   a.choice = args.need("choice", pj::as_string);
                   a.text = args.need("text", pj::as_string);
                   a.trigger = args.need("trigger", pj::as_string);
                   a.wanted =
                       args.opt("wanted", pj::as_strings).value_or(std::vector<std::string>{});
                   a.shown_error = args.opt("shownError", pj::as_string);
                   Json props = feedback_props(a);
                   // The pointer stays valid on a pool thread without a lock, since the cell's
                   // value is set once and not destroyed.
                   const Telemetry* t = TELEMETRY.get();
                   // Missing telemetry and a failed post give the same error, so the caller learns
                   // that the feedback didn't arrive but not why.
                   if (!t || !send_feedback_event(*t, std::move(props)))
                       return Answer::error(FEEDBACK_FAILED);
                   return Answer::null();
               }});
    table.add({"send_replay", Run::Pool, [](const Request& req) {
                   const Telemetry* t = TELEMETRY.get();
                   // With telemetry off the batch is dropped before its headers or body are read,
                   // and the caller sees no error.
                   if (!telemetry_on() || !t) return Answer::null();
                   replay::Batch b;
                   b.install = t->install_id;
                   auto session = platform::ipc::header(req, "x-session");
                   if (!session) return Answer::error(session.error());
                   auto seq = platform::ipc::header(req, "x-seq");
                   if (!seq) return Answer::error(seq.error());
                   b.session = std::move(*session);
                   b.seq = std::move(*seq);
                   // These two headers have fallbacks, whereas a missing session or sequence
                   // header above ends the command with an error.
                   b.enc = platform::ipc::header(req, "x-enc").value_or("none");
                   b.first_launch = platform::ipc::header(req, "x-first-launch").value_or("0");
                   auto body = platform::ipc::raw_body(req);
                   if (!body) return Answer::error(body.error());
                   // The page stops recording once it has sent this much in a whole session, so
                   // a single batch beyond it is no batch of ours.
                   if (body->size() > replay::MAX_BATCH)
                       return Answer::error("replay batch too large");
                   b.body = std::move(*body);
                   auto r = replay::send(std::move(b));
                   if (!r) return Answer::error(r.error());
                   return Answer::null();
               }});
    // Unlike the other two commands this one reads no device lists and posts nothing itself; it
    // hands the event to the tracker and answers null without reporting an outcome.
    table.add({"onboarding_answered", Run::Now, [](const Request& req) {
                   Args args(req);
                   Onboarding a;
                   a.how = args.need("how", pj::as_string);
                   a.step = args.need("step", pj::as_u32);
                   a.reasons = args.need("reasons", pj::as_strings);
                   a.wanted = args.need("wanted", pj::as_strings);
                   a.specific = args.need("specific", pj::as_string);
                   a.picked = args.opt("picked", pj::as_string);
                   a.suggested = args.need("suggested", pj::as_strings);
                   platform::report::track("onboarding_answered", onboarding_props(a));
                   return Answer::null();
               }});
}

} // namespace account
