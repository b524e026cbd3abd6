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

#include "engine/recorder.hpp"
#include "tests/app/session_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pj = platform::json;
using session_support::call;
using session_support::text;
using session_support::value;

using namespace session_fixture;
// Drives the voice commands by name with JSON arguments and checks the outcome from several sides:
// sound captured at the sinks' monitors, the application state, page events, and usage events
// counted from a baseline. The helpers read saved recordings byte by byte, so a file is judged
// without the program's own reader. Tests share the world behind W, so a changed setting has to be
// put back. Registering the environment in a namespace-scope initialiser puts it in place before
// main runs; GoogleTest then owns the object, so it must not be deleted here.
const auto* ENV = ::testing::AddGlobalTestEnvironment(new Env);

const std::string START_ARGS = start_args("natural");

// A file that can't be opened gives an empty vector, not an error, so callers check the size
// before they index.
std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Copies the bytes because the offset may not be aligned for a uint32_t. The value is taken in the
// machine's byte order, which matches WAV only on a little-endian machine. There is no bounds
// check: at + 4 must not pass the end.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A complete 16-bit mono WAV file; answers its peak sample.
int expect_valid_wav(const fs::path& p, uint32_t rate) {
    auto b = bytes_of(p);
    EXPECT_GE(b.size(), 44u) << p;
    // EXPECT_GE doesn't leave the function, so this return keeps the fixed offsets below inside
    // the buffer. The 0 also fails the callers' check on the peak.
    if (b.size() < 44) return 0;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    uint32_t data = u32_at(b, 40);
    // The two lengths must agree with the file's real size. With 48000 samples the file has 96044
    // bytes, the data length is 96000 and the RIFF length is 96036.
    EXPECT_EQ(data, b.size() - 44) << "the final header counts every sample";
    EXPECT_EQ(u32_at(b, 4), data + 36);
    EXPECT_EQ(u32_at(b, 24), rate);
    // Bytes per second: one channel of two-byte samples, so 96000 at a rate of 48000.
    EXPECT_EQ(u32_at(b, 28), 2 * rate);
    EXPECT_EQ(b[22], 1) << "mono";
    EXPECT_EQ(b[34], 16) << "16-bit";
    int peak = 0;
    // Testing i + 1 leaves out an odd last byte instead of reading past the end.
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
    // The size test comes before the subtraction because an unsigned size below 44 would wrap to a
    // huge count. At 48000 Hz a window w is 2400 samples.
    size_t n = b.size() > 44 ? (b.size() - 44) / 2 : 0, w = rate / 20, windows = 0, loud = 0;
    // A partial window at the end is not counted: 49000 samples at 48000 Hz give 20 windows, and
    // the last 1000 samples are ignored.
    for (size_t at = 0; at + w <= n; at += w, ++windows) {
        int peak = 0;
        for (size_t k = at; k < at + w; ++k) {
            int16_t v;
            std::memcpy(&v, b.data() + 44 + 2 * k, 2);
            peak = std::max(peak, std::abs(int(v)));
        }
        // Adds 1 for a window whose peak passes 8000, about a quarter of full scale. One loud
        // sample is enough.
        loud += peak > 8000;
    }
    // With no whole window the share is 0, not a division by zero, so an empty recording fails the
    // caller's check.
    return windows ? double(loud) / double(windows) : 0.0;
}

