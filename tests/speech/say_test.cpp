// The say pipeline: WAV bytes and reading, trimming, the built-in road's arithmetic on a voice
// of the test's own, and the outside road with the real espeak-ng and with stub programs that
// fail in each way.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "speech/say.hpp"
#include "tests/support/files.hpp"
#include "tests/support/speech.hpp"
#include "voice/load.hpp"
#include "voice/voice_file.hpp"

namespace fs = std::filesystem;
using namespace speech::say;

namespace {

// The voices in the source tree; the tests below load "robot" as an effect voice and "wren" as an
// AI voice.
const fs::path kVoices = fs::path(BC_SOURCE_DIR) / "resources/voices";

// Reads four little-endian bytes, so C0 5D 00 00 gives 24000. Each byte is widened to unsigned
// before its shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int. The
// caller must make sure that at + 3 is inside b.
uint32_t u32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
// The two bytes are joined unsigned and then reinterpreted, so 01 80 gives -32767.
int16_t s16(const Bytes& b, size_t at) {
    return int16_t(uint16_t(b[at]) | uint16_t(b[at + 1]) << 8);
}

// Samples are taken from byte 44 on, which fits only the plain header that wav_bytes writes. An
// odd byte at the end is left out.
std::vector<int16_t> pcm(const Bytes& b) {
    std::vector<int16_t> out;
    for (size_t i = 44; i + 1 < b.size(); i += 2)
        out.push_back(s16(b, i));
    return out;
}

TEST(WavBytes, HeaderAndTruncatingConversion) {
    auto empty = wav_bytes({}, 24000);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 44u);
    EXPECT_EQ(std::string(empty->begin(), empty->begin() + 4), "RIFF");
    // The size at byte 4 leaves out the first eight bytes, so a file of 44 bytes says 36. Byte 28
    // holds bytes per second: 24000 mono samples of two bytes each make 48000.
    EXPECT_EQ(u32(*empty, 4), 36u);
    EXPECT_EQ(u32(*empty, 24), 24000u);
    EXPECT_EQ(u32(*empty, 28), 48000u);
    EXPECT_EQ(u32(*empty, 40), 0u);

    // The values tell truncating from rounding: 0.99999 * 32767 is about 32766.7 and gives 32766,
    // and 0.5 gives 16383 from 16383.5. Anything beyond full scale is clamped to plus or minus
    // 32767, so -32768 does not appear, and NaN becomes silence.
    std::vector<float> x = {1.5f, -1.5f, 0.99999f, -0.99999f, std::nanf(""), 0.5f, 0.0f};
    auto b = wav_bytes(x, 22050);
    ASSERT_TRUE(b);
    EXPECT_EQ(u32(*b, 40), 2 * x.size());
    EXPECT_EQ(u32(*b, 4), 36 + 2 * x.size());
    EXPECT_EQ(pcm(*b), (std::vector<int16_t>{32767, -32767, 32766, -32766, 0, 16383, 0}));
}

// Writes x as a WAV file; with two channels the samples are interleaved, and the count passed on
// is of samples, not frames. It must return void because ASSERT_NE returns from the function it
// stands in. A failure there ends this helper but not the test that called it.
void write_sf(const fs::path& p, int format, int channels, int rate, const std::vector<float>& x) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_write_float(f, x.data(), sf_count_t(x.size()));
    // Closing completes the header, so the file can be read back only after this.
    sf_close(f);
}

TEST(ReadWav, MixesToMonoAndScalesIntegers) {
    support::TempDir dir;
    // Two frames, each averaged: 0.5 and -0.5 give 0, and 1.0 and 0.0 give 0.5.
    write_sf(dir / "stereo.wav", SF_FORMAT_FLOAT, 2, 16000, {0.5f, -0.5f, 1.0f, 0.0f});
    auto s = read_wav(dir / "stereo.wav");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->first, (std::vector<float>{0.0f, 0.5f}));
    EXPECT_EQ(s->second, 16000u);

    write_sf(dir / "pcm.wav", SF_FORMAT_PCM_16, 1, 22050, {0.5f});
    auto p = read_wav(dir / "pcm.wav");
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->first.size(), 1u);
    // The half is stored as the integer 16384, and reading divides by 32768, which gives exactly
    // 0.5.
    EXPECT_FLOAT_EQ(p->first[0], 16384.0f / 32768.0f);
    EXPECT_EQ(p->second, 22050u);

    support::write_file(dir / "junk.wav", "not a wav file at all");
    EXPECT_FALSE(read_wav(dir / "junk.wav"));
    EXPECT_FALSE(read_wav(dir / "missing.wav"));
}

