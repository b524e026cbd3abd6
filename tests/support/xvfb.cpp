/*
 * Starts helper servers as child processes, learns from each the address it chose, and points this
 * process's environment at them. The constructor saves the old variables, starts Xvfb and then, if
 * asked, the bus; a failure fills error_ and ends the setup there. The destructor stops what was
 * started and puts the variables back. The settings made by webkit_test_environment() are separate
 * and stay in place.
 */
#include "tests/support/xvfb.hpp"

#include "tests/support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace {

// Starts argv with `fd` as the write end of a pipe and reads the first line written to it.
pid_t start_reporting(std::vector<std::string> argv, int child_fd, std::string& line,
                      std::string& error) {
    int p[2];
    if (pipe(p) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // The server goes with the test, even when the test is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The read end may itself have the number child_fd. Closing it after dup2 would then close
        // the reporting end just put there.
        close(p[0]);
        // When the write end already has the wanted number it must stay open, as it is the
        // descriptor the server reports on.
        if (p[1] != child_fd) {
            dup2(p[1], child_fd);
            close(p[1]);
        }
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. Exiting closes the pipe, so the parent reads end of file,
        // and _exit skips the exit handlers inherited from the test.
        _exit(127);
    }
    // While the parent held its own write end, the read below would never see end of file from a
    // child that died silently.
    close(p[1]);
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(p[0]);
    if (line.empty()) error = argv[0] + " did not start";
    // The pid is returned even when no line came, so that stop() can still reap the child.
    return pid;
}

void stop(pid_t& pid) {
    // -1 means not started; passing it to kill() would signal every process this one may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
}

} // namespace

Xvfb::Xvfb(bool session_bus, int width, int height) {
    if (const char* d = std::getenv("DISPLAY")) had_display_ = true, old_display_ = d;
    if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) had_bus_ = true, old_bus_ = b;
    // -displayfd lets the server pick a free display and tell us which.
    std::string number;
    xvfb_ = start_reporting({"Xvfb", "-displayfd", "3", "-screen", "0",
                             std::to_string(width) + "x" + std::to_string(height) + "x24",
                             "-nolisten", "tcp", "-noreset"},
                            3, number, error_);
    if (!ok()) return;
    display_ = ":" + number;
    // Set before the bus starts, so the daemon inherits the new display.
    setenv("DISPLAY", display_.c_str(), 1);
    if (session_bus) {
        dbus_ = start_reporting(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, 3, bus_,
            error_);
        if (!ok()) return;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    } else {
        // No bus at all: GIO must not start one of its own through X11 autolaunch.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brindlecast-no-bus", 1);
    }
}

Xvfb::~Xvfb() {
    stop(dbus_);
    stop(xvfb_);
    if (had_display_)
        setenv("DISPLAY", old_display_.c_str(), 1);
    else
        unsetenv("DISPLAY");
    if (had_bus_)
        setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

bool Xvfb::screenshot(const std::string& path) const {
    return ok() && run_program({"import", "-display", display_, "-window", "root", path}) == 0;
}

void webkit_test_environment(Rendering rendering) {
    if (rendering == Rendering::compositing_off) {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    } else {
        // Removed rather than set to "0", so values inherited from the caller or left by an
        // earlier call don't influence the program's choice.
        unsetenv("LIBGL_ALWAYS_SOFTWARE");
        unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    }
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
}

} // namespace support
