// Voice sessions through the commands alone, on a private PulseAudio server, with the usage
// events checked where they arrive: a loopback ingest server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "account/telemetry.hpp"
#include "app/lib.hpp"
#include "app/session.hpp"
#include "engine/commands.hpp"
#include "engine/recorder.hpp"
#include "tests/account/ingest.hpp"
#include "tests/app/session_support.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/pulse.hpp"

namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
using session_support::call;
using session_support::text;
using session_support::value;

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
World* W = nullptr;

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

        app::register_managed_state();
        app::register_commands();
        engine::register_commands(); // set_gain and the other live settings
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
const auto* ENV = ::testing::AddGlobalTestEnvironment(new Env);

const char* START_ARGS =
    R"({"args":{"inputId":"pulseaudio:mic","outputId":"pulseaudio:spk","voiceId":"natural",)"
    R"("quality":1,"gain":1,"gate":{"enabled":false,"sensitivity":0.555,"holdMs":120}}})";

float peak_of(const std::vector<float>& v, size_t from, size_t to) {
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

std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A complete 16-bit mono WAV file; answers its peak sample.
int expect_valid_wav(const fs::path& p, uint32_t rate) {
    auto b = bytes_of(p);
    EXPECT_GE(b.size(), 44u) << p;
    if (b.size() < 44) return 0;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    uint32_t data = u32_at(b, 40);
    EXPECT_EQ(data, b.size() - 44) << "the final header counts every sample";
    EXPECT_EQ(u32_at(b, 4), data + 36);
    EXPECT_EQ(u32_at(b, 24), rate);
    EXPECT_EQ(u32_at(b, 28), 2 * rate);
    EXPECT_EQ(b[22], 1) << "mono";
    EXPECT_EQ(b[34], 16) << "16-bit";
    int peak = 0;
    for (size_t i = 44; i + 1 < b.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, b.data() + i, 2);
        peak = std::max(peak, std::abs(int(v)));
    }
    return peak;
}

// The share of 50 ms stretches of a recording in which the tone is heard.
double tone_share(const fs::path& p, uint32_t rate) {
    auto b = bytes_of(p);
    size_t n = b.size() > 44 ? (b.size() - 44) / 2 : 0, w = rate / 20, windows = 0, loud = 0;
    for (size_t at = 0; at + w <= n; at += w, ++windows) {
        int peak = 0;
        for (size_t k = at; k < at + w; ++k) {
            int16_t v;
            std::memcpy(&v, b.data() + 44 + 2 * k, 2);
            peak = std::max(peak, std::abs(int(v)));
        }
        loud += peak > 8000;
    }
    return windows ? double(loud) / double(windows) : 0.0;
}

// The events the ingest has received, in order.
std::vector<std::pair<std::string, pj::Json>> received() {
    account::telemetry::wait_idle();
    std::vector<std::pair<std::string, pj::Json>> out;
    for (const auto& r : W->ingest->server().requests()) {
        auto body = pj::parse(r.body);
        if (!body) continue;
        out.emplace_back((*body)["event"].get<std::string>(), (*body)["properties"]);
    }
    return out;
}
std::vector<pj::Json> received(const std::string& name, size_t from) {
    std::vector<pj::Json> out;
    auto all = received();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].first == name) out.push_back(all[i].second);
    return out;
}

size_t lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }
// Streams of the program, not counting the tone's own playback and the microphone's
// remapping of the mouth's monitor.
size_t sink_inputs() { return lines(W->pulse->pactl({"list", "short", "sink-inputs"})) - 1; }
size_t source_outputs() { return lines(W->pulse->pactl({"list", "short", "source-outputs"})) - 1; }
size_t streams() { return sink_inputs() + source_outputs(); }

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