TEST(Tidy, KeepsFiftyMillisecondsAroundTheSoundAndNormalises) {
    // Sound runs from 3000 to 4000, which is 1001 samples counting both ends, and 50 ms at 24 kHz
    // is 1200 samples on each side. So y[1200] is x[3000] and y[2200] is x[4000]. The peak of 0.5
    // is raised to 0.89, a factor of 1.78, which takes -0.25 to -0.445.
    std::vector<float> x(10000, 0.0f);
    x[3000] = 0.5f;
    x[4000] = -0.25f;
    auto y = tidy(x, 24000);
    ASSERT_EQ(y.size(), 1200u + 1001u + 1200u);
    EXPECT_FLOAT_EQ(y[1200], 0.89f);
    EXPECT_FLOAT_EQ(y[2200], -0.445f);
    // Too quiet to tell sound from silence: kept whole, level alone.
    std::vector<float> quiet(500, 0.0001f);
    EXPECT_EQ(tidy(quiet, 24000), quiet);
    // Near the ends the padding stops at the list's bounds.
    std::vector<float> edge = {0.5f, 0.0f, 0.0f};
    EXPECT_EQ(tidy(edge, 24000).size(), 3u);
}

// A voice whose decoder echoes its job: each frame's audio is 240 copies of the job's bin, or
// nothing for the frames listed as silent.
struct EchoVoice : Voice {
    float f0 = 210.0f;
    unsigned bins = 360;
    float per_octave = 48.0f;
    // Pitch entries in Hz since the last reset. The jobs below are kept across resets.
    std::vector<float> track;
    std::vector<voice::DecJob> jobs;
    // Indexes into jobs, so they count render calls over the voice's whole life.
    std::set<size_t> silent;
    int resets = 0;
    float target_f0() const override { return f0; }
    unsigned pitch_bins() const override { return bins; }
    float pitch_bins_per_octave() const override { return per_octave; }
    void reset() override {
        ++resets;
        track.clear();
    }
    void push_pitch(float hz) override { track.push_back(hz); }
    std::expected<void, std::string> render(const voice::DecJob& job,
                                            std::vector<float>& out) override {
        // The job is recorded before the silence check, so jobs.size() - 1 is the index of this
        // very job and silent frames are still counted.
        jobs.push_back(job);
        if (silent.count(jobs.size() - 1)) return {};
        // The bin can be read back from the audio: bin 1000 gives samples of 0.1.
        out.insert(out.end(), 240, float(job.bin) * 1e-4f);
        return {};
    }
};

// Makes one frame per bin, with values that reveal their frame: frame 2 has phone values 2 and
// 2.5, log_amp 20 and feats 200, 201 and 202. A test can therefore tell which frame each part of a
// job was taken from.
Frames frames_of(std::vector<int64_t> bins) {
    Frames f;
    // The count is taken first because bins is moved from on the next line.
    size_t n = bins.size();
    f.frame_bins = std::move(bins);
    for (size_t i = 0; i < n; ++i) {
        f.phone_feats.push_back(float(i));
        f.phone_feats.push_back(float(i) + 0.5f);
        f.log_amp.push_back(float(i) * 10);
        for (int k = 0; k < 3; ++k)
            f.feats.push_back(float(i) * 100 + float(k));
    }
    return f;
}

