/*
 * Turns a typed line into the bytes of a WAV file. say trims and cuts the text, then picks a road:
 * a neural converter with a loaded built-in reader goes through model_say and render_frames, and
 * other cases go through outside_road, which starts a speech program, reads its WAV file and
 * converts the sound if there is a converter. Both roads end with the minute limit, tidy and
 * wav_bytes. A reader that isn't there leads to the second road, but an error while reading or
 * rendering is returned as it is.
 */
#include "speech/say.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>

#include "engine/recorder.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "speech/tts.hpp"
#include "speech/utf8.hpp"

extern char** environ;

namespace speech::say {

namespace fs = std::filesystem;
namespace pj = platform::json;

namespace {

constexpr std::string_view kEmpty = "Type what the voice should say.";
// Only sizes the reserve in render_frames; a voice that yields another number of samples per frame
// still works.
constexpr size_t kFrameSamples = 240;

// Guards MODEL_PATH, which is handed out as a copy so that no caller reads it outside the lock.
std::mutex path_mu;
std::optional<fs::path> MODEL_PATH;

// Round half away from zero, then saturate to signed 64 bits; NaN gives 0.
int64_t to_i64(float v) {
    if (std::isnan(v)) return 0;
    float r = std::round(v);
    // The constant is 2^63, the first float above the signed 64-bit range. Casting it or anything
    // larger would be undefined, so the limits are tested before the cast.
    if (r >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
    if (r <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

// Keeps a shifted bin in 1 to top; top must be at least 1. Bin 250 with shift 20 and top 255 gives
// 255. A sum that overflows saturates in the direction of the shift, so it too ends at the nearer
// limit instead of wrapping to the other one.
int64_t clamp_bin(int64_t p, int64_t shift, int64_t top) {
    int64_t sum;
    if (__builtin_add_overflow(p, shift, &sum))
        sum = shift > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return std::clamp<int64_t>(sum, 1, top);
}

// Doubles the level and bends what then exceeds 0.8 towards 1. An input of 0.3 gives a plain 0.6;
// 0.6 doubles to 1.2 and comes out near 0.993. The curve has slope 1 at the knee, so there is no
// audible corner, and copysign treats both halves of the wave alike.
float soft_level(float x) {
    constexpr float kKnee = 0.8f;
    constexpr float kSpan = 1.0f - kKnee; // 0.19999999 in single precision
    float y = 2.0f * x;
    float a = std::fabs(y);
    if (a <= kKnee) return y;
    return std::copysign(kKnee + kSpan * std::tanh((a - kKnee) / kSpan), y);
}

// Lets render_frames drive a NeuralVoice. It borrows the voice, which must outlive it, and uses
// the voice's own pitch track, worker, pending queue and output buffer, so nothing else may use
// that voice meanwhile.
class NeuralSayVoice final : public Voice {
public:
    explicit NeuralSayVoice(voice::NeuralVoice& v) : v_(v) {}
    float target_f0() const override { return v_.target_f0; }
    unsigned pitch_bins() const override { return v_.pitch_bins; }
    float pitch_bins_per_octave() const override { return v_.pitch_bins_per_octave; }
    void reset() override { v_.reset(); }
    void push_pitch(float hz) override { v_.pitch_track.push_back(hz); }

    std::expected<void, std::string> render(const voice::DecJob& job,
                                            std::vector<float>& out) override {
        std::optional<voice::Frame> frame;
        // With a worker, each job sent is followed at once by one recv, so jobs and results stay
        // paired. Without one, the job is decoded on this thread and its result passes through the
        // pending queue.
        if (v_.worker) {
            if (auto sent = v_.worker->send(job); !sent) return std::unexpected(sent.error());
            voice::DecResult r = v_.worker->recv();
            if (!r) return std::unexpected(r.error());
            frame = std::move(*r);
        } else {
            voice::DecResult r = v_.decode(job);
            if (!r) return std::unexpected(r.error());
            if (*r) v_.pending.push(**r);
            frame = v_.pending.pop();
            if (!frame) return std::unexpected(std::string("no result pending"));
        }
        // An empty result from the worker is no error: this frame just adds no samples.
        if (!frame) return {};
        // Cleared before, so that leftover samples don't get into the line, and after, so that the
        // line's samples don't stay in the voice.
        v_.out.clear();
        v_.vocode_frame(*frame);
        out.insert(out.end(), v_.out.begin(), v_.out.end());
        v_.out.clear();
        return {};
    }

private:
    voice::NeuralVoice& v_;
};

// UTF-8 with invalid sequences replaced by U+FFFD, cut to its first `max` characters.
std::string lossy_prefix(std::string_view bytes, size_t max) {
    std::string text = platform::text::utf8_lossy(bytes);
    text.resize(platform::text::utf8_prefix(text, max));
    return text;
}

// A scratch name no other call of this process uses, so lines said at the same time in one
// folder never read each other's text.
std::string unique_stem() {
    static std::atomic<uint64_t> next{0};
    return "say-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

// Speaks the text with an installed program by way of two scratch files in folder. rate is written
// only on success and then belongs to the returned samples: the file's own rate without a
// converter, the converter's output rate with one.
std::expected<std::vector<float>, std::string>
outside_road(const std::string& text, voice::Converter* converter, const fs::path& folder,
             std::optional<bool> high, uint32_t& rate) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string stem = unique_stem();
    const fs::path wav = folder / (stem + ".wav");
    const fs::path txt = folder / (stem + ".txt");
    const std::string failed = "This computer's speech engine didn't work: ";

    {
        // The block closes the stream, and so flushes the text, before a program opens the file.
        std::ofstream f(txt, std::ios::binary | std::ios::trunc);
        if (f) f.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!f) {
            std::string why = std::strerror(errno);
            fs::remove(txt, ec);
            return std::unexpected(failed + why);
        }
    }
    const std::string program_voice = !high ? "en" : *high ? "en+f3" : "en+m3";
    auto espeak_args = [&](const char* program) {
        return std::vector<std::string>{program, "-v",         program_voice, "-s",        "150",
                                        "-w",    wav.string(), "-f",          txt.string()};
    };
    std::optional<std::string> failure;
    // The next program is tried after any failure of the one before, be it not installed, too slow
    // or a non-zero exit. When all three fail, the message carries the second program's error.
    if (!run(espeak_args("espeak-ng"))) {
        auto espeak = run(espeak_args("espeak"));
        // pico2wave takes the text as an argument: "--" keeps a line that starts with "-"
        // from being read as an option.
        if (!espeak && !run({"pico2wave", "-w", wav.string(), "--", text}))
            failure =
                "Text to speech needs espeak-ng (sudo apt install espeak-ng). " + espeak.error();
    }
    // Both scratch files are removed whether or not the programs worked; the sound file goes only
    // after it has been read. Errors from removing are ignored.
    fs::remove(txt, ec);
    std::expected<std::pair<std::vector<float>, uint32_t>, std::string> read =
        std::unexpected(std::string());
    if (!failure) {
        // The program's file may run far past a minute; only that much is read.
        read = read_wav(wav, MAX_SECONDS);
        if (!read) failure = read.error();
    }
    fs::remove(wav, ec);
    if (failure) return std::unexpected(failed + *failure);
    auto& [samples, file_rate] = *read;
    if (samples.empty()) return std::unexpected(std::string("The speech engine made no sound."));
    // No converter means the program's own voice is the result, so the samples go back as read.
    if (!converter) {
        rate = file_rate;
        return std::move(samples);
    }
    auto converted = voice::converter::render_offline(*converter, samples, file_rate);
    if (!converted) return std::unexpected(converted.error());
    rate = converter->output_rate();
    return converted;
}

} // namespace

std::unique_ptr<Voice> voice_of(voice::NeuralVoice& v) {
    return std::make_unique<NeuralSayVoice>(v);
}

void set_model_path(fs::path path) {
    std::lock_guard lk(path_mu);
    // The first path stored wins and later calls change nothing. As model() loads only once, the
    // path has to be set before the first line is said.
    if (!MODEL_PATH) MODEL_PATH = std::move(path);
}

std::optional<fs::path> model_path() {
    std::lock_guard lk(path_mu);
    return MODEL_PATH;
}

// model(): speech/model.cpp.

std::expected<std::vector<float>, std::string>
render_frames(const Frames& frames, std::optional<float> speaker_hz, Voice& voice) {
    const size_t n = frames.frame_bins.size();
    if (n == 0) return std::unexpected(std::string(kEmpty));
    // Each frame needs one loudness value and three values in feats; the loop below indexes both
    // without further checks.
    if (frames.log_amp.size() < n || frames.feats.size() < 3 * n)
        return std::unexpected(std::string("the reader's frames are incomplete"));
    const unsigned bins = voice.pitch_bins();
    // Bins are clamped to 1 up to bins - 1, a range that is empty below two bins, and std::clamp
    // needs its lower limit not to exceed the upper.
    if (bins < 2) return std::unexpected(std::string("this voice has no pitch range to read in"));
    const float per_octave = voice.pitch_bins_per_octave();

    // The reader's pitch moved into the voice's range, in whole semitones.
    const double base = speaker_hz ? std::log2(double(*speaker_hz)) : std::log2(190.0);
    // Twelve semitones per doubling: a reader at 190 Hz and a voice at 220 Hz are 2.54 apart,
    // rounded to 3. With 48 bins per octave that is a shift of 3 * 48 / 12 = 12 bins.
    float semis = static_cast<float>((std::log2(double(voice.target_f0())) - base) * 12.0);
    semis = std::round(semis);
    // The move is limited to two octaves either way, which also tames an infinite result. A NaN is
    // left for to_i64, which makes the shift 0.
    if (!std::isnan(semis)) semis = std::clamp(semis, -24.0f, 24.0f);
    const int64_t shift = to_i64(semis * per_octave / 12.0f);
    // The reader's bins in the voice's, when the two count octaves differently.
    std::vector<int64_t> shifted(frames.frame_bins.begin(), frames.frame_bins.end());
    // Rescaling comes before the shift because the shift is counted in the voice's bins, not the
    // reader's.
    if (frames.bins_per_octave > 0 && frames.bins_per_octave != per_octave)
        tts::rescale_bins(shifted, frames.bins_per_octave, per_octave);
    for (auto& p : shifted)
        p = clamp_bin(p, shift, int64_t(bins) - 1);

    // The whole pitch track is filled before the first render, because a frame also needs the
    // entry after its own. A bin becomes 55 * 2^(bin / per_octave) Hz, so with 48 bins per octave
    // bin 48 is 110 Hz.
    voice.reset();
    // n + 1 entries: the k-th frame glides from entry k to k + 1, the last repeats.
    for (size_t k = 0; k <= n; ++k)
        voice.push_pitch(55.0f * std::exp2(float(shifted[std::min(k, n - 1)]) / per_octave));

    // The width is derived, not given. The division rounds down, so the slice of the last frame
    // still ends inside phone_feats.
    const size_t width = frames.phone_feats.size() / n;
    std::vector<float> out;
    out.reserve(kFrameSamples * n);
    voice::DecJob job;
    for (size_t i = 0; i < n; ++i) {
        // The pairing of live conversion: loudness a frame late, pitch two frames late,
        // mirrored at the start of the line.
        const size_t a = std::min<size_t>(i >= 1 ? i - 1 : 1 - i, n - 1);
        // For i = 0, 1, 2, 3 the loudness index a runs 1, 0, 1, 2 and the pitch index c runs 2, 1,
        // 0, 1. The limit n - 1 matters for lines of one or two frames, where the mirrored index
        // would lie past the end.
        const size_t c = std::min<size_t>(i >= 2 ? i - 2 : 2 - i, n - 1);
        job.phone.assign(frames.phone_feats.begin() + std::ptrdiff_t(i * width),
                         frames.phone_feats.begin() + std::ptrdiff_t((i + 1) * width));
        job.bin = shifted[c];
        job.side = {frames.log_amp[a], frames.feats[3 * c], frames.feats[3 * c + 1],
                    frames.feats[3 * c + 2]};
        // One failed frame ends the line, and the sound made so far is dropped.
        if (auto r = voice.render(job, out); !r) return std::unexpected(r.error());
    }
    for (float& x : out)
        x = soft_level(x);
    return out;
}

std::expected<std::vector<float>, std::string> model_say(const Reader& reader, Voice& voice,
                                                         std::string_view text) {
    // The same speaker name is used here and for speaker_hz, so the shift in render_frames starts
    // from the pitch of the speaker who reads.
    auto frames = reader.frames(text, "willow", 1.0f);
    if (!frames) return std::unexpected(frames.error());
    return render_frames(*frames, reader.speaker_hz("willow"), voice);
}

std::expected<std::pair<std::vector<float>, uint32_t>, std::string>
read_wav(const fs::path& path, std::optional<uint32_t> max_seconds) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return std::unexpected(std::string(sf_strerror(nullptr)));
    const int channels = info.channels > 0 ? info.channels : 1;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    // The limit is counted in frames, not samples: 60 seconds at 22050 Hz is 1,323,000 frames,
    // whatever the number of channels. Without a known rate no limit applies.
    sf_count_t frames = std::max<sf_count_t>(info.frames, 0);
    if (max_seconds && info.samplerate > 0)
        frames = std::min<sf_count_t>(frames, sf_count_t(*max_seconds) * info.samplerate);
    std::vector<float> raw;
    if (sub == SF_FORMAT_FLOAT) {
        raw.resize(size_t(frames) * size_t(channels));
        // The buffer shrinks to what was really delivered, so a file shorter than its header
        // claims leaves no tail of zeros.
        raw.resize(size_t(sf_read_float(f, raw.data(), sf_count_t(raw.size()))));
    } else if (sub != SF_FORMAT_DOUBLE) {
        // Integer formats: the reader delivers them left-aligned in 32 bits.
        std::vector<int32_t> ints(size_t(frames) * size_t(channels));
        ints.resize(size_t(sf_read_int(f, ints.data(), sf_count_t(ints.size()))));
        raw.reserve(ints.size());
        // Dividing by 2^31 brings every integer width to the same scale: a 16-bit 16384 arrives as
        // 1073741824 and becomes 0.5.
        for (int32_t v : ints)
            raw.push_back(static_cast<float>(v) / 2147483648.0f);
    }
    uint32_t rate = info.samplerate > 0 ? uint32_t(info.samplerate) : 0;
    sf_close(f);
    std::vector<float> mono;
    mono.reserve(raw.size() / size_t(channels) + 1);
    // Channels are averaged, so 0.2 and 0.6 give 0.4, and the mix can't exceed the loudest
    // channel. The inner limit covers a last group with fewer samples than channels.
    for (size_t i = 0; i < raw.size(); i += size_t(channels)) {
        float sum = 0.0f;
        for (size_t k = i; k < std::min(raw.size(), i + size_t(channels)); ++k)
            sum += raw[k];
        mono.push_back(sum / float(channels));
    }
    return std::pair{std::move(mono), rate};
}

// Runs a program without input, drops its standard output and collects its standard error, which
// becomes the message if it fails. It returns once the program has exited or the limit has passed,
// and in both cases ends the program's whole process group and reaps the program.
std::expected<void, std::string> run(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) {
    if (argv.empty()) return std::unexpected(std::string("no program"));
    int err[2];
    // Close-on-exec keeps the pipe's own descriptors out of started programs; the copy made on
    // descriptor 2 stays open there. The parent gives up its write end right after the start, as
    // otherwise its reads would never see the end of the stream.
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acts, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&acts, err[1], 2);
    // A group of its own, so what the program starts ends with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    // The pointers borrow argv's strings, which stay alive throughout the call. The cast only
    // meets the signature of posix_spawnp.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &acts, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&acts);
    posix_spawnattr_destroy(&attr);
    ::close(err[1]);
    // posix_spawnp returns its error number instead of setting errno. No child exists in this
    // case, so there is nothing to wait for.
    if (rc != 0) {
        ::close(err[0]);
        return std::unexpected(std::string(std::strerror(rc)));
    }
    // The limit runs until the program itself exits, whatever it does with its standard error.
    const int exited = int(::syscall(SYS_pidfd_open, pid, 0));
    std::string stderr_text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false, done = false, err_open = true;
    while (!done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // poll skips negative descriptors, so neither a missing process descriptor nor a finished
        // error stream needs a case of its own.
        pollfd p[2] = {{exited, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        // Without a process descriptor the exit is looked for every 50 ms.
        int wait_ms = int(std::min<int64_t>(left.count(), exited >= 0 ? 1000 : 50));
        int r = ::poll(p, 2, wait_ms);
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents) {
            char buf[4096];
            ssize_t got = ::read(err[0], buf, sizeof buf);
            if (got > 0) {
                // Beyond 64 KiB the text is still read but thrown away: if reading stopped, the
                // program could block on a full pipe and never exit.
                if (stderr_text.size() < 65536) stderr_text.append(buf, size_t(got));
            } else if (!(got < 0 && errno == EINTR)) {
                // End of stream or a read error only stops the watch on this pipe. The loop goes
                // on, since a program may close its standard error long before it exits.
                err_open = false;
            }
        }
        if (exited >= 0) {
            done = p[0].revents != 0;
        } else {
            // WNOWAIT looks at the exit without reaping, so the process id stays reserved for the
            // kill below. With WNOHANG and no exit yet, si_pid keeps the 0 it was given here.
            siginfo_t info{};
            done = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        }
    }
    if (done && err_open) {
        // What the program wrote just before it exited is still in the pipe.
        char buf[4096];
        ::fcntl(err[0], F_SETFL, O_NONBLOCK);
        // Bounded: a child it left behind may still be writing.
        for (int reads = 0; reads < 16 && stderr_text.size() < 65536; ++reads) {
            ssize_t got = ::read(err[0], buf, sizeof buf);
            if (got <= 0) break;
            stderr_text.append(buf, size_t(got));
        }
    }
    ::close(err[0]);
    if (exited >= 0) ::close(exited);
    // The program is not reaped yet, so its id still names its group: end whatever it left.
    ::kill(-pid, SIGKILL);
    // After the kill this also returns for a program that ran out of time. The loop repeats a wait
    // that a signal interrupted, so that no zombie is left.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested before the status, because a program stopped at the limit should report the time and
    // not whatever it had written.
    if (timed_out) return std::unexpected(std::string("it did not finish in time"));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(lossy_prefix(platform::text::trim(stderr_text), 300));
}

// Cuts the quiet ends off a line and scales it to a peak of 0.89. Samples up to 0.01 count as
// quiet; a line with nothing louder keeps its full length.
std::vector<float> tidy(std::vector<float> samples, uint32_t rate) {
    // A twentieth of a second stays on each side, 1200 samples at 24000 Hz, so that soft onsets
    // and endings aren't clipped.
    const size_t pad = rate / 20;
    // first equal to the size means that no loud sample has been found, both inside the loop and
    // after it.
    size_t first = samples.size(), last = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > 0.01f) {
            if (first == samples.size()) first = i;
            last = i;
        }
    }
    if (first != samples.size()) {
        // With pad 1200, first 5000 and last 20000, samples 3800 to 21200 are kept if the line is
        // that long; near the ends the pad shrinks to what exists.
        size_t start = first > pad ? first - pad : 0;
        size_t end = std::min(samples.size(), last + 1 + pad);
        // The tail goes first: erasing the front would move the samples and make end point to the
        // wrong place.
        samples.erase(samples.begin() + std::ptrdiff_t(end), samples.end());
        samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(start));
    }
    float peak = 0.0f;
    for (float x : samples)
        if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
    // A line that is silent or nearly so is left alone, which avoids a division by zero and the
    // blowing up of faint noise.
    if (peak > 0.0001f)
        for (float& x : samples)
            x *= 0.89f / peak;
    return samples;
}

