/*
 * Creates a null sink and a source on its monitor on the user's sound server, over a Pulse
 * connection when one can be made and through the pactl program otherwise. Both ways look at what
 * the server lists, load what is missing by trying module variants in order, then put the default
 * devices back if the new ones took their place. The sink comes first, because the source's
 * arguments name its monitor as master. ensure_on_start and install both go through linux::create;
 * the first logs a failure, the second returns it. The scrubber for error texts is shared state
 * behind a mutex.
 */
#include "desktop/virtual_mic.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/pulse_client.hpp"
#include "platform/report/report.hpp"

extern char** environ;

namespace desktop::virtual_mic {

std::string Error::full() const {
    std::string s = text;
    for (const auto& c : causes)
        s += ": " + c;
    return s;
}

namespace {

// Guards SCRUB, and is held just while it is assigned or copied.
std::mutex scrub_mu;
Scrub SCRUB;

Result<std::string> run_pactl(const std::vector<std::string>& args);
std::string trim(std::string s);

// Loading a device can make the server choose it as its default (PulseAudio does when the
// user never set one): every other program would then record the changed voice unasked. The
// default from before the load is put back; a failure to do so leaves things as they are.
struct Defaults {
    std::string sink, source;
};
// Sink and source are judged separately. If the default was "speakers" and is now our sink,
// "speakers" is set again; if our sink was already the default before, that was the user's choice
// and it stays. An empty earlier name leaves nothing to restore.
void put_back(const Defaults& before, const Defaults& now,
              const std::function<void(bool sink, const std::string& name)>& set) {
    if (now.sink == SINK_NAME && !before.sink.empty() && before.sink != SINK_NAME)
        set(true, before.sink);
    if (now.source == SOURCE_NAME && !before.source.empty() && before.source != SOURCE_NAME)
        set(false, before.source);
}

std::optional<Defaults> native_defaults(Pulse& p) {
    auto d = p.defaults();
    if (!d) return std::nullopt;
    return Defaults{d->first, d->second};
}

// pactl ends its answer with a newline, so the names are trimmed before they are compared or
// passed back. If either query fails, neither name is used.
std::optional<Defaults> pactl_defaults() {
    auto sink = run_pactl({"get-default-sink"});
    auto source = run_pactl({"get-default-source"});
    if (!sink || !source) return std::nullopt;
    return Defaults{trim(*sink), trim(*source)};
}

// Text from a program: invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    // Past the end counts as no continuation byte, so a sequence cut off by the end of the input
    // is never read beyond it.
    auto cont = [&](size_t k) { return k < in.size() && (uint8_t(in[k]) & 0xC0) == 0x80; };
    while (i < in.size()) {
        uint8_t c = uint8_t(in[i]);
        size_t len = 0;
        uint32_t cp = 0;
        // Bytes that cannot start a sequence (0x80 to 0xC1 and 0xF5 to 0xFF) match no case and
        // leave len at 0.
        if (c < 0x80)
            len = 1, cp = c;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4, cp = c & 0x07;
        // Counts the bytes of the sequence that fit so far, the lead byte included.
        size_t ok = len ? 1 : 0;
        while (ok && ok < len && cont(i + ok))
            cp = (cp << 6) | (uint8_t(in[i + ok]) & 0x3F), ++ok;
        bool good = len && ok == len;
        // The right number of bytes isn't enough: E0 80 80 is an overlong form of 0, and ED A0 80
        // gives the surrogate D800. Both are refused, as are four-byte forms outside 0x10000 to
        // 0x10FFFF.
        if (good && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        if (good && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) good = false;
        if (good) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // For E2 82 41, two of three bytes fit, so one U+FFFD replaces both and the 'A'
            // survives. ED A0 80 is complete but refused, so it advances byte by byte and gives
            // three.
            out += "\xEF\xBF\xBD";
            // A cut sequence is replaced as one; a stray byte alone.
            i += (len && ok > 1 && ok < len) ? ok : 1;
        }
    }
    return out;
}

std::string trim(std::string s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The pointer refers to an element of `v`, so the list must stay alive and unchanged while it is
// used.
const ServerDevice* first_named(const std::vector<ServerDevice>& v, std::string_view name) {
    for (const auto& d : v)
        if (d.name == name) return &d;
    return nullptr;
}

bool has_name(const std::vector<ServerDevice>& v, std::string_view name) {
    return first_named(v, name) != nullptr;
}

Result<void> create_native(Pulse& p) {
    auto sinks = p.sinks();
    if (!sinks) return std::unexpected(sinks.error());
    auto sources = p.sources();
    if (!sources) return std::unexpected(sources.error());
    const ServerDevice* sink = first_named(*sinks, SINK_NAME);
    const ServerDevice* source = first_named(*sources, SOURCE_NAME);
    bool have_sink = sink != nullptr, have_source = source != nullptr;

    // Only a complete pair is replaced, and only when it can be unloaded whole: a lone device
    // with an old description is left as it is.
    if (sink && source) {
        bool sink_ok = sink->description == std::optional<std::string>(SINK_DESCRIPTION);
        bool source_ok = source->description == std::optional<std::string>(SOURCE_DESCRIPTION);
        // The source is unloaded first, since it records from the sink's monitor. The results of
        // the unloads are dropped because the fresh lists below show what is really left.
        if ((!sink_ok || !source_ok) && sink->owner_module && source->owner_module) {
            (void)p.unload(*source->owner_module);
            (void)p.unload(*sink->owner_module);
            pause_ms(200);
            auto s2 = p.sinks();
            if (!s2) return std::unexpected(s2.error());
            auto m2 = p.sources();
            if (!m2) return std::unexpected(m2.error());
            // From here on these flags count, not the pointers into the old lists. A device that
            // didn't go away keeps its flag and isn't loaded a second time.
            have_sink = has_name(*s2, SINK_NAME);
            have_source = has_name(*m2, SOURCE_NAME);
        }
    }
    // The loader holds `p` by reference, so it must not outlive this call; load_first uses it at
    // once and doesn't keep it.
    auto loader = [&p](bool sink_side) {
        return [&p, sink_side](std::string_view module, bool with_properties) -> Result<void> {
            std::string arg =
                sink_side ? linux::sink_args(with_properties) : linux::source_args(with_properties);
            auto r = p.load(std::string(module), arg);
            if (!r) return std::unexpected(r.error());
            return {};
        };
    };
    // Asked before the first load, as afterwards the server may already name our devices. It stays
    // empty when nothing has to be loaded or the query fails, and then no default is touched.
    std::optional<Defaults> before;
    if (!have_sink || !have_source) before = native_defaults(p);
    if (!have_sink)
        if (auto r = linux::load_first(linux::SINK_VARIANTS, loader(true)); !r) return r;
    if (!have_source)
        if (auto r = linux::load_first(linux::SOURCE_VARIANTS, loader(false)); !r) return r;
    if (before)
        if (auto now = native_defaults(p))
            put_back(*before, *now,
                     [&p](bool sink, const std::string& name) { (void)p.set_default(sink, name); });
    return {};
}

// Same order as create_native, but devices found by name are kept whatever their description.
Result<void> create_with_pactl() {
    auto loader = [](bool sink_side) {
        return [sink_side](std::string_view module, bool with_properties) -> Result<void> {
            std::string arg =
                sink_side ? linux::sink_args(with_properties) : linux::source_args(with_properties);
            auto r = linux::pactl("load-module", std::string(module), arg);
            if (!r) return std::unexpected(r.error());
            return {};
        };
    };
    std::optional<Defaults> before;
    bool loaded = false;
    auto sinks = linux::pactl("list", "short", "sinks");
    if (!sinks) return std::unexpected(sinks.error());
    if (!linux::short_list_has(*sinks, SINK_NAME)) {
        before = pactl_defaults();
        loaded = true;
        if (auto r = linux::load_first(linux::SINK_VARIANTS, loader(true)); !r) return r;
    }
    auto sources = linux::pactl("list", "short", "sources");
    if (!sources) return std::unexpected(sources.error());
    if (!linux::short_list_has(*sources, SOURCE_NAME)) {
        // `loaded` tells that the defaults were already asked before the sink was loaded, even if
        // that query failed. Asking again now could record our own sink as the earlier default.
        if (!loaded) before = pactl_defaults();
        loaded = true;
        if (auto r = linux::load_first(linux::SOURCE_VARIANTS, loader(false)); !r) return r;
    }
    if (before)
        if (auto now = pactl_defaults())
            put_back(*before, *now, [](bool sink, const std::string& name) {
                (void)run_pactl({sink ? "set-default-sink" : "set-default-source", name});
            });
    return {};
}

} // namespace

namespace linux {

// The single quotes keep the description, which has a space, as one property value; the double
// quotes keep the property list as one module argument. The server's parser needs both, and no
// shell runs in between to strip them.
std::string sink_args(bool with_properties) {
    std::string s = "sink_name=" + std::string(SINK_NAME);
    if (with_properties)
        s += " sink_properties=\"device.description='" + std::string(SINK_DESCRIPTION) + "'\"";
    return s;
}

std::string source_args(bool with_properties) {
    std::string s =
        "source_name=" + std::string(SOURCE_NAME) + " master=" + std::string(SOURCE_MASTER);
    if (with_properties)
        s += " source_properties=\"device.description='" + std::string(SOURCE_DESCRIPTION) + "'\"";
    return s;
}

// Variants after the first success aren't tried. Two failed sink variants give "load-module
// failed: module-null-sink: X; module-null-sink (plain): Y", where "(plain)" marks the attempt
// without properties.
Result<void> load_first(std::span<const Variant> variants, const Loader& load) {
    std::vector<std::string> entries;
    for (const auto& v : variants) {
        auto r = load(v.module, v.with_properties);
        if (r) return {};
        entries.push_back(std::string(v.module) + (v.with_properties ? "" : " (plain)") + ": " +
                          r.error().full());
    }
    std::string text = "load-module failed: ";
    for (size_t i = 0; i < entries.size(); ++i)
        text += (i ? "; " : "") + entries[i];
    return std::unexpected(Error{text, {}});
}

Result<std::string> pactl(const std::string& a, const std::string& b, const std::string& c) {
    return run_pactl({a, b, c});
}

} // namespace linux

namespace {

// Runs pactl without a shell, so the arguments need no escaping, and blocks until it ends. Answers
// standard output; on a failing exit, standard error becomes the error text.
Result<std::string> run_pactl(const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of other programs started meanwhile, where an open
    // write end would hold back end of file. The copies made on 1 and 2 for the child don't carry
    // the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error{std::strerror(errno), {}});
    if (pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(Error{std::strerror(e), {}});
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string prog = "pactl";
    std::vector<char*> argv = {prog.data()};
    // The pointers borrow from `args` and `prog`, which both outlive the spawn call.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error is the return value here, not errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, "pactl", &fa, nullptr, argv.data(), environ);
    // The parent's write ends are closed next. While they stayed open, the reads below would never
    // see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(Error{"Couldn't run pactl. Install PipeWire's PulseAudio support "
                                     "(pipewire-pulse) or PulseAudio's tools (pulseaudio-utils)",
                                     {std::strerror(rc)}});
    }
    // Both pipes at once, so a chatty stderr cannot stall the program on a full pipe.
    std::string got[2];
    // The order matches `got`: 0 is standard output, 1 is standard error.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN, so it also leads to a read, which then returns
            // 0 and closes the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                got[i].append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Descriptors remain open here only if poll itself failed and broke off the loop.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int st = 0;
    // Reaps the child, which would otherwise stay as a zombie, and retries when a signal
    // interrupts the wait.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Being killed by a signal counts as a failure too, not just a nonzero exit code.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return std::unexpected(
            Error{"pactl " + args.at(0) + " failed: " + trim(lossy_utf8(got[1])), {}});
    return lossy_utf8(got[0]);
}

} // namespace

