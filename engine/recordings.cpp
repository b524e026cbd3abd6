/*
 * Decides which folder holds the recordings and does the file work on what lies in it. The folder
 * is looked up anew on each request, with no cached state: the setting file is read first, then
 * the desktop's user folders, then the app's data folder. Picking a folder rewrites that setting
 * file and forgetting it removes the file, so the next lookup sees the change. The calls that work
 * on recordings take the folder as an argument, and those that take a file name pass it through
 * one shared check before touching the disk. Failures come back as text in std::expected.
 */
#include "engine/recordings.hpp"
#include "platform/paths/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/json/json.hpp"

extern char** environ;

namespace engine {

namespace fs = std::filesystem;
using platform::json::Json;

namespace {

constexpr const char* SETTING_FILE = "recordings_folder.txt";
constexpr const char* PROBE_FILE = ".brindlecast-write-test";
// The shell's text for a folder it cannot name.
constexpr const char* UNKNOWN_FOLDER = "unknown path";

// Takes the error number as an argument because posix_spawnp returns its error, while the other
// calls here leave theirs in errno.
std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t i = 0, n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        int32_t from = i;
        UChar32 c;
        // U8_NEXT moves i past the sequence it read and sets c negative when that is ill-formed,
        // so the loop always advances. The bytes 61 FF 62 come out as "a", U+FFFD, "b".
        U8_NEXT(s, i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes, size_t(from), size_t(i - from));
    }
    return out;
}

bool valid_utf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t i = 0, n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// For "  a b\n" the first kept index is 2 and the last is 4, so substr takes 3 characters, "a b".
// Text of whitespace alone gives an empty string.
std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Keeps unset (none) apart from set but empty; callers that need a value test for empty
// themselves.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// An empty file gives an empty string, not none: streaming zero bytes sets failbit on ss, but only
// in.bad() is tested.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Compares the last four bytes in lower case, so "a.WAV" passes; ".wav" alone is refused as
// hidden. The lambda takes unsigned char because tolower is undefined for negative values other
// than EOF.
bool is_wav_name(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::ranges::transform(tail, tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".wav";
}

} // namespace

Json RecordingsFolder::to_json() const {
    Json j = Json::object();
    j["display"] = display;
    j["custom"] = custom;
    return j;
}

std::optional<fs::path> user_dir(const std::string& kind) {
    auto home = env("HOME");
    if (!home || home->empty()) return std::nullopt;
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
    if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/')
        config = *x;
    else
        config = fs::path(*home) / ".config";
    auto text = read_text(config / "user-dirs.dirs");
    if (!text) return std::nullopt;
    // Lines such as XDG_MUSIC_DIR="$HOME/Music" or XDG_MUSIC_DIR="/srv/music"; the last one
    // of a kind wins.
    std::optional<fs::path> found;
    std::istringstream lines(*text);
    std::string line;
    const std::string key = "XDG_" + kind + "_DIR";
    while (std::getline(lines, line)) {
        std::string l = trim(line);
        if (!l.starts_with(key)) continue;
        std::string rest = trim(l.substr(key.size()));
        // Refuses a longer variable name that merely begins with the key, such as XDG_MUSIC_DIRS.
        if (rest.empty() || rest[0] != '=') continue;
        rest = trim(rest.substr(1));
        // The size test comes first so that a lone quote cannot count as both the opening and the
        // closing one.
        if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
        std::string v = rest.substr(1, rest.size() - 2);
        std::string p;
        // With HOME=/home/u, "$HOME/Music/" leaves after = "/Music/" and p = "/home/u/Music/",
        // which loses its last slash below. "$HOMEX" is skipped, since what follows $HOME must be
        // empty or start with a slash.
        if (v.starts_with("$HOME")) {
            std::string after = v.substr(5);
            if (!after.empty() && after[0] != '/') continue;
            p = *home + after;
        } else if (!v.empty() && v[0] == '/') {
            p = v;
        } else {
            continue;
        }
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        found = fs::path(p);
    }
    return found;
}

std::optional<fs::path> recordings_dir_setting() {
    auto data = platform::paths::data_dir();
    if (!data) return std::nullopt;
    return fs::path(*data) / SETTING_FILE;
}

