// The virtual microphone on a real sound server (PulseAudio, or PipeWire with
// BC_TEST_SOUND_SERVER=pipewire): what start-up leaves on the server, checked with pactl; the
// repair of devices with old descriptions; the listen test with a tone played by pacat.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/virtual_mic.hpp"
#include "desktop/virtual_mic_commands.hpp"
#include "platform/report/report.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/pulse.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace vm = desktop::virtual_mic;
namespace pj = platform::json;

// A sink or source as pactl reports it.
struct Listed {
    std::string description, master, args;
    std::optional<uint32_t> owner;
};

// A program of the test's own, stopped when dropped.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> v;
        for (const auto& a : argv)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        if (posix_spawnp(&pid_, v[0], nullptr, nullptr, v.data(), environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class VirtualMic : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        // The user's own devices. No default is set by hand, so the server chooses, and
        // PulseAudio then takes a newer device as its default unless told otherwise.
        server.null_sink("spk", "Speakers");
        server.null_sink("mouth", "Mouth");
        server.remap_source("mic", "mouth.monitor", "Microphone");
        users_defaults = settled_defaults();
        ASSERT_EQ(users_defaults.find("brindlecast"), std::string::npos);
        platform::report::set_log_error(
            [this](std::string_view k, std::string_view a, std::string_view m) {
                std::lock_guard lk(mu);
                errors.push_back(std::string(k) + "/" + std::string(a) + ": " + std::string(m));
            });
        auto rec = [this](std::string_view e, pj::Json p) {
            std::lock_guard lk(mu);
            usage.push_back(std::string(e) + " " + pj::dump(p));
        };
        platform::report::set_track(rec, rec);
        vm::register_commands(table);
    }
    void TearDown() override {
        platform::report::set_log_error({});
        platform::report::set_track({}, {});
    }

    std::map<std::string, Listed> listed(const std::string& kind) {
        auto all = pj::parse_or_throw(server.pactl({"-f", "json", "list", kind}));
        std::map<std::string, Listed> out;
        for (const auto& d : all) {
            Listed l;
            l.description = d.value("description", "");
            if (d["owner_module"].is_number()) l.owner = d["owner_module"].get<uint32_t>();
            // The master as the module was given it: PipeWire names no master device.
            if (l.owner) {
                std::string arg = module_args(*l.owner);
                l.args = arg;
                if (auto at = arg.find("master="); at != std::string::npos)
                    l.master = arg.substr(at + 7, arg.find(' ', at) - at - 7);
            }
            out[d["name"].get<std::string>()] = l;
        }
        return out;
    }
    std::string module_args(uint32_t index) {
        std::istringstream lines(server.pactl({"list", "short", "modules"}));
        std::string line;
        while (std::getline(lines, line)) {
            auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
            if (t1 == std::string::npos || t2 == std::string::npos) continue;
            if (line.substr(0, t1) == std::to_string(index))
                return line.substr(t2 + 1, line.find('\t', t2 + 1) - t2 - 1);
        }
        return "";
    }
    std::string defaults() {
        auto trim = [](std::string s) {
            while (!s.empty() && std::isspace((unsigned char)s.back()))
                s.pop_back();
            return s;
        };
        return trim(server.pactl({"get-default-sink"})) + " " +
               trim(server.pactl({"get-default-source"}));
    }
    // PipeWire's session manager chooses its defaults a moment after the devices appear.
    std::string settled_defaults() {
        for (int i = 0; i < 2000 && defaults().find('@') != std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return defaults();
    }
    // Both devices as start-up makes them, with the descriptions other programs show.
    void expect_made() {
        auto sinks = listed("sinks");
        auto sources = listed("sources");
        ASSERT_TRUE(sinks.contains("brindlecast_output"));
        ASSERT_TRUE(sources.contains("brindlecast_mic"));
        EXPECT_EQ(sinks["brindlecast_output"].description, "Brindlecast Output");
        EXPECT_EQ(sources["brindlecast_mic"].description, "Brindlecast Microphone");
        EXPECT_EQ(sources["brindlecast_mic"].master, "brindlecast_output.monitor");
    }
    void remove_ours() {
        auto sinks = listed("sinks");
        auto sources = listed("sources");
        if (sources.contains("brindlecast_mic")) server.unload(*sources["brindlecast_mic"].owner);
        if (sinks.contains("brindlecast_output")) server.unload(*sinks["brindlecast_output"].owner);
    }
    std::string call(const std::string& name) {
        platform::ipc::Request r;
        r.name = name;
        r.args = pj::Json::object();
        auto a = table.lookup(name)->body(r);
        return (a.ok ? "" : "error: ") + pj::dump(std::get<pj::Json>(a.value));
    }
    std::string last_test() {
        std::lock_guard lk(vm::LAST_MIC_TEST.mu);
        return vm::LAST_MIC_TEST.value ? pj::dump(*vm::LAST_MIC_TEST.value) : "none";
    }

    support::PulseServer server;
    platform::ipc::Commands table;
    std::mutex mu;
    std::vector<std::string> errors, usage;
    std::string users_defaults;
};

TEST_F(VirtualMic, StartMakesBothDevicesOnceAndLeavesTheDefaults) {
    vm::ensure_on_start(server.dir());
    expect_made();
    EXPECT_EQ(defaults(), users_defaults) << "other programs keep the devices they had";
    EXPECT_TRUE(errors.empty()) << errors.front();

    std::string modules = server.pactl({"list", "short", "modules"});
    vm::ensure_on_start(server.dir());
    EXPECT_EQ(server.pactl({"list", "short", "modules"}), modules) << "nothing loaded twice";

    EXPECT_EQ(vm::linux::exists("sinks", "brindlecast_output"), true);
    EXPECT_EQ(vm::linux::exists("sources", "brindlecast_mic"), true);
    EXPECT_EQ(vm::linux::exists("Sinks", "brindlecast_output"), false) << "only sinks is sinks";
    EXPECT_EQ(vm::linux::exists("sinks", "brindlecast"), false);
}

// A server where no default was chosen by hand and the microphone ranks below a filter
// source: PulseAudio would make the new virtual microphone everyone's default.
TEST_F(VirtualMic, ANewDeviceNeverBecomesTheDefault) {
    support::PulseServer bare;
    ASSERT_EQ(bare.error(), "");
    bare.null_sink("spk", "Speakers");
    bare.load("module-pipe-source", {"source_name=desk", "file=" + bare.dir() + "/desk",
                                     "source_properties=\"device.description='Desk'\""});
    std::string before = settled_defaults();
    EXPECT_EQ(before.substr(before.find(' ')), " desk");
    auto r = vm::linux::create();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(defaults(), before);
}

// The engine leaves its own microphone out of the inputs a voice may use; the check must still
// see it, or it would say other programs cannot while they can.
TEST_F(VirtualMic, TheCheckSeesTheMicrophoneOtherProgramsSee) {
    support::PulseServer bare;
    ASSERT_EQ(bare.error(), "");
    bare.null_sink("spk", "Speakers");
    bare.load("module-pipe-source", {"source_name=desk", "file=" + bare.dir() + "/desk",
                                     "source_properties=\"device.description='Desk'\""});
    EXPECT_EQ(call("virtual_mic_check"),
              R"({"driver":false,"micListed":false,"micAccess":null,"desktopAppsAccess":null})");
    ASSERT_TRUE(vm::linux::create());
    EXPECT_EQ(call("virtual_mic_check"),
              R"({"driver":true,"micListed":true,"micAccess":null,"desktopAppsAccess":null})");
    auto engine_inputs = engine::list_devices();
    ASSERT_TRUE(engine_inputs);
    for (const auto& i : engine_inputs->inputs)
        EXPECT_NE(i.name, "Brindlecast Microphone");
}

TEST_F(VirtualMic, DevicesWithOldDescriptionsAreReplacedOnlyAsAPair) {
    struct Case {
        std::string name, sink, source; // descriptions; empty: the device is missing
        bool sink_replaced;
        std::string sink_after;
    } cases[] = {
        {"old sink, good source", "Old", "Brindlecast Microphone", true, "Brindlecast Output"},
        {"good sink, old source", "Brindlecast Output", "Old", true, "Brindlecast Output"},
        {"old sink, no source", "Old", "", false, "Old"},
        {"good sink, no source", "Brindlecast Output", "", false, "Brindlecast Output"},
        {"nothing yet", "", "", true, "Brindlecast Output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_ours();
        // The test's own sink carries a mark of its own, so a replacement shows.
        if (!c.sink.empty()) server.null_sink("brindlecast_output", c.sink, {"rate=44100"});
        if (!c.source.empty())
            server.remap_source("brindlecast_mic", "brindlecast_output.monitor", c.source);
        auto r = vm::linux::create();
        ASSERT_TRUE(r) << r.error().full();
        auto sinks = listed("sinks");
        auto sources = listed("sources");
        ASSERT_TRUE(sinks.contains("brindlecast_output"));
        ASSERT_TRUE(sources.contains("brindlecast_mic"));
        EXPECT_EQ(sinks["brindlecast_output"].description, c.sink_after);
        EXPECT_EQ(sources["brindlecast_mic"].description, "Brindlecast Microphone");
        EXPECT_EQ(sources["brindlecast_mic"].master, "brindlecast_output.monitor");
        bool marked = sinks["brindlecast_output"].args.find("rate=44100") != std::string::npos;
        EXPECT_EQ(!marked, c.sink_replaced);
        EXPECT_EQ(defaults(), users_defaults);
    }
}

// A steady tone of amplitude 0.5 into the virtual microphone's sink, played by pacat.
class Pacat {
public:
    Pacat(const fs::path& dir, const std::string& sink) {
        fs::path raw = dir / "tone.raw";
        {
            std::ofstream f(raw, std::ios::binary);
            for (int n = 0; n < 48000 * 30; ++n) {
                float v = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * n / 48000.0));
                f.write(reinterpret_cast<const char*>(&v), sizeof v);
            }
        }
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"pacat", "--raw", "--format=float32le", "--rate=48000",
                                     "--channels=1", "--device=" + sink, raw.string()});
    }
    bool running() const { return child_->running(); }

