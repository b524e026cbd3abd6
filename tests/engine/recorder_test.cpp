/*
 * Checks the recorder from label to finished WAV file: name cleaning, sample conversion, header
 * sizes, the start and finish of a Recording, and how recorder::write ends on errors. Samples
 * pushed into a ring come out as 16-bit data behind a 44-byte header, and the tests read the
 * file's bytes back to compare both. The failure tests call recorder::write directly on a
 * descriptor of their own, so they can aim it at a full device, a killed child process or a tiny
 * disk.
 */
#include "engine/recorder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace fs = std::filesystem;
using engine::Recording;
namespace recorder = engine::recorder;

namespace {

// A file that can't be opened gives an empty vector, not an error; the polling loop for the killed
// recorder relies on this before the child has created its file.
std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Copies in the host's byte order and checks no bounds: the caller must know that at + 4 bytes
// exist.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
// Sample k starts at byte 44 + 2k, right after the header: sample 4 is at byte 52.
int16_t sample_at(const std::vector<uint8_t>& b, size_t k) {
    int16_t v;
    std::memcpy(&v, b.data() + 44 + 2 * k, 2);
    return v;
}

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bc_recorder_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// A whole 16-bit mono WAV file of `samples` samples at `rate`, header and size.
void expect_wav(const fs::path& p, uint32_t rate, uint32_t samples) {
    auto b = bytes_of(p);
    // The size comes first because the reads below check no bounds. ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(b.size(), 44u + 2u * samples);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 12000 samples make a 24044-byte file and a
    // size of 24036.
    EXPECT_EQ(u32_at(b, 4), 36 + 2 * samples);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1);
    EXPECT_EQ(u16_at(b, 22), 1);
    EXPECT_EQ(u32_at(b, 24), rate);
    EXPECT_EQ(u32_at(b, 28), 2 * rate);
    EXPECT_EQ(u16_at(b, 32), 2);
    EXPECT_EQ(u16_at(b, 34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32_at(b, 40), 2 * samples);
}

// Characters that aren't kept turn into spaces, then spaces and dots go from both ends: in
// "My/take?" the slash becomes the inner space and the question mark disappears at the end. A
// label with nothing left becomes "Recording".
TEST(Label, IsCleanedToASafeFileName) {
    struct Case {
        std::string in, out;
    } table[] = {
        {"  My/take?  ", "My take"},
        {"...hello...", "hello"},
        {"Grüße", "Grüße"},
        {"日本語 テスト", "日本語 テスト"},
        {"a\\b:c*d\"e|f<g>h", "a b c d e f g h"},
        {"-_.,() kept", "-_.,() kept"},
        {"tab\tand\nnew line", "tab and new line"},
        {"🎤🎤", "Recording"},
        {"", "Recording"},
        {" . . ", "Recording"},
        {"x\x01y", "x y"},
        {"Ⅻ ²", "Ⅻ ²"}, // letter and other numbers count as alphanumeric
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(recorder::clean_label(c.in), c.out);
    }
}

// The cut comes after the trimming, so it can leave a space at the end. 100 umlauts are 200 bytes
// in UTF-8; the result is 80 characters in 160 bytes.
TEST(Label, IsCutToEightyCharactersWithoutTrimmingAgain) {
    EXPECT_EQ(recorder::clean_label(std::string(100, 'a')), std::string(80, 'a'));
    std::string umlauts;
    for (int i = 0; i < 100; ++i)
        umlauts += "ü";
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "ü";
    EXPECT_EQ(recorder::clean_label(umlauts), eighty) << "characters are counted, not bytes";
    // The 80th character is a space: it stays.
    std::string spaced = std::string(79, 'b') + " tail";
    EXPECT_EQ(recorder::clean_label(spaced), std::string(79, 'b') + " ");
}

// The scale is 32767 on both sides, so -32768 never appears here: 0.5 gives 16383.5 and rounds to
// 16384, -0.5 to -16384. NaN becomes silence, while the infinities clamp like other values out of
// range.
TEST(Samples, AreClampedScaledAndRoundedAwayFromZero) {
    struct Case {
        float in;
        int16_t out;
    } table[] = {{1.5f, 32767},       {-1.0f, -32767},   {0.5f, 16384},
                 {-0.5f, -16384},     {NAN, 0},          {INFINITY, 32767},
                 {-INFINITY, -32767}, {1.0f / 32767, 1}, {0.0f, 0}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(recorder::to_pcm(c.in), c.out);
    }
}

// The cap is four hours (14400 s) or the most samples whose RIFF size, 36 + 2n, still fits 32
// bits, whichever is less. At 149130 Hz four hours are 2147472000 samples and just fit; one hertz
// more would pass the limit of 2147483629.
TEST(Header, SizesNeverWrapAtHighRates) {
    EXPECT_EQ(recorder::cap_samples(48000), 691200000u);
    EXPECT_EQ(recorder::cap_samples(149130), 149130ull * 14400);
    // At 192 kHz four hours do not fit the 32-bit sizes; the cap stops where they still do.
    const uint64_t top = recorder::cap_samples(192000);
    EXPECT_EQ(top, 2147483629u);
    EXPECT_EQ(recorder::cap_samples(UINT32_MAX), top) << "computed in 64 bits";
    auto h = recorder::header(192000, top);
    std::vector<uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(u32_at(b, 4), 4294967294u);
    EXPECT_EQ(u32_at(b, 40), 4294967258u);
    EXPECT_EQ(u32_at(b, 28), 384000u);
}

// The 4 + 11996 samples make 12000, or 1.5 s at 8000 Hz. They fit the 16000-sample ring at once,
// so the result doesn't depend on how soon the writer starts reading.
TEST_F(Folder, ARecordingIsAValidWavOfWhatWasPushed) {
    auto started = Recording::start(dir_ / "sub" / "deeper", "take", 8000, "v1");
    ASSERT_TRUE(started.has_value()) << started.error();
    auto [rec, ring] = std::move(*started);
    EXPECT_EQ(rec.path, dir_ / "sub" / "deeper" / "take.wav");
    EXPECT_EQ(rec.voice_id, "v1");
    EXPECT_EQ(ring.capacity(), 16000u) << "two seconds";
    std::vector<float> head = {1.5f, -1.0f, 0.5f, NAN};
    ring.push(head);
    std::vector<float> rest(11996, 0.25f);
    ring.push(rest);
    ring = dsp::Producer(); // the engine's tap closes
    auto secs = rec.finish();
    ASSERT_TRUE(secs.has_value()) << secs.error();
    EXPECT_DOUBLE_EQ(*secs, 1.5);
    expect_wav(rec.path, 8000, 12000);
    auto b = bytes_of(rec.path);
    EXPECT_EQ(sample_at(b, 0), 32767);
    EXPECT_EQ(sample_at(b, 1), -32767);
    EXPECT_EQ(sample_at(b, 2), 16384);
    EXPECT_EQ(sample_at(b, 3), 0);
    // 0.25 * 32767 is 8191.75, rounded to 8192.
    EXPECT_EQ(sample_at(b, 4), 8192);
    EXPECT_EQ(recorder::wav_seconds(rec.path), 1.5);
    // A recording can be finished once; a second call returns an error, not the length again.
    EXPECT_EQ(rec.finish().error(), "already finished");
}

// Samples still in the ring when the stop comes must reach the file: 1600 at 16000 Hz are 0.1 s.
// The empty label also shows the fallback name in use.
TEST_F(Folder, AStopWithTheTapStillOpenDrainsAndFinishes) {
    auto started = Recording::start(dir_, "", 16000, "");
    ASSERT_TRUE(started.has_value()) << started.error();
    auto [rec, ring] = std::move(*started);
    std::vector<float> some(1600, -0.5f);
    ring.push(some);
    auto secs = rec.finish(); // the ring stays open: the drain window ends the writer
    ASSERT_TRUE(secs.has_value()) << secs.error();
    EXPECT_DOUBLE_EQ(*secs, 0.1);
    expect_wav(dir_ / "Recording.wav", 16000, 1600);
}

TEST_F(Folder, DroppingAnUnfinishedRecordingStillWritesTheHeader) {
    {
        auto started = Recording::start(dir_, "dropped", 8000, "");
        ASSERT_TRUE(started.has_value());
        std::vector<float> some(80, 0.1f);
        started->second.push(some);
    }
    // Read straight after the scope ends, with no wait: destroying the recording must itself have
    // completed the file.
    expect_wav(dir_ / "dropped.wav", 8000, 80);
}

TEST_F(Folder, NamesTakeTheFirstFreeNumberAndNeverReuseAnExistingFile) {
    // The recording is destroyed when the lambda returns but its file stays, so each call finds
    // the earlier names taken.
    auto name_of_next = [&] {
        auto r = Recording::start(dir_, "Recording", 8000, "");
        EXPECT_TRUE(r.has_value());
        return r ? r->first.path.filename().string() : std::string();
    };
    std::ofstream(dir_ / "Recording (2).wav") << "keep me";
    EXPECT_EQ(name_of_next(), "Recording.wav") << "a gap is filled";
    EXPECT_EQ(name_of_next(), "Recording (3).wav");
    // A link in the way, even one that points nowhere, is passed over and never written
    // through.
    fs::create_symlink(dir_ / "elsewhere.wav", dir_ / "Recording (4).wav");
    EXPECT_EQ(name_of_next(), "Recording (5).wav");
    // exists() follows links, so this would turn true if the recording had been written through
    // the link to its target.
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere.wav"));
    std::ifstream kept(dir_ / "Recording (2).wav");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

// A rate of 0 is refused with a message of its own. A regular file where a folder is needed gives
// the system's error text instead.
TEST_F(Folder, StartFailuresAreTheirCauses) {
    EXPECT_EQ(Recording::start(dir_, "x", 0, "").error(), "The voice isn't on");
    std::ofstream(dir_ / "plain") << "a file";
    auto below_file = Recording::start(dir_ / "plain" / "rec", "x", 8000, "");
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error(), "Not a directory");
}

TEST(Writer, AWriteErrorEndsTheRecordingWithThatError) {
    // Writes to /dev/full fail with ENOSPC, so the error path runs without filling a real disk.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto [producer, consumer] = dsp::make_ring(100000);
    std::vector<float> lots(40000, 0.2f); // more than the 64 KiB buffer holds
    producer.push(lots);
    producer = dsp::Producer();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto r = recorder::write(fd, std::move(consumer), 8000, stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No space left on device");
}

// A recording whose process is killed reads as what was written up to the last second: the
// header follows the file about once a second.
TEST_F(Folder, AKilledRecorderLeavesAFileOfWhatItWrote) {
    constexpr uint32_t RATE = 8000;
    const fs::path path = dir_ / "killed.wav";
    // The writer gets a process of its own because SIGKILL lets no cleanup run: whatever header
    // the file has by then is the one it keeps.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // The child leaves with _exit so that it runs none of the test program's exit handlers.
        // Codes 2 and 3 are normal exits, so the WIFSIGNALED check below tells them from the kill.
        if (fd < 0) ::_exit(2);
        auto [producer, consumer] = dsp::make_ring(RATE * 4);
        std::vector<float> three(RATE * 3, 0.25f);
        producer.push(three);
        // The ring stays open and no stop comes: the writer runs until it is killed.
        (void)recorder::write(fd, std::move(consumer), RATE,
                              std::make_shared<std::atomic<bool>>(false));
        ::_exit(3);
    }
    // Bounded wait for the header of the third second.
    bool settled = false;
    // 2000 tries with 10 ms sleeps wait about 20 s at most.
    for (int i = 0; i < 2000 && !settled; ++i) {
        auto b = bytes_of(path);
        // The size is tested first, since the file may be missing or shorter than its header. The
        // data size awaited is 2 * 3 * 8000 = 48000 bytes.
        settled = b.size() >= 44 && u32_at(b, 40) == 2 * 3 * RATE;
        if (!settled) ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the kill and the wait, so that a failure here leaves no child running.
    ASSERT_TRUE(settled) << "the header never caught up with the data";
    ASSERT_TRUE(WIFSIGNALED(status));
    expect_wav(path, RATE, 3 * RATE);
    EXPECT_EQ(recorder::wav_seconds(path), 3.0);
}

// On a disk that fills up, the recording ends with the error and the file holds a header for
// exactly the samples that reached it.
TEST_F(Folder, AFullDiskLeavesAFileOfWhatFitted) {
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "can't mount a small tmpfs here (" << std::strerror(errno)
                     << "); the full-disk case needs root";
    // Unmounts on every way out of the test body after this point, failed asserts included, and
    // before TearDown deletes the folder. MNT_DETACH works even while a file on the mount is open.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    const fs::path path = small / "full.wav";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto [producer, consumer] = dsp::make_ring(200000);
    std::vector<float> lots(150000, 0.2f); // 300 KB of samples for a 64 KiB disk
    producer.push(lots);
    producer = dsp::Producer();
    auto r =
        recorder::write(fd, std::move(consumer), 8000, std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No space left on device");
    auto b = bytes_of(path);
    ASSERT_GT(b.size(), 44u);
    // The count comes from the file's real size, so expect_wav then tests whether the header
    // agrees with what is on the disk.
    const uint32_t samples = uint32_t((b.size() - 44) / 2);
    // More than 8000 samples means that the data ran past the first second, so a header left from
    // the start would no longer match.
    EXPECT_GT(samples, 8000u) << "a second and more fitted";
    expect_wav(path, 8000, samples);
    for (uint32_t k = 0; k < samples; k += 997)
        EXPECT_EQ(sample_at(b, k), recorder::to_pcm(0.2f));
}

// The length comes from the header alone: good.wav has no samples behind its 44 bytes, yet 24000
// samples at 48000 Hz read as 0.5 s.
TEST_F(Folder, LengthIsReadOnlyFromTheRecordersOwnLayout) {
    auto write = [&](const std::string& name, std::vector<uint8_t> b) {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return dir_ / name;
    };
    auto h = recorder::header(48000, 24000);
    std::vector<uint8_t> good(h.begin(), h.end());
    EXPECT_EQ(recorder::wav_seconds(write("good.wav", good)), 0.5);
    std::vector<uint8_t> list_first = good;
    // Byte 36 holds the "data" tag; with another chunk there the reader gives no length and
    // doesn't search further.
    std::memcpy(list_first.data() + 36, "LIST", 4);
    EXPECT_EQ(recorder::wav_seconds(write("list.wav", list_first)), std::nullopt);
    // One byte short of a whole header.
    EXPECT_EQ(recorder::wav_seconds(write("short.wav", {good.begin(), good.begin() + 43})),
              std::nullopt);
    std::vector<uint8_t> no_rate = good;
    // Bytes 28 to 31 are the byte rate. The sample rate at 24 still reads 48000, but a zero here
    // is enough to give no length.
    std::memset(no_rate.data() + 28, 0, 4);
    EXPECT_EQ(recorder::wav_seconds(write("norate.wav", no_rate)), std::nullopt);
    EXPECT_EQ(recorder::wav_seconds(dir_ / "absent.wav"), std::nullopt);
}

// JSON has no NaN, so a length that isn't known must come out as null to keep the text valid.
TEST(RecordingFile, NonFiniteNumbersAreNull) {
    engine::RecordingFile f{"a.wav", NAN, 1700000000000.0};
    EXPECT_EQ(f.to_json().dump(), R"({"name":"a.wav","seconds":null,"modified":1700000000000.0})");
}

} // namespace