TEST_F(Voice, AWholeSessionThroughTheCommands) {
    support::Capture spk("spk.monitor"), phones("phones.monitor");
    ASSERT_EQ(spk.error(), "");
    ASSERT_EQ(phones.error(), "");
    EXPECT_EQ(text(call("hear_myself", R"({"hear":{"deviceId":"pulseaudio:phones","volume":1}})")),
              "null")
        << "armed until a voice runs";

    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    ASSERT_TRUE(W->events.wait_until([&] { return count_stats(true) >= 3; })) << "stats flow";
    auto first = W->events.of("stats").front();
    EXPECT_EQ(first["outputName"], "Speakers");
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.05f; })) << "the voice plays";
    EXPECT_TRUE(heard(phones, [](float p) { return p > 0.05f; })) << "and is heard on the phones";

    ASSERT_EQ(text(call("set_gain", R"({"gain":0})")), "null");
    EXPECT_TRUE(heard(spk, [](float p) { return p < 0.0005f; })) << "gain 0 silences the output";
    ASSERT_EQ(text(call("set_gain", R"({"gain":1})")), "null");
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.05f; }));

    // Record about a second of real output.
    ASSERT_EQ(text(call("recording_start", R"({"label":"tone"})")), "null");
    size_t n0 = spk.samples().size();
    ASSERT_TRUE(spk.wait_for(n0 + spk.rate()));
    auto saved = call("recording_stop");
    size_t n1 = spk.samples().size();
    ASSERT_TRUE(saved.ok) << text(saved);
    pj::Json file = value(saved);
    ASSERT_TRUE(file.is_object()) << file.dump();
    EXPECT_EQ(file["name"], "tone.wav");
    double seconds = file["seconds"].get<double>();
    double heard_for = double(n1 - n0) / spk.rate();
    EXPECT_NEAR(seconds, heard_for, 0.35) << "the length matches the time recorded";
    int peak = expect_valid_wav(W->recs / "tone.wav", spk.rate());
    EXPECT_GT(peak, 1600) << "the tone is in the file";
    EXPECT_GT(tone_share(W->recs / "tone.wav", spk.rate()), 0.8) << "all along";
    ASSERT_EQ(W->events.of("recording_saved").size(), 1u);
    EXPECT_EQ(W->events.of("recording_saved")[0], file);

    auto list = value(call("recordings_list"));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["name"], "tone.wav");
    EXPECT_EQ(list[0]["seconds"].get<double>(), seconds);
    auto played = call("recording_file", R"({"name":"tone.wav"})");
    ASSERT_TRUE(played.ok);
    ASSERT_TRUE(std::holds_alternative<app::Bytes>(played.value));
    EXPECT_EQ(std::get<app::Bytes>(played.value), bytes_of(W->recs / "tone.wav"));

    ASSERT_EQ(text(call("stop")), "null");
    EXPECT_EQ(count_stats(false), 1u) << "the final record is sent";
    spk.close();
    phones.close();
    EXPECT_EQ(streams(), 0u) << "no stream stays open";

    auto started = received("voice_started", baseline);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["gate_sensitivity"].dump(), "0.56");
    EXPECT_EQ(started[0]["gate_hold_ms"], 120);
    EXPECT_EQ(started[0]["gate_enabled"], false);
    EXPECT_EQ(started[0]["echo_engine"], "webrtc");
    EXPECT_EQ(started[0]["echo_cancel"], false);
    EXPECT_EQ(started[0]["quality"], 1);
    EXPECT_EQ(started[0]["voice"], "natural");
    EXPECT_TRUE(started[0]["echo_tuning"].is_object());
    auto used = received("voice_used", baseline);
    auto stopped = received("voice_stopped", baseline);
    ASSERT_EQ(used.size(), 1u);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(used[0]["voice"], "natural");
    EXPECT_TRUE(stopped[0]["latency_ms"].get<double>() > 0) << stopped[0].dump();
    EXPECT_EQ(stopped[0]["quality"], 1);
    EXPECT_EQ(received("recording_started", baseline).size(), 1u);
    ASSERT_EQ(received("recording_saved", baseline).size(), 1u);
    EXPECT_EQ(received("recording_saved", baseline)[0]["seconds"].get<double>(),
              std::round(seconds * 10) / 10);
    EXPECT_EQ(received("hear_myself", baseline).size(), 1u);
}

