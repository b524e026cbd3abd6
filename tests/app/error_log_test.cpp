/*
 * Checks the two ways a failure reaches the usage senders: app::log_error, which writes a line to
 * standard error and sends a rate-limited app_error, and the panic hook, which sends a blocking
 * one for an exception that escapes a job or thread. Sent takes the place of both senders and
 * records what arrives. The ErrorLog tests move the clock by hand and run each report on the
 * calling thread, while the later tests use real threads. The two death tests run in a child
 * process, because one ends it and the other starves it of address space.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/error_log.hpp"
#include "app/usage.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
namespace pj = platform::json;

struct Event {
    std::string name;
    pj::Json props;
    bool blocking;
};

// Usage events as the telemetry sender would get them.
struct Sent {
    std::mutex mu;
    std::vector<Event> events;
    std::function<void(const Event&)> on_event;

    // Takes over the process-wide senders. The lambdas hold this object, so the destructor clears
    // them, and only one Sent can be in charge at a time.
    Sent() {
        app::usage::set_senders(
            [this](std::string_view e, pj::Json p) { add(e, std::move(p), false); },
            [this](std::string_view e, pj::Json p) { add(e, std::move(p), true); });
    }
    ~Sent() { app::usage::set_senders(nullptr, nullptr); }
    void add(std::string_view e, pj::Json p, bool blocking) {
        std::function<void(const Event&)> f;
        {
            std::lock_guard lk(mu);
            events.push_back({std::string(e), std::move(p), blocking});
            // The handler is copied under the lock and called after its release, so it may itself
            // call count() or all() without deadlock.
            f = on_event;
        }
        if (f) f(events.back());
    }
    size_t count() {
        std::lock_guard lk(mu);
        return events.size();
    }
    std::vector<Event> all() {
        std::lock_guard lk(mu);
        return events;
    }
};

// The error log on an injected clock, with each report run at once on the caller's thread so
// that "no report" can be asserted.
class ErrorLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Forgets the keys already reported and the count towards the limit of 200, so earlier
        // tests cannot silence this one.
        app::reset_error_log();
        // The first function is the clock and the second starts a report's thread. False stands
        // for a thread that could not be started; true here means fn has already finished, so
        // sent.count() can be read as soon as log_error returns.
        app::set_error_log_seams({[this] { return now; },
                                  [this](std::function<void()> fn) {
                                      if (!threads_work) return false;
                                      fn();
                                      return true;
                                  },
                                  [] { return std::vector<std::string>{"USB Mic"}; }});
    }
    // The seams set above point into this fixture, so they are replaced before it is destroyed.
    void TearDown() override { app::set_error_log_seams({}); }

    // Lines written on standard error by fn.
    std::vector<std::string> stderr_lines(const std::function<void()>& fn) {
        testing::internal::CaptureStderr();
        fn();
        std::string out = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        size_t start = 0;
        // When the loop ends, start is one past the last line feed, which equals out.size() only
        // if the output ends with a line feed or is empty. For a, line feed, b the loop stops with
        // start at 2 while the size is 3.
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(out.substr(start, nl - start));
        EXPECT_EQ(start, out.size()) << "a line without its line feed";
        return lines;
    }

    Instant now = Instant() + 1000h;
    bool threads_work = true;
    Sent sent;
};

TEST_F(ErrorLog, EveryCallWritesItsLineAndAKeyIsReportedOncePer600Seconds) {
    const Instant t0 = now;
    // The 600 seconds count from the last report sent, not from the last call: the call at 599'999
    // ms is held back, yet the one 1 ms later is reported. That report starts a new wait, which
    // ends at exactly 1'200'000 ms.
    struct Step {
        std::chrono::milliseconds at;
        bool reported;
    } steps[] = {
        {0ms, true},        {1ms, false},         {599'999ms, false},  {600'000ms, true},
        {600'001ms, false}, {1'199'999ms, false}, {1'200'000ms, true}, {5'000'000ms, true},
    };
    auto lines = stderr_lines([&] {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.at.count());
            size_t before = sent.count();
            now = t0 + s.at;
            app::log_error("background", "input_stream", "stream lost");
            EXPECT_EQ(sent.count() - before, s.reported ? 1u : 0u);
        }
    });
    ASSERT_EQ(lines.size(), std::size(steps));
    for (const auto& l : lines)
        EXPECT_EQ(l, "background error in input_stream: stream lost");
    for (const auto& e : sent.all()) {
        EXPECT_EQ(e.name, "app_error");
        EXPECT_FALSE(e.blocking);
        EXPECT_EQ(pj::dump(e.props),
                  R"({"kind":"background","area":"input_stream","error":"stream lost"})");
    }
}

TEST_F(ErrorLog, TheKeyIsKindAreaAndTheFirst80Characters) {
    // This letter takes two bytes, so 40 of them fill 80 bytes but only 40 characters. That is how
    // the table tells a cut by characters from a cut by bytes.
    std::string e_acute = "\xc3\xa9";
    auto rep = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const std::string hundred = rep(e_acute, 100);
    // The rows run in order against one log while the clock stands still, so a row goes unreported
    // only if an earlier one had the same key.
    struct Case {
        const char* name;
        std::string kind, area, message;
        bool reported;
    } table[] = {
        {"first", "background", "voice_model", hundred, true},
        {"differs only after character 80", "background", "voice_model",
         rep(e_acute, 80) + rep("x", 20), false},
        {"differs at character 80", "background", "voice_model",
         rep(e_acute, 79) + "x" + rep(e_acute, 20), true},
        {"same first 80 bytes, not characters", "background", "voice_model",
         rep(e_acute, 40) + rep("x", 60), true},
        {"another area", "background", "speech_gate", hundred, true},
        {"another kind", "js", "voice_model", hundred, true},
        {"a short message", "background", "voice_model", "short", true},
        {"a longer one starting alike", "background", "voice_model", "short but longer", true},
    };
    auto lines = stderr_lines([&] {
        for (const auto& c : table) {
            SCOPED_TRACE(c.name);
            size_t before = sent.count();
            app::log_error(c.kind, c.area, c.message);
            EXPECT_EQ(sent.count() - before, c.reported ? 1u : 0u);
        }
    });
    EXPECT_EQ(lines.size(), std::size(table));
    // The event carries the whole message, not the key's cut.
    EXPECT_EQ(sent.all().front().props["error"], hundred);

    EXPECT_EQ(app::report_key("background", "x", hundred), "background|x|" + rep(e_acute, 80));
    // A byte that starts no valid sequence counts as one character.
    EXPECT_EQ(app::report_key("k", "a", std::string(100, '\xff')),
              "k|a|" + std::string(80, '\xff'));
    // Each pair begins a three-byte sequence that is never finished, so its bytes count singly: 80
    // of the 120 are kept, after the four of the prefix. Counted as pairs, all 60 would fit and
    // the size would be 124.
    EXPECT_EQ(app::report_key("k", "a", rep("\xe2\x82", 60)).size(), 4 + 80u);
}

TEST_F(ErrorLog, The200thReportIsTheLastOfTheRun) {
    struct Case {
        const char* name;
        bool repeats; // one key again every 600 s, or 200 different keys
    } table[] = {{"distinct keys", false}, {"one key every 600 s", true}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        app::reset_error_log();
        size_t before = sent.count();
        stderr_lines([&] {
            for (int i = 0; i < 200; ++i) {
                // A step of 600 s is just enough for the repeated key to be due again, so both
                // cases send 200 reports and reach the limit.
                now += 600s;
                app::log_error("background", "voice_model",
                               c.repeats ? "same" : "m" + std::to_string(i));
            }
        });
        EXPECT_EQ(sent.count() - before, 200u);
        auto lines = stderr_lines([&] {
            // The keys below are new and another 600 s have gone by, so only the limit can hold
            // these two reports back. Their lines are still written.
            now += 600s;
            app::log_error("background", "brand_new", "never seen");
            app::log_error("js", "also_new", "never seen either");
        });
        EXPECT_EQ(sent.count() - before, 200u);
        EXPECT_EQ(lines, (std::vector<std::string>{"background error in brand_new: never seen",
                                                   "js error in also_new: never seen either"}));
    }
}

TEST_F(ErrorLog, LastErrorKeepsTheLatestReportThatIsNotBackground) {
    stderr_lines([&] {
        app::log_error("js", "settings", "boom 1");
        auto first = app::LAST_ERROR.get();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(pj::dump(first->error), R"({"source":"settings","kind":"js","error":"boom 1"})");
        EXPECT_EQ(first->at, now);

        now += 1s;
        app::log_error("background", "catalog_refresh", "boom 2");
        EXPECT_EQ(sent.count(), 2u) << "the background report still goes out";
        auto second = app::LAST_ERROR.get();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->error["error"], "boom 1");
        // The time must stay as well; had the background report replaced the record, it would be
        // one second later.
        EXPECT_EQ(second->at, first->at);

        now += 1s;
        app::log_error("shown", "voices", "boom 3");
        auto third = app::LAST_ERROR.get();
        EXPECT_EQ(pj::dump(third->error), R"({"source":"voices","kind":"shown","error":"boom 3"})");
    });
}

TEST_F(ErrorLog, AReportThreadThatCannotStartDropsOnlyThatReport) {
    threads_work = false;
    auto lines = stderr_lines([&] { app::log_error("background", "output_stream", "gone"); });
    EXPECT_EQ(lines, std::vector<std::string>{"background error in output_stream: gone"});
    EXPECT_EQ(sent.count(), 0u);
    threads_work = true;
    // The message differs from the dropped one, so this shows that reporting goes on, not whether
    // the dropped message may be sent again at once.
    stderr_lines([&] { app::log_error("background", "output_stream", "another"); });
    EXPECT_EQ(sent.count(), 1u);
}

// The reporting thread itself, on the real runtime.
TEST(ErrorLogThread, AReportGoesOutOnItsOwnThread) {
    app::reset_error_log();
    // This thread is named so that a report run here would give main, while a thread started for
    // the report gives unnamed.
    platform::runtime::set_thread_name("main");
    Sent sent;
    std::promise<std::string> where;
    sent.on_event = [&](const Event&) { where.set_value(platform::runtime::thread_name()); };
    testing::internal::CaptureStderr();
    app::log_error("background", "mic_check", "stream error");
    auto thread = where.get_future().get();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(thread, "unnamed");
    EXPECT_EQ(sent.all().at(0).props["area"], "mic_check");
}

class PanicHook : public ::testing::Test {
protected:
    static void SetUpTestSuite() { app::install_panic_hook(); }
    Sent sent;
};

// A Panic thrown from this line carries this file and line.
const unsigned kThrowLine = __LINE__ + 1;
[[noreturn]] void throw_located(const std::string& what) { throw platform::runtime::Panic(what); }

// "<message> at <file>:<line>", the line a positive number; file_end is how the file must end.
void expect_located(const std::string& error, const std::string& message,
                    const std::string& file_end, unsigned line) {
    std::string head = message + " at ";
    ASSERT_EQ(error.substr(0, head.size()), head) << error;
    // The last colon is the one before the line number, even if the path holds colons of its own.
    auto colon = error.rfind(':');
    ASSERT_NE(colon, std::string::npos) << error;
    std::string file = error.substr(head.size(), colon - head.size());
    std::string digits = error.substr(colon + 1);
    ASSERT_GE(file.size(), file_end.size()) << error;
    EXPECT_EQ(file.substr(file.size() - file_end.size()), file_end) << error;
    ASSERT_FALSE(digits.empty()) << error;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << error;
    EXPECT_GT(std::stoul(digits), 0u) << error;
    if (line) {
        EXPECT_EQ(std::stoul(digits), line) << error;
    }
}

TEST_F(PanicHook, EscapesFromPoolJobsAndNamedThreadsAreReportedAndTheProcessGoesOn) {
    // The Panic cases expect this file and kThrowLine as their place. kThrowLine is counted from
    // its own line, so nothing, not even a comment, may come between it and throw_located.
    const std::string here = __FILE__;
    // With no HOME set the test expects /root to be scrubbed, so the hook must fall back to the
    // same folder.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    struct Case {
        const char* name;
        std::function<void(std::function<void()>)> run; // runs the failing body, somewhere
        std::function<void()> body;
        const char* area;
        std::string message;
        std::string file_end; // the throw site for a Panic, else the runtime's catch site
        unsigned line;        // 0: any line
    } table[] = {
        {"blocking pool", [](auto f) { platform::runtime::spawn_blocking(f); },
         [] { throw std::runtime_error("boom"); }, "blocking", "boom", "runtime.cpp", 0},
        {"task pool", [](auto f) { platform::runtime::spawn_task(f); },
         [] { throw std::logic_error("bad state"); }, "async-task", "bad state", "runtime.cpp", 0},
        {"named thread", [](auto f) { platform::runtime::spawn_named("voice-worker", f).join(); },
         [] { throw_located("worker died"); }, "voice-worker", "worker died", here, kThrowLine},
        {"a thread without a name",
         [](auto f) { std::thread([f] { platform::runtime::guarded(f); }).join(); },
         [] { throw_located("x"); }, "unnamed", "x", here, kThrowLine},
        {"a payload that is not text", [](auto f) { platform::runtime::spawn_blocking(f); },
         [] { throw 42; }, "blocking", "panic", "runtime.cpp", 0},
        {"a thrown text", [](auto f) { platform::runtime::spawn_task(f); },
         [] { throw std::string("owned text"); }, "async-task", "owned text", "runtime.cpp", 0},
        {"the home folder is scrubbed from the message",
         [](auto f) { platform::runtime::spawn_blocking(f); },
         [home] { throw_located("cannot read " + home + "/voices/a.json"); }, "blocking",
         "cannot read ~/voices/a.json", here, kThrowLine},
    };
    // Earlier tests may have left a record here, so the end of the test compares before with after
    // and does not expect it to be empty.
    auto last_before = app::LAST_ERROR.get();
    testing::internal::CaptureStderr();
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // A job given to a pool need not have run when the spawn call returns, so the test waits
        // for the event itself. The handler refers to this round's promise and is cleared before
        // the round ends.
        std::promise<Event> got;
        sent.on_event = [&](const Event& e) { got.set_value(e); };
        c.run(c.body);
        Event e = got.get_future().get();
        sent.on_event = nullptr;
        EXPECT_EQ(e.name, "app_error");
        EXPECT_TRUE(e.blocking) << "a panic is sent before its thread goes on";
        EXPECT_EQ(e.props["kind"], "panic");
        EXPECT_EQ(e.props["area"], c.area);
        expect_located(e.props["error"].get<std::string>(), c.message, c.file_end, c.line);
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = "thread 'voice-worker' panicked at " + here + ":" +
                       std::to_string(kThrowLine) + ": worker died";
    EXPECT_NE(err.find(line), std::string::npos) << err;

    // A panic is not an error-log report: it leaves LAST_ERROR alone.
    auto last_after = app::LAST_ERROR.get();
    ASSERT_EQ(last_after.has_value(), last_before.has_value());
    if (last_after) {
        EXPECT_EQ(last_after->error, last_before->error);
    }
    // The pools still work.
    auto ok = platform::runtime::blocking([] { return 7; });
    EXPECT_EQ(ok.get(), 7);
    // One event for each of the seven cases, so no failure was lost or reported twice.
    EXPECT_EQ(sent.count(), std::size(table));
}

// An exception that escapes a thread the runtime did not start ends the process, but is
// reported first.
TEST(PanicHookDeathTest, TheTerminateHandlerReportsBeforeTheProcessEnds) {
    // In this style the child starts the test program afresh and runs only this test, so threads
    // left by earlier tests play no part.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The plain sender is null, so the expected sent line can come only from the blocking one. A
    // runtime_error carries no throw site, and the place expected here is in error_log.cpp, not in
    // this file.
    EXPECT_DEATH(
        {
            app::install_panic_hook();
            app::usage::set_senders(nullptr, [](std::string_view e, pj::Json p) {
                std::fprintf(stderr, "sent %s %s\n", std::string(e).c_str(), pj::dump(p).c_str());
            });
            std::thread([] {
                platform::runtime::set_thread_name("voice-pitch");
                throw std::runtime_error("pitch failed");
            }).join();
        },
        "thread 'voice-pitch' panicked at [^\n]*error_log\\.cpp:[0-9]+: pitch failed\nsent "
        "app_error "
        "\\{\"kind\":\"panic\",\"area\":\"voice-pitch\",\"error\":\"pitch failed at "
        "[^\"]*error_log\\.cpp:[0-9]+\"\\}");
}

// With no address space left for a thread stack, the real reporter cannot start its thread: the
// line is written and the caller carries on.
[[noreturn]] void log_without_room_for_a_thread() {
    app::reset_error_log();
    long pages = 0;
    // The first number in statm is the size of the address space in pages, and times the page size
    // it gives bytes. The limit is set 1 MiB above that, so small allocations can still succeed
    // while a thread stack of several MiB does not fit.
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    rlimit lim{used + (1u << 20), used + (1u << 20)};
    setrlimit(RLIMIT_AS, &lim);
    app::log_error("background", "output_stream", "no thread for me");
    // Proves the limit really leaves no room for a thread.
    if (platform::runtime::spawn_detached("probe", [] {})) std::_Exit(3);
    // The expected text has this line directly after the log line, so nothing else may be written
    // in between.
    std::fprintf(stderr, "still running\n");
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(ErrorLogDeathTest, NoThreadForAReportNeverEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The probe's exit code 3 fails this check, so a limit that still lets a thread start is not
    // taken for a pass.
    EXPECT_EXIT(log_without_room_for_a_thread(), ::testing::ExitedWithCode(0),
                "background error in output_stream: no thread for me\nstill running");
}

} // namespace