TEST(BuiltInRoad, ShiftsThePitchIntoTheVoiceInWholeSemitones) {
    // The shift is 12 * log2(target / speaker) rounded to whole semitones, and at 48 bins an
    // octave a semitone is 4 bins. From 190 to 380 Hz is one octave, so 12 semitones or 48 bins.
    // From 100 to 150 Hz is 7.02 semitones, so 28 bins and not 28.08.
    struct Case {
        std::optional<float> speaker_hz;
        float target;
        int64_t shift; // in bins at 48 a octave
    } cases[] = {
        {std::nullopt, 380.0f, 48},                        // 190 Hz reference, +12 semitones
        {std::nullopt, 3000.0f, 96},                       // clamped to +24
        {std::nullopt, 10.0f, -96},                        // clamped to -24
        {200.0f, 200.0f, 0},         {100.0f, 150.0f, 28}, // +7.02 semitones round to +7 = 28 bins
    };
    for (const auto& c : cases) {
        EchoVoice v;
        v.f0 = c.target;
        auto out = render_frames(frames_of({100, 100, 100}), c.speaker_hz, v);
        ASSERT_TRUE(out) << out.error();
        for (const auto& j : v.jobs)
            EXPECT_EQ(j.bin, 100 + c.shift) << c.target;
        ASSERT_EQ(v.track.size(), 4u);
        // Bin 0 stands for 55 Hz and each 48 bins double it, so bin 148 in the first case is about
        // 466.2 Hz. The pitch pushed must agree with the shifted bin in the jobs.
        EXPECT_FLOAT_EQ(v.track.back(), 55.0f * std::exp2(float(100 + c.shift) / 48.0f));
    }
}

TEST(BuiltInRoad, PairsFramesAsLiveConversionDoesAndClampsBins) {
    EchoVoice v;
    // With only 120 bins, a shift of 96 pushes the upper frames past the top: 30 becomes 126 and
    // 119 becomes 215, and both end at 119.
    v.bins = 120;
    v.f0 = 190.0f * 4; // +24 semitones = +96 bins
    auto f = frames_of({1, 10, 20, 30, 119});
    auto out = render_frames(f, std::nullopt, v);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(v.resets, 1);
    ASSERT_EQ(v.jobs.size(), 5u);
    // a = |i - 1| and c = |i - 2|, capped at n - 1.
    const size_t a[] = {1, 0, 1, 2, 3}, c[] = {2, 1, 0, 1, 2};
    const int64_t shifted[] = {97, 106, 116, 119, 119}; // clamped to 1 .. bins - 1
    // One job mixes three frames. The phone values come from frame i, the first side value from
    // log_amp of frame a, and the bin and the other side values from frame c. For i = 0 the
    // indexes mirror at the start to a = 1 and c = 2; for i = 4 they are 3 and 2.
    for (size_t i = 0; i < 5; ++i) {
        const auto& j = v.jobs[i];
        EXPECT_EQ(j.phone, (std::vector<float>{float(i), float(i) + 0.5f})) << i;
        EXPECT_EQ(j.bin, shifted[c[i]]) << i;
        EXPECT_EQ(j.side[0], float(a[i]) * 10) << i;
        EXPECT_EQ(j.side[1], float(c[i]) * 100) << i;
        EXPECT_EQ(j.side[3], float(c[i]) * 100 + 2) << i;
    }
    // n + 1 pitch entries, the last repeating the last frame's.
    ASSERT_EQ(v.track.size(), 6u);
    EXPECT_EQ(v.track[4], v.track[5]);
    ASSERT_EQ(out->size(), 5u * 240u);
}

TEST(BuiltInRoad, AReaderCountingOctavesDifferentlyIsRescaledFirst) {
    EchoVoice v; // 48 bins an octave, 210 Hz: +2 semitones from 190 Hz = +8 bins
    auto f = frames_of({24, 24, 24});
    // The order matters: rescaling first gives 24 * 2 + 8 = 56, while shifting first would give
    // (24 + 8) * 2 = 64.
    f.bins_per_octave = 24; // the reader's 24 is the voice's 48
    auto out = render_frames(f, 190.0f, v);
    ASSERT_TRUE(out) << out.error();
    for (const auto& j : v.jobs)
        EXPECT_EQ(j.bin, 48 + 8);
}

