/*
 * Checks the feedback, failure, replay and onboarding reports: the JSON they build and the
 * requests that reach a loopback ingest. A global environment starts one ingest for the whole run
 * and loads the telemetry against a made-up machine; before each test the fixture registers the
 * commands and resets the ports, the tracker, the ingest's mode and the statistics switch. Tests
 * call either the functions that build the properties or the commands by name, and then read back
 * what arrived once the background sending is idle. The last error and the ingest's filler are
 * shared by the whole process and are not reset by the fixture, so a test that depends on them
 * sets them itself.
 */
#include <gtest/gtest.h>

#include "account/ports.hpp"
#include "account/report_commands.hpp"
#include "account/reports.hpp"
#include "app/error_log.hpp"
#include "platform/report/report.hpp"
#include "tests/account/ingest.hpp"
#include "tests/support/memory.hpp"

using account::FeedbackArgs;
using platform::ipc::Answer;
using platform::ipc::Request;
using platform::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The program's sender: usage events reach the loopback ingest.
void send_to_ingest() {
    // The first function is for events sent in the background, the second for those whose sender
    // waits for the result. OneLastErrorRecord installs an empty tracker, so the fixture calls
    // this before every test.
    platform::report::set_track(
        [](std::string_view e, Json p) { account::track(e, std::move(p)); },
        [](std::string_view e, Json p) { account::track_blocking(e, std::move(p)); });
}

class Env : public ingest::Environment {
public:
    // The base class goes first because it creates the folder behind root() and starts the ingest.
    // The machine files are written before the telemetry is pointed at them.
    void SetUp() override {
        ingest::Environment::SetUp();
        ingest::make_machine(root() / "machine");
        account::telemetry::set_fact_root((root() / "machine").string());
        account::TELEMETRY.set(account::Telemetry::load((root() / "data").string()));
    }
};
// Registered while globals are initialised, before the tests run. GoogleTest takes ownership and
// deletes the object, so ENV must never be deleted here.
Env* ENV = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

// Because the ingest outlives each test, its list of requests keeps growing; before marks where
// this test's own requests begin.
struct Reports : ::testing::Test {
    platform::ipc::Commands table;
    size_t before = 0;
    void SetUp() override {
        account::register_report_commands(table);
        account::set_ports({});
        send_to_ingest();
        ENV->ingest().set_mode(ingest::Ingest::Mode::Ok);
        // Some tests switch statistics off in this shared object, and the next test must not
        // inherit that.
        account::TELEMETRY.get()->enabled.store(true);
        before = ENV->ingest().server().request_count();
    }
    // Turns a thrown ArgError into an error answer, so refused arguments and failed sends can be
    // checked in the same way. The name must be registered, since the lookup result is used
    // without a check.
    Answer call(Request r) {
        try {
            return table.lookup(r.name)->body(r);
        } catch (const platform::ipc::ArgError& e) {
            return Answer::error(e.what());
        }
    }
    Answer call(const std::string& name, Json args) {
        Request r;
        r.name = name;
        r.args = std::move(args);
        return call(r);
    }
    // Waits for background events first, or the list could be short. It returns all requests since
    // SetUp, so a second call in the same test includes those of the first.
    std::vector<support::HttpRequest> sent() {
        account::telemetry::wait_idle();
        auto all = ENV->ingest().server().requests();
        return {all.begin() + static_cast<long>(before), all.end()};
    }
};

// Only for answers that hold JSON; std::get throws for any other kind.
Json text_of(const Answer& a) { return std::get<Json>(a.value); }

engine::Devices two_devices() { return {{{"in", "Desk Mic", true}}, {{"out", "Speakers", true}}}; }

