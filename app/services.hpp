// The calls that start-up, a second launch and the setup threads make into other folders, the
// runtime and the shell, gathered in one table so the order of the calls can be checked.
// default_services() fills each entry with the owning folder's function; an entry whose folder
// has not landed yet is a placeholder that names the function it will call.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/neighbours.hpp"
#include "app/state.hpp"
#include "platform/json/json.hpp"

namespace library {
class Library;
}
namespace account {
struct ServiceConfig;
}

namespace app {

using platform::json::Json;

// What start-up keeps of the loaded telemetry state.
struct TelemetryFacts {
    std::string install_id;
    bool first_open = false;
};

// The library's bearer-token provider: the signed-in account's ID token, or none.
using AuthProvider = std::function<std::optional<std::string>()>;
// The control server's converter loader: a voice id to its converter (quality 1, no effects),
// or the loader's failure text.
using ConverterLoader = std::function<std::expected<std::optional<Converter>, std::string>(
    const std::string& voice_id)>;
using Voices = std::vector<std::pair<VoiceFile, std::filesystem::path>>;

struct Services {
    // --- runtime and shell ---
    // Starts an unnamed detached thread; false when it cannot be created.
    std::function<bool(std::function<void()>)> spawn_detached;
    // Pushes an event with a null payload to every window.
    std::function<void(const std::string& event)> emit_null;
    // Leaves the minimised state, shows and focuses the main window, if there is one.
    std::function<void()> present_main;
    std::function<std::optional<std::string>()> data_dir;
    std::function<std::optional<std::string>()> cache_dir;
    std::function<std::optional<std::string>()> resource_dir;

    // --- this folder ---
    std::function<void()> install_panic_hook;
    std::function<void(std::string_view kind, std::string_view area, std::string_view message)>
        log_error;
    std::function<void(std::string_view event, Json props)> track;

    // --- account ---
    // Telemetry::load(data), stored as TELEMETRY.
    std::function<TelemetryFacts(const std::string& data)> load_telemetry;
    // ServiceConfig::load().
    std::function<std::shared_ptr<const account::ServiceConfig>()> load_service_config;
    // Account::new(config, data), stored as ACCOUNT.
    std::function<void(std::shared_ptr<const account::ServiceConfig>, std::optional<std::string>)>
        create_account;
    // ACCOUNT's ID token when signed in (Account::signed_in, Account::id_token); none otherwise.
    std::function<std::optional<std::string>()> auth_token;

    // --- library ---
    // Library::new(data, cache, url, install_id).
    std::function<std::shared_ptr<library::Library>(
        const std::string& data, const std::string& cache, std::optional<std::string> url,
        const std::string& install_id)>
        create_library;
    std::function<Voices(const App&)> installed_voices;
    // Library::refresh: whether the voice list changed.
    std::function<std::expected<bool, std::string>(const std::shared_ptr<library::Library>&)>
        refresh_catalog;
    // Library::set_auth.
    std::function<void(const std::shared_ptr<library::Library>&, AuthProvider)> set_library_auth;
    std::function<void(const App&)> refresh_mine_in_background;

    // --- voice ---
    std::function<void(const std::string& data)> load_speaker;
    // load_converter(state, voice_id, 1, no effects), keeping only the converter.
    std::function<std::expected<std::optional<Converter>, std::string>(const App&,
                                                                       const std::string& voice_id)>
        load_converter;

    // --- speech ---
    std::function<void(const std::string& path)> set_tts_model_path;
    std::function<void(const App&)> show_speak_box;
    std::function<void(const App&)> prepare_speak_box;

    // --- desktop ---
    std::function<void(const std::string& cache)> ensure_virtual_mic;
    std::function<void(const App&, const std::string& data, ConverterLoader)> control_init;
    // The shell plug-ins that other folders provide: the self-update plug-in with its default
    // settings, and the global-shortcut plug-in with no shortcuts and no handler.
    std::function<void()> register_updater_plugin;
    std::function<void()> register_shortcut_plugin;
};

Services default_services();

// Hands the account folder its ports: the background refresh of the own voices and the voice
// description of usage events (the application state locked around it).
void install_account_ports();

} // namespace app
