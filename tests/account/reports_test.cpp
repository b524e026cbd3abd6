/*
 * Checks how a failure becomes a report: the scrubbing of its text, the record kept as the last
 * error, the event sent to the test ingest, and the report_error command. The table cases pass all
 * their input as arguments, apart from the environment variables, which EnvScope pins. The failure
 * cases go through process-wide state instead: the telemetry state, the last error, the source of
 * device names and the one ingest server held by ENV. They therefore set the switch they need and
 * count requests from a base, not from zero.
 */
#include "account/commands.hpp"
#include "account/reports.hpp"
#include "account/telemetry.hpp"
#include "app/commands.hpp"
#include "tests/account/ingest.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using account::Json;
using ingest::Ingest;

namespace {

// A variable that a case sets must be listed here. EnvScope clears and restores just these names,
// so a value set under another name would leak into later cases.
const char* VARS[] = {"HOME", "USERPROFILE", "USER", "USERNAME", "LOGNAME"};

// Sets exactly the given scrubbing variables for one case and restores the process's own.
class EnvScope {
public:
    // Clears the whole list before setting the case's values, so the login name or home folder of
    // the machine running the tests can't alter an expected text.
    explicit EnvScope(const std::map<std::string, std::string>& vars) {
        for (const char* v : VARS) {
            const char* old = std::getenv(v);
            // The value is copied before unsetenv, as the pointer from getenv need not stay valid
            // after the environment changes. nullopt marks a variable that was unset, which is
            // different from one set to empty text.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(v);
        }
        for (const auto& [k, v] : vars)
            ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~EnvScope() {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// n counts copies, not bytes: repeat("é", 300) is 300 characters but 600 bytes of UTF-8.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it; this pointer must not be deleted here.
auto* const ENV =
    static_cast<ingest::Environment*>(::testing::AddGlobalTestEnvironment(new ingest::Environment));

void telemetry(bool on) {
    // The state is loaded at the first call and kept for the rest of the process; later calls just
    // flip the switch on the same object.
    if (!account::TELEMETRY) account::TELEMETRY.set(account::Telemetry::load(ENV->root().string()));
    account::TELEMETRY.get()->enabled = on;
}

} // namespace

TEST(Scrub, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> devices;
        std::map<std::string, std::string> env;
        std::string want;
    };
    // Two bytes per character, so the table shows that the limit of 300 counts characters: cutting
    // at 300 bytes would leave 150 of them.
    const std::string e300 = repeat("é", 300);
    // Replacements run in the order devices, home, user, and the cut comes last. In "xaaaby" both
    // four-letter names overlap, so the first listed wins: "aaab" takes positions 1 to 4 and
    // leaves "y", while "aaby" takes 2 to 5 and leaves "xa". "Mic1" becomes "<device>", in which
    // user "dev" then matches, giving "<<user>ice>". The text of 250 + 60 characters shrinks to
    // 258 after replacement and so stays whole.
    std::vector<Case> cases = {
        {"longer name first",
         "USB Mic Pro failed; USB Mic ok",
         {"USB Mic", "USB Mic Pro"},
         {},
         "<device> failed; <device> ok"},
        {"two bytes ignored, three replaced", "ab abc", {"ab", "abc"}, {}, "ab <device>"},
        {"case-sensitive", "headset Headset", {"Headset"}, {}, "headset <device>"},
        {"equal lengths keep their order", "xaaaby", {"aaab", "aaby"}, {}, "x<device>y"},
        {"equal lengths keep their order, reversed", "xaaaby", {"aaby", "aaab"}, {}, "xa<device>"},
        {"empty name list", "Mic", {}, {}, "Mic"},
        {"home inside a path",
         "open /home/alice/.config/x failed",
         {},
         {{"HOME", "/home/alice"}},
         "open ~/.config/x failed"},
        {"home then user",
         "alice: /home/alice/a",
         {},
         {{"HOME", "/home/alice"}, {"USER", "alice"}},
         "<user>: ~/a"},
        {"root home is too short", "/usr/lib", {}, {{"HOME", "/"}}, "/usr/lib"},
        {"four-byte home", "/abc/d", {}, {{"HOME", "/abc"}}, "~/d"},
        {"user profile", R"(C:\Users\al\x)", {}, {{"USERPROFILE", R"(C:\Users\al)"}}, R"(~\x)"},
        {"user inside words, leftmost of an overlap",
         "bobob bobcat",
         {},
         {{"USER", "bob"}},
         "<user>ob <user>cat"},
        {"two-byte user ignored", "al al", {}, {{"USER", "al"}}, "al al"},
        {"username and logname",
         "kim lee",
         {},
         {{"USERNAME", "kim"}, {"LOGNAME", "lee"}},
         "<user> <user>"},
        {"variable that is not utf-8 is skipped",
         "/home/\xff/x",
         {},
         {{"HOME", "/home/\xff"}},
         "/home/\xff/x"},
        {"a later value can match inside a marker",
         "Mic1",
         {"Mic1"},
         {{"USER", "dev"}},
         "<<user>ice>"},
        {"300 characters kept whole", e300, {}, {}, e300},
        {"301 characters cut with an ellipsis", e300 + "x", {}, {}, e300 + "…"},
        {"cut after the replacements",
         repeat("a", 250) + repeat("N", 60),
         {repeat("N", 60)},
         {},
         repeat("a", 250) + "<device>"},
        {"long cut", repeat("ab", 400), {}, {}, repeat("ab", 150) + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Destroyed at the end of the iteration, so the process's own variables are back before
        // the next case saves them again.
        EnvScope env(c.env);
        EXPECT_EQ(account::scrub_error(c.text, c.devices), c.want);
    }
}

TEST(Reports, FailureIsRecordedAndSent) {
    // With no user or home set, the expected texts depend on the device names alone.
    EnvScope env({});
    account::set_device_names_source([] { return std::vector<std::string>{"Studio Mic", "Out"}; });
    auto& srv = ENV->ingest().server();

    // Off: no event, but the last error is kept for a feedback report.
    telemetry(false);
    // The server is shared by the whole process and may already hold requests from other tests.
    size_t base = srv.request_count();
    account::report_failure("voice_start_failed", "start", "Studio Mic is busy",
                            Json{{"voice", "v1"}, {"error", "old"}, {"source", "old"}});
    // Without this wait an event still on its way would not be counted yet, and the check for
    // "nothing sent" would pass wrongly.
    account::telemetry::wait_idle();
    EXPECT_EQ(srv.request_count(), base);
    auto last = account::LAST_ERROR.copy();
    ASSERT_TRUE(last);
    // The caller's "old" error and source are gone and its voice is kept. Comparing the dumped
    // text also pins the order of the keys.
    EXPECT_EQ(last->second.dump(), R"({"source":"start","error":"<device> is busy","voice":"v1"})");

    // On: the event carries the scrubbed error and the tag in place of the caller's values.
    telemetry(true);
    account::report_failure("recording_failed", "recording", "Studio Mic gone",
                            Json{{"voice", "v2"}, {"source", "mine"}, {"x", 1}});
    account::telemetry::wait_idle();
    ASSERT_EQ(srv.request_count(), base + 1);
    // Requests are kept in order of arrival, so index base is the one added by this failure.
    Json body = Json::parse(srv.requests()[base].body);
    EXPECT_EQ(body["event"], "recording_failed");
    EXPECT_EQ(body["properties"]["error"], "<device> gone");
    EXPECT_EQ(body["properties"]["source"], "recording");
    EXPECT_EQ(body["properties"]["voice"], "v2");
    EXPECT_EQ(body["properties"]["x"], 1);

    // Properties that are not an object pass unchanged; the record has no voice.
    account::set_device_names_source(nullptr);
    telemetry(false);
    // With the source of names cleared, "Studio Mic" is no longer replaced, and the null
    // properties give a null voice.
    account::report_failure("devices_failed", "devices", "Studio Mic", Json(nullptr));
    EXPECT_EQ(account::LAST_ERROR.copy()->second.dump(),
              R"({"source":"devices","error":"Studio Mic","voice":null})");
}

TEST(Reports, FrontErrorNormalising) {
    struct Case {
        std::string kind, want_kind;
    };
    // The three known kinds must match exactly; other text, including a different case or nothing,
    // falls back to "js".
    for (const auto& c : std::vector<Case>{{"js", "js"},
                                           {"shown", "shown"},
                                           {"command", "command"},
                                           {"JS", "js"},
                                           {"Shown", "js"},
                                           {"panic", "js"},
                                           {"", "js"}}) {
        EXPECT_EQ(account::normalise_front_error(c.kind, "a", "e").kind, c.want_kind) << c.kind;
    }
    // Multi-byte characters again: 60 "ü" are 120 bytes and 1000 "€" are 3000, yet both are kept
    // whole. One character more is cut off without the ellipsis that scrub_error adds.
    std::string area60 = repeat("ü", 60), err1000 = repeat("€", 1000);
    auto kept = account::normalise_front_error("js", area60, err1000);
    EXPECT_EQ(kept.area, area60);
    EXPECT_EQ(kept.error, err1000);
    auto cut = account::normalise_front_error("js", area60 + "x", err1000 + "y");
    EXPECT_EQ(cut.area, area60);
    EXPECT_EQ(cut.error, err1000);
}

TEST(Reports, ReportErrorCommand) {
    account::register_commands(app::commands());
    telemetry(false);
    auto c = app::lookup_command("report_error");
    ASSERT_TRUE(c);
    app::Request req;
    req.name = "report_error";
    // One character over each limit, so the printed line shows that the command normalises its
    // arguments before using them.
    std::string area = repeat("a", 61), error = repeat("e", 1001);
    req.args = Json{{"kind", "JS"}, {"area", area}, {"error", error}};
    ::testing::internal::CaptureStderr();
    auto answer = c->body(req);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(std::get<Json>(answer.value).is_null());
    EXPECT_TRUE(err.starts_with("js error in " + repeat("a", 60) + ": " + repeat("e", 1000) + "\n"))
        << err;

    req.args = Json{{"kind", "js"}, {"area", "x"}};
    ::testing::internal::CaptureStderr();
    try {
        c->body(req);
        ADD_FAILURE() << "no argument error";
    } catch (const app::ArgError& e) {
        EXPECT_STREQ(e.what(), "command report_error missing required key error");
    }
    // The missing key throws before anything is printed. Reading the capture here also ends it,
    // which has to happen on the throwing path too, as GoogleTest allows one stderr capture at a
    // time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