TEST_F(Reports, FeedbackCarriesItsContext) {
    account::Ports p;
    p.running = [] { return account::Ports::Running{true, "robot", true}; };
    p.download_failure = [] {
        return std::optional<Json>(Json{{"voice_id", "cat1"}, {"error_code", "network"}});
    };
    p.last_mic_test = [] { return std::optional<Json>(Json{{"result", "heard"}}); };
    p.mic_state = [](const engine::Devices& d) {
        // The port receives the device list obtained by the caller's function, which holds one
        // input here.
        EXPECT_EQ(d.inputs.size(), 1u);
        return std::optional<account::Ports::MicState>(
            {{true, Json{{"driver", true}, {"micListed", false}, {"micAccess", nullptr}}}});
    };
    account::set_ports(std::move(p));
    // 899 s is the last whole second that still counts; the same record at 900 s is dropped
    // further down. The age is reported in whole seconds, so the steps up to feedback_props() must
    // take less than one second.
    account::LAST_ERROR.replace(Json{{"source", "start"}, {"error", "boom"}, {"voice", "robot"}},
                                Clock::now() - std::chrono::seconds(899));

    // The text is trimmed to "it broke", but the shown error keeps its leading space: " Desk Mic
    // failed" becomes " <device> failed", with the name of a listed device masked so that it does
    // not leave the machine.
    FeedbackArgs a{"bad", "  it broke \n", "error_toast", {"x"}, " Desk Mic failed"};
    Json got = account::feedback_props(a, [] { return two_devices(); });
    // Comparing the dumped text also fixes the order of the keys. The voice and error code of the
    // failed download, and the source of the last error, appear twice: inside their objects and as
    // flat fields.
    EXPECT_EQ(platform::json::dump(got),
              R"({"choice":"bad","text":"it broke","has_text":true,"trigger":"error_toast",)"
              R"("wanted":["x"],"shown_error":" <device> failed","last_error_source":"start",)"
              R"("last_error":{"source":"start","error":"boom","voice":"robot","seconds_ago":899},)"
              R"("download_failure":{"voice_id":"cat1","error_code":"network"},)"
              R"("download_voice_id":"cat1","download_error_code":"network",)"
              R"("virtual_mic":{"driver":true,"micListed":false,"micAccess":null},)"
              R"("virtual_mic_installed":true,"virtual_mic_test":{"result":"heard"},)"
              R"("virtual_mic_output":true,"voice_running":true,"voice":"robot"})");

    // Nothing known: nulls, never an error; a last error 900 s old is too old.
    account::set_ports({});
    account::LAST_ERROR.replace(Json{{"source", "start"}},
                                Clock::now() - std::chrono::seconds(900));
    // Here even listing the devices fails, and the feedback is still built.
    Json bare = account::feedback_props(FeedbackArgs{"c", "", "t", {}, std::nullopt},
                                        [] { return std::unexpected(std::string("no server")); });
    for (const char* k :
         {"shown_error", "last_error", "last_error_source", "download_failure", "download_voice_id",
          "download_error_code", "virtual_mic", "virtual_mic_installed", "virtual_mic_test",
          "virtual_mic_output", "voice"})
        EXPECT_TRUE(bare[k].is_null()) << k;
    // These fields have a definite empty value, unlike the ones above, which are null when nothing
    // is known.
    EXPECT_EQ(bare["voice_running"], false);
    EXPECT_EQ(bare["wanted"], Json::array());
    EXPECT_EQ(bare["has_text"], false);
}

TEST_F(Reports, FeedbackLimits) {
    // Two limits in one list: 25 entries are cut to the first 20, and the entry of 40 characters
    // is shortened to 30.
    std::vector<std::string> wanted(25, "w");
    wanted[3] = std::string(40, 'x');
    // The choice and the trigger are each one character over their limits of 60 and 40. The text
    // is nothing but white space, so it ends up empty and has_text is false.
    FeedbackArgs a{std::string(61, 'c'), " \n\t ", std::string(41, 't'), wanted, " \t\n"};
    Json got = account::feedback_props(a, [] { return two_devices(); });
    EXPECT_EQ(got["choice"], std::string(60, 'c'));
    EXPECT_EQ(got["trigger"], std::string(40, 't'));
    EXPECT_EQ(got["text"], "");
    EXPECT_EQ(got["has_text"], false);
    EXPECT_TRUE(got["shown_error"].is_null()) << "only white space";
    ASSERT_EQ(got["wanted"].size(), 20u);
    EXPECT_EQ(got["wanted"][3], std::string(30, 'x'));
    // Characters, never bytes: a cut does not split "é".
    std::string long_text;
    // 2001 characters of two bytes each make 4002 bytes. Cutting at 2000 characters leaves 4000
    // bytes, where a limit counted in bytes would give another size.
    for (int i = 0; i < 2001; ++i)
        long_text += "\xC3\xA9";
    Json t = account::feedback_props(FeedbackArgs{"c", long_text, "t", {}, {}},
                                     [] { return two_devices(); });
    EXPECT_EQ(t["text"].get<std::string>().size(), 4000u);
}

