#include "app/lib.hpp"
#include "platform/paths/paths.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "account/commands.hpp"
#include "account/reports.hpp"
#include "account/telemetry.hpp"
#include "app/commands.hpp"
#include "app/error_log.hpp"
#include "app/panic_text.hpp"
#include "app/session.hpp"
#include "app/usage.hpp"
#include "app/voice_commands.hpp"
#include "app/voice_loading.hpp"
#include "community/commands.hpp"
#include "desktop/commands.hpp"
#include "desktop/hotkeys.hpp"
#include "desktop/virtual_mic.hpp"
#include "engine/commands.hpp"
#include "frontend/config.hpp"
#include "library/commands.hpp"
#include "library/library.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"
#include "speech/commands.hpp"
#include "speech/speakbox.hpp"

namespace app {

using Instant = std::chrono::steady_clock::time_point;

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr int kStartFailure = 101;

// The moment run began (unset: min()), and whether app_window_ready went out.
std::atomic<Instant::rep> STARTED{Instant::min().time_since_epoch().count()};
std::atomic<bool> SENT{false};

void record_started() {
    auto unset = Instant::min().time_since_epoch().count();
    STARTED.compare_exchange_strong(unset,
                                    std::chrono::steady_clock::now().time_since_epoch().count());
}

// Builds the application context on a thread of its own with a large stack and waits for it.
std::expected<platform::shell::Config, std::string>
build_context(const std::function<platform::shell::Config()>& build) {
    std::optional<platform::shell::Config> built;
    std::string failure;
    std::thread t;
    try {
        t = platform::runtime::spawn_named(
            "context",
            [&] {
                try {
                    built = build();
                } catch (...) {
                    failure = exception_text(std::current_exception());
                }
            },
            kContextStack);
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the context thread: ") + e.what());
    }
    t.join();
    if (!built)
        return std::unexpected("the generated application context panicked during creation: " +
                               failure);
    return std::move(*built);
}

// A setup failure ends the process: it is reported like a panic (through the panic hook when
// setup got as far as installing it) and the process exits as a failed start.
[[noreturn]] void setup_failed(const std::string& error) {
    platform::runtime::report_panic(error);
    std::fprintf(stderr, "error while starting Brindlecast: %s\n", error.c_str());
    std::fflush(nullptr);
    std::_Exit(kStartFailure);
}

std::string path_error(const char* folder) { return platform::paths::unresolved(folder); }

} // namespace

void register_all_commands() {
    auto& table = commands();
    register_commands(table);
    engine::register_commands(table);
    library::register_commands(table);
    speech::register_commands(table);
    // Lines said outside the running session load a private converter of their own.
    speech::set_voice_source(
        [](const std::string& id) -> std::expected<speech::SpeechVoice, std::string> {
            auto& state = *app_handle().state;
            auto loaded = load_converter(state, id, 1, {}, false);
            if (!loaded) return std::unexpected(loaded.error().text);
            return speech::SpeechVoice{std::move(loaded->converter), voice_is_high(state, id)};
        });
    speech::speakbox::register_commands(table);
    speech::speakbox::set_engine_running([] {
        auto state = app_handle().state;
        return state && state->lock()->engine.has_value();
    });
    desktop::register_commands(table);
    desktop::hotkeys::set_speak_box_opener([] { speech::speakbox::show(); });
    account::register_commands(table);
    community::register_commands(table);
}

void install_reporting() {
    platform::ipc::set_emitter([](const std::string& event, const Json& payload) {
        platform::shell::emit(event, payload);
    });
    platform::report::set_log_error(
        [](std::string_view kind, std::string_view area, std::string_view message) {
            log_error(kind, area, message);
        });
    usage::set_senders({}, {});
    platform::report::set_report_failure(
        [](std::string_view event, std::string_view source, std::string_view error, Json props) {
            account::report_failure(event, source, error, std::move(props));
        });
    desktop::virtual_mic::set_scrub(account::scrub_error);
}

Runner default_runner() { return Runner{frontend::app_config, default_services()}; }

int run(int argc, char** argv) { return run(argc, argv, default_runner()); }

int run(int argc, char** argv, Runner runner) {
    record_started();
    platform::runtime::set_thread_name("main");
    install_reporting();
    register_managed_state();

    // Plug-ins in the order updater, file dialogs, global shortcuts, single instance. File
    // dialogs are the shell's own (opened on demand); the single-instance callback goes in the
    // shell hooks below.
    runner.services.register_updater_plugin();
    runner.services.register_shortcut_plugin();

    register_all_commands();

    std::vector<std::string> args(argv, argv + argc);
    platform::shell::Hooks hooks;
    hooks.setup = [s = runner.services, args] {
        std::expected<void, std::string> r;
        try {
            r = on_setup(s, app_handle(), args);
        } catch (...) {
            r = std::unexpected(exception_text(std::current_exception()));
        }
        if (!r) setup_failed(r.error());
    };
    hooks.on_exit = [] { platform::runtime::guarded(on_exit); };
    hooks.on_second_instance = [s = runner.services](std::vector<std::string> later) {
        platform::runtime::guarded([&] { on_second_instance(later, s); });
    };

    auto context = build_context(runner.build_context);
    if (!context) {
        std::fprintf(stderr, "error while starting Brindlecast: %s\n", context.error().c_str());
        return kStartFailure;
    }
    platform::paths::set_app_id(context->app_id);
    // The shell writes "error while starting Brindlecast: <its error>" and answers 101 when it
    // cannot build the application.
    return platform::shell::run(*context, invoke_handler, std::move(hooks), argc, argv);
}