TEST(BuiltInRoad, OneFrameSilentFramesAndTheLevel) {
    EchoVoice one;
    // For a single frame |i - 1| would be 1, beyond the list; the cap at n - 1 brings it back to
    // frame 0.
    auto single = render_frames(frames_of({50}), 190.0f, one);
    ASSERT_TRUE(single);
    ASSERT_EQ(one.jobs.size(), 1u);
    EXPECT_EQ(one.jobs[0].side[0], 0.0f); // a = c = 0
    EXPECT_EQ(one.track.size(), 2u);

    EchoVoice quiet;
    quiet.silent = {0, 1, 2};
    auto none = render_frames(frames_of({50, 60, 70}), 190.0f, quiet);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "frames without audio add nothing, and that is no error";

    // The level: twice the sample, a soft knee above 0.8.
    EchoVoice loud;
    loud.f0 = 190.0f;
    // So many bins keep the clamp away from bins 1000 and 6000, which are chosen for the sample
    // levels they produce.
    loud.bins = 100000;
    auto y = render_frames(frames_of({1000, 1000, 1000}), 190.0f, loud); // 0.1 -> 0.2
    ASSERT_TRUE(y);
    EXPECT_FLOAT_EQ((*y)[0], 0.2f);
    EchoVoice hot;
    hot.bins = 100000;
    hot.f0 = 190.0f;
    // Doubling 0.6 gives 1.2, which is 0.4 over the knee; 0.8 + 0.2 * tanh(2) is about 0.993, so
    // the result stays below full scale.
    auto z = render_frames(frames_of({6000, 6000, 6000}), 190.0f, hot); // 0.6 -> 1.2 -> knee
    ASSERT_TRUE(z);
    EXPECT_NEAR((*z)[0], 0.8f + 0.2f * std::tanh(0.4f / 0.2f), 1e-6);

    EchoVoice empty;
    EXPECT_EQ(render_frames(Frames{}, 190.0f, empty).error(), "Type what the voice should say.");
}

// Stub programs on a PATH of the test's own.
struct StubPath {
    support::TempDir dir{"bc-stubs"};
    // Copied into a string because the pointer from getenv may no longer be good after setenv.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Without keep_system the stub folder is all there is, so a script can use only shell
    // built-ins and absolute paths such as /bin/cp. With it, the stubs come first and win over
    // installed programs of the same name.
    explicit StubPath(bool keep_system) {
        std::string path = dir.path.string();
        if (keep_system) path += ":" + old;
        setenv("PATH", path.c_str(), 1);
    }
    ~StubPath() { setenv("PATH", old.c_str(), 1); }
    void program(const std::string& name, const std::string& script) {
        // The interpreter is given by absolute path, so a stub starts even when PATH holds nothing
        // but the stubs. The file must then be made executable before it can be run by name.
        support::write_file(dir / name, "#!/bin/sh\n" + script + "\n");
        ::chmod((dir / name).c_str(), 0755);
    }
};

