/*
 * Drives commands through app::invoke_handler and checks which names are recognised, which thread
 * a body runs on, what errors come back, and how raw headers and bodies are read. A test builds a
 * Request with json_call or raw_call, passes it with the responder of an Answers, and waits for
 * the answer when the body runs as a task or on the pool. The command registry, the panic hook and
 * the usage senders are shared by the whole process, so a hook or sender set by a test is cleared
 * again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/usage.hpp"
#include "library/commands.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using app::Answer;
using app::Request;
using Kind = app::Run;
namespace pj = platform::json;

// Collects the answers of one request.
struct Answers {
    // Task and Pool answers arrive on another thread, so got needs this lock. Tests read got
    // directly only after a Now command, whose answer is in before invoke_handler returns.
    std::mutex mu;
    std::vector<Answer> got;
    // Fulfilled by the first answer only, since setting a promise twice throws. A second answer is
    // still stored, so count() can expose a command that answers twice.
    std::promise<void> first;

    // The responder holds a bare pointer to this object, so the Answers must stay alive until the
    // command has answered.
    platform::shell::Responder responder() {
        return [this](Answer a) {
            std::lock_guard lk(mu);
            got.push_back(std::move(a));
            if (got.size() == 1) first.set_value();
        };
    }
    size_t count() {
        std::lock_guard lk(mu);
        return got.size();
    }
    // Blocks until the first answer is in. Call it once per object, because a second get_future on
    // the same promise throws.
    Answer wait() {
        first.get_future().wait();
        std::lock_guard lk(mu);
        return got.front();
    }
};

// Leaves body unset, which is what makes raw_body refuse such a request with "expected raw bytes".
Request json_call(std::string name, const char* args = "{}") {
    Request r;
    r.name = std::move(name);
    r.args = pj::parse_or_throw(args);
    return r;
}

// Sets body even when it is empty, so an empty raw body counts as present and is echoed back as
// zero bytes.
Request raw_call(std::string name, std::map<std::string, std::string> headers, app::Bytes body) {
    Request r;
    r.name = std::move(name);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// A value that is not a JSON string becomes a marker text, so the caller's comparison fails
// readably and nothing throws.
std::string error_text(const Answer& a) {
    EXPECT_FALSE(a.ok);
    const auto* j = std::get_if<pj::Json>(&a.value);
    return j && j->is_string() ? j->get<std::string>() : "<not a text>";
}

// Records what the panic hook is given.
struct Panics {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
    Panics() {
        platform::runtime::set_panic_hook(
            [this](const std::string& t, const std::string& w, const std::source_location&) {
                std::lock_guard lk(mu);
                seen.emplace_back(t, w);
            });
    }
    // The hook captures this object, so it is cleared before the object goes.
    ~Panics() { platform::runtime::set_panic_hook(nullptr); }
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lk(mu);
        return seen;
    }
};

class Dispatch : public ::testing::Test {
protected:
    // The name given here is the one EachKindRunsWhereItShould expects for a Now command, which
    // runs on the caller's thread.
    static void SetUpTestSuite() {
        platform::runtime::set_thread_name("main");
        app::register_commands(app::commands());
    }
};

TEST_F(Dispatch, OnlyAnExactNameIsRecognised) {
    for (const char* name : {"Window_ready", "window_ready ", " window_ready", "window_read",
                             "window_readyy", "", "WINDOW_READY", "window"}) {
        SCOPED_TRACE(name);
        Answers answers;
        EXPECT_FALSE(
            app::invoke_handler(json_call(name, R"({"firstLaunch":true})"), answers.responder()));
        EXPECT_EQ(answers.count(), 0u);
    }
    Answers answers;
    EXPECT_TRUE(app::invoke_handler(json_call("open_voice_settings"), answers.responder()));
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_TRUE(answers.got[0].ok);
    EXPECT_TRUE(std::get<pj::Json>(answers.got[0].value).is_null());
}

// The two calls together send one event, and its first_launch is true, from the first call; the
// second is answered but sends nothing. A valid window_ready call made earlier in the process
// could use the event up.
TEST_F(Dispatch, WindowReadySendsOneEventAndAnswersNullEachTime) {
    std::mutex mu;
    std::vector<std::pair<std::string, pj::Json>> events;
    auto record = [&](std::string_view e, pj::Json p) {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(e), std::move(p));
    };
    app::usage::set_senders(record, record);
    for (const char* args : {R"({"firstLaunch":true})", R"({"firstLaunch":false})"}) {
        Answers answers;
        ASSERT_TRUE(app::invoke_handler(json_call("window_ready", args), answers.responder()));
        ASSERT_EQ(answers.count(), 1u) << "answered before the dispatcher returned";
        EXPECT_TRUE(answers.got[0].ok);
    }
    // The senders refer to mu and events on this stack, so they are cleared before the function
    // ends.
    app::usage::set_senders(nullptr, nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "app_window_ready");
    EXPECT_EQ(events[0].second["first_launch"], true);
    EXPECT_EQ(events[0].second["emulated"], false);
    EXPECT_TRUE(events[0].second["startup_ms"].is_number_unsigned());
}

// The name is recognised in all three cases, so invoke_handler returns true and the failure comes
// as an answer. A null counts as a value of the wrong type, not as a missing key.
TEST_F(Dispatch, ArgumentErrorsAnswerTheShellTextsAndAreNotPanics) {
    Panics panics;
    struct Case {
        const char* args;
        const char* error;
    } table[] = {
        {"{}", "command window_ready missing required key firstLaunch"},
        {R"({"firstLaunch":"yes"})", "invalid args `firstLaunch` for command `window_ready`: "
                                     "invalid type: string \"yes\", expected a boolean"},
        {R"({"firstLaunch":null})", "invalid args `firstLaunch` for command `window_ready`: "
                                    "invalid type: null, expected a boolean"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.args);
        Answers answers;
        ASSERT_TRUE(app::invoke_handler(json_call("window_ready", c.args), answers.responder()));
        ASSERT_EQ(answers.count(), 1u);
        EXPECT_EQ(error_text(answers.got[0]), c.error);
    }
    EXPECT_TRUE(panics.all().empty());
}

TEST_F(Dispatch, EachKindRunsWhereItShould) {
    // Each round registers test_where again with another kind, so a later add_command must take
    // the place of an earlier one with the same name.
    for (Kind run : {Kind::Now, Kind::Task, Kind::Pool}) {
        SCOPED_TRACE(static_cast<int>(run));
        std::promise<std::string> where;
        app::add_command({"test_where", run, [&](const Request&) {
                              where.set_value(platform::runtime::thread_name());
                              return Answer::json(pj::Json("done"));
                          }});
        Answers answers;
        ASSERT_TRUE(app::invoke_handler(json_call("test_where"), answers.responder()));
        // Only a Now command is sure to have answered when invoke_handler returns; for the other
        // two the count here could be 0 or 1.
        if (run == Kind::Now) {
            EXPECT_EQ(answers.count(), 1u);
        }
        Answer a = answers.wait();
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(std::get<pj::Json>(a.value), "done");
        std::string name = where.get_future().get();
        EXPECT_EQ(name, run == Kind::Now ? "main" : run == Kind::Task ? "async-task" : "blocking");
    }
}

TEST_F(Dispatch, ABlockedPoolCommandDoesNotHoldUpOthers) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    app::add_command({"test_pool_wait", Kind::Pool, [&](const Request&) {
                          entered.set_value();
                          released.wait();
                          return Answer::null();
                      }});
    // Two pool bodies that each wait for the other: only a pool that grows answers both.
    std::latch both(2);
    // The latch opens when two bodies have arrived and cannot be used again, so this command is
    // called exactly twice. If only one thread were free and the pool did not grow, the first body
    // would wait for ever and the test would hang, not fail.
    app::add_command({"test_pool_pair", Kind::Pool, [&](const Request&) {
                          both.arrive_and_wait();
                          return Answer::null();
                      }});

    Answers slow;
    ASSERT_TRUE(app::invoke_handler(json_call("test_pool_wait"), slow.responder()));
    // Without this wait the checks below could pass before the slow body had taken up a thread.
    entered.get_future().wait();

    Answers now;
    ASSERT_TRUE(app::invoke_handler(json_call("open_voice_settings"), now.responder()));
    EXPECT_EQ(now.count(), 1u) << "a Now command waited for the pool";

    Answers p1, p2;
    ASSERT_TRUE(app::invoke_handler(json_call("test_pool_pair"), p1.responder()));
    ASSERT_TRUE(app::invoke_handler(json_call("test_pool_pair"), p2.responder()));
    EXPECT_TRUE(p1.wait().ok);
    EXPECT_TRUE(p2.wait().ok);

    // Three other commands have finished while the slow one is still unanswered. release must be
    // set before slow.wait(), or neither side would go on.
    EXPECT_EQ(slow.count(), 0u);
    release.set_value();
    EXPECT_TRUE(slow.wait().ok);
}

TEST_F(Dispatch, AnEscapingExceptionAnswersOnceAndIsReportedAsAPanic) {
    Panics panics;
    struct Case {
        Kind run;
        bool std_exception;
        const char* thread;
        const char* text;
    } table[] = {
        {Kind::Now, true, "main", "boom"},
        {Kind::Task, true, "async-task", "boom"},
        {Kind::Pool, true, "blocking", "boom"},
        {Kind::Pool, false, "blocking", "panic"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.thread);
        bool std_ex = c.std_exception;
        app::add_command({"test_throw", c.run, [std_ex](const Request&) -> Answer {
                              if (std_ex) throw std::runtime_error("boom");
                              throw 42;
                          }});
        // One Panics collects over all four rounds, so each round checks for growth by one; the
        // third, for example, goes from 2 to 3.
        size_t before = panics.all().size();
        Answers answers;
        ASSERT_TRUE(app::invoke_handler(json_call("test_throw"), answers.responder()));
        EXPECT_EQ(error_text(answers.wait()), c.text);
        EXPECT_EQ(answers.count(), 1u);
        // The report is made before the answer goes out.
        auto seen = panics.all();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().first, c.thread);
    }
    // The runtime goes on serving.
    Answers after;
    app::add_command({"test_ok", Kind::Pool, [](const Request&) { return Answer::null(); }});
    ASSERT_TRUE(app::invoke_handler(json_call("test_ok"), after.responder()));
    EXPECT_TRUE(after.wait().ok);
}

// A raw command as the soundboard's loader reads it: its header first, then its body.
Answer raw_body_echo(const Request& r) {
    // The order decides which error wins: a JSON request without the header answers "missing
    // sound-id", and only one with the header gets as far as "expected raw bytes".
    auto id = app::header(r, "sound-id");
    if (!id) return Answer::error(id.error());
    auto body = app::raw_body(r);
    if (!body) return Answer::error(body.error());
    return Answer::bytes(std::move(*body));
}

// The table tries both edges of the range, space and tilde, and their neighbours 0x1F and 0x7F. A
// refused value gives the same error as an absent header, while an empty one is accepted as an
// empty string.
TEST_F(Dispatch, HeaderAcceptsVisibleAsciiAndTabOnly) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> want;
    } table[] = {
        {"absent", std::nullopt, std::nullopt},
        {"plain", "clip-1.wav", "clip-1.wav"},
        {"edges of the visible range", " ~", " ~"},
        {"tab", "a\tb", "a\tb"},
        {"empty", "", ""},
        {"DEL", "a\x7f", std::nullopt},
        {"byte 0x80", "a\x80", std::nullopt},
        {"UTF-8 letter",
         "Gr\xc3\xbc\xc3\x9f"
         "e.mp3",
         std::nullopt},
        {"line feed", "a\nb", std::nullopt},
        {"unit separator", "\x1f", std::nullopt},
        {"NUL", std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Request r = raw_call("sound_load", {}, {});
        if (c.value) r.headers["sound-id"] = *c.value;
        auto got = app::header(r, "sound-id");
        if (c.want) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), "missing sound-id");
        }
    }
}

TEST_F(Dispatch, RawCommandsReadTheHeaderThenTheBody) {
    app::add_command({"test_raw", Kind::Now, raw_body_echo});
    app::Bytes bytes = {0, 1, 2, 0, 255};
    {
        Answers a;
        ASSERT_TRUE(
            app::invoke_handler(raw_call("test_raw", {{"sound-id", "s1"}}, bytes), a.responder()));
        ASSERT_TRUE(a.got.at(0).ok);
        EXPECT_EQ(std::get<app::Bytes>(a.got[0].value), bytes);
    }
    {
        Answers a;
        ASSERT_TRUE(
            app::invoke_handler(raw_call("test_raw", {{"sound-id", "s1"}}, {}), a.responder()));
        ASSERT_TRUE(a.got.at(0).ok);
        EXPECT_TRUE(std::get<app::Bytes>(a.got[0].value).empty());
    }
    {
        Request json = json_call("test_raw", R"({"x":1})");
        json.headers["sound-id"] = "s1";
        Answers a;
        ASSERT_TRUE(app::invoke_handler(json, a.responder()));
        EXPECT_EQ(error_text(a.got.at(0)), "expected raw bytes");
    }
    {
        Answers a;
        ASSERT_TRUE(app::invoke_handler(raw_call("test_raw", {}, bytes), a.responder()));
        EXPECT_EQ(error_text(a.got.at(0)), "missing sound-id");
    }
    {
        Answers a;
        ASSERT_TRUE(app::invoke_handler(json_call("test_raw"), a.responder()));
        EXPECT_EQ(error_text(a.got.at(0)), "missing sound-id");
    }
}

// Holds only as long as nothing in this process has created the library before.
TEST_F(Dispatch, LibBeforeTheLibraryExistsAnswersTheNotReadyRecord) {
    app::add_command({"test_lib", Kind::Pool, [](const Request&) {
                          auto l = library::lib();
                          // Both returns must have the same type for the lambda to compile, so the
                          // error that lib() gives is already an Answer and goes out unchanged.
                          if (!l) return l.error();
                          return Answer::null();
                      }});
    Answers a;
    ASSERT_TRUE(app::invoke_handler(json_call("test_lib"), a.responder()));
    Answer got = a.wait();
    EXPECT_FALSE(got.ok);
    const auto& v = std::get<pj::Json>(got.value);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(pj::dump(v), R"({"code":"not_ready","message":"Voices aren't ready yet."})");
}

} // namespace