std::expected<void, std::string> on_setup(const Services& s, const App& app,
                                          const std::vector<std::string>& args) {
    // 1. The virtual microphone, on its own thread, when the cache folder resolves.
    if (auto cache = s.cache_dir()) {
        bool started = s.spawn_detached([s, cache = *cache] {
            s.ensure_virtual_mic(cache);
            s.emit_null("virtual_mic_changed");
        });
        if (!started)
            return std::unexpected(std::string("cannot start the virtual microphone thread"));
    }

    // 2. Telemetry.
    auto data = s.data_dir();
    if (!data) return std::unexpected(path_error("data"));
    TelemetryFacts telemetry = s.load_telemetry(*data);

    // 3. From here on, escaping exceptions are reported.
    s.install_panic_hook();

    // 4. The voice library.
    data = s.data_dir();
    if (!data) return std::unexpected(path_error("data"));
    auto cache = s.cache_dir();
    if (!cache) return std::unexpected(path_error("cache"));
    auto lib =
        s.create_library(*data, *cache, library::voices_url_from_env(), telemetry.install_id);
    library::LIBRARY.set(lib);

    // 5. The installed voices, into the state.
    Voices voices = s.installed_voices(app);
    size_t voice_count = voices.size();
    app.state->lock()->voices = std::move(voices);

    // 6. The catalogue refresh, on its own thread.
    bool started = s.spawn_detached([s, lib] {
        auto changed = s.refresh_catalog(lib);
        if (!changed)
            s.log_error("background", "catalog_refresh", changed.error());
        else if (*changed)
            s.emit_null("voices_changed");
    });
    if (!started) return std::unexpected(std::string("cannot start the catalogue refresh thread"));

    // 7. app_opened.
    Json opened = Json::object();
    opened["first_open"] = telemetry.first_open;
    opened["voices"] = static_cast<uint64_t>(voice_count);
    s.track("app_opened", std::move(opened));

    // 8. The speech model's path.
    if (auto res = s.resource_dir())
        s.set_tts_model_path((std::filesystem::path(*res) / "tts" / "tts.bin").string());

    // 9. The saved speaker pitch.
    if (auto d = s.data_dir()) s.load_speaker(*d);

    // 10, 11. The service configuration and the account.
    auto config = s.load_service_config();
    s.create_account(config, s.data_dir());

    // 12. The library's bearer token comes from the account.
    s.set_library_auth(lib, [token = s.auth_token] { return token(); });

    // 13. The account's own voices, in the background.
    s.refresh_mine_in_background(app);

    // 14. The control server, with a loader that takes no lock of its own.
    data = s.data_dir();
    if (!data) return std::unexpected(path_error("data"));
    ConverterLoader loader = [app, load = s.load_converter](const std::string& voice_id) {
        return load(app, voice_id);
    };
    s.control_init(app, *data, std::move(loader));

    // 15. The speak box: built hidden now, so its page is ready for the first hotkey; shown
    // when asked for on the command line.
    s.prepare_speak_box(app);
    if (has_speak_box_flag(args)) s.show_speak_box(app);

    return {};
}

bool has_speak_box_flag(const std::vector<std::string>& args) {
    return std::ranges::find(args, std::string_view("--speak-box")) != args.end();
}

void on_second_instance(const std::vector<std::string>& args, const Services& s) {
    if (has_speak_box_flag(args))
        s.show_speak_box(app_handle());
    else
        s.present_main();
}

void on_exit() {
    // A speak box line still playing lets go of the device layer before the process ends.
    platform::runtime::guarded([] { speech::speakbox::stop_local(); });
    auto state = app_handle().state;
    if (!state) return;
    auto st = state->lock();
    // Each step runs whatever the one before did; their failures are ignored.
    platform::runtime::guarded([&] { end_session(*st, true); });
    // Dropped here, under the lock: the engine stops and its control thread is joined.
    platform::runtime::guarded([&] { (void)take(st->engine); });
    platform::runtime::guarded([&] {
        if (auto rec = take(st->recording)) (void)rec->finish();
    });
}

uint64_t startup_ms(Instant from, Instant to) {
    if (to <= from) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void window_ready(bool first_launch) {
    if (SENT.exchange(true)) return;
    auto started = STARTED.load();
    uint64_t ms = 0;
    if (started != Instant::min().time_since_epoch().count())
        ms = startup_ms(Instant(Instant::duration(started)), std::chrono::steady_clock::now());
    Json props = Json::object();
    props["startup_ms"] = ms;
    props["first_launch"] = first_launch;
    props["emulated"] = false;
    usage::track("app_window_ready", std::move(props));
}

bool window_shown() { return platform::shell::window_visible("main"); }

} // namespace app