TEST(OutsideRoad, RealEspeakWithoutAndWithAnEffectVoice) {
    if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "no espeak-ng";
    support::TempDir scratch;
    auto plain = say("  Hello there, how are you today?  ", nullptr, scratch.path, std::nullopt,
                     std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(u32(*plain, 24), 22050u) << "espeak-ng's own rate";
    auto s = pcm(*plain);
    ASSERT_GT(s.size(), 22050u / 2);
    int peak = 0;
    for (int16_t v : s)
        peak = std::max(peak, std::abs(int(v)));
    EXPECT_EQ(peak, 29162) << "0.89 of full scale, truncated";
    // 50 ms of padding before the first sound.
    size_t first = 0;
    // The threshold is 1% of the peak, about 291. The allowance is 1102 samples, or 50 ms, plus
    // 400 for a slow start of the sound.
    while (first < s.size() && std::abs(s[first]) <= 0.01 * 32767 * 0.89)
        ++first;
    EXPECT_LE(first, 22050u / 20 + 400);
    EXPECT_TRUE(fs::is_empty(scratch.path)) << "both scratch files are gone";

    auto text = platform::json::read_file((kVoices / "robot" / "voice.json").string());
    ASSERT_TRUE(text);
    auto vf = voice::VoiceFile::deserialize(*text);
    ASSERT_TRUE(vf) << vf.error();
    auto loaded = voice::load_voice(*vf, kVoices / "robot", 1, {}, false);
    // The error is read only if loading failed, since asking a successful result for its error is
    // undefined.
    ASSERT_TRUE(loaded && loaded->converter) << (loaded ? "" : loaded.error().text);
    // Asking for "model" makes no difference here: an effect voice is still read by the outside
    // program and then converted, hence the new rate.
    auto robot = say("Hello there", &*loaded->converter, scratch.path, true, "model");
    ASSERT_TRUE(robot) << robot.error();
    EXPECT_EQ(u32(*robot, 24), 48000u) << "an effect voice converts at 48 kHz";
    EXPECT_TRUE(fs::is_empty(scratch.path));
}

TEST(OutsideRoad, FailureTexts) {
    const std::string engine = "This computer's speech engine didn't work: ";
    const std::string needs = "Text to speech needs espeak-ng (sudo apt install espeak-ng). ";
    support::TempDir scratch, files;
    auto empty = wav_bytes({}, 16000);
    // A valid WAV file with no samples. The stub finds it through the environment variable, which
    // the programs started by say inherit.
    support::write_file(files / "empty.wav", std::string(empty->begin(), empty->end()));
    setenv("EMPTY_WAV", (files / "empty.wav").c_str(), 1);
    // In the first two cases espeak-ng is absent, and the reason shown is what espeak wrote,
    // trimmed, or nothing if it wrote nothing. The WAV stubs walk their arguments and treat the
    // one after -w as the output file. The closing shift leaves the loop with status 0, so those
    // programs count as having succeeded and the failure must come from the file itself.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> programs;
        std::string error;
    } cases[] = {
        {"all three fail: espeak's own words",
         {{"espeak", "echo '  bad voice  ' >&2; exit 1"}, {"pico2wave", "exit 3"}},
         engine + needs + "bad voice"},
        {"espeak silent on failure",
         {{"espeak", "exit 1"}, {"pico2wave", "exit 1"}},
         engine + needs},
        {"none installed", {}, engine + needs + "No such file or directory"},
        {"not a WAV",
         {{"espeak-ng",
           "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && echo junk > \"$2\"; shift; done"}},
         ""},
        {"no sound",
         {{"espeak-ng",
           "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && /bin/cp \"$EMPTY_WAV\" \"$2\"; shift; done"}},
         "The speech engine made no sound."},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no stub is left over from the one before.
        StubPath stubs(false);
        for (const auto& [name, script] : c.programs)
            stubs.program(name, script);
        auto r = say("Hello", nullptr, scratch.path, std::nullopt, std::nullopt);
        ASSERT_FALSE(r) << c.name;
        // An empty error means that the reason depends on the WAV reader's wording, so only the
        // start of the message is compared.
        if (c.error.empty())
            EXPECT_EQ(r.error().rfind(engine, 0), 0u) << c.name << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.error) << c.name;
        // The scratch files must be gone after a failure too, not only after a success.
        EXPECT_TRUE(fs::is_empty(scratch.path)) << c.name;
    }
    EXPECT_EQ(say(" \t\n", nullptr, scratch.path, std::nullopt, std::nullopt).error(),
              "Type what the voice should say.");
}