private:
    std::unique_ptr<Child> child_;
};

TEST_F(VirtualMic, ListenHearsWhatReachesTheVirtualMicrophone) {
    // The user's own microphone hears the user all along; its name is part of the virtual
    // one's, and it must never be what the test listens to.
    support::Player voice("mouth", 48000, [n = uint64_t(0)]() mutable {
        return 0.8f * float(std::sin(2.0 * M_PI * 300.0 * double(n++ % 48000) / 48000.0));
    });
    ASSERT_EQ(voice.error(), "");

    EXPECT_EQ(call("virtual_mic_listen"), "null") << "no virtual microphone yet";
    EXPECT_EQ(last_test(), R"({"peak":null,"result":"not_listed"})");

    vm::ensure_on_start(server.dir());
    EXPECT_EQ(call("virtual_mic_check"),
              R"({"driver":true,"micListed":true,"micAccess":null,"desktopAppsAccess":null})");
    auto status = pj::parse_or_throw(call("virtual_mic_status"));
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["outputId"], "pulseaudio:brindlecast_output");
    EXPECT_EQ(status["outputName"], "Brindlecast Output");

    std::string quiet = call("virtual_mic_listen");
    ASSERT_EQ(quiet.find("error"), std::string::npos) << quiet;
    EXPECT_LT(std::stof(quiet), 0.02f);
    EXPECT_EQ(last_test(), R"({"peak":0.0,"result":"silent"})");

    Pacat tone(server.dir(), "brindlecast_output");
    ASSERT_TRUE(tone.running());
    // Listen once pacat's stream is on the sink.
    for (int i = 0; i < 2000; ++i) {
        auto inputs = server.pactl({"list", "short", "sink-inputs"});
        if (std::count(inputs.begin(), inputs.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string loud = call("virtual_mic_listen");
    ASSERT_EQ(loud.find("error"), std::string::npos) << loud;
    EXPECT_NEAR(std::stof(loud), 0.5f, 0.05f);
    auto props = pj::parse_or_throw(last_test());
    EXPECT_EQ(props["result"], "heard");
    EXPECT_NEAR(props["peak"].get<double>(), 0.5, 0.05);

    std::lock_guard lk(mu);
    ASSERT_EQ(usage.size(), 3u);
    EXPECT_EQ(usage[0], R"(virtual_mic_test {"peak":null,"result":"not_listed"})");
    EXPECT_EQ(usage[1], R"(virtual_mic_test {"peak":0.0,"result":"silent"})");
    EXPECT_EQ(usage[2].rfind("virtual_mic_test ", 0), 0u);
}

} // namespace
