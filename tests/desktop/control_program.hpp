// The real program under Xvfb with the control server switched on in its settings file, in a
// fresh user folder; it is running and listening once constructed, and ends with SIGTERM.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <memory>
#include <thread>

#include "tests/desktop/control_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/xvfb.hpp"

namespace control_fixture {

class ControlProgram {
public:
    // `own_runtime` gives the program a runtime folder of its own; leave it false when a
    // support::PulseServer was constructed first, whose runtime folder the program must share.
    ControlProgram(const std::string& settings, bool own_runtime) {
        char tmpl[] = "/tmp/bc-control-program-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        auto env = support::user_folders(root_);
        if (!own_runtime) env.erase("XDG_RUNTIME_DIR");
        support::set_env(env);
        x_ = std::make_unique<support::Xvfb>();
        if (!x_->ok()) {
            error_ = x_->error();
            return;
        }
        support::webkit_test_environment();

        data_ = root_ / "data" / "app.brindlecast.desktop";
        fs::create_directories(data_);
        std::ofstream(data_ / "control.json") << settings;

        log_ = root_ / "program.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char prog[] = BC_PROGRAM;
        char* argv[] = {prog, nullptr};
        int spawned = ::posix_spawn(&pid_, prog, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) {
            pid_ = -1;
            error_ = "the program did not start";
            return;
        }
        // Start-up rewrites the file with the bound port once it listens.
        for (int i = 0; i < 1200; ++i) {
            if (control::parse_config(read_text(data_ / "control.json")).port != 0) return;
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "the program ended: " + log();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error_ = "the program never listened: " + log();
    }
    ~ControlProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log();
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    ControlProgram(const ControlProgram&) = delete;
    ControlProgram& operator=(const ControlProgram&) = delete;

    // Empty once the program listens; else what failed.
    const std::string& error() const { return error_; }
    // The folder holding control.json, which the protocol client reads.
    const fs::path& data() const { return data_; }
    std::string log() const { return read_text(log_); }

private:
    fs::path root_, data_, log_;
    std::unique_ptr<support::Xvfb> x_;
    std::string error_;
    pid_t pid_ = -1;
};

} // namespace control_fixture