TEST(OutsideRoad, ProgramVoiceAndALineThatLooksLikeAnOption) {
    support::TempDir scratch;
    StubPath stubs(false);
    // espeak-ng and espeak fail; pico2wave records its arguments and fails too.
    stubs.program("espeak-ng",
                  "echo \"$@\" >> " + (stubs.dir / "espeak-ng.args").string() + "; exit 1");
    // One argument to a line makes the order visible: "--" has to come right before the text, or a
    // line such as "--help me" would be taken for an option.
    stubs.program("pico2wave", "for a in \"$@\"; do echo \"$a\"; done > " +
                                   (stubs.dir / "pico.args").string() + "; exit 1");
    struct Case {
        std::optional<bool> high;
        const char* voice;
    } cases[] = {{std::nullopt, "-v en -s"}, {true, "-v en+f3 -s"}, {false, "-v en+m3 -s"}};
    // The espeak-ng stub appends, so later cases also see earlier lines. The check still holds
    // because none of the three patterns contains another: "-v en -s" does not occur in "-v en+f3
    // -s". The calls themselves are expected to fail, so their results are dropped.
    for (const auto& c : cases) {
        (void)say("--help me", nullptr, scratch.path, c.high, std::nullopt);
        EXPECT_NE(support::read_file(stubs.dir / "espeak-ng.args").find(c.voice), std::string::npos)
            << c.voice;
    }
    std::string pico = support::read_file(stubs.dir / "pico.args");
    EXPECT_NE(pico.find("\n--\n--help me\n"), std::string::npos) << pico;
}

// Whether a process has ended (gone, or a zombie waiting for its parent).
bool ended(pid_t pid) {
    // A killed process takes a moment to go, so this looks up to 200 times, 10 ms apart, about two
    // seconds in all, before it says that the process is still running.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The program name stands in parentheses and may itself contain spaces or a ")", so the
        // state letter is looked for two places after the last one: in "12 (sleep) Z 1" that is
        // the Z.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Run, TheLimitHoldsUntilTheProgramExitsAndEndsWhatItStarted) {
    support::TempDir dir;
    const std::string left = (dir / "left.pid").string();
    using std::chrono::milliseconds;
    // Closing standard error is not the end of a program, so the second and third cases must still
    // hit the limit. The fourth is the reverse: the program exits at once while its child holds
    // standard error open for 30 seconds. Waiting for the end of that stream would run into the
    // 20-second limit and give an error, so success shows that the exit alone decides.
    struct Case {
        const char* name;
        std::string script;
        milliseconds limit;
        std::optional<std::string> error; // none: success
        bool leaves_child;
    } cases[] = {
        {"hangs", "sleep 30", milliseconds(200), "it did not finish in time", false},
        {"closes its standard error, then hangs", "exec 2>&-; sleep 30", milliseconds(300),
         "it did not finish in time", false},
        {"starts a child, closes standard error, hangs",
         "sleep 30 & echo $! > " + left + "; exec 2>&-; sleep 30", milliseconds(300),
         "it did not finish in time", true},
        {"exits while its child keeps standard error open",
         "sleep 30 & echo $! > " + left + "; exit 0", milliseconds(20000), std::nullopt, true},
        {"fails after writing its reason", "echo '  no voice  ' >&2; exit 3", milliseconds(5000),
         "no voice", false},
        {"succeeds", "true", milliseconds(5000), std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Removes the pid left by an earlier case, so that each case that leaves a child is
        // checked against its own.
        fs::remove(left, ec);
        auto r = run({"sh", "-c", c.script}, c.limit);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        }
        if (c.leaves_child) {
            // The script wrote the pid with echo, and stoi stops at the line end after it.
            pid_t child = std::stoi(support::read_file(left));
            EXPECT_TRUE(ended(child)) << c.name << ": the program's group is ended with it";
        }
    }
    // Prints 400 zeros turned into the letter x, so 100 characters have to be cut.
    auto cut = run({"sh", "-c", "printf '%0400d' 0 | tr 0 x >&2; exit 2"});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), std::string(300, 'x')) << "stderr cut to 300 characters";
}

// A WAV file of `seconds` of a steady level at 16 kHz.
void long_wav(const fs::path& p, double seconds) {
    // A steady level has no quiet ends to trim, so the length that comes out depends on the limit
    // alone. Here 150 seconds make 2,400,000 samples.
    write_sf(p, SF_FORMAT_PCM_16, 1, 16000, std::vector<float>(size_t(seconds * 16000), 0.5f));
}

// Data bytes halved are the samples, and these divided by the rate are seconds: 2,880,000 bytes at
// 24000 Hz are 60. It holds for 16-bit mono only.
double seconds_of(const Bytes& wav) { return double(u32(wav, 40)) / 2.0 / double(u32(wav, 24)); }

