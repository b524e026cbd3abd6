// The page's account commands: state, e-mail sign-in, Google sign-in and its cancel, sign-out,
// password reset; and the page's usage events.
#include "account/account_commands.hpp"

#include "account/events.hpp"
#include "account/ports.hpp"
#include "account/reports.hpp"
#include "account/telemetry.hpp"
#include "platform/report/report.hpp"

namespace account {

namespace {

using platform::ipc::Answer;
using platform::ipc::Args;
using platform::ipc::Request;
using platform::ipc::Run;
namespace pj = platform::json;

constexpr const char* NOT_READY = "Accounts aren't ready yet.";

std::shared_ptr<Account> ready() {
    auto* a = ACCOUNT.get();
    return a ? *a : nullptr;
}

} // namespace

Answer google_sign_in_command(const Opener& open, GoogleOptions options) {
    platform::report::track("account_google_started", Json::object());
    std::expected<AccountState, std::string> r;
    if (auto a = ready()) {
        try {
            r = a->google_sign_in(open, std::move(options));
        } catch (const std::exception& e) {
            r = std::unexpected(std::string(e.what()));
        } catch (...) {
            r = std::unexpected(std::string("the sign-in task failed"));
        }
    } else {
        r = std::unexpected(std::string(NOT_READY));
    }
    if (r) {
        Json p = Json::object();
        p["method"] = "google";
        platform::report::track("account_signed_in", std::move(p));
        ports().refresh_mine();
        return Answer::json(r->to_json());
    }
    if (r.error() == "cancelled") {
        platform::report::track("account_google_cancelled", Json::object());
        return Answer::error(r.error());
    }
    Json p = Json::object();
    // Texts that leave the machine are scrubbed; the page still gets the sentence as it is.
    p["error"] = scrub_error(r.error(), device_names());
    platform::report::track("account_google_failed", std::move(p));
    return Answer::error(r.error());
}

void register_account_commands(platform::ipc::Commands& table) {
    table.add({"account_state", Run::Pool, [](const Request& req) {
                   Args args(req);
                   bool refresh = args.need("refresh", pj::as_bool);
                   auto a = ready();
                   if (!a) return Answer::error(NOT_READY);
                   if (refresh) a->invalidate_token();
                   return Answer::json(a->state().to_json());
               }});
    table.add({"sign_in", Run::Pool, [](const Request& req) {
                   Args args(req);
                   std::string email = args.need("email", pj::as_string);
                   std::string password = args.need("password", pj::as_string);
                   bool create = args.need("create", pj::as_bool);
                   auto a = ready();
                   if (!a) return Answer::error(NOT_READY);
                   auto r =
                       a->password_auth(create ? "signUp" : "signInWithPassword", email, password);
                   if (!r) return Answer::error(r.error());
                   AccountState st = a->state();
                   platform::report::track(create ? "account_signed_up" : "account_signed_in",
                                           Json::object());
                   ports().refresh_mine();
                   return Answer::json(st.to_json());
               }});
    table.add({"google_sign_in", Run::Pool,
               [](const Request&) { return google_sign_in_command(open_in_browser, {}); }});
    table.add({"google_sign_in_cancel", Run::Now, [](const Request&) {
                   auto a = ready();
                   if (!a) return Answer::error(NOT_READY);
                   a->cancel.store(true, std::memory_order_relaxed);
                   return Answer::null();
               }});
    table.add({"sign_out", Run::Task, [](const Request&) {
                   auto a = ready();
                   if (!a) return Answer::error(NOT_READY);
                   a->sign_out();
                   platform::report::track("account_signed_out", Json::object());
                   ports().refresh_mine();
                   return Answer::null();
               }});
    table.add({"reset_password", Run::Pool, [](const Request& req) {
                   Args args(req);
                   std::string email = args.need("email", pj::as_string);
                   auto a = ready();
                   if (!a) return Answer::error(NOT_READY);
                   auto r = a->reset_password(email);
                   if (!r) return Answer::error(r.error());
                   return Answer::null();
               }});
    // On the blocking pool: the facts of a missing virtual microphone run pactl and ask the
    // sound server, which must not hold up the thread that delivers commands.
    table.add({"track_event", Run::Pool, [](const Request& req) {
                   Args args(req);
                   std::string event = args.need("event", pj::as_string);
                   Json props = args.need("props", [](const Json& v) { return v; });
                   track_event(std::move(event), std::move(props));
                   return Answer::null();
               }});
}

} // namespace account
