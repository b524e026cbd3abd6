// Installed voices (shipped in the resource folder and downloaded into the voices folder), the
// page's voice list, and what the voice commands need of the application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "library/library.hpp"
#include "platform/json/json.hpp"
#include "voice/voice_file.hpp"

namespace library {

// Installed voices are voice files with their folders.
using voice::Installed;
using voice::InstalledVoice;
using voice::remove_installed_voice;
using voice::Voice;
using voice::voice_record;
using voice::VoiceFile;

// What the library needs of the application, installed once at start-up by the app core. Each
// member left empty keeps its default; the defaults let the library run alone (the installed
// list in a store of the library's own, events to the shell, usage events to telemetry).
struct Host {
    // Runs fn with the application state locked: its installed-voice list and the voice id of
    // the running session (nullptr when no voice runs).
    std::function<void(
        const std::function<void(Installed& voices, const std::string* session_voice)>&)>
        with_state;
    // The usage properties of a voice added to props (taking the application-state lock itself).
    std::function<Json(Json props, const std::string& voice_id)> with_voice;
    // Reports a failure as a usage event with the scrubbed error and its source tag.
    std::function<void(const std::string& event, const std::string& source,
                       const std::string& error, Json props)>
        report_failure;
    // Sends an event to every window.
    std::function<void(const std::string& event, const Json& payload)> emit;
    // Sends a usage event.
    std::function<void(const std::string& event, Json props)> track;
    // Reports a background failure.
    std::function<void(std::string_view kind, std::string_view area, std::string_view message)>
        log_error;
};
void set_host(Host host);
// The current host, every member set.
std::shared_ptr<const Host> host();

// The ids of voices of earlier catalogues, never listed.
bool retired(std::string_view id);

// The voices found in one folder, sorted by name.
Installed load_voices(const std::filesystem::path& folder);
// The shipped voices of resource_voices (none when nullopt) with the library's downloaded
// voices over them, sorted by name.
Installed installed_voices(const std::optional<std::filesystem::path>& resource_voices,
                           const std::shared_ptr<Library>& lib);
// The same for the running program: the "voices" folder of the shell's resource folder and
// LIBRARY.
Installed installed_voices();
// The resource folder's "voices", when the resource folder resolves.
std::optional<std::filesystem::path> resource_voices();

// Reads the installed voices again and puts them into the application state.
void reload_installed(const std::optional<std::filesystem::path>& resource_voices,
                      const std::shared_ptr<Library>& lib);

// The commands' bodies, for the library given (nullptr: not created yet).
Json list_voices(const std::shared_ptr<Library>& lib);
std::expected<void, std::string> remove_voice(const std::shared_ptr<Library>& lib,
                                              const std::string& id,
                                              const std::optional<std::filesystem::path>& res);
std::expected<bool, std::string>
add_community_voice(const std::shared_ptr<Library>& lib, const Json& voice,
                    const std::optional<std::filesystem::path>& res);
std::expected<bool, std::string> refresh_my_voices(const std::shared_ptr<Library>& lib,
                                                   const std::optional<std::filesystem::path>& res);

// Start-up: runs Library::refresh on a thread of its own; a failure goes to the error log, a
// change of the catalogue's voices sends voices_changed.
void start_catalog_refresh(std::shared_ptr<Library> lib);
// Starts the refresh of the account's own voices on the async runtime; a failure goes to the
// error log. Called after the token provider is installed and after sign-in and sign-out.
void refresh_mine_in_background();

} // namespace library
