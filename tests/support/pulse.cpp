/*
 * Starts a sound server in a throwaway folder under /tmp, points this process's environment at it
 * and sets up its devices through the pactl program. The constructor writes the variables before
 * it starts anything, since the children inherit them, and then polls until the server answers.
 * Trouble at start is left in error_, while a failed pactl call throws. Started pids are kept in
 * start order, and freezing, thawing and shutdown walk that list.
 */
#include "tests/support/pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace support {

namespace {

// The pointers borrow the strings of `argv`, which must outlive the result; the closing null ends
// the list for exec.
std::vector<char*> cargs(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (const auto& a : argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A socket file alone is not enough: connect succeeds only while a process listens on it. The
// paths given here are short, such as 41 characters for /tmp/bc-pulse-XXXXXX/runtime/pulse/native,
// and so fit sun_path.
bool socket_answers(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

RunResult run(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copies that dup2 makes
    // as its stdout and stderr.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid;
    auto v = cargs(argv);
    int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While this process holds the write end, the read loop below would never see end of file.
    close(fds[1]);
    RunResult r;
    if (rc != 0) {
        close(fds[0]);
        r.out = "cannot start " + argv[0];
        return r;
    }
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting, because a child with more output than the pipe holds would
    // block and never exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // An exit code of 3 gives 3; death by a signal gives -1, the same as a program that did not
    // start.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

PulseServer::PulseServer() {
    char tmpl[] = "/tmp/bc-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/runtime/pulse");
    fs::create_directories(dir_ + "/home");
    fs::permissions(dir_ + "/runtime", fs::perms::owner_all);
    std::string sock = dir_ + "/runtime/pulse/native";
    {
        // The inner block closes the file, so its text is on disk before any client reads it.
        std::ofstream c(dir_ + "/client.conf");
        c << "autospawn = no\n";
    }
    // These change the whole test process and stay set after the destructor, so clients must start
    // after this point to find the server.
    setenv("XDG_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ + "/runtime/pulse").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ + "/home/state").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);

    if (const char* kind = std::getenv("BC_TEST_SOUND_SERVER");
        kind && std::string(kind) == "pipewire") {
        start_pipewire(sock);
        return;
    }
    // With -n the default script is skipped, so the socket module given by -L is the one loaded;
    // the idle time of -1 keeps the server up between clients.
    pid_t pid = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=false",
                       "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=false",
                       "--disable-shm=true", "--log-target=stderr", "--log-level=error", "-L",
                       "module-native-protocol-unix auth-anonymous=1 socket=" + sock});
    if (pid < 0) {
        error_ = "cannot start pulseaudio";
        return;
    }
    pids_.push_back(pid);
    wait_ready(sock);
}

// fork rather than posix_spawn: the server must die with the test process even when a test
// aborts before the destructor runs.
int PulseServer::spawn(const std::vector<std::string>& argv) {
    // Built before the fork, so the child need not allocate memory.
    auto v = cargs(argv);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid shows that case.
        if (getppid() != parent) _exit(127);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        execvp(v[0], v.data());
        // Reached when exec fails. The caller still got a valid pid, so a missing program shows up
        // in wait_ready as an early exit.
        _exit(127);
    }
    return pid;
}

// Ready when the socket accepts and the server answers; a bound on the wait so a broken
// server fails the suite instead of hanging it.
void PulseServer::wait_ready(const std::string& sock) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (int pid : pids_) {
            int st;
            // With WNOHANG this gives 0 while the process runs, so a match means it has ended, and
            // waiting out the deadline would be pointless.
            if (waitpid(pid, &st, WNOHANG) == pid) {
                error_ = "the sound server exited at start";
                return;
            }
        }
        // The cheap connect goes first, so pactl is not started until something listens.
        if (socket_answers(sock) && run({"pactl", "info"}).status == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "the sound server did not answer";
}

// PipeWire with its session manager and its PulseAudio server, on a private session bus.
void PulseServer::start_pipewire(const std::string& sock) {
    pipewire_ = true;
    // The daemon prints its address on the first line and its pid on the second, and goes to the
    // background, which lets run return.
    auto bus = run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                    "--nopidfile"});
    std::istringstream lines(bus.out);
    std::string address, pid_text;
    std::getline(lines, address);
    std::getline(lines, pid_text);
    if (bus.status != 0 || address.empty()) {
        error_ = "cannot start a session bus";
        return;
    }
    bus_pid_ = std::stoi(pid_text);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    for (const char* prog : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        int pid = spawn({prog});
        if (pid < 0) {
            error_ = std::string("cannot start ") + prog;
            return;
        }
        pids_.push_back(pid);
        // The others connect to the daemon's socket: let it answer first.
        if (std::string(prog) == "pipewire") {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Running out of time here sets no error; wait_ready gives the verdict.
            while (!socket_answers(dir_ + "/runtime/pipewire-0") &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    wait_ready(sock);
}

void PulseServer::freeze() {
    for (int pid : pids_)
        kill(pid, SIGSTOP);
}

void PulseServer::thaw() {
    for (int pid : pids_)
        kill(pid, SIGCONT);
}

PulseServer::~PulseServer() {
    // A stopped process acts on SIGTERM only once it goes on.
    thaw();
    // Last started, first stopped, so PipeWire's clients go before its daemon. Each is waited for,
    // so none still uses the folder when it is removed.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        kill(*it, SIGTERM);
        int st;
        waitpid(*it, &st, 0);
    }
    // The bus daemon forked itself away and is not our child, so it cannot be waited for.
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string PulseServer::pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    // PipeWire's server answers before its session manager has settled, and on a busy machine
    // a first request then and then fails ("Not supported"); a failed request changed nothing,
    // so it is asked again, a few times.
    for (int tries = 0; r.status != 0 && pipewire_ && tries < 5; ++tries) {
        // Five retries at most, so a lasting failure adds about one second of sleep before the
        // throw.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r = run(argv);
    }
    if (r.status != 0) {
        std::string words;
        for (const auto& a : args)
            words += " " + a;
        throw std::runtime_error("pactl" + words + " failed: " + r.out);
    }
    return r.out;
}

uint32_t PulseServer::load(const std::string& module, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"load-module", module};
    a.insert(a.end(), args.begin(), args.end());
    // pactl prints the new module's index and a newline; stoul reads "23\n" as 23.
    return uint32_t(std::stoul(pactl(a)));
}

void PulseServer::unload(uint32_t index) { pactl({"unload-module", std::to_string(index)}); }

uint32_t PulseServer::null_sink(const std::string& name, const std::string& description,
                                const std::vector<std::string>& extra) {
    // No shell strips the quotes, so they reach the server, where they hold a description with
    // spaces together: device.description='Mic Feed'.
    std::vector<std::string> a = {"sink_name=" + name,
                                  "sink_properties=\"device.description='" + description + "'\""};
    a.insert(a.end(), extra.begin(), extra.end());
    return load("module-null-sink", a);
}

uint32_t PulseServer::remap_source(const std::string& name, const std::string& master,
                                   const std::string& description) {
    return load("module-remap-source",
                {"master=" + master, "source_name=" + name,
                 "source_properties=\"device.description='" + description + "'\""});
}

// The order matters: "mouth.monitor" exists only once the sink "mouth" does, and a default can be
// set only to a device already there.
void PulseServer::speakers_and_mic(const std::vector<std::string>& mouth_extra) {
    null_sink("spk", "Speakers");
    null_sink("mouth", "Mouth", mouth_extra);
    remap_source("mic", "mouth.monitor", "Microphone");
    pactl({"set-default-sink", "spk"});
    pactl({"set-default-source", "mic"});
}

// Sets no defaults, so a test picks these devices by name.
void PulseServer::float_mic_and_speakers() {
    null_sink("micsink", "Mic Feed", {"rate=48000", "channels=1", "format=float32le"});
    remap_source("mic", "micsink.monitor", "Test Mic");
    null_sink("spk", "Speakers", {"rate=48000", "channels=2", "format=float32le"});
}

} // namespace support
