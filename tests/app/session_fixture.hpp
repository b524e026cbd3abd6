// The world of the whole-session audio tests: a private PulseAudio server with speakers,
// phones, earbuds and a microphone that hears a steady tone, usage events arriving at a
// loopback ingest, and the commands registered as the program does. Each test file registers
// `Env` itself with ::testing::AddGlobalTestEnvironment.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/telemetry.hpp"
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/session.hpp"
#include "engine/commands.hpp"
#include "tests/account/ingest.hpp"
#include "tests/app/session_support.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/pulse.hpp"

namespace session_fixture {

namespace fs = std::filesystem;
namespace pj = platform::json;
using session_support::call;

// The user speaking: a steady 440 Hz tone of amplitude 0.5 played into the sink whose monitor
// is the microphone, in small blocks so the microphone hears it continuously.
class Tone {
public:
    explicit Tone(const std::string& sink) {
        auto h = platform::audio::pulse_host();
        if (!h) return;
        host_ = std::move(*h);
        auto dev = host_->find(platform::audio::DeviceId{"pulseaudio", sink});
        if (!dev) return;
        platform::audio::StreamSpec spec{1, 48000, platform::audio::SampleFormat::F32, 256};
        auto st = platform::audio::build_output<float>(
            *host_, *dev, spec,
            [n = uint64_t(0)](std::span<float> out) mutable {
                for (auto& v : out)
                    v = 0.5f * std::sin(2.0 * M_PI * 440.0 * double(n++ % 48000) / 48000.0);
            },
            [](const std::string&) {});
        if (!st) return;
        stream_ = std::move(*st);
        (void)stream_->play();
    }
    bool playing() const { return stream_ != nullptr; }

private:
    std::unique_ptr<platform::audio::Host> host_;
    std::unique_ptr<platform::audio::Stream> stream_;
};

struct World {
    fs::path root, recs;
    ingest::Ingest* ingest = nullptr;
    support::PulseServer* pulse = nullptr;
    session_support::Log events;
    Tone* voice = nullptr;
};
inline World* W = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        W = new World;
        char tmpl[] = "/tmp/bc_session_audio_XXXXXX";
        W->root = ::mkdtemp(tmpl);
        W->recs = W->root / "recs";
        ::setenv("HOME", W->root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (W->root / "data").c_str(), 1);
        fs::create_directories(W->root / "data/app.brindlecast.desktop");
        std::ofstream(W->root / "data/app.brindlecast.desktop/recordings_folder.txt")
            << W->recs.string();

        ingest::make_machine(W->root / "machine");
        account::telemetry::set_fact_root((W->root / "machine").string());
        W->ingest = new ingest::Ingest;
        ::setenv("BRINDLECAST_WEB_BASE", (W->ingest->server().url() + "/").c_str(), 1);
        ::setenv("BRINDLECAST_TELEMETRY_KEY", ingest::KEY.c_str(), 1);
        account::TELEMETRY.set(account::Telemetry::load((W->root / "data").string()));

        W->pulse = new support::PulseServer;
        ASSERT_EQ(W->pulse->error(), "");
        W->pulse->null_sink("spk", "Speakers");
        W->pulse->null_sink("phones", "Headphones");
        W->pulse->null_sink("buds", "Earbuds");
        W->pulse->null_sink("mouth", "Mouth");
        W->pulse->remap_source("mic", "mouth.monitor", "Microphone");
        W->pulse->pactl({"set-default-sink", "spk"});
        W->pulse->pactl({"set-default-source", "mic"});
        W->voice = new Tone("mouth");
        ASSERT_TRUE(W->voice->playing());

        app::install_reporting();
        app::register_managed_state();
        app::register_commands(app::commands());
        engine::register_commands(app::commands()); // set_gain and the other live settings
        app::events::set_emitter(
            [](const std::string& e, const pj::Json& p) { W->events.add(e, p); });
    }
    void TearDown() override {
        app::stop(app::app_handle());
        account::telemetry::wait_idle();
        delete W->voice;
        delete W->pulse;
        delete W->ingest;
        fs::remove_all(W->root);
    }
};

// The start command's arguments: microphone to speakers with the voice given, no gate.
inline std::string start_args(std::string_view voice_id) {
    return std::string(
               R"({"args":{"inputId":"pulseaudio:mic","outputId":"pulseaudio:spk","voiceId":")") +
           std::string(voice_id) +
           R"(","quality":1,"gain":1,"gate":{"enabled":false,"sensitivity":0.555,"holdMs":120}}})";
}

inline float peak_of(const std::vector<float>& v, size_t from, size_t to) {
    float p = 0;
    for (size_t i = from; i < std::min(to, v.size()); ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

// Waits for real audio until the peak of the newest 100 ms satisfies pred.
template <class P> bool heard(support::Capture& cap, P pred) {
    size_t window = cap.rate() / 10;
    size_t have = cap.samples().size();
    for (size_t want = have + window; want < have + 60 * window; want += window) {
        if (!cap.wait_for(want)) return false;
        auto s = cap.samples();
        if (pred(peak_of(s, s.size() - window, s.size()))) return true;
    }
    return false;
}

// The events the ingest has received, in order.
inline std::vector<std::pair<std::string, pj::Json>> received() {
    account::telemetry::wait_idle();
    std::vector<std::pair<std::string, pj::Json>> out;
    for (const auto& r : W->ingest->server().requests()) {
        auto body = pj::parse(r.body);
        if (!body) continue;
        out.emplace_back((*body)["event"].get<std::string>(), (*body)["properties"]);
    }
    return out;
}
inline std::vector<pj::Json> received(const std::string& name, size_t from) {
    std::vector<pj::Json> out;
    auto all = received();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].first == name) out.push_back(all[i].second);
    return out;
}

inline size_t lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }
// Streams of the program, not counting the tone's own playback and the microphone's
// remapping of the mouth's monitor.
inline size_t sink_inputs() { return lines(W->pulse->pactl({"list", "short", "sink-inputs"})) - 1; }
inline size_t source_outputs() {
    return lines(W->pulse->pactl({"list", "short", "source-outputs"})) - 1;
}
inline size_t streams() { return sink_inputs() + source_outputs(); }

// Each test begins with no voice running and hear-myself off, and the events counted from
// here.
class Voice : public ::testing::Test {
protected:
    void SetUp() override {
        baseline = received().size();
        W->events.clear();
        call("hear_myself", R"({"hear":null})");
    }
    void TearDown() override {
        call("stop");
        call("hear_myself", R"({"hear":null})");
    }
    size_t count_stats(bool running) {
        size_t n = 0;
        for (const auto& s : W->events.of("stats"))
            n += s["running"].get<bool>() == running;
        return n;
    }
    size_t baseline = 0;
};

} // namespace session_fixture
