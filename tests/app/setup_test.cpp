/*
 * Drives start-up, second launch, exit and the runner against fake services and compares the calls
 * they make with exact expected lists. The fakes append text lines to one log, so a test first
 * sets the folders, voices and results it wants, then runs the entry point, then reads the log.
 * The application state is shared by the whole process: the fixture registers it once and resets
 * only part of it before a test. Exit is checked on a real recording in a temporary folder, and
 * the runner on a context builder that throws.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <filesystem>
#include <optional>

#include "app/lib.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "engine/recorder.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/shell.hpp"

namespace {

using namespace std::chrono_literals;
namespace pj = platform::json;
using Calls = std::vector<std::string>;

// An empty optional plays a folder that can't be resolved. The defaults turn up in the logged
// lines, for example "Telemetry::load /d", so changing one means changing the expected sequences
// too.
struct Folders {
    std::optional<std::string> data = "/d", cache = "/c", resource = "/r";
};

// Services whose every call into another folder is written to `log`, in order. Threads run at
// once on the caller's thread so that their calls land in a known place.
struct Recorder {
    // Grows until a test clears it, so a test that runs the code more than once must clear it
    // between runs or compare against lines from the earlier run.
    Calls log;
    Folders folders;
    // When false, spawn_detached still logs "spawn" but answers false without running the function
    // it was given.
    bool threads_work = true;
    // Has three outcomes that start-up tells apart: true is followed by the voices_changed event,
    // false by nothing, and an error by a log_error line carrying its text.
    std::expected<bool, std::string> refresh = true;
    app::Voices voices;

    // The returned callbacks hold a pointer to this Recorder, so it must outlive them and stay
    // where it is. Folders, voices, refresh and threads_work are read when a callback runs, not
    // when it is built, so a change made in between still takes effect.
    app::Services services() {
        app::Services s;
        // The other callbacks capture this helper by value. It is a local of services(), so a
        // reference to it would dangle as soon as the function returned.
        auto rec = [this](std::string line) { log.push_back(std::move(line)); };
        s.spawn_detached = [this, rec](std::function<void()> fn) {
            rec("spawn");
            if (!threads_work) return false;
            // Runs before spawn_detached returns, which puts the lines of the thread's work
            // directly after its "spawn" line and makes the whole log repeatable.
            fn();
            return true;
        };
        s.emit_null = [rec](const std::string& e) { rec("emit " + e); };
        s.present_main = [rec] { rec("present main"); };
        s.data_dir = [this] { return folders.data; };
        s.cache_dir = [this] { return folders.cache; };
        s.resource_dir = [this] { return folders.resource; };
        s.install_panic_hook = [rec] { rec("install_panic_hook"); };
        s.log_error = [rec](std::string_view k, std::string_view a, std::string_view m) {
            rec("log_error " + std::string(k) + " " + std::string(a) + " " + std::string(m));
        };
        s.track = [rec](std::string_view e, pj::Json p) {
            rec("track " + std::string(e) + " " + pj::dump(p));
        };
        // The id "install-1" comes back as the last word of the Library::new line, which shows
        // that the telemetry step must run before the library is created.
        s.load_telemetry = [rec](const std::string& d) {
            rec("Telemetry::load " + d);
            return app::TelemetryFacts{"install-1", true};
        };
        // Answers with no configuration at all. The full sequence still goes on to Account::new
        // and beyond, so a null configuration must not stop start-up.
        s.load_service_config = [rec]() -> std::shared_ptr<const account::ServiceConfig> {
            rec("ServiceConfig::load");
            return nullptr;
        };
        s.create_account = [rec](std::shared_ptr<const account::ServiceConfig>,
                                 std::optional<std::string> d) {
            rec("Account::new " + d.value_or("<none>"));
        };
        s.auth_token = [rec]() -> std::optional<std::string> {
            rec("auth_token");
            return "token";
        };
        s.create_library = [rec](const std::string& d, const std::string& c,
                                 std::optional<std::string> url, const std::string& id) {
            rec("Library::new " + d + " " + c + " " + url.value_or("<none>") + " " + id);
            return std::shared_ptr<library::Library>();
        };
        s.installed_voices = [this, rec](const app::App&) {
            rec("installed_voices");
            return voices;
        };
        s.refresh_catalog = [this, rec](const std::shared_ptr<library::Library>&) {
            rec("Library::refresh");
            return refresh;
        };
        // Calls the provider at once, after logging its own line. That is why "auth_token" follows
        // "Library::set_auth" in the expected sequence, and it proves that the provider reaches
        // the auth_token service.
        s.set_library_auth = [rec](const std::shared_ptr<library::Library>&, app::AuthProvider p) {
            rec("Library::set_auth");
            EXPECT_EQ(p(), "token");
        };
        s.refresh_mine_in_background = [rec](const app::App&) {
            rec("refresh_mine_in_background");
        };
        s.load_speaker = [rec](const std::string& d) { rec("load_speaker " + d); };
        // Fails on purpose: the control fake only needs to see that its loader ends up here and
        // that the error comes back through it.
        s.load_converter = [rec](const app::App&, const std::string& id)
            -> std::expected<std::optional<app::Converter>, std::string> {
            rec("load_converter " + id);
            return std::unexpected(std::string("no"));
        };
        s.set_tts_model_path = [rec](const std::string& p) { rec("say::set_model_path " + p); };
        s.show_speak_box = [rec](const app::App&) { rec("speakbox::show"); };
        s.prepare_speak_box = [rec](const app::App&) { rec("speakbox::prepare"); };
        s.ensure_virtual_mic = [rec](const std::string& c) {
            rec("virtual_mic::ensure_on_start " + c);
        };
        s.control_init = [rec](const app::App&, const std::string& d, app::ConverterLoader load) {
            rec("control::init " + d);
            // Using the loader inside control_init places "load_converter ann" right after
            // "control::init /d" in the log.
            EXPECT_FALSE(load("ann").has_value());
        };
        s.register_updater_plugin = [rec] { rec("updater plug-in"); };
        s.register_shortcut_plugin = [rec] { rec("shortcut plug-in"); };
        return s;
    }
};

class Setup : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because the state belongs to the process and
    // not to a fixture object.
    static void SetUpTestSuite() { app::register_managed_state(); }
    // Removes what an earlier test may have left behind: the environment variable one test sets,
    // and the voices that on_setup stores in the shared state. Other state fields are left as they
    // are.
    void SetUp() override {
        unsetenv("BRINDLECAST_VOICES_URL");
        app::app_handle().state->lock()->voices.clear();
    }
    // Builds fresh services on each call, but they all write to the same log. The default
    // arguments hold only the program name, so the speak box is prepared and not shown.
    std::expected<void, std::string> setup(const Calls& args = {"brindlecast"}) {
        return app::on_setup(rec.services(), app::app_handle(), args);
    }
    Recorder rec;
};

// The log of a start with all folders resolved, two voices, a successful refresh and the speak box
// flag. Each "spawn" is followed by the work of its thread: the virtual microphone and its event
// after the first, the catalogue refresh and its event after the second. Other tests copy this
// list and edit it, so a new start-up step has to be added here at its exact place.
const Calls kFullSequence = {
    "spawn",
    "virtual_mic::ensure_on_start /c",
    "emit virtual_mic_changed",
    "Telemetry::load /d",
    "install_panic_hook",
    "Library::new /d /c <none> install-1",
    "installed_voices",
    "spawn",
    "Library::refresh",
    "emit voices_changed",
    R"(track app_opened {"first_open":true,"voices":2})",
    "say::set_model_path /r/tts/tts.bin",
    "load_speaker /d",
    "ServiceConfig::load",
    "Account::new /d",
    "Library::set_auth",
    "auth_token",
    "refresh_mine_in_background",
    "control::init /d",
    "load_converter ann",
    "speakbox::prepare",
    "speakbox::show",
};

TEST_F(Setup, RunsEveryStepInOrder) {
    // Two default voices are enough, as only their number matters: it appears as "voices":2 in the
    // tracked event and as the size of the list in the state.
    rec.voices.resize(2);
    ASSERT_TRUE(setup({"brindlecast", "--speak-box"}).has_value());
    EXPECT_EQ(rec.log, kFullSequence);
    EXPECT_EQ(app::app_handle().state->lock()->voices.size(), 2u);
}

TEST_F(Setup, TheCommandLineAndTheCatalogueDecideTheTail) {
    struct Case {
        const char* name;
        Calls args;
        std::expected<bool, std::string> refresh;
        bool speak_box;
        const char* refresh_line; // what follows Library::refresh, or nothing
    } table[] = {
        {"flag anywhere",
         {"brindlecast", "--minimized", "--speak-box"},
         true,
         true,
         "emit voices_changed"},
        {"flag with a value", {"brindlecast", "--speak-box=1"}, true, false, "emit voices_changed"},
        {"longer word", {"brindlecast", "--speak-boxx"}, false, false, nullptr},
        {"no flag, refresh failed",
         {"brindlecast"},
         std::unexpected(std::string("dns: no host")),
         false,
         "log_error background catalog_refresh dns: no host"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // The Recorder lives through the whole table, so without this the lines of the previous
        // case would be compared again.
        rec.log.clear();
        rec.refresh = c.refresh;
        ASSERT_TRUE(setup(c.args).has_value());
        Calls want = kFullSequence;
        // Works because "speakbox::show" is the last line of the full sequence; a step added after
        // it would be removed instead.
        if (!c.speak_box) want.pop_back();
        // The line after Library::refresh is the only one that depends on the refresh result, so
        // it is swapped for the log_error line, or erased when the refresh reports no change.
        auto at = std::find(want.begin(), want.end(), "emit voices_changed");
        if (c.refresh_line)
            *at = c.refresh_line;
        else
            want.erase(at);
        // No voices are set up in this test, so the tracked event counts 0 where the full sequence
        // has 2.
        std::replace(want.begin(), want.end(),
                     std::string(R"(track app_opened {"first_open":true,"voices":2})"),
                     std::string(R"(track app_opened {"first_open":true,"voices":0})"));
        EXPECT_EQ(rec.log, want);
    }
}

// Start-up needs the folders to different degrees. Without the cache folder the microphone thread
// isn't even spawned, yet start-up goes on until the library needs that folder; without the data
// folder it ends at telemetry; without the resource folder it succeeds and only leaves out the
// speech model path.
TEST_F(Setup, FoldersThatDoNotResolveSkipOrStopSteps) {
    struct Case {
        const char* name;
        Folders folders;
        Calls want;
        const char* error;
    } table[] = {
        {"no data folder: stops at the telemetry step",
         {std::nullopt, "/c", "/r"},
         {"spawn", "virtual_mic::ensure_on_start /c", "emit virtual_mic_changed"},
         "cannot resolve the per-user data folder: neither its XDG variable nor HOME is set"},
        {"no cache folder: no virtual microphone, stops at the library",
         {"/d", std::nullopt, "/r"},
         {"Telemetry::load /d", "install_panic_hook"},
         "cannot resolve the per-user cache folder: neither its XDG variable nor HOME is set"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        rec.log.clear();
        rec.folders = c.folders;
        auto r = setup();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(rec.log, c.want);
    }

    // The third folder is not in the table because its absence is no error: setup succeeds, and
    // the last line is "speakbox::prepare" since no flag was given.
    rec.log.clear();
    rec.folders = {"/d", "/c", std::nullopt};
    ASSERT_TRUE(setup().has_value());
    EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "say::set_model_path /r/tts/tts.bin"), 0);
    EXPECT_EQ(rec.log.back(), "speakbox::prepare");
}

TEST_F(Setup, ASetupThreadThatCannotStartFailsSetup) {
    rec.threads_work = false;
    auto r = setup();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot start the virtual microphone thread");
    // The failed spawn must be the last thing that happens: no telemetry, library or account call
    // may follow it.
    EXPECT_EQ(rec.log, Calls{"spawn"});
}

TEST_F(Setup, TheVoicesAddressComesFromTheEnvironment) {
    setenv("BRINDLECAST_VOICES_URL", "http://127.0.0.1:9/voices", 1);
    ASSERT_TRUE(setup().has_value());
    EXPECT_NE(std::find(rec.log.begin(), rec.log.end(),
                        "Library::new /d /c http://127.0.0.1:9/voices install-1"),
              rec.log.end());
    rec.log.clear();
    setenv("BRINDLECAST_VOICES_URL", "http://127.0.0.1:9/\xff", 1);
    ASSERT_TRUE(setup().has_value());
    EXPECT_NE(std::find(rec.log.begin(), rec.log.end(), "Library::new /d /c <none> install-1"),
              rec.log.end());
}

// The flag may stand at any position but must match as a whole argument, with case and spaces
// counted. Whatever else was typed, the second launch makes exactly one call.
TEST_F(Setup, ASecondLaunchOpensTheSpeakBoxOnlyForTheExactFlag) {
    struct Case {
        Calls args;
        const char* call;
    } table[] = {
        {{"brindlecast", "--speak-box"}, "speakbox::show"},
        {{"brindlecast", "--x", "--speak-box", "--y"}, "speakbox::show"},
        {{"brindlecast", "--speak-box=1"}, "present main"},
        {{"brindlecast", "--speak-boxx"}, "present main"},
        {{"brindlecast", "--SPEAK-BOX"}, "present main"},
        {{"brindlecast", " --speak-box"}, "present main"},
        {{"brindlecast"}, "present main"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.args.back());
        rec.log.clear();
        app::on_second_instance(c.args, rec.services());
        EXPECT_EQ(rec.log, Calls{c.call});
    }
}

TEST_F(Setup, ExitEndsTheSessionAndFinishesTheRecording) {
    // The engine's part of the exit (stopped before the recording is finished) runs on the
    // private sound server in the session tests.
    char tmpl[] = "/tmp/bc_exit_XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    auto shared = app::app_handle().state;
    // Declared outside the locked block so that it outlives the lock and can be closed separately,
    // before the exit handler.
    std::optional<dsp::Producer> tap;
    {
        auto st = shared->lock();
        st->session.emplace();
        auto rec = engine::Recording::start(dir, "exit", 8000, "");
        ASSERT_TRUE(rec.has_value()) << rec.error();
        st->recording = std::move(rec->first);
        tap = std::move(rec->second);
        // 800 samples at the recording's rate of 8000 per second make the 0.1 seconds read back
        // from the finished file.
        std::vector<float> tone(800, 0.25f);
        tap->push(tone);
        st->hear = app::Hear{"phones", 0.5f};
    }
    tap.reset(); // the engine's tap closes before the exit handler runs
    app::on_exit();
    auto st = shared->lock();
    EXPECT_FALSE(st->session || st->engine || st->recording);
    EXPECT_TRUE(st->hear) << "the exit leaves hear-myself alone";
    // The length can be read only if on_exit has finished the file, including the samples still
    // waiting in the tap.
    EXPECT_EQ(engine::recorder::wav_seconds(dir + "/exit.wav"), 0.1);
    std::filesystem::remove_all(dir);
}

TEST_F(Setup, ExitWithNothingRunningStopsNothing) {
    app::on_exit();
    auto st = app::app_handle().state->lock();
    EXPECT_FALSE(st->session || st->engine || st->recording);
}

TEST(StartupMs, IsTruncatedToWholeMilliseconds) {
    // Ten hours above the clock's zero point, so the case that ends before it starts still gives a
    // positive time.
    auto t0 = std::chrono::steady_clock::time_point() + 10h;
    struct Case {
        std::chrono::nanoseconds after;
        uint64_t ms;
    } table[] = {
        {1'500'900'000ns, 1500},          {999'999ns, 0}, {1'000'000ns, 1}, {0ns, 0}, {-5ms, 0},
        {3'600'000'000'000ns, 3'600'000},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.after.count());
        EXPECT_EQ(app::startup_ms(t0, t0 + c.after), c.ms);
    }
}

// The context builder runs on its own thread with an 8 MiB stack; when it fails, start-up
// ends with status 101 before any window or setup.
TEST(Runner, AFailingContextEndsTheStartWithStatus101) {
    size_t stack = 0;
    bool setup_ran = false;
    Recorder rec;
    app::Runner runner{[&]() -> platform::shell::Config {
                           // Asks for the stack size from inside the builder, because the figure
                           // wanted is that of the thread the builder runs on, not that of the
                           // test's own thread.
                           pthread_attr_t attr;
                           pthread_getattr_np(pthread_self(), &attr);
                           pthread_attr_getstacksize(&attr, &stack);
                           pthread_attr_destroy(&attr);
                           throw std::runtime_error("asset table is corrupt");
                       },
                       rec.services()};
    // Replaces the logging fake with a flag. The hook is among the first steps of on_setup, so the
    // flag staying false shows that setup didn't get that far.
    runner.services.install_panic_hook = [&] { setup_ran = true; };
    char prog[] = "brindlecast";
    char* argv[] = {prog, nullptr};
    testing::internal::CaptureStderr();
    int status = app::run(1, argv, runner);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_EQ(err, "error while starting Brindlecast: the generated application context panicked "
                   "during creation: asset table is corrupt\n");
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_FALSE(setup_ran);
    // Both plug-ins are registered even though the context fails, and no other logged service is
    // called.
    EXPECT_EQ(rec.log, (Calls{"updater plug-in", "shortcut plug-in"}));
    // The managed states were registered before the context was built.
    EXPECT_NE(app::app_handle().state, nullptr);
}

} // namespace
