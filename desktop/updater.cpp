/*
 * Finds, downloads and installs a newer version of the program, then restarts into it. A check
 * fetches the manifest, has read_manifest judge it and leaves any update it finds in the shared
 * Pending slot; an install takes that update out, so a check must come first. The package stays in
 * memory until its signature has been verified, and only then does it reach an installer. Settings
 * and hooks live in slots behind one mutex and are copied out before use, so that no lock is held
 * during network or install work.
 */
#include "desktop/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "desktop/updater_minisign.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/paths/paths.hpp"
#include "platform/report/report.hpp"

extern char** environ;

namespace desktop::updater {

namespace pj = platform::json;
using platform::ipc::Answer;
using Json = platform::ipc::Json;

namespace {

// The package is held in memory; a server that sends more than this is refused.
constexpr uint64_t MAX_PACKAGE = 1ull << 30;

// Guards the four slots below. Readers copy a slot under the lock and use the copy after releasing
// it, so a hook may itself call a setter without a deadlock.
std::mutex SLOTS_MU;
std::optional<Settings> SETTINGS;
// Holds a callable from the start, and set_stop_engine swaps an empty function for a no-op, so
// install_update calls it without a test.
StopEngine STOP = [] {};
Installer INSTALLER;
Restart RESTART;

// Returns a copy: a command that is already running keeps its values when set_settings is called
// meanwhile.
Settings current_settings() {
    std::lock_guard lk(SLOTS_MU);
    return SETTINGS ? *SETTINGS : build_settings();
}

std::string user_agent(const Settings& s) { return "brindlecast-updater/" + s.current; }

// Empty when the link can't be read; package_kind then answers None unless a marker path is set.
std::string self_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// An error here means that no response came back. A response with a failing status still counts as
// a success, so callers must look at the status themselves.
std::expected<platform::http::Response, std::string> fetch(platform::http::Request req,
                                                           const Settings& s) {
    req.headers.emplace_back("User-Agent", user_agent(s));
    req.ca_file = s.ca_file;
    auto r = platform::http::send(req);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

// A plain prefix test, case included; an empty address fails it too.
std::expected<void, std::string> require_https(std::string_view url, std::string_view what) {
    if (!url.starts_with("https://"))
        return std::unexpected(std::string(what) + " isn't an https address");
    return {};
}

// Runs argv without a shell and waits; the exit status, or the failure text.
std::expected<int, std::string> run(const std::vector<std::string>& args) {
    // The pointers borrow the strings in args, which must outlive the spawn. args needs at least
    // one entry, and the first must be a path, since posix_spawn doesn't search PATH.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) return std::unexpected("couldn't start " + args[0] + ": " + std::strerror(rc));
    int status = 0;
    // A signal handled by this process can interrupt the wait; giving up then would leave the
    // child unreaped and its result unknown.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    }
    // Follows the shell's convention: a child killed by SIGKILL (9) gives 137, so callers see a
    // death by signal as a non-zero status.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// write may take fewer bytes than asked, so the loop goes on from off until all are written. An
// empty string skips the loop and is only synced.
std::expected<void, std::string> write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        off += static_cast<size_t>(n);
    }
    // Brings out late disk errors while the caller can still give up, before the file is installed
    // or renamed into place.
    if (::fsync(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

// execv keeps the process id and the environment and doesn't return on success, so reaching the
// return statement means failure.
std::string default_restart(const std::string& program) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto words = restart_command(program, cmdline);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return "couldn't start " + program + ": " + std::strerror(errno);
}

} // namespace

Settings build_settings() {
    Settings s;
    s.endpoint = BC_UPDATE_ENDPOINT;
    s.pubkey = BC_UPDATE_PUBKEY;
    s.current = BC_APP_VERSION;
    return s;
}

void set_settings(std::optional<Settings> s) {
    std::lock_guard lk(SLOTS_MU);
    SETTINGS = std::move(s);
}

std::string marker_beside(const std::string& program) {
    namespace fs = std::filesystem;
    // Works on the path's text alone: /usr/bin/brindlecast loses its file name, then bin, which
    // leaves /usr as the prefix.
    return (fs::path(program).parent_path().parent_path() / "share" / "brindlecast" / "packaged-as")
        .string();
}

Kind package_kind(const Settings& s) {
    // The variable wins over any marker file; set but empty counts as not set.
    if (const char* a = std::getenv("APPIMAGE"); a && *a) return Kind::AppImage;
    std::string marker = s.marker;
    if (marker.empty()) {
        std::string exe = s.program.empty() ? self_exe() : s.program;
        if (exe.empty()) return Kind::None;
        marker = marker_beside(exe);
    }
    std::ifstream in(marker);
    std::string word;
    // Extraction skips white space, so a newline after the word does no harm. A missing or empty
    // file fails the extraction and falls through to None.
    if (in >> word && word == "deb") return Kind::Deb;
    return Kind::None;
}

std::vector<std::string> restart_command(const std::string& program, std::string_view cmdline) {
    std::vector<std::string> words{program};
    // Drops just the terminator of the last argument. With "app\0--x\0" the result is the program
    // and "--x"; with "app\0\0" one NUL remains and the empty argument survives.
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
    size_t first = cmdline.find('\0');
    if (first == std::string_view::npos) return words; // only the program's own name
    std::string_view rest = cmdline.substr(first + 1);
    for (;;) {
        size_t end = rest.find('\0');
        words.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return words;
}

bool is_flatpak(const std::string& info_file) {
    if (std::getenv("FLATPAK_ID")) return true;
    std::error_code ec;
    // With an error code passed, exists answers false instead of throwing when the path can't be
    // examined.
    return std::filesystem::exists(info_file, ec);
}

Json update_info(const Update& u) {
    Json j = Json::object();
    j["version"] = u.version;
    j["current"] = u.current;
    // Absent values are sent as null, so the object has the same four keys for every update.
    j["notes"] = u.notes ? Json(*u.notes) : Json(nullptr);
    j["date"] = u.date ? Json(*u.date) : Json(nullptr);
    return j;
}

std::expected<std::optional<Update>, std::string> check(const Settings& s, Kind kind) {
    if (auto r = require_https(s.endpoint, "the update endpoint"); !r)
        return std::unexpected(r.error());
    // Tested before the request: without a valid running version nothing could be compared with
    // the answer.
    auto running = parse_version(s.current);
    if (!running) return std::unexpected("the running version " + s.current + " isn't valid");

    platform::http::Request req;
    req.url = s.endpoint;
    req.headers.emplace_back("Accept", "application/json");
    // 16 MiB, far below the package limit, as a manifest is a short text.
    req.max_body = 16u << 20;
    auto r = fetch(std::move(req), s);
    if (!r) return std::unexpected(r.error());
    // Must come before the parse: 204 lies in the accepted range but carries no body, and an empty
    // text would be reported as bad JSON.
    if (r->status == 204) return std::optional<Update>();
    if (r->status < 200 || r->status > 299)
        return std::unexpected("the update server answered " +
                               platform::http::status_text(r->status));

    return read_manifest(r->body, s.current, kind);
}

std::expected<std::string, std::string> download(const Settings& s, const Update& u,
                                                 const OnChunk& on_chunk) {
    // The key first: a build without a usable key downloads nothing.
    auto key = minisign::parse_public_key(s.pubkey);
    if (!key) return std::unexpected(key.error());
    if (auto r = require_https(u.url, "the package address"); !r) return std::unexpected(r.error());

    std::string body;
    std::optional<uint64_t> total;
    long status = 0;
    bool too_large = false;
    platform::http::Request req;
    req.url = u.url;
    req.headers.emplace_back("Accept", "application/octet-stream");
    // Keeps the status for on_data, which has to tell package bytes from an error page while they
    // arrive.
    req.on_head = [&](long st, const platform::http::Headers& headers) {
        status = st;
        for (auto& [name, value] : headers)
            if (name == "content-length") {
                uint64_t n = 0;
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                // The total counts only if the whole value is a number that fits; "12x" leaves it
                // unset, and then neither the progress nor the length check has a total.
                if (ec == std::errc() && p == value.data() + value.size()) total = n;
            }
    };
    req.on_data = [&](const char* data, size_t n) {
        // Returning true lets the transfer finish, so that the status check after it can name the
        // real failure.
        if (status < 200 || status > 299) return true; // an error page: not the package
        // Tested before appending, so body never grows past the limit; exactly 1 GiB still passes.
        if (body.size() + n > MAX_PACKAGE) {
            too_large = true;
            return false;
        }
        body.append(data, n);
        if (on_chunk) on_chunk(n, total);
        return true;
    };
    auto r = fetch(std::move(req), s);
    if (!r) {
        // Stopping the transfer from on_data makes the fetch fail as well, and the flag puts the
        // true reason in place of the transport's text.
        if (too_large) return std::unexpected(std::string("the package is too large"));
        return std::unexpected(r.error());
    }
    if (r->status < 200 || r->status > 299)
        return std::unexpected("Download request failed with status: " + std::to_string(r->status));
    // Reports a cut-off transfer as such; otherwise it would show up as a bad signature.
    if (total && body.size() != *total)
        return std::unexpected("the download ended after " + std::to_string(body.size()) + " of " +
                               std::to_string(*total) + " bytes");
    // The bytes leave this function only after this check, and the installers rely on it: they
    // don't verify again.
    auto ok = minisign::verify(*key, body, u.signature);
    if (!ok) return std::unexpected(ok.error());
    return body;
}

std::expected<std::string, std::string> install_deb(const std::string& package,
                                                    const DebInstall& how) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "brindlecast-update-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer ending
    // in NUL.
    std::vector<char> dir_buf(tmpl.begin(), tmpl.end());
    dir_buf.push_back('\0');
    if (!::mkdtemp(dir_buf.data()))
        return std::unexpected(std::string("couldn't make a folder for the package: ") +
                               std::strerror(errno));
    std::string dir = dir_buf.data();
    std::string file = dir + "/brindlecast.deb";
    // The file goes first because remove deletes a folder only when it is empty. Failures are
    // ignored: a leftover must not change the outcome of the install.
    auto cleanup = [&] {
        fs::remove(file, ec);
        fs::remove(dir, ec);
    };
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved before cleanup, whose own system calls may overwrite errno.
        std::string e = std::strerror(errno);
        cleanup();
        return std::unexpected("couldn't write the package: " + e);
    }
    auto w = write_all(fd, package);
    ::close(fd);
    if (!w) {
        cleanup();
        return std::unexpected("couldn't write the package: " + w.error());
    }
    // The folder is 0700 from mkdtemp; the package manager running as root reads it as root.
    std::vector<std::string> argv;
    // As an ordinary user the command becomes pkexec, dpkg, -i, file; as root it starts at dpkg.
    if (!how.as_root) argv.push_back(how.pkexec);
    argv.insert(argv.end(), {how.dpkg, "-i", file});
    auto rc = run(argv);
    // run has waited for the child to end, so nothing reads the package any more.
    cleanup();
    if (!rc) return std::unexpected(rc.error());
    // pkexec ends with these codes when the authorisation is dismissed or refused. As root it
    // isn't involved, so the same numbers fall through to the general failure below.
    if (!how.as_root && (*rc == 126 || *rc == 127))
        return std::unexpected(std::string("the install wasn't authorised"));
    if (*rc != 0)
        return std::unexpected("the package manager failed (exit status " + std::to_string(*rc) +
                               ")");
    return how.program;
}

std::expected<std::string, std::string> install_appimage(const std::string& package,
                                                         const std::string& path) {
    // Placed beside the target because rename can't cross file systems. The rename swaps the file
    // in one step, and a running copy keeps the old file's data open.
    std::string tmpl = path + ".update-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0)
        return std::unexpected(std::string("couldn't write the new AppImage: ") +
                               std::strerror(errno));
    std::string tmp = buf.data();
    auto w = write_all(fd, package);
    // mkstemp creates the file as 0600, which couldn't be started. The mode is set before the
    // rename so that the final name never refers to a file that isn't executable.
    if (w && ::fchmod(fd, 0755) != 0) w = std::unexpected(std::string(std::strerror(errno)));
    ::close(fd);
    if (w && ::rename(tmp.c_str(), path.c_str()) != 0)
        w = std::unexpected(std::string(std::strerror(errno)));
    // Whichever step failed, the file at path is still the old one; only the temporary file has to
    // go.
    if (!w) {
        ::unlink(tmp.c_str());
        return std::unexpected("couldn't write the new AppImage: " + w.error());
    }
    return path;
}

void set_stop_engine(StopEngine f) {
    std::lock_guard lk(SLOTS_MU);
    STOP = f ? std::move(f) : StopEngine([] {});
}

void set_installer(Installer f) {
    std::lock_guard lk(SLOTS_MU);
    INSTALLER = std::move(f);
}

void set_restart(Restart f) {
    std::lock_guard lk(SLOTS_MU);
    RESTART = std::move(f);
}

std::shared_ptr<Pending> pending() {
    auto& m = platform::paths::managed();
    if (auto p = m.get<Pending>()) return p;
    m.manage(std::make_shared<Pending>()); // a second registration keeps the first
    // Read again instead of returning the new object: if two threads got this far, both must end
    // up with the one that was kept.
    return m.get<Pending>();
}

Answer check_update(bool manual) {
    if (is_flatpak()) return Answer::null();
    Settings s = current_settings();
    // A build without an update address has nothing to look for: no update, no error.
    if (s.endpoint.empty()) return Answer::null();
    // Tested at the check already, so that no update is offered that download would refuse for its
    // key.
    if (auto key = minisign::parse_public_key(s.pubkey); !key) return Answer::error(key.error());
    auto found = check(s, package_kind(s));
    // A failed check leaves the slot alone, so an update found earlier can still be installed.
    if (!found) return Answer::error("Couldn't check for updates: " + found.error());
    auto slot = pending();
    if (!*found) {
        std::lock_guard lk(slot->mu);
        // Withdraws an earlier offer that the server no longer makes.
        slot->update.reset();
        return Answer::null();
    }
    // Built before the update is moved into the slot, which leaves its strings unspecified.
    Json info = update_info(**found);
    Json props = Json::object();
    props["manual"] = manual;
    props["version"] = (*found)->version;
    platform::report::track("update_available", std::move(props));
    {
        std::lock_guard lk(slot->mu);
        slot->update = std::move(**found);
    }
    return Answer::json(std::move(info));
}

Answer install_update() {
    auto slot = pending();
    std::optional<Update> u;
    {
        std::lock_guard lk(slot->mu);
        // Taking the update out means that a second call finds nothing, and that a failed install
        // needs a new check. The reset is needed because a moved-from optional still holds a
        // value.
        u = std::move(slot->update);
        slot->update.reset();
    }
    if (!u) return Answer::error("No update to install. Check again.");
    std::string version = u->version;

    StopEngine stop;
    Installer installer;
    Restart restart;
    {
        std::lock_guard lk(SLOTS_MU);
        stop = STOP;
        installer = INSTALLER;
        restart = RESTART ? RESTART : Restart(default_restart);
    }
    stop();

    auto failed = [&](const std::string& why) {
        Json props = Json::object();
        props["version"] = version;
        platform::report::track("update_failed", std::move(props));
        return Answer::error("The update didn't install: " + why);
    };

    Settings s = current_settings();
    Kind kind = package_kind(s);
    // Read before the install: once the running file has been replaced, Linux adds " (deleted)" to
    // the link's target and the restart would look for a wrong path.
    std::string program = s.program.empty() ? self_exe() : s.program;
    if (!installer) {
        installer =
            [program](Kind k,
                      const std::string& package) -> std::expected<std::string, std::string> {
            if (k == Kind::Deb)
                return install_deb(package, {.as_root = ::geteuid() == 0, .program = program});
            // package_kind gives AppImage only when the variable is set and not empty, so there is
            // a path to pass here.
            if (k == Kind::AppImage) return install_appimage(package, std::getenv("APPIMAGE"));
            return std::unexpected(std::string(
                "this copy wasn't installed from a package, so it can't update itself"));
        };
    }

    uint64_t downloaded = 0;
    auto package = download(s, *u, [&](uint64_t n, std::optional<uint64_t> total) {
        // Chunks arrive as single lengths but the event carries the sum: two chunks of 4096 report
        // 4096, then 8192.
        downloaded += n;
        Json p = Json::object();
        p["downloaded"] = downloaded;
        p["total"] = total ? Json(*total) : Json(nullptr);
        platform::ipc::emit("update_progress", p);
    });
    if (!package) return failed(package.error());
    auto installed = installer(kind, *package);
    if (!installed) return failed(installed.error());

    Json props = Json::object();
    props["version"] = version;
    // Has to come before the restart, since a successful exec leaves no code here to run
    // afterwards.
    platform::report::track_blocking("update_installed", std::move(props));
    std::string why = restart(*installed);
    if (why.empty()) return Answer::null(); // a restart hook that hands over (tests)
    // Only a failed restart comes back: the new version is in place, the old one still runs.
    platform::report::log_error("background", "update_restart", why);
    return Answer::error("The update was installed, but Brindlecast couldn't restart: " + why);
}

void register_commands(platform::ipc::Commands& table) {
    using platform::ipc::Args;
    using platform::ipc::Request;
    using platform::ipc::Run;
    // Both commands block, on the network and the install also on a child process, so they run on
    // the pool.
    table.add({"check_update", Run::Pool, [](const Request& req) {
                   return check_update(Args(req).need("manual", pj::as_bool));
               }});
    table.add({"install_update", Run::Pool, [](const Request&) { return install_update(); }});
}

} // namespace desktop::updater