TEST_F(Voice, AWholeSessionThroughTheCommands) {
    support::Capture spk("spk.monitor"), phones("phones.monitor");
    ASSERT_EQ(spk.error(), "");
    ASSERT_EQ(phones.error(), "");
    // With no voice running the answer is null; during a session the same command answers the
    // device's name, as the test that changes the hear device shows.
    EXPECT_EQ(text(call("hear_myself", R"({"hear":{"deviceId":"pulseaudio:phones","volume":1}})")),
              "null")
        << "armed until a voice runs";

    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    // Waiting for three records shows that they keep coming, and makes front() below valid.
    ASSERT_TRUE(W->events.wait_until([&] { return count_stats(true) >= 3; })) << "stats flow";
    auto first = W->events.of("stats").front();
    EXPECT_EQ(first["outputName"], "Speakers");
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.05f; })) << "the voice plays";
    EXPECT_TRUE(heard(phones, [](float p) { return p > 0.05f; })) << "and is heard on the phones";

    ASSERT_EQ(text(call("set_gain", R"({"gain":0})")), "null");
    EXPECT_TRUE(heard(spk, [](float p) { return p < 0.0005f; })) << "gain 0 silences the output";
    ASSERT_EQ(text(call("set_gain", R"({"gain":1})")), "null");
    // The tone has to be back before the recording starts, or the checks on the file's level would
    // fail.
    EXPECT_TRUE(heard(spk, [](float p) { return p > 0.05f; }));

    // Record about a second of real output.
    ASSERT_EQ(text(call("recording_start", R"({"label":"tone"})")), "null");
    // The capture's sample count serves as the clock: waiting for rate() more samples waits for
    // one second of sound. The second count is taken after recording_stop returns, so the
    // difference also covers the time the command took.
    size_t n0 = spk.samples().size();
    ASSERT_TRUE(spk.wait_for(n0 + spk.rate()));
    auto saved = call("recording_stop");
    size_t n1 = spk.samples().size();
    ASSERT_TRUE(saved.ok) << text(saved);
    pj::Json file = value(saved);
    ASSERT_TRUE(file.is_object()) << file.dump();
    EXPECT_EQ(file["name"], "tone.wav");
    double seconds = file["seconds"].get<double>();
    // For example, 52800 new samples at 48000 Hz are 1.1 s; the tolerance of 0.35 s covers the
    // delays around both commands.
    double heard_for = double(n1 - n0) / spk.rate();
    EXPECT_NEAR(seconds, heard_for, 0.35) << "the length matches the time recorded";
    int peak = expect_valid_wav(W->recs / "tone.wav", spk.rate());
    // 1600 of 32767 is just under 0.05, about the level the live captures are tested against.
    EXPECT_GT(peak, 1600) << "the tone is in the file";
    // The peak alone would pass with one short burst. Here, of 20 windows, at least 17 must be
    // loud.
    EXPECT_GT(tone_share(W->recs / "tone.wav", spk.rate()), 0.8) << "all along";
    ASSERT_EQ(W->events.of("recording_saved").size(), 1u);
    EXPECT_EQ(W->events.of("recording_saved")[0], file);

    auto list = value(call("recordings_list"));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["name"], "tone.wav");
    EXPECT_EQ(list[0]["seconds"].get<double>(), seconds);
    auto played = call("recording_file", R"({"name":"tone.wav"})");
    ASSERT_TRUE(played.ok);
    // std::get throws when the variant holds another type, so the type is asserted first.
    ASSERT_TRUE(std::holds_alternative<app::Bytes>(played.value));
    EXPECT_EQ(std::get<app::Bytes>(played.value), bytes_of(W->recs / "tone.wav"));

    ASSERT_EQ(text(call("stop")), "null");
    EXPECT_EQ(count_stats(false), 1u) << "the final record is sent";
    // The captures are streams on the same server, so they are closed before the count, which must
    // be zero.
    spk.close();
    phones.close();
    EXPECT_EQ(streams(), 0u) << "no stream stays open";

    auto started = received("voice_started", baseline);
    ASSERT_EQ(started.size(), 1u);
    // Compared as text to pin the digits: a float widened to double would print more of them after
    // 0.56.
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
    // The usage event carries the length rounded to a tenth, so 1.234 s arrives as 1.2, while the
    // command's answer and the page event keep the full value.
    EXPECT_EQ(received("recording_saved", baseline)[0]["seconds"].get<double>(),
              std::round(seconds * 10) / 10);
    EXPECT_EQ(received("hear_myself", baseline).size(), 1u);
}