TEST_F(Voice, FailedStartsReportTheirReason) {
    EXPECT_EQ(text(call("start", R"({"args":{"voiceId":"ghost","quality":1,"gain":1}})")),
              R"(error: "Voice ghost isn't installed")");
    auto bad = call("start",
                    R"({"args":{"voiceId":"natural","quality":1,"gain":1,"outputId":"nocolon"}})");
    ASSERT_FALSE(bad.ok);
    std::string engine_text = value(bad).get<std::string>();
    EXPECT_TRUE(engine_text.starts_with("bad device id nocolon")) << engine_text;
    auto failed = received("voice_start_failed", baseline);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0]["reason"], "not_downloaded");
    EXPECT_EQ(failed[0]["source"], "start");
    EXPECT_EQ(failed[0]["error"], "Voice ghost isn't installed");
    EXPECT_EQ(failed[0]["voice"], "ghost");
    EXPECT_EQ(failed[1]["reason"], "other");
    EXPECT_EQ(received("voice_started", baseline).size(), 0u);
    auto st = app::app_handle().state->lock();
    EXPECT_FALSE(st->engine || st->session || st->monitor || st->recording);
}

TEST_F(Voice, TwoStartsBackToBackLeaveOneSessionAndAWorkingMonitor) {
    ASSERT_EQ(text(call("hear_myself", R"({"hear":{"deviceId":"pulseaudio:phones","volume":1}})")),
              "null");
    std::string a, b;
    std::thread first([&] { a = text(call("start", START_ARGS)); });
    std::thread second([&] { b = text(call("start", START_ARGS)); });
    first.join();
    second.join();
    EXPECT_EQ(a, "null");
    EXPECT_EQ(b, "null");
    {
        auto st = app::app_handle().state->lock();
        EXPECT_TRUE(st->engine && st->session && st->monitor);
        EXPECT_FALSE(st->recording);
    }
    // One engine (its input and output) and one monitor are open.
    EXPECT_EQ(source_outputs(), 1u);
    EXPECT_EQ(sink_inputs(), 2u);
    support::Capture phones("phones.monitor");
    ASSERT_EQ(phones.error(), "");
    EXPECT_TRUE(heard(phones, [](float p) { return p > 0.05f; })) << "the monitor has sound";
    phones.close();
    ASSERT_EQ(text(call("stop")), "null");
    EXPECT_EQ(received("voice_started", baseline).size(), 2u);
    EXPECT_EQ(received("voice_used", baseline).size(), 2u) << "each session ended once";
    EXPECT_EQ(received("voice_stopped", baseline).size(), 2u);
    EXPECT_EQ(streams(), 0u);
}

