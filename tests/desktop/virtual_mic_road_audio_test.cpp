// The whole road as another program sees it: start-up makes the virtual microphone, the page's
// "to apps" choice starts a shipped effect voice on the output the status names, the user
// speaks into the microphone, and a separate recorder (parec on brindlecast_mic, as a chat
// program would record) hears the changed voice at the level the engine plays it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/session.hpp"
#include "app/state.hpp"
#include "desktop/virtual_mic.hpp"
#include "engine/commands.hpp"
#include "library/installed.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/pulse.hpp"
#include "tests/support/speech.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
namespace vm = desktop::virtual_mic;

// parec on a source, mono 32-bit floats at 48 kHz, read on a thread of the test's own.
class Parec {
public:
    explicit Parec(const std::string& source) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<std::string> argv = {"parec",
                                         "--raw",
                                         "--format=float32le",
                                         "--rate=48000",
                                         "--channels=1",
                                         "--latency-msec=20",
                                         "--device=" + source};
        std::vector<char*> v;
        for (auto& a : argv)
            v.push_back(a.data());
        v.push_back(nullptr);
        if (posix_spawnp(&pid_, "parec", &fa, nullptr, v.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            std::vector<char> buf(16384);
            std::string rest;
            ssize_t n;
            while ((n = ::read(fd_, buf.data(), buf.size())) > 0) {
                rest.append(buf.data(), size_t(n));
                size_t whole = rest.size() / 4 * 4;
                std::lock_guard lk(mu_);
                for (size_t i = 0; i < whole; i += 4) {
                    float f;
                    std::memcpy(&f, rest.data() + i, 4);
                    got_.push_back(f);
                }
                rest.erase(0, whole);
                cv_.notify_all();
            }
        });
    }
    ~Parec() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool running() const { return pid_ > 0; }
    // The samples from `from` on, once `n` of them have arrived (empty if the server stalls).
    std::vector<float> wait(size_t from, size_t n) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::seconds(20), [&] { return got_.size() >= from + n; }))
            return {};
        return std::vector<float>(got_.begin() + long(from), got_.begin() + long(from + n));
    }
    size_t size() {
        std::lock_guard lk(mu_);
        return got_.size();
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<float> got_;
};

float peak(const std::vector<float>& v) {
    float p = 0;
    for (float x : v)
        p = std::max(p, std::fabs(x));
    return p;
}

pj::Json call(const std::string& name, const std::string& args) {
    app::Request r;
    r.name = name;
    r.args = pj::parse_or_throw(args);
    r.window = "main";
    std::promise<app::Answer> done;
    auto answer = done.get_future();
    bool known = app::invoke_handler(std::move(r), [&](app::Answer a) { done.set_value(a); });
    if (!known) return "unknown command " + name;
    auto a = answer.get();
    auto v = std::get<pj::Json>(a.value);
    return a.ok ? v : pj::Json("error: " + pj::dump(v));
}

std::string start_args(const std::string& output) {
    return R"({"args":{"inputId":"pulseaudio:mic","outputId":")" + output +
           R"(","voiceId":"megaphone","quality":1,"gain":1,"toApps":true,)"
           R"("gate":{"enabled":false,"sensitivity":0.555,"holdMs":120}}})";
}

TEST(VirtualMicRoad, AnotherProgramRecordingTheMicHearsTheChangedVoice) {
    char tmpl[] = "/tmp/bc_vm_road_XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    support::PulseServer server;
    ASSERT_EQ(server.error(), "");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    server.speakers_and_mic();

    // The user speaking, over and over.
    std::vector<float> speech = support::spoken("Hello there, this is my changed voice.", 48000);
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
    support::Player user(
        "mouth", 48000, [&speech, n = size_t(0)]() mutable { return speech[n++ % speech.size()]; });
    ASSERT_EQ(user.error(), "");

    app::install_reporting();
    app::register_managed_state();
    app::register_commands(app::commands());
    engine::register_commands(app::commands());
    app::app_handle().state->lock()->voices = library::installed_voices();

    vm::ensure_on_start(root.string());
    auto devices = engine::list_devices();
    ASSERT_TRUE(devices) << devices.error();
    vm::Status status = vm::status(*devices);
    ASSERT_TRUE(status.installed);
    ASSERT_EQ(status.output_id.value_or(""), "pulseaudio:brindlecast_output");

    // What the engine plays for this voice, on the speakers, over two passes of the line.
    const size_t span = 2 * speech.size();
    float on_speakers = 0;
    {
        Parec spk("spk.monitor");
        ASSERT_TRUE(spk.running());
        ASSERT_EQ(call("start", start_args("pulseaudio:spk")), nullptr);
        on_speakers = peak(spk.wait(spk.size() + 48000, span)); // past the start
        ASSERT_EQ(call("stop", "{}"), nullptr);
    }
    ASSERT_GT(on_speakers, 0.05f) << "the voice plays";

    // The page's "to apps" switch picks the status' output for the voice.
    Parec chat("brindlecast_mic");
    ASSERT_TRUE(chat.running());
    ASSERT_EQ(call("start", start_args(*status.output_id)), nullptr);
    auto heard = chat.wait(chat.size() + 48000, span);
    ASSERT_EQ(call("stop", "{}"), nullptr);
    ASSERT_FALSE(heard.empty()) << "the recorder gets the virtual microphone's sound";
    float in_chat = peak(heard);
    EXPECT_NEAR(in_chat / on_speakers, 1.0f, 0.2f)
        << "the chat program hears the voice as loud as the speakers would play it (" << in_chat
        << " against " << on_speakers << ")";

    app::stop(app::app_handle());
    fs::remove_all(root);
}

} // namespace