std::expected<Bytes, std::string> wav_bytes(std::span<const float> samples, uint32_t rate) {
    // The header's 32-bit size fields hold at most this many samples.
    if (samples.size() > (0xFFFFFFFFull - 36) / 2)
        return std::unexpected(std::string("the line is too long for one WAV file"));
    auto head = engine::recorder::header(rate, samples.size());
    Bytes out(head.begin(), head.end());
    out.reserve(out.size() + 2 * samples.size());
    for (float x : samples) {
        int16_t v = 0;
        // The clamp comes first because casting a float outside the 16-bit range is undefined. 1.5
        // gives 32767, -1 gives -32767 and 0.5 gives 16383, as the cast cuts towards zero. NaN
        // would pass the clamp, so it is written as silence.
        if (!std::isnan(x)) v = static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
        // The unsigned copy makes the byte split plain: -2 is 0xFFFE and is written as FE, FF.
        auto u = static_cast<uint16_t>(v);
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

std::expected<Bytes, std::string> say(std::string_view text, voice::Converter* converter,
                                      const fs::path& folder, std::optional<bool> high,
                                      const std::optional<std::string>& reader) {
    return say(text, converter, folder, high, reader, model);
}

std::expected<Bytes, std::string> say(std::string_view text, voice::Converter* converter,
                                      const fs::path& folder, std::optional<bool> high,
                                      const std::optional<std::string>& reader,
                                      const std::function<const Reader*()>& builtin) {
    // Trimming before the cut keeps leading blanks from using up the character limit, and text of
    // blanks alone counts as empty.
    const std::string line = utf8::cut(utf8::trim(text), MAX_CHARS);
    if (line.empty()) return std::unexpected(std::string(kEmpty));
    // Both roads stop at a minute (the reader's frames already do).
    auto at_most_a_minute = [](std::vector<float>& x, uint32_t rate) {
        // The min matters: resize alone would lengthen a short line with zeros. At 24000 Hz a
        // minute is 1,440,000 samples.
        x.resize(std::min<size_t>(x.size(), size_t(MAX_SECONDS) * rate));
    };

    // No reader, an empty name or "model" permits the built-in one; any other name sends the line
    // down the outside road.
    const bool reader_allowed = !reader || reader->empty() || *reader == "model";
    if (reader_allowed && converter && converter->is_neural()) {
        // builtin is called only once the converter is known to be neural, so other lines never
        // trigger the model load. A null result falls through to the outside road.
        if (const Reader* r = builtin()) {
            auto v = voice_of(*converter->neural());
            auto samples = model_say(*r, *v, line);
            if (!samples) return std::unexpected(samples.error());
            at_most_a_minute(*samples, 24000);
            return wav_bytes(tidy(std::move(*samples), 24000), 24000);
        }
    }
    uint32_t rate = 0;
    auto samples = outside_road(line, converter, folder, high, rate);
    if (!samples) return std::unexpected(samples.error());
    at_most_a_minute(*samples, rate);
    return wav_bytes(tidy(std::move(*samples), rate), rate);
}

void register_commands(platform::ipc::Commands& table) {
    using platform::ipc::Answer;
    using platform::ipc::Args;
    using platform::ipc::Request;
    using platform::ipc::Run;
    // The voice id is read from the request but doesn't affect the answer, which is the same for
    // every voice: an empty list and a null "auto".
    table.add({"say_readers", Run::Pool, [](const Request& req) {
                   (void)Args(req).need("voiceId", pj::as_string);
                   pj::Json r = pj::Json::object();
                   r["voices"] = pj::Json::array();
                   r["auto"] = nullptr;
                   return Answer::json(std::move(r));
               }});
    table.add({"say_quality", Run::Pool, [](const Request&) { return Answer::json("other"); }});
}

} // namespace speech::say