std::optional<fs::path> chosen_recordings_dir() {
    auto setting = recordings_dir_setting();
    if (!setting) return std::nullopt;
    auto text = read_text(*setting);
    if (!text || !valid_utf8(*text)) return std::nullopt;
    fs::path p(trim(*text));
    // An empty or blank setting file ends here too, because an empty path is not absolute. Whether
    // the folder exists is not checked.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// A user folder counts as soon as the desktop settings name it, even if it does not exist on disk.
std::expected<fs::path, std::string> default_recordings_dir() {
    if (auto m = user_dir("MUSIC")) return *m / "Brindlecast";
    if (auto d = user_dir("DOCUMENTS")) return *d / "Brindlecast";
    if (auto data = platform::paths::data_dir()) return fs::path(*data) / "recordings";
    return std::unexpected(std::string(UNKNOWN_FOLDER));
}

std::expected<fs::path, std::string> recordings_dir() {
    if (auto c = chosen_recordings_dir()) return *c;
    return default_recordings_dir();
}

// custom tells whether the setting file supplied the path. The home prefix needs at least two
// characters; otherwise HOME=/ would turn "/srv" into "~srv".
std::expected<RecordingsFolder, std::string> recordings_folder_info() {
    auto chosen = chosen_recordings_dir();
    fs::path p;
    if (chosen) {
        p = *chosen;
    } else {
        auto d = default_recordings_dir();
        if (!d) return std::unexpected(d.error());
        p = *d;
    }
    std::string text = lossy_utf8(p.string());
    // A plain comparison of the leading characters, as the page has always shown it.
    if (auto home = env("HOME"); home && home->size() >= 2 && text.starts_with(*home))
        text = "~" + text.substr(home->size());
    return RecordingsFolder{text, chosen.has_value()};
}

std::expected<RecordingsFolder, std::string> use_picked_folder(const fs::path& picked) {
    fs::path probe = picked / PROBE_FILE;
    // Creating a real file is the write test. It needs an existing folder, as open does not create
    // parents, and it must come before the setting is touched so that a refused folder leaves the
    // old choice in place.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("Recordings can't be saved there: " + sys_error(errno));
    ::close(fd);
    std::error_code ec;
    // A failed removal is ignored; create_directories below sets ec afresh before it is tested.
    fs::remove(probe, ec);

    auto setting = recordings_dir_setting();
    if (!setting) return std::unexpected(std::string("no app folder"));
    fs::create_directories(setting->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    auto written =
        platform::json::write_file_atomic(setting->string(), lossy_utf8(picked.string()), false);
    if (!written) return std::unexpected(written.error());
    // Reads the setting back, so the answer shows what later lookups will use.
    return recordings_folder_info();
}

void forget_chosen_folder() {
    if (auto setting = recordings_dir_setting()) {
        std::error_code ec;
        fs::remove(*setting, ec);
    }
}

namespace recorder {

std::vector<RecordingFile> list(const fs::path& folder) {
    std::vector<RecordingFile> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!valid_utf8(name) || !is_wav_name(name)) continue;
        struct stat st;
        fs::path p = folder / name;
        // lstat does not follow links, so a link is dated by its own change time, not its
        // target's.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (st.st_mtim.tv_sec < 0) continue;
        // Whole milliseconds: 12 s and 345678901 ns give 12000 + 345 = 12345.
        double modified =
            double(int64_t(st.st_mtim.tv_sec) * 1000 + int64_t(st.st_mtim.tv_nsec / 1000000));
        // A file whose length cannot be worked out is still listed, with 0 seconds.
        out.push_back(RecordingFile{name, wav_seconds(p).value_or(0.0), modified});
    }
    ::closedir(d);
    std::ranges::stable_sort(out, [](const RecordingFile& a, const RecordingFile& b) {
        return a.modified > b.modified;
    });
    // Cut only after sorting, so the oldest entries are the ones dropped.
    if (out.size() > MAX_LISTED) out.resize(MAX_LISTED);
    return out;
}

std::expected<fs::path, std::string> file_in(const fs::path& folder, const std::string& name) {
    // Keeps the name to a single path component. The ".." test matches anywhere, so "a..b.wav" is
    // refused as well.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find("..") != std::string::npos)
        return std::unexpected(std::string("bad recording name"));
    fs::path p = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) // follows links
        return std::unexpected(std::string("That recording isn't there anymore."));
    return p;
}

std::expected<platform::ipc::Bytes, std::string> read_file(const fs::path& p) {
    const std::string too_large =
        "That recording is too large to open here. Open its folder to play it.";
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys_error(errno));
    // Closes fd on every way out. The error text in a return is built before this destructor runs,
    // so close cannot disturb the errno being reported.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(sys_error(errno));
    // The answer is held in memory (and copied once more towards the page): refuse a file
    // the machine cannot hold instead of failing half-way.
    long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // Half the free memory is the limit: 1000000 free pages of 4096 bytes allow 2048000000 bytes.
    // If sysconf cannot tell, the test is skipped and a failed resize below gives the same text.
    if (pages > 0 && page > 0 && uint64_t(st.st_size) > uint64_t(pages) * uint64_t(page) / 2)
        return std::unexpected(too_large);
    platform::ipc::Bytes bytes;
    try {
        bytes.resize(size_t(st.st_size));
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large);
    } catch (const std::length_error&) {
        return std::unexpected(too_large);
    }
    size_t got = 0;
    // read may deliver less than asked for, so it is repeated from offset got; an interrupted call
    // is retried, and 0 means the file ended early.
    while (got < bytes.size()) {
        ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(sys_error(errno));
        if (r == 0) break;
        got += size_t(r);
    }
    bytes.resize(got); // a file that shrank while being read
    return bytes;
}

std::expected<void, std::string> remove(const fs::path& folder, const std::string& name) {
    auto p = file_in(folder, name);
    if (!p) return std::unexpected(p.error());
    // Only the recordings the list shows may be deleted: a custom folder may hold other files.
    if (!is_wav_name(name)) return std::unexpected(std::string("bad recording name"));
    // file_in follows links but unlink does not: for a link, the link goes and its target stays.
    if (::unlink(p->c_str()) != 0) return std::unexpected(sys_error(errno));
    return {};
}

std::expected<void, std::string> reveal(const fs::path& folder,
                                        const std::optional<std::string>& name) {
    fs::path target;
    if (!name) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(ec.message());
        target = folder;
    } else {
        auto p = file_in(folder, *name);
        if (!p) return std::unexpected(p.error());
        target = *p;
    }
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) target = target.parent_path();
    // posix_spawnp wants writable char pointers, so both arguments live in local strings that must
    // outlast the call. No shell is involved, so spaces in the folder name need no quoting.
    std::string prog = "xdg-open", arg = target.string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid;
    int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    // Success means only that the program was started; its exit status is not reported.
    if (rc != 0) return std::unexpected(sys_error(rc));
    // Never waited for by the command; a detached reaper keeps it from lingering as a zombie.
    std::thread([pid] {
        // pid is captured by value because this thread outlives the call. The loop repeats only
        // when a signal interrupts the wait.
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

} // namespace recorder

} // namespace engine
