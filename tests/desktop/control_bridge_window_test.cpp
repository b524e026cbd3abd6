// The real program's own page answers local programs: a protocol client reads the state, picks
// a shipped voice, sets the volume, starts and stops the voice on a private sound server, and
// hears the page's events on the event stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "tests/desktop/control_fixture.hpp"
#include "tests/support/pulse.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace control_fixture;

int run_client(const std::string& scenario, const fs::path& data) {
    std::string script = std::string(BC_SOURCE_DIR) + "/tests/desktop/control_client.py";
    std::string d = data.string();
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), script.data(),
                            const_cast<char*>(scenario.c_str()), d.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ControlBridge, TheProgramsPageAnswersAndPushesEvents) {
    // The sound server first: it points HOME and the runtime folder at its own, which the
    // program's folders below replace.
    support::PulseServer server;
    ASSERT_EQ(server.error(), "");
    server.null_sink("spk", "Speakers");
    server.null_sink("mouth", "Mouth");
    server.remap_source("mic", "mouth.monitor", "Microphone");

    char tmpl[] = "/tmp/bc-control-bridge-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    for (const char* d : {"home", "data", "config", "cache"})
        fs::create_directories(root / d);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    support::Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    support::webkit_test_environment();

    fs::path data = root / "data" / "app.brindlecast.desktop";
    fs::create_directories(data);
    std::ofstream(data / "control.json") << R"({"enabled": true})";

    std::string log = (root / "program.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char prog[] = BC_PROGRAM;
    char* argv[] = {prog, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, prog, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    // Start-up rewrites the file with the bound port once it listens.
    bool listening = false;
    for (int i = 0; i < 1200 && !listening; ++i) {
        listening = control::parse_config(read_text(data / "control.json")).port != 0;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, WNOHANG), 0) << read_text(log);
    }
    ASSERT_TRUE(listening) << read_text(log);
    EXPECT_EQ(run_client("page", data), 0) << read_text(log);

    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_text(log);
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