namespace linux {

bool short_list_has(std::string_view listing, std::string_view name) {
    size_t pos = 0;
    while (pos <= listing.size()) {
        size_t nl = listing.find('\n', pos);
        std::string_view line =
            listing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (size_t tab = line.find('\t'); tab != std::string_view::npos) {
            std::string_view rest = line.substr(tab + 1);
            // The whole field is compared, so "7\tfoo.monitor\t..." doesn't match "foo". Without a
            // further tab the field runs to the end of the line.
            if (rest.substr(0, rest.find('\t')) == name) return true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return false;
}

// pactl is a fallback for a failed connection only. Once connected, an error from create_native is
// returned as it is and pactl isn't tried.
Result<void> create() {
    auto p = Pulse::connect();
    if (p) {
        auto r = create_native(*p);
        if (!r) return r;
        { Pulse closed = std::move(*p); }
        // The block above ends the connection's life before this wait, which gives the devices
        // time to show up before the caller looks for them.
        pause_ms(400);
        return {};
    }
    // The connection error leads and pactl's follows in brackets. Both are flattened into the
    // text, so the causes stay empty.
    if (auto r = create_with_pactl(); !r)
        return std::unexpected(
            Error{p.error().full() +
                      ". Restarting the sound server usually fixes this: systemctl --user "
                      "restart pipewire pipewire-pulse (pactl: " +
                      r.error().full() + ")",
                  {}});
    pause_ms(400);
    return {};
}

// Needs a connection and has no pactl fallback: an error means the server couldn't be asked, while
// false means it was asked and has no such device.
Result<bool> exists(std::string_view kind, std::string_view name) {
    auto p = Pulse::connect();
    if (!p) return std::unexpected(p.error());
    auto list = kind == "sinks" ? p->sinks() : p->sources();
    if (!list) return std::unexpected(list.error());
    return has_name(*list, name);
}

} // namespace linux

// Failing to create the devices doesn't stop the start-up, as the error ends in the log.
void ensure_on_start(const std::string& /*cache_dir*/) {
    if (auto r = linux::create(); !r)
        platform::report::log_error("background", "virtual_mic",
                                    "couldn't create it: " + r.error().full());
}

Result<void> install(const std::string& cache_dir) {
    if (auto r = linux::create(); !r) return r;
    namespace fs = std::filesystem;
    // With the error code the call reports instead of throwing. The marker is optional: if the
    // folder can't be made, install still succeeds, since the devices exist by now.
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (!ec) {
        std::ofstream f(fs::path(cache_dir) / "linux-virtual-mic", std::ios::binary);
        f << "1";
    }
    return {};
}

void set_scrub(Scrub s) {
    std::lock_guard lk(scrub_mu);
    SCRUB = std::move(s);
}

std::string scrub(std::string_view text, const std::vector<std::string>& device_names) {
    Scrub s;
    {
        std::lock_guard lk(scrub_mu);
        // Works on a copy so that the callback runs without the lock; a slow one doesn't block
        // set_scrub, and one that calls set_scrub itself doesn't deadlock.
        s = SCRUB;
    }
    // With no scrubber set the answer is empty rather than the raw text.
    return s ? s(text, device_names) : std::string();
}

} // namespace desktop::virtual_mic