TEST(SayLimits, EveryLineStopsAtAMinuteAndItsTextIsBounded) {
    support::TempDir scratch, files;
    long_wav(files / "long.wav", 150);
    setenv("LONG_WAV", (files / "long.wav").c_str(), 1);
    // The text reaches the program in a file named after -f. The stub must copy it while it runs,
    // because the scratch files are deleted before say returns.
    StubPath stubs(false);
    // Writes two and a half minutes whatever it is asked, and keeps the text it was given.
    stubs.program("espeak-ng", "while [ $# -gt 0 ]; do"
                               "  [ \"$1\" = -w ] && /bin/cp \"$LONG_WAV\" \"$2\";"
                               "  [ \"$1\" = -f ] && /bin/cp \"$2\" " +
                                   (stubs.dir / "said.txt").string() + "; shift; done");
    std::string word_line;
    while (word_line.size() < 100000)
        word_line += "seven happy children ";
    // White space outside ASCII takes several bytes in UTF-8, so trimming byte by byte would leave
    // it in place.
    const std::string nbsp = "\u00a0", em = "\u2003", ideographic = "\u3000";
    struct Case {
        const char* name;
        std::string text;
        // The 100,000-letter word has no space to cut at, so it is cut at exactly MAX_CHARS. The
        // line of many words is cut at a space, a little below that, so it is checked by its
        // bounds.
        std::string said; // what the program reads; empty: only its bound is checked
    } cases[] = {
        {"a short line", "Hello there", "Hello there"},
        {"Unicode white space at both ends", nbsp + em + "Hello there" + ideographic + nbsp,
         "Hello there"},
        {"a 100 kB line", word_line, ""},
        {"one 100,000-letter word", std::string(100000, 'a'), std::string(MAX_CHARS, 'a')},
    };
    for (const auto& c : cases) {
        auto r = say(c.text, nullptr, scratch.path, std::nullopt, std::nullopt);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_LE(seconds_of(*r), double(MAX_SECONDS)) << c.name;
        EXPECT_GT(seconds_of(*r), 59.0) << c.name << ": the minute is all said";
        // Compared without printing: the texts run to 100 kB.
        const std::string said = support::read_file(stubs.dir / "said.txt");
        if (!c.said.empty()) {
            EXPECT_TRUE(said == c.said) << c.name << ": " << said.size() << " bytes handed over";
        } else {
            ASSERT_LE(said.size(), MAX_CHARS) << c.name;
            EXPECT_GT(said.size(), MAX_CHARS * 9 / 10) << c.name;
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(c.text.rfind(said, 0), 0u) << c.name << ": the line's start";
            EXPECT_EQ(c.text[said.size()], ' ') << c.name << ": cut between words";
        }
        EXPECT_TRUE(fs::is_empty(scratch.path)) << c.name;
    }
    EXPECT_EQ(
        say(nbsp + em + ideographic, nullptr, scratch.path, std::nullopt, std::nullopt).error(),
        "Type what the voice should say.");
}

// A reader whose frames are steady and plain, counting how often it is asked.
struct CountingReader : Reader {
    // Mutable because frames is const in the interface but has to count its calls.
    mutable int asked = 0;
    std::optional<float> speaker_hz(std::string_view) const override { return 190.0f; }
    std::expected<Frames, std::string> frames(std::string_view, std::string_view,
                                              float) const override {
        ++asked;
        Frames f;
        // All the lists must agree on n: 32 phone values, one bin, one level and three features
        // for each frame. These frames are played by the real converter of "wren", not by the echo
        // voice with its two phone values a frame.
        const size_t n = 50;
        f.phone_feats.assign(n * 32, 0.1f);
        f.frame_bins.assign(n, 100);
        f.log_amp.assign(n, -1.0f);
        f.feats.assign(3 * n, 0.5f);
        return f;
    }
};

std::optional<voice::Converter> converter_of(const std::string& id) {
    return support::converter_of(kVoices / id);
}

