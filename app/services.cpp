#include "app/services.hpp"
#include "platform/hotkeys/hotkeys.hpp"
#include "platform/json/json.hpp"
#include "platform/paths/paths.hpp"

#include "account/account.hpp"
#include "account/ports.hpp"
#include "account/reports.hpp"
#include "account/setup.hpp"
#include "app/error_log.hpp"
#include "app/session.hpp"
#include "app/state.hpp"
#include "app/usage.hpp"
#include "app/voice_loading.hpp"
#include "app/voice_props.hpp"
#include "desktop/control.hpp"
#include "desktop/updater.hpp"
#include "desktop/virtual_mic.hpp"
#include "desktop/virtual_mic_watch.hpp"
#include "frontend/config.hpp"
#include "library/downloads.hpp"
#include "library/installed.hpp"
#include "library/library.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "speech/say.hpp"
#include "speech/speakbox.hpp"
#include "voice/load.hpp"
#include "voice/speaker.hpp"

namespace app {

void install_account_ports() {
    account::Ports p = account::ports();
    p.refresh_mine = [] { library::refresh_mine_in_background(); };
    p.with_voice = [](const std::string& id, Json props) {
        App app = app_handle();
        if (!app.state) return with_voice(AppState{}, id, std::move(props));
        auto st = app.state->lock();
        return with_voice(*st, id, std::move(props));
    };
    p.running = [] {
        account::Ports::Running r;
        App app = app_handle();
        if (!app.state) return r;
        auto st = app.state->lock();
        r.engine = st->engine.has_value();
        if (st->session) {
            r.voice = st->session->voice_id;
            r.to_apps = st->session->to_apps;
        }
        return r;
    };
    p.download_failure = [] { return library::last_download_failure(); };
    // The sound-server probe and the virtual microphone's state and last listening test.
    p.mic_exists = [](std::string_view kind,
                      std::string_view name) -> std::expected<bool, std::string> {
        auto r = desktop::virtual_mic::linux::exists(kind, name);
        if (!r) return std::unexpected(r.error().full());
        return *r;
    };
    p.mic_state = [](const engine::Devices& devices) -> std::optional<account::Ports::MicState> {
        // The check looks for our own microphone, which the engine's lists leave out.
        auto full = desktop::virtual_mic::devices_for_check();
        const engine::Devices& seen = full ? *full : devices;
        return account::Ports::MicState{desktop::virtual_mic::status(devices).installed,
                                        desktop::virtual_mic::check(seen).to_json()};
    };
    p.last_mic_test = []() -> std::optional<Json> {
        std::lock_guard lk(desktop::virtual_mic::LAST_MIC_TEST.mu);
        return desktop::virtual_mic::LAST_MIC_TEST.value;
    };
    account::set_ports(std::move(p));
}

Services default_services() {
    Services s;

    s.spawn_detached = [](std::function<void()> fn) {
        return platform::runtime::spawn_detached("unnamed", std::move(fn));
    };
    s.emit_null = [](const std::string& event) { platform::shell::emit(event, Json(nullptr)); };
    s.present_main = [] { platform::shell::present_window("main"); };
    s.data_dir = [] { return platform::paths::data_dir(); };
    s.cache_dir = [] { return platform::paths::cache_dir(); };
    s.resource_dir = []() -> std::optional<std::string> { return platform::paths::resource_dir(); };

    s.install_panic_hook = [] { install_panic_hook(); };
    s.log_error = [](std::string_view k, std::string_view a, std::string_view m) {
        log_error(k, a, m);
    };
    s.track = [](std::string_view event, Json props) { usage::track(event, std::move(props)); };

    // account: Telemetry::load(data), then TELEMETRY.set; answers its install id and first-open
    // flag.
    s.load_telemetry = [](const std::string& data) {
        // The first touch of the data folder: what a killed write left behind goes before
        // anything writes (one of them may hold the control token).
        (void)platform::json::remove_stale_temporaries(data);
        auto t = account::setup_telemetry(data);
        return TelemetryFacts{t.install_id, t.first_launch};
    };
    // account: ServiceConfig::load().
    s.load_service_config = []() -> std::shared_ptr<const account::ServiceConfig> {
        return std::make_shared<const account::ServiceConfig>(account::ServiceConfig::load());
    };
    // account: ACCOUNT.set(Account::create(*config, data)).
    s.create_account = [](std::shared_ptr<const account::ServiceConfig> config,
                          std::optional<std::string> data) {
        install_account_ports();
        if (account::ACCOUNT.get()) return;
        account::ACCOUNT.set(account::Account::create(
            config ? *config : account::ServiceConfig::load(), std::move(data)));
    };
    // account: ACCOUNT.get(), Account::signed_in, Account::id_token (an error gives none).
    s.auth_token = []() -> std::optional<std::string> {
        auto* slot = account::ACCOUNT.get();
        if (!slot || !*slot || !(*slot)->signed_in()) return std::nullopt;
        auto token = (*slot)->id_token();
        if (!token) return std::nullopt;
        return std::move(*token);
    };

    // library: Library::new(data, cache, url, install_id).
    s.create_library = [](const std::string& data, const std::string& cache,
                          std::optional<std::string> url,
                          const std::string& install_id) -> std::shared_ptr<library::Library> {
        // The library reaches the application state only through this host, always as the
        // inner lock.
        library::Host host;
        host.with_state = [](const auto& fn) {
            App app = app_handle();
            auto st = app.state->lock();
            fn(st->voices, st->session ? &st->session->voice_id : nullptr);
        };
        host.with_voice = [](Json props, const std::string& id) {
            App app = app_handle();
            if (!app.state) return with_voice(AppState{}, id, std::move(props));
            auto st = app.state->lock();
            return with_voice(*st, id, std::move(props));
        };
        host.report_failure = [](const std::string& event, const std::string& source,
                                 const std::string& error, Json props) {
            account::report_failure(event, source, error, std::move(props));
        };
        host.emit = [](const std::string& event, const Json& payload) {
            platform::ipc::emit(event, payload);
        };
        host.track = [](const std::string& event, Json props) {
            usage::track(event, std::move(props));
        };
        host.log_error = [](std::string_view k, std::string_view a, std::string_view m) {
            log_error(k, a, m);
        };
        library::set_host(std::move(host));
        return library::create_library(data, cache, std::move(url), install_id);
    };
    // library: installed_voices(app).
    s.installed_voices = [](const App&) { return library::installed_voices(); };
    // library: Library::refresh().
    s.refresh_catalog =
        [](const std::shared_ptr<library::Library>& lib) -> std::expected<bool, std::string> {
        if (!lib) return false;
        return lib->refresh();
    };
    // library: Library::set_auth(provider).
    s.set_library_auth = [](const std::shared_ptr<library::Library>& lib, AuthProvider p) {
        if (lib) lib->set_auth(std::move(p));
    };
    // library: refresh_mine_in_background(app).
    s.refresh_mine_in_background = [](const App&) { library::refresh_mine_in_background(); };

    // voice: load_speaker(data).
    s.load_speaker = [](const std::string& data) { voice::load_speaker(data); };
    // voice: load_converter(app.state, voice_id, 1, {}), dropping the post chain.
    s.load_converter =
        [](const App& app,
           const std::string& voice_id) -> std::expected<std::optional<Converter>, std::string> {
        auto loaded = load_converter(*app.state, voice_id, 1, {}, false);
        if (!loaded) return std::unexpected(loaded.error().text);
        return std::move(loaded->converter);
    };

    // speech: say::set_model_path(path).
    s.set_tts_model_path = [](const std::string& path) { speech::say::set_model_path(path); };
    // speech: speakbox::show(app).
    s.show_speak_box = [](const App&) { speech::speakbox::show(); };
    s.prepare_speak_box = [](const App&) { speech::speakbox::prepare(); };

    // desktop: virtual_mic::ensure_on_start(cache).
    s.ensure_virtual_mic = [](const std::string& cache) {
        desktop::virtual_mic::ensure_on_start(cache);
        // From now on the page hears when either device leaves or comes back.
        desktop::virtual_mic::watch_on_start();
    };
    // desktop: control::init(app, data, loader).
    s.control_init = [](const App&, const std::string& data, ConverterLoader loader) {
        control::Host host;
        // Only the main window's page answers relayed commands: while it reloads, or before
        // it listens, the caller is told at once that the window isn't ready.
        host.emit_command = [](const std::string& event, const Json& payload) {
            return platform::shell::emit_to_listener("main", event, payload,
                                                     std::chrono::seconds(5));
        };
        host.version = frontend::kVersion;
        control::init(std::move(host), data, std::move(loader));
        platform::shell::on_page_loading([](const std::string& label) {
            if (label == "main") control::page_gone();
        });
    };
    // desktop: the self-update plug-in with its default settings.
    s.register_updater_plugin = [] {
        desktop::updater::set_stop_engine([] { stop_engine(app_handle()); });
    };
    // desktop: the global-shortcut plug-in, empty (hotkeys register their keys later).
    s.register_shortcut_plugin = [] { platform::hotkeys::unregister_all(); };

    return s;
}

} // namespace app