TEST_F(Reports, FeedbackIsSentWithStatisticsOffAndSaysWhenItFails) {
    // The switch covers usage statistics only; feedback is something the user sends on purpose, so
    // it has to go out regardless.
    account::TELEMETRY.get()->enabled.store(false);
    Json args = {{"choice", "good"}, {"text", "nice"}, {"trigger", "menu"}};
    Answer ok = call("send_feedback", args);
    EXPECT_TRUE(ok.ok) << text_of(ok);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/ingest/i/v0/e/");
    auto body = platform::json::parse(reqs[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["event"], "app_feedback");
    EXPECT_EQ((*body)["properties"]["text"], "nice");
    EXPECT_EQ((*body)["properties"]["app"], "brindlecast-desktop");

    ENV->ingest().set_mode(ingest::Ingest::Mode::Fail);
    // The command waits for the ingest's status, so a 500 reaches the user as a failure.
    EXPECT_EQ(text_of(call("send_feedback", args)), account::FEEDBACK_FAILED);
    EXPECT_FALSE(call("send_feedback", Json{{"choice", "c"}, {"text", "t"}}).ok) << "trigger";
    // wanted must be a list; a single string is refused.
    EXPECT_FALSE(call("send_feedback",
                      Json{{"choice", "c"}, {"text", "t"}, {"trigger", "x"}, {"wanted", "w"}})
                     .ok);
    // The two requests are the accepted one and the one answered with 500. A retry after the
    // failure would make a third.
    EXPECT_EQ(sent().size(), 2u) << "argument errors send nothing";
}

// A failure report and an error-log report write the same record, whichever comes last.
TEST_F(Reports, OneLastErrorRecord) {
    // Nothing is sent in this test; only the record kept in the process matters.
    platform::report::set_track([](std::string_view, Json) {}, {});
    account::report_failure("voice_start_failed", "start", "no device", Json{{"voice", "robot"}});
    app::report_error_async("js", "page", "TypeError");
    auto a = account::LAST_ERROR.copy();
    ASSERT_TRUE(a);
    EXPECT_EQ(platform::json::dump(a->second),
              R"({"source":"page","kind":"js","error":"TypeError"})");
    // The record is read through both names, account's and app's, and must be the same.
    EXPECT_EQ(platform::json::dump(app::LAST_ERROR.get()->error), platform::json::dump(a->second));

    account::report_failure("voice_start_failed", "start", "no device", Json{{"voice", "robot"}});
    auto b = app::LAST_ERROR.get();
    ASSERT_TRUE(b);
    // The earlier record is replaced as a whole and not merged: its "kind" is gone.
    EXPECT_EQ(platform::json::dump(b->error),
              R"({"source":"start","error":"no device","voice":"robot"})");
    Json fb =
        account::feedback_props(FeedbackArgs{"c", "", "t", {}, {}}, [] { return two_devices(); });
    EXPECT_EQ(fb["last_error_source"], "start");
}

// Builds the call as raw bytes with headers and no JSON arguments. The default body holds a
// control byte, to show that the batch arrives unchanged.
Request replay(std::map<std::string, std::string> headers, std::string body = "BATCH\x01") {
    Request r;
    r.name = "send_replay";
    r.headers = std::move(headers);
    r.body = platform::ipc::Bytes(body.begin(), body.end());
    return r;
}

TEST_F(Reports, ReplayUpload) {
    // Missing or unusable headers are refused before anything is sent.
    EXPECT_EQ(text_of(call(replay({{"x-seq", "1"}}))), "missing x-session");
    // A control character makes a header value unusable, and it is then reported like a missing
    // one.
    EXPECT_EQ(text_of(call(replay({{"x-session", "s\x01"}, {"x-seq", "1"}}))), "missing x-session");
    EXPECT_EQ(text_of(call(replay({{"x-session", "s"}}))), "missing x-seq");
    Request json_call;
    json_call.name = "send_replay";
    json_call.args = Json::object();
    json_call.headers = {{"x-session", "s"}, {"x-seq", "1"}};
    // The headers are complete here, so what is refused is the JSON body.
    EXPECT_EQ(text_of(call(json_call)), "expected raw bytes");
    // One byte over the limit.
    EXPECT_EQ(text_of(call(replay({{"x-session", "s"}, {"x-seq", "1"}},
                                  std::string(account::replay::MAX_BATCH + 1, 'b')))),
              "replay batch too large");
    EXPECT_TRUE(sent().empty());

    // The headers in order; a missing or unusable x-enc and x-first-launch take their defaults.
    Answer ok = call(replay({{"x-session", "sess"}, {"x-seq", "7"}, {"x-enc", "gz\xC3\xA9"}}));
    EXPECT_TRUE(ok.ok) << text_of(ok);
    EXPECT_TRUE(
        call(
            replay(
                {{"x-session", "sess"}, {"x-seq", "8"}, {"x-enc", "gzip"}, {"x-first-launch", "1"}},
                ""))
            .ok);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 2u);
    const std::vector<std::string> ours = {
        "content-type",  "x-install", "x-session",    "x-seq",  "x-enc",  "x-first-launch",
        "x-app-version", "x-os",      "x-os-version", "x-arch", "x-debug"};
    std::vector<std::string> order;
    // The HTTP client may add headers of its own, so only the program's are kept before the order
    // is compared.
    for (const auto& h : reqs[0].header_order)
        if (std::find(ours.begin(), ours.end(), h) != ours.end()) order.push_back(h);
    EXPECT_EQ(order, ours);
    EXPECT_EQ(reqs[0].path, "/ingest/replay/");
    EXPECT_EQ(reqs[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(reqs[0].header("x-install"), account::TELEMETRY.get()->install_id);
    // "gz" followed by a non-ASCII letter is unusable as a value, so the default is sent in its
    // place and the upload still succeeds.
    EXPECT_EQ(reqs[0].header("x-enc"), "none");
    EXPECT_EQ(reqs[0].header("x-first-launch"), "0");
    // A literal, so it has to be changed together with the version the program reports.
    EXPECT_EQ(reqs[0].header("x-app-version"), "0.1.56");
    EXPECT_EQ(reqs[0].header("x-os"), "linux");
    // Comes from PRETTY_NAME in the made-up machine's os-release, not from the computer running
    // the test.
    EXPECT_EQ(reqs[0].header("x-os-version"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(reqs[0].header("x-arch"), "x86_64");
    EXPECT_EQ(reqs[0].header("x-debug"), "0");
    EXPECT_EQ(reqs[0].body, "BATCH\x01");
    EXPECT_EQ(reqs[1].header("x-enc"), "gzip");
    EXPECT_EQ(reqs[1].header("x-first-launch"), "1");
    // An empty batch is still uploaded.
    EXPECT_EQ(reqs[1].body, "");

    ENV->ingest().set_mode(ingest::Ingest::Mode::Fail);
    Answer failed = call(replay({{"x-session", "s"}, {"x-seq", "9"}}));
    EXPECT_FALSE(failed.ok);
    // The answer names the status, so the caller can tell why the upload failed.
    EXPECT_NE(text_of(failed).get<std::string>().find("500"), std::string::npos);

    // Statistics off: null, nothing read and nothing sent, whatever the call holds.
    account::TELEMETRY.get()->enabled.store(false);
    size_t n = sent().size();
    // With statistics on, this call without headers would be "missing x-session". The null shows
    // that the switch is looked at before the arguments.
    EXPECT_TRUE(text_of(call(replay({}))).is_null());
    EXPECT_TRUE(text_of(call(json_call)).is_null());
    EXPECT_EQ(sent().size(), n);
}

// Only the ingest's status counts: its body is left unread, however long, for feedback and
// replays alike.
TEST_F(Reports, AHugeIngestReplyIsNotRead) {
    // Each reply goes on for 100 MiB, twice the growth allowed below, so reading just one into
    // memory would exceed the limit.
    ENV->ingest().set_filler(100ull << 20);
    Json args = {{"choice", "good"}, {"text", "nice"}, {"trigger", "menu"}};
    support::restart_peak_rss();
    const uint64_t start = support::rss_bytes();
    Answer fed = call("send_feedback", args);
    EXPECT_TRUE(fed.ok) << text_of(fed);
    Answer sent_batch = call(replay({{"x-session", "s"}, {"x-seq", "1"}}));
    EXPECT_TRUE(sent_batch.ok) << text_of(sent_batch);
    ENV->ingest().set_mode(ingest::Ingest::Mode::Fail);
    EXPECT_EQ(text_of(call("send_feedback", args)), account::FEEDBACK_FAILED);
    EXPECT_FALSE(call(replay({{"x-session", "s"}, {"x-seq", "2"}})).ok);
    EXPECT_LT(support::peak_rss_bytes(), start + (50ull << 20));
    // The ingest serves later tests too, and SetUp does not reset the filler.
    ENV->ingest().set_filler(0);
    // Two accepted and two refused calls make four requests, so none was repeated because of its
    // long reply.
    EXPECT_EQ(sent().size(), 4u);
}

TEST_F(Reports, OnboardingAnswers) {
    std::vector<std::string> reasons;
    for (int i = 0; i < 25; ++i)
        reasons.push_back("r" + std::to_string(i));
    // An entry is kept if it has at most 30 characters from a narrow set in which letters, digits,
    // "-" and "_" pass, while dots, spaces, slashes and accented letters do not. Others are
    // dropped whole: the one of 31 characters disappears, where feedback would shorten it. The
    // empty string passes.
    std::vector<std::string> wanted = {"ok-1",
                                       "a.b",
                                       "a b",
                                       "a/b",
                                       "\xC3\xA9t\xC3\xA9",
                                       std::string(31, 'x'),
                                       std::string(30, 'y'),
                                       "",
                                       "ok_2"};
    // Trimming comes before the cut to 200 characters: without the outer white space the text is
    // 199 letters and " tail", so the cut keeps the letters and one space. That trailing space
    // remains because nothing is trimmed afterwards.
    std::string spec = "   " + std::string(199, 's') + " tail\n";
    Json got = account::onboarding_props(
        {"Skipped", 0, reasons, wanted, spec, std::nullopt, {"sug", "bad!"}});
    Json want_reasons = Json::array();
    for (int i = 0; i < 20; ++i)
        want_reasons.push_back("r" + std::to_string(i));
    Json want_wanted = {"ok-1", std::string(30, 'y'), "", "ok_2"};
    // "Skipped" with a capital is not recognised; anything but the exact "skipped" tested below is
    // expected to count as "done".
    EXPECT_EQ(got["how"], "done");
    EXPECT_EQ(got["step"], 0);
    EXPECT_EQ(got["reasons"], want_reasons);
    EXPECT_EQ(got["wanted"], want_wanted);
    EXPECT_EQ(got["specific"], std::string(199, 's') + " ");
    EXPECT_TRUE(got["picked"].is_null());
    EXPECT_EQ(got["suggested"], Json({"sug"}));
    // The person's properties repeat the lists after filtering, not as they were given.
    EXPECT_EQ(got["$set"], (Json{{"onboarding", "done"},
                                 {"install_reasons", want_reasons},
                                 {"wanted_voices", want_wanted}}));

    Json skipped = account::onboarding_props({"skipped", 3, {}, {}, " \n", "", {}});
    EXPECT_EQ(skipped["how"], "skipped");
    // White space alone counts as no answer and becomes null, whereas an empty picked stays an
    // empty string; only an absent one is null.
    EXPECT_TRUE(skipped["specific"].is_null());
    EXPECT_EQ(skipped["picked"], "");
    // Empty lists are left out here, so they do not overwrite an earlier answer with nothing.
    EXPECT_EQ(skipped["$set"], (Json{{"onboarding", "skipped"}}));

    // Through the command: one event, its $set lifted into the person's properties.
    Json args = {{"how", "done"},
                 {"step", 2u},
                 {"reasons", {"a"}},
                 {"wanted", Json::array()},
                 {"specific", "more"},
                 {"picked", "wren"},
                 {"suggested", Json::array()}};
    Answer answered = call("onboarding_answered", args);
    EXPECT_TRUE(text_of(answered).is_null()) << text_of(answered);
    Json bad = args;
    bad["step"] = -1;
    // The step must not be negative, and each reason must be a string, as the next call checks.
    EXPECT_FALSE(call("onboarding_answered", bad).ok);
    bad = args;
    bad["reasons"] = Json::array({1});
    EXPECT_FALSE(call("onboarding_answered", bad).ok);
    auto reqs = sent();
    // Only the valid call produced an event; the two refused ones sent nothing.
    ASSERT_EQ(reqs.size(), 1u);
    auto body = platform::json::parse(reqs[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["event"], "onboarding_answered");
    EXPECT_EQ((*body)["properties"]["picked"], "wren");
    EXPECT_EQ((*body)["properties"]["$set"]["onboarding"], "done");
    EXPECT_EQ((*body)["properties"]["$set"]["install_reasons"], Json({"a"}));
    // wanted was empty in the arguments, so its key is missing from the event that was sent as
    // well.
    EXPECT_FALSE((*body)["properties"]["$set"].contains("wanted_voices"));
}

} // namespace
