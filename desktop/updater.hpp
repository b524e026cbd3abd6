// Self-update: the manifest check at the configured endpoint, the signed package download with
// progress, the install for the way this copy was installed (Debian package or AppImage file),
// and the restart into the installed program; the check_update and install_update commands.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/ipc.hpp"

namespace desktop::updater {

// What the updater is built with; tests pass their own through set_settings.
struct Settings {
    std::string endpoint; // https address of the manifest; empty: updates are off
    std::string pubkey;   // the minisign public key file, Base64
    std::string current;  // the running version
    std::string ca_file; // extra trust anchors for the endpoint and packages (tests); empty: system
    // The mark a Debian package of the program leaves ("deb" in share/brindlecast/packaged-as
    // beside the program's folder); empty: the one beside `program`.
    std::string marker;
    std::string program; // the running program; empty: /proc/self/exe
};
Settings build_settings();
// Replaces the settings of the commands; nullopt restores the build's.
void set_settings(std::optional<Settings> s);

// --- Versions ----------------------------------------------------------------------------------

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;   // pre-release identifiers, dot-separated; empty: a release
    std::string build; // build metadata
};
// A semantic version; leading "v" characters are skipped.
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 in semantic-version order (build metadata last, as a tie-break).
int compare(const Version& a, const Version& b);

// --- Installs ----------------------------------------------------------------------------------

enum class Kind { None, AppImage, Deb };
std::string_view kind_name(Kind k); // "appimage", "deb"; "" for None
// How this copy was installed: $APPIMAGE when set, a Debian package when the package's mark
// says "deb", otherwise none (a copy of the program elsewhere has no mark beside it).
Kind package_kind(const Settings& s);
// Where the mark of a package lies for a program at `program`: <prefix>/share/brindlecast/
// packaged-as for <prefix>/bin/brindlecast.
std::string marker_beside(const std::string& program);

// True when FLATPAK_ID is set (to anything, empty included) or `info_file` exists.
bool is_flatpak(const std::string& info_file = "/.flatpak-info");

// The update the check found, with the package address and signature of this platform.
struct Update {
    std::string version;
    std::string current;
    std::optional<std::string> notes;
    std::optional<std::string> date; // YYYY-MM-DD in the manifest's own offset
    std::string url;
    std::string signature;
};

// The update kept between the check and the install (managed state).
struct Pending {
    std::mutex mu;
    std::optional<Update> update;
};

// The answer of check_update: {version, current, notes, date}.
platform::ipc::Json update_info(const Update& u);

// Fetches and reads the manifest; nullopt when nothing newer is offered.
std::expected<std::optional<Update>, std::string> check(const Settings& s, Kind kind);
// Reads a manifest's text for the running version `current` and this kind of install; nullopt
// when nothing newer is offered.
std::expected<std::optional<Update>, std::string>
read_manifest(std::string_view body, std::string_view current, Kind kind);

// Bytes received: this chunk's length and the announced total.
using OnChunk = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;
// Downloads the package into memory and checks its signature. Nothing is written anywhere.
std::expected<std::string, std::string> download(const Settings& s, const Update& u,
                                                 const OnChunk& on_chunk);

// Installs a verified package; answers the program to start afterwards.
using Installer =
    std::function<std::expected<std::string, std::string>(Kind kind, const std::string& package)>;

// The Debian install: the package written to a private temporary folder, then
// `dpkg -i <file>` as root, or `pkexec dpkg -i <file>` otherwise, run without a shell.
struct DebInstall {
    std::string dpkg = "/usr/bin/dpkg";
    std::string pkexec = "/usr/bin/pkexec";
    bool as_root = false;
    std::string program; // the installed program
};
std::expected<std::string, std::string> install_deb(const std::string& package,
                                                    const DebInstall& how);
// The AppImage install: the file at `path` replaced at once by the new one, executable.
std::expected<std::string, std::string> install_appimage(const std::string& package,
                                                         const std::string& path);

// The slots start-up or a test fills. Stop: ends the voice before the download (app's
// stop_engine). Restart: replaces the process with the installed program; returns only on
// failure, with its text (a hook that answers empty text has handed over).
// The command line of a restart: the installed program, then the arguments this process was
// started with (its own first word dropped), given as /proc/self/cmdline holds them.
std::vector<std::string> restart_command(const std::string& program, std::string_view cmdline);

using StopEngine = std::function<void()>;
using Restart = std::function<std::string(const std::string& program)>;
void set_stop_engine(StopEngine f);
void set_installer(Installer f); // empty: the real installers
void set_restart(Restart f);     // empty: exec

// The kept update; registered by start-up as managed state, made on first use otherwise.
std::shared_ptr<Pending> pending();

// The command bodies.
platform::ipc::Answer check_update(bool manual);
platform::ipc::Answer install_update();

// Registers check_update and install_update.
void register_commands(platform::ipc::Commands& table);

} // namespace desktop::updater