// Which road a line takes: the built-in reader only for an AI voice, when the page allows it
// and the reader is there; the outside program otherwise, converted by whatever voice is given.
TEST(SayRoads, VoiceKindTimesReaderChoiceAndAvailability) {
    support::TempDir scratch, files;
    write_sf(files / "short.wav", SF_FORMAT_PCM_16, 1, 16000, std::vector<float>(8000, 0.5f));
    setenv("SHORT_WAV", (files / "short.wav").c_str(), 1);
    StubPath stubs(false);
    // A marker file: the stub creates it as its first act, so its presence tells whether the
    // outside program was started.
    const fs::path ran = stubs.dir / "ran";
    stubs.program("espeak-ng", ": > " + ran.string() +
                                   "; while [ $# -gt 0 ]; do"
                                   "  [ \"$1\" = -w ] && /bin/cp \"$SHORT_WAV\" \"$2\";"
                                   "  shift; done");
    enum Kind { None, Effects, Ai };
    enum Road { Outside, BuiltIn };
    // The asked column separates two ways to the outside road: an AI voice whose reader is missing
    // asks and gets null, while a voice of another kind, or another reader name, does not ask at
    // all. The name must match exactly, so "Model" is a different reader, but an empty one counts
    // as no choice. The rate is the recording's own 16000 without a voice, 48000 for effects, and
    // 24000 for an AI voice on either road.
    struct Case {
        Kind kind;
        std::optional<std::string> reader;
        bool available;
        Road road;
        bool asked; // whether the built-in reader was asked for at all
        uint32_t rate;
    } cases[] = {
        {None, std::nullopt, true, Outside, false, 16000},
        {None, "model", true, Outside, false, 16000},
        {Effects, std::nullopt, true, Outside, false, 48000},
        {Effects, "model", false, Outside, false, 48000},
        {Ai, std::nullopt, true, BuiltIn, true, 24000},
        {Ai, "", true, BuiltIn, true, 24000},
        {Ai, "model", true, BuiltIn, true, 24000},
        {Ai, "Model", true, Outside, false, 24000},
        {Ai, "en-us-festival", true, Outside, false, 24000},
        {Ai, std::nullopt, false, Outside, true, 24000},
        {Ai, "model", false, Outside, true, 24000},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(int(c.kind)) + " " + c.reader.value_or("(none)") +
                                 (c.available ? " available" : " missing");
        std::optional<voice::Converter> conv;
        if (c.kind == Effects) conv = converter_of("robot");
        if (c.kind == Ai) conv = converter_of("wren");
        // Stops if a voice failed to load; otherwise a null converter would be passed on and the
        // case would test the wrong row.
        ASSERT_EQ(conv.has_value(), c.kind != None) << name;
        CountingReader reader;
        int asked = 0;
        std::error_code ec;
        // The marker outlives a case, so it is removed before each one.
        fs::remove(ran, ec);
        // The reader is handed over as a function and not as a pointer, so that say can leave it
        // uncalled; the counter records whether it was.
        auto r = say("Hello there", conv ? &*conv : nullptr, scratch.path, std::nullopt, c.reader,
                     [&]() -> const Reader* {
                         ++asked;
                         return c.available ? &reader : nullptr;
                     });
        ASSERT_TRUE(r) << name << ": " << r.error();
        EXPECT_EQ(asked > 0, c.asked) << name;
        // Exactly one call: the line is read in one go, and on the outside road the reader is not
        // used even when it is there.
        EXPECT_EQ(reader.asked, c.road == BuiltIn ? 1 : 0) << name;
        EXPECT_EQ(fs::exists(ran), c.road == Outside) << name;
        EXPECT_EQ(u32(*r, 24), c.rate) << name;
    }
}

TEST(SayLimits, TheRealProgramWithA100kBLine) {
    if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "no espeak-ng";
    support::TempDir scratch;
    std::string line;
    while (line.size() < 100000)
        line += "The quick brown fox jumps over the lazy dog. ";
    auto r = say(line, nullptr, scratch.path, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_LE(seconds_of(*r), double(MAX_SECONDS));
    // The text is cut to MAX_CHARS before it is spoken, so this also shows that the bound leaves
    // enough words to fill nearly the whole minute.
    EXPECT_GT(seconds_of(*r), 55.0) << "the first minute of the line is said";
}

} // namespace