TEST_F(Voice, ChangingTheHearDeviceMovesTheMonitor) {
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    EXPECT_EQ(text(call("hear_myself", R"({"hear":{"deviceId":"pulseaudio:phones","volume":1}})")),
              R"("Headphones")");
    EXPECT_EQ(
        text(call("hear_myself", R"({"hear":{"deviceId":"pulseaudio:phones","volume":0.5}})")),
        R"("Headphones")")
        << "a volume change keeps the monitor";
    support::Capture buds("buds.monitor");
    ASSERT_EQ(buds.error(), "");
    EXPECT_EQ(text(call("hear_myself", R"({"hear":{"deviceId":"pulseaudio:buds","volume":1}})")),
              R"("Earbuds")");
    EXPECT_TRUE(heard(buds, [](float p) { return p > 0.05f; }));
    buds.close();
    EXPECT_EQ(sink_inputs(), 2u) << "the old monitor was closed";
    EXPECT_EQ(text(call("hear_myself", R"({"hear":{"deviceId":"nocolon","volume":1}})"))
                  .starts_with(R"(error: "Couldn't play the voice for you: bad device id nocolon)"),
              true);
    EXPECT_EQ(sink_inputs(), 1u);
    EXPECT_EQ(received("hear_myself", baseline).size(), 1u) << "only switching on is an event";
}

TEST_F(Voice, StoppingTheEngineMidRecordingStillLeavesAValidFile) {
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    support::Capture spk("spk.monitor");
    ASSERT_EQ(spk.error(), "");
    uint32_t rate = spk.rate();
    ASSERT_EQ(text(call("recording_start", R"({"label":"cut"})")), "null");
    ASSERT_TRUE(spk.wait_for(rate / 2));
    app::stop_engine(app::app_handle()); // as before an update install
    {
        auto st = app::app_handle().state->lock();
        EXPECT_FALSE(st->engine || st->session);
        EXPECT_TRUE(st->recording) << "the recording stays in the state";
    }
    auto saved = call("recording_stop");
    ASSERT_TRUE(value(saved).is_object()) << text(saved);
    EXPECT_EQ(value(saved)["name"], "cut.wav");
    EXPECT_GT(expect_valid_wav(W->recs / "cut.wav", rate), 1600);

    // The exit path: the engine is stopped first, then the open recording is finished,
    // without an event.
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    ASSERT_EQ(text(call("recording_start", R"({"label":"exit"})")), "null");
    size_t n0 = spk.samples().size();
    ASSERT_TRUE(spk.wait_for(n0 + rate / 2));
    W->events.clear();
    app::on_exit();
    EXPECT_TRUE(W->events.of("recording_saved").empty());
    EXPECT_GT(expect_valid_wav(W->recs / "exit.wav", rate), 1600);
    EXPECT_GT(engine::recorder::wav_seconds(W->recs / "exit.wav").value_or(0), 0.3);
    auto st = app::app_handle().state->lock();
    EXPECT_FALSE(st->engine || st->session || st->recording);
}

TEST_F(Voice, ThePerformanceReportIsOnlyForTheSessionItWatches) {
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    app::Instant started = app::app_handle().state->lock()->session->started;
    app::report_perf_later(app::app_handle(), started - std::chrono::nanoseconds(1),
                           std::chrono::milliseconds(0));
    EXPECT_EQ(received("voice_perf", baseline).size(), 0u) << "another session's report";
    app::report_perf_later(app::app_handle(), started, std::chrono::milliseconds(0));
    auto perf = received("voice_perf", baseline);
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_EQ(perf[0]["quality"], 1);
    EXPECT_EQ(perf[0]["voice"], "natural");
    ASSERT_EQ(text(call("stop")), "null");
    app::report_perf_later(app::app_handle(), started, std::chrono::milliseconds(0));
    EXPECT_EQ(received("voice_perf", baseline).size(), 1u) << "stopped: no report";
}

TEST_F(Voice, ARecordingThatCannotStartSaysWhy) {
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    fs::path setting = W->root / "data/app.brindlecast.desktop/recordings_folder.txt";
    std::ofstream(W->root / "plain") << "a file";
    std::ofstream(setting, std::ios::trunc) << (W->root / "plain" / "recs").string();
    EXPECT_EQ(text(call("recording_start", R"({"label":"x"})")),
              R"(error: "Couldn't start recording: Not a directory")");
    std::ofstream(setting, std::ios::trunc) << W->recs.string();
    auto failed = received("recording_failed", baseline);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["stage"], "start");
    EXPECT_EQ(failed[0]["source"], "recording");
    EXPECT_EQ(failed[0]["error"], "Couldn't start recording: Not a directory");
    EXPECT_FALSE(app::app_handle().state->lock()->recording.has_value());
    // Starting twice keeps the first recording.
    ASSERT_EQ(text(call("recording_start", R"({"label":"twice"})")), "null");
    ASSERT_EQ(text(call("recording_start", R"({"label":"other"})")), "null");
    EXPECT_FALSE(fs::exists(W->recs / "other.wav"));
    ASSERT_EQ(text(call("stop")), "null");
    ASSERT_EQ(W->events.of("recording_saved").size(), 1u) << "stopping the voice saves it";
    EXPECT_EQ(W->events.of("recording_saved")[0]["name"], "twice.wav");
}

} // namespace
