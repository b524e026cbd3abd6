/*
 * Runs the account commands by name through a command table and checks three results of each: the
 * answer, the tracked events and the number of refresh calls. The fixture points the process-wide
 * report and refresh hooks at one shared recorder, which the tests drain after each step so that
 * the next check starts from nothing. A fake identity server supplies the replies. The
 * process-wide account is shared too: the first test needs it unset and the second sets it, so
 * their order matters.
 */
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "account/account_commands.hpp"
#include "account/ports.hpp"
#include "platform/report/report.hpp"
#include "tests/account/identity_fake.hpp"
#include "tests/support/files.hpp"

using account::Account;
using platform::ipc::Answer;
using platform::ipc::Request;
using platform::json::Json;
using support::HttpRequest;
using support::HttpResponse;

namespace {

// Collects what the hooks report. The mutex guards both fields, and each take function returns the
// content and empties it in one locked step, so nothing recorded in between is lost or seen twice.
struct Recorded {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
    int refreshes = 0;
    std::vector<std::pair<std::string, Json>> take() {
        std::lock_guard lk(mu);
        return std::exchange(events, {});
    }
    int take_refreshes() {
        std::lock_guard lk(mu);
        return std::exchange(refreshes, 0);
    }
};
// Global so that the hooks, which outlive a single fixture, need no capture and can't refer to a
// destroyed test object.
Recorded REC;

using Events = std::vector<std::pair<std::string, Json>>;

struct CommandsTest : ::testing::Test {
    platform::ipc::Commands table;
    void SetUp() override {
        account::register_account_commands(table);
        platform::report::set_track(
            [](std::string_view e, Json p) {
                std::lock_guard lk(REC.mu);
                REC.events.emplace_back(std::string(e), std::move(p));
            },
            {});
        account::Ports p;
        p.refresh_mine = [] {
            std::lock_guard lk(REC.mu);
            ++REC.refreshes;
        };
        account::set_ports(std::move(p));
        // Empties the recorder last, so anything left by an earlier test or by the registration
        // itself isn't counted.
        REC.take();
        REC.take_refreshes();
    }
    // Looks the command up and runs its body directly. A wrong or missing argument arrives as an
    // ArgError and is turned into an error answer, so tests can check it through ok like any other
    // failure. The name must be a registered one, as the lookup result is used unchecked.
    Answer call(const std::string& name, Json args = Json::object()) {
        Request r;
        r.name = name;
        r.args = std::move(args);
        try {
            return table.lookup(name)->body(r);
        } catch (const platform::ipc::ArgError& e) {
            return Answer::error(e.what());
        }
    }
};

// Works only for answers that hold Json; std::get throws for any other kind.
Json text_of(const Answer& a) { return std::get<Json>(a.value); }

// Runs first: ACCOUNT is set only by the next test.
TEST_F(CommandsTest, A_BeforeTheAccountIsReady) {
    const Json not_ready = "Accounts aren't ready yet.";
    Json sign_in = {{"email", "a@b.c"}, {"password", "p"}, {"create", false}};
    // Each command gets complete arguments, so the only reason left to fail is the account that
    // isn't set.
    for (auto [name, args] :
         std::vector<std::pair<std::string, Json>>{{"account_state", {{"refresh", false}}},
                                                   {"sign_in", sign_in},
                                                   {"google_sign_in_cancel", Json::object()},
                                                   {"sign_out", Json::object()},
                                                   {"reset_password", {{"email", "a@b.c"}}}}) {
        SCOPED_TRACE(name);
        Answer a = call(name, args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(text_of(a), not_ready);
    }
    EXPECT_TRUE(REC.take().empty());
    EXPECT_EQ(REC.take_refreshes(), 0);
    // Google sign-in reports its start whatever happens, then the failure.
    Answer g = call("google_sign_in");
    EXPECT_EQ(text_of(g), not_ready);
    EXPECT_EQ(REC.take(), (Events{{"account_google_started", Json::object()},
                                  {"account_google_failed", {{"error", not_ready}}}}));
}

TEST_F(CommandsTest, B_SignInOutAndTheirEvents) {
    identity::Fake fake;
    support::TempDir dir;
    ASSERT_TRUE(account::ACCOUNT.set(Account::create(fake.config(), dir.path.string())));
    // The same account the commands use, which lets the test look at its token and cancel flag
    // directly.
    auto acct = *account::ACCOUNT.get();
    fake.answer([](const HttpRequest& r) {
        // The quotes are part of the search, so only the request with the password "wrong" is
        // refused; every other one signs in.
        if (r.body.find("\"wrong\"") != std::string::npos)
            return HttpResponse::json(400, identity::error_reply("INVALID_PASSWORD"));
        return HttpResponse::json(200, identity::sign_in_reply("idt", "rt", "u", "a@b.c"));
    });

    // A refused sign-in: the sentence, no event, no refresh.
    Answer bad = call("sign_in", {{"email", "a@b.c"}, {"password", "wrong"}, {"create", false}});
    EXPECT_EQ(text_of(bad), "Wrong email or password.");
    EXPECT_TRUE(REC.take().empty());
    EXPECT_EQ(REC.take_refreshes(), 0);

    // One row for each value of create: the endpoint the request must end in and the event that
    // must follow.
    struct Case {
        bool create;
        const char* op;
        const char* event;
    };
    for (Case c : {Case{true, "signUp", "account_signed_up"},
                   Case{false, "signInWithPassword", "account_signed_in"}}) {
        Answer a = call("sign_in", {{"email", "a@b.c"}, {"password", "p"}, {"create", c.create}});
        ASSERT_TRUE(a.ok) << text_of(a);
        EXPECT_EQ(platform::json::dump(text_of(a)), platform::json::dump(acct->state().to_json()));
        EXPECT_EQ(fake.server().requests().back().path, std::string("/acct/v1/accounts:") + c.op);
        EXPECT_EQ(REC.take(), (Events{{c.event, Json::object()}}));
        EXPECT_EQ(REC.take_refreshes(), 1);
    }

    // account_state: refresh false keeps the cached token, true drops it.
    EXPECT_TRUE(call("account_state", {{"refresh", false}}).ok);
    // Relies on the token left by the sign-in just above.
    EXPECT_TRUE(acct->token_copy());
    Answer st = call("account_state", {{"refresh", true}});
    EXPECT_EQ(text_of(st)["email"], "a@b.c");
    // The answer still carries the email, so dropping the token doesn't sign the user out.
    EXPECT_FALSE(acct->token_copy());
    EXPECT_FALSE(call("account_state").ok) << "refresh is required";

    EXPECT_TRUE(call("reset_password", {{"email", "a@b.c"}}).ok);
    EXPECT_EQ(call("reset_password", Json::object()).ok, false);
    EXPECT_TRUE(REC.take().empty());

    // Sign-out, also while signed out: the event and the refresh every time.
    for (int i = 0; i < 2; ++i) {
        Answer out = call("sign_out");
        EXPECT_TRUE(out.ok);
        EXPECT_TRUE(text_of(out).is_null());
        EXPECT_FALSE(acct->signed_in());
        EXPECT_EQ(REC.take(), (Events{{"account_signed_out", Json::object()}}));
        EXPECT_EQ(REC.take_refreshes(), 1);
    }

    // A cancel while no flow runs answers null; the next flow clears it at its start.
    EXPECT_TRUE(call("google_sign_in_cancel").ok);
    // The flag stays set after the command, so the flow below starts with an old cancel pending.
    EXPECT_TRUE(acct->cancel.load());
    account::GoogleOptions o;
    // Replaces the flow's waiting: the first sleep sets the cancel flag, so the flow ends without
    // a browser and without real delay. The opener reports success but never brings a code back.
    o.sleep = [&](std::chrono::milliseconds) { acct->cancel.store(true); };
    auto silent = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    Answer g = account::google_sign_in_command(silent, o);
    EXPECT_EQ(text_of(g), "cancelled");
    EXPECT_EQ(REC.take(), (Events{{"account_google_started", Json::object()},
                                  {"account_google_cancelled", Json::object()}}));
    EXPECT_EQ(REC.take_refreshes(), 0);

    // A failure whose text only contains "cancelled" is a failure; its text is scrubbed of the
    // home folder before it leaves the machine, and reaches the page unchanged.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    // With HOME set to /home/u this reads "cancelled by /home/u/x". The answer must keep that
    // text, while the event must carry "cancelled by ~/x".
    std::string why = "cancelled by " + home + "/x";
    auto failing = [&](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(why);
    };
    Answer f = account::google_sign_in_command(failing, {});
    EXPECT_EQ(text_of(f), why);
    auto ev = REC.take();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].first, "account_google_failed");
    EXPECT_EQ(ev[1].second["error"], "cancelled by ~/x");

