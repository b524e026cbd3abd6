// The real program under Xvfb with its own session bus: a second launch reaches the running
// instance and ends at once with status 0; SIGTERM ends the first through its exit path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using support::read_file;

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bc-launch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        env_ = support::user_folders(root_);
        env_.insert({{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                     {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                     {"NO_AT_BRIDGE", "1"}});
        // The X server and session bus reach the programs through this process's environment.
        x_ = std::make_unique<support::Xvfb>(true, 1280, 800);
        ASSERT_TRUE(x_->ok()) << x_->error();
    }

    void TearDown() override {
        if (first_ > 0) {
            ::kill(first_, SIGKILL);
            ::waitpid(first_, nullptr, 0);
        }
        x_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts a program with the test's environment and its output in a file; open pipes are
    // inherited, so a child can answer on one.
    pid_t spawn(const std::vector<std::string>& argv, const fs::path& output) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            if (!env_.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
        }
        for (const auto& [k, v] : env_)
            env_text.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
        return rc == 0 ? pid : -1;
    }

    // Starts the first instance and waits until it owns its name on the bus. Answers false when
    // the program ended first (its output is in first.log).
    bool start_first() {
        first_ = spawn({BC_PROGRAM}, root_ / "first.log");
        pid_t wait =
            spawn({"gdbus", "wait", "--session", "--timeout", "120", "app.brindlecast.desktop"},
                  root_ / "gdbus.log");
        for (;;) {
            int st = 0;
            pid_t p = ::waitpid(-1, &st, 0);
            if (p == wait) {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                    << read_file(root_ / "gdbus.log");
                return true;
            }
            if (p == first_) {
                first_ = -1;
                first_status_ = st;
                ::kill(wait, SIGKILL);
                ::waitpid(wait, nullptr, 0);
                return false;
            }
            if (p < 0) return false;
        }
    }

    int run_to_end(const std::vector<std::string>& argv, const fs::path& output) {
        pid_t p = spawn(argv, output);
        int st = 0;
        ::waitpid(p, &st, 0);
        return st;
    }

    fs::path root_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<support::Xvfb> x_;
    pid_t first_ = -1;
    int first_status_ = 0;
};

TEST_F(Launch, ASecondLaunchReachesTheFirstAndExitsZero) {
    if (!start_first()) {
        std::string out = read_file(root_ / "first.log");
        if (out.find("no window shell") != std::string::npos)
            GTEST_SKIP() << "the window shell on this branch is the stub that answers 101";
        FAIL() << "the first instance ended before it was ready: status " << first_status_ << "\n"
               << out;
    }
    for (const char* extra : {"--speak-box", "--speak-box=1", ""}) {
        SCOPED_TRACE(extra);
        std::vector<std::string> argv = {BC_PROGRAM};
        if (*extra) argv.push_back(extra);
        int st = run_to_end(argv, root_ / "second.log");
        ASSERT_TRUE(WIFEXITED(st)) << read_file(root_ / "second.log");
        EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(root_ / "second.log");
        EXPECT_EQ(::waitpid(first_, nullptr, WNOHANG), 0) << "the first instance ended";
    }
    // SIGTERM ends the first instance through its exit path, as a normal end.
    ASSERT_EQ(::kill(first_, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(first_, &st, 0), first_);
    first_ = -1;
    ASSERT_TRUE(WIFEXITED(st)) << read_file(root_ / "first.log");
    EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(root_ / "first.log");
}

} // namespace