TEST_F(Voice, FailedStartsReportTheirReason) {
    EXPECT_EQ(text(call("start", R"({"args":{"voiceId":"ghost","quality":1,"gain":1}})")),
              R"(error: "Voice ghost isn't installed")");
    // This voice is installed, so the start gets past the voice check and fails on the device id,
    // which has no colon. That is why its reason below is "other" and not "not_downloaded".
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
    // A failed start leaves none of the four slots filled.
    EXPECT_FALSE(st->engine || st->session || st->monitor || st->recording);
}

TEST_F(Voice, TwoStartsBackToBackLeaveOneSessionAndAWorkingMonitor) {
    // Armed before either start, so that the session left at the end must have a monitor as well.
    ASSERT_EQ(text(call("hear_myself", R"({"hear":{"deviceId":"pulseaudio:phones","volume":1}})")),
              "null");
    std::string a, b;
    // Each thread writes its own string and both are read after the joins, so they need no lock.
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
    // The engine's output plus the monitor. A first session left open beside the second would
    // raise this count and the one above.
    EXPECT_EQ(sink_inputs(), 2u);
    // Opened after the counts, because a capture is itself a source output.
    support::Capture phones("phones.monitor");
    ASSERT_EQ(phones.error(), "");
    EXPECT_TRUE(heard(phones, [](float p) { return p > 0.05f; })) << "the monitor has sound";
    phones.close();
    ASSERT_EQ(text(call("stop")), "null");
    // The later start replaces the running session and ends it, and stop ends the other, so two
    // starts give two of each ending event.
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
    // Only the beginning is compared, which leaves the rest of the engine's message free to
    // change.
    EXPECT_EQ(text(call("hear_myself", R"({"hear":{"deviceId":"nocolon","volume":1}})"))
                  .starts_with(R"(error: "Couldn't play the voice for you: bad device id nocolon)"),
              true);
    // The failed move doesn't fall back to the earbuds: the old monitor is gone and the voice's
    // own output is the one stream left.
    EXPECT_EQ(sink_inputs(), 1u);
    // Four calls with a device gave one event: the volume change, the move and the failed move
    // sent none.
    EXPECT_EQ(received("hear_myself", baseline).size(), 1u) << "only switching on is an event";
}

// The loudest sample of a 16-bit recording, as a float.
float recorded_peak(const std::filesystem::path& p) {
    // Doesn't look at the header; it skips 44 bytes and scales by 32767. A missing or shorter file
    // gives 0, which fails the caller's check.
    std::ifstream in(p, std::ios::binary);
    std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
    float peak = 0;
    for (size_t at = 44; at + 1 < b.size(); at += 2) {
        int16_t v;
        std::memcpy(&v, b.data() + at, 2);
        peak = std::max(peak, std::fabs(float(v) / 32767.0f));
    }
    return peak;
}

TEST_F(Voice, StoppingTheEngineMidRecordingStillLeavesAValidFile) {
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    support::Capture spk("spk.monitor");
    ASSERT_EQ(spk.error(), "");
    uint32_t rate = spk.rate();
    ASSERT_EQ(text(call("recording_start", R"({"label":"cut"})")), "null");
    // A null sink's monitor delivers silence whether or not anything plays: the proof that the
    // program plays is the voice itself at the speakers.
    ASSERT_TRUE(heard(spk, [](float p) { return p > 0.05f; })) << "the voice plays";
    const size_t playing = spk.samples().size();
    ASSERT_TRUE(spk.wait_for(playing + rate / 2)); // half a second more of it
    // Unlike the stop command, which saves an open recording, this ends the engine and the session
    // and leaves the recording for recording_stop to finish.
    app::stop_engine(app::app_handle());           // as before an update install
    {
        auto st = app::app_handle().state->lock();
        EXPECT_FALSE(st->engine || st->session);
        EXPECT_TRUE(st->recording) << "the recording stays in the state";
    }
    auto saved = call("recording_stop");
    ASSERT_TRUE(value(saved).is_object()) << text(saved);
    EXPECT_EQ(value(saved)["name"], "cut.wav");
    EXPECT_GT(expect_valid_wav(W->recs / "cut.wav", rate), 1600);
    EXPECT_GT(recorded_peak(W->recs / "cut.wav"), 0.05f) << "the recording holds the voice";

    // The exit path: the engine is stopped first, then the open recording is finished,
    // without an event.
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    ASSERT_EQ(text(call("recording_start", R"({"label":"exit"})")), "null");
    ASSERT_TRUE(heard(spk, [](float p) { return p > 0.05f; })) << "the voice plays again";
    size_t n0 = spk.samples().size();
    ASSERT_TRUE(spk.wait_for(n0 + rate / 2)); // half a second more of it
    // Drops the event from saving cut.wav, so that the check after on_exit sees only what the exit
    // path sends.
    W->events.clear();
    app::on_exit();
    EXPECT_TRUE(W->events.of("recording_saved").empty());
    EXPECT_GT(expect_valid_wav(W->recs / "exit.wav", rate), 1600);
    // About half a second or more was recorded, so 0.3 leaves a margin. A file whose length can't
    // be read counts as 0 and fails.
    EXPECT_GT(engine::recorder::wav_seconds(W->recs / "exit.wav").value_or(0), 0.3);
    auto st = app::app_handle().state->lock();
    // Here the recording's slot is empty too, which stop_engine alone did not do above.
    EXPECT_FALSE(st->engine || st->session || st->recording);
}

TEST_F(Voice, ThePerformanceReportIsOnlyForTheSessionItWatches) {
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    // The start instant is what identifies a session to the report. The state's lock lasts only
    // for this statement, so it is free again when the report runs.
    app::Instant started = app::app_handle().state->lock()->session->started;
    // An instant one nanosecond off stands for another session. The zero delay spares the test the
    // wait.
    app::report_perf_later(app::app_handle(), started - std::chrono::nanoseconds(1),
                           std::chrono::milliseconds(0));
    EXPECT_EQ(received("voice_perf", baseline).size(), 0u) << "another session's report";
    app::report_perf_later(app::app_handle(), started, std::chrono::milliseconds(0));
    auto perf = received("voice_perf", baseline);
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_EQ(perf[0]["quality"], 1);
    EXPECT_EQ(perf[0]["voice"], "natural");
    ASSERT_EQ(text(call("stop")), "null");
    // The instant is the one that matched before, but no session is running now, so the count
    // stays at 1.
    app::report_perf_later(app::app_handle(), started, std::chrono::milliseconds(0));
    EXPECT_EQ(received("voice_perf", baseline).size(), 1u) << "stopped: no report";
}

TEST_F(Voice, ARecordingThatCannotStartSaysWhy) {
    ASSERT_EQ(text(call("start", START_ARGS)), "null");
    fs::path setting = W->root / "data/app.brindlecast.desktop/recordings_folder.txt";
    // A regular file used as a parent folder: no directory can be made under it, which gives the
    // "Not a directory" error. Each temporary stream closes at the end of its statement, so the
    // text is on disk before the next command.
    std::ofstream(W->root / "plain") << "a file";
    std::ofstream(setting, std::ios::trunc) << (W->root / "plain" / "recs").string();
    EXPECT_EQ(text(call("recording_start", R"({"label":"x"})")),
              R"(error: "Couldn't start recording: Not a directory")");
    // Put back before the first ASSERT that could leave the test, because the setting lies in the
    // shared world and would spoil later recordings.
    std::ofstream(setting, std::ios::trunc) << W->recs.string();
    auto failed = received("recording_failed", baseline);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["stage"], "start");
    EXPECT_EQ(failed[0]["source"], "recording");
    EXPECT_EQ(failed[0]["error"], "Couldn't start recording: Not a directory");
    EXPECT_FALSE(app::app_handle().state->lock()->recording.has_value());
    // Starting twice keeps the first recording.
    ASSERT_EQ(text(call("recording_start", R"({"label":"twice"})")), "null");
    // The second start answers null like the first, so the caller gets no sign that its label was
    // ignored; the missing file and the saved name below show it.
    ASSERT_EQ(text(call("recording_start", R"({"label":"other"})")), "null");
    EXPECT_FALSE(fs::exists(W->recs / "other.wav"));
    ASSERT_EQ(text(call("stop")), "null");
    ASSERT_EQ(W->events.of("recording_saved").size(), 1u) << "stopping the voice saves it";
    EXPECT_EQ(W->events.of("recording_saved")[0]["name"], "twice.wav");
}

} // namespace