    // Success: signed in with the method, the own voices refreshed.
    fake.answer([](const HttpRequest& r) {
        if (r.path == "/google/token") return HttpResponse::json(200, R"({"id_token":"g"})");
        return HttpResponse::json(200, identity::sign_in_reply("idt", "rt", "u", "g@x"));
    });
    // Declared outside the opener because the thread must live on after the opener returns and is
    // joined below.
    std::thread browser;
    // Plays the browser: it takes the redirect address and state out of the link and calls that
    // address with the same state and a code. The call runs on its own thread so that the opener
    // can return at once.
    auto opener = [&](const std::string& link) -> std::expected<void, std::string> {
        auto q = account::parse_query(link.substr(link.find('?') + 1));
        std::string redirect, state;
        for (auto& [k, v] : q) {
            if (k == "redirect_uri") redirect = v;
            if (k == "state") state = v;
        }
        browser = std::thread([redirect, state] {
            platform::http::Request req;
            req.url = redirect + "/?state=" + state + "&code=c";
            (void)platform::http::send(req);
        });
        return {};
    };
    Answer ok = account::google_sign_in_command(opener, {});
    // Joined before the assertion, because a failed ASSERT leaves the test, and destroying a
    // thread that is still joinable ends the whole program.
    browser.join();
    ASSERT_TRUE(ok.ok) << text_of(ok);
    EXPECT_EQ(text_of(ok)["email"], "g@x");
    EXPECT_EQ(REC.take(), (Events{{"account_google_started", Json::object()},
                                  {"account_signed_in", {{"method", "google"}}}}));
    EXPECT_EQ(REC.take_refreshes(), 1);
}

} // namespace
