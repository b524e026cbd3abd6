/*
 * Records a stream of float samples into a mono 16-bit WAV file on a thread of its own. Starting
 * creates the file, a ring and the thread, and hands the ring's producer to the caller; the thread
 * then polls the ring, converts samples through a fixed buffer and keeps the header in step with
 * what reached the file. Finishing raises the stop flag, joins the thread and takes the result it
 * left in shared storage. The descriptor belongs to the writing function once the thread runs, and
 * a recording that still has its writer is finished before it is destroyed or overwritten.
 */
#include "engine/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace engine {

namespace fs = std::filesystem;
using platform::json::Json;

namespace {

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Least significant byte first, as RIFF wants, whatever the machine's own order: 48000 (0xBB80)
// becomes 80 BB 00 00.
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// write() until everything went out, retrying interrupted calls; `done` counts the bytes that
// went out, also when it fails part way.
std::expected<void, std::string> write_all(int fd, const uint8_t* p, size_t n,
                                           uint64_t* done = nullptr) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys_error(errno));
        }
        p += w;
        n -= size_t(w);
        // Counted after each call, so a write that fails half way still reports the part that went
        // out.
        if (done) *done += uint64_t(w);
    }
    return {};
}

// A file writer with a fixed buffer.
class BufferedFile {
public:
    // The descriptor is only borrowed. Nothing is flushed on destruction, so the owner must call
    // flush() before it closes the file.
    explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(recorder::BUFFER_BYTES); }
    std::expected<void, std::string> put(const uint8_t* p, size_t n) {
        // Flushing before the insert keeps the buffer within its reserved size, as long as one
        // piece is no larger than BUFFER_BYTES.
        if (buf_.size() + n > recorder::BUFFER_BYTES) {
            if (auto r = flush(); !r) return r;
        }
        buf_.insert(buf_.end(), p, p + n);
        return {};
    }
    std::expected<void, std::string> flush() {
        auto r = write_all(fd_, buf_.data(), buf_.size(), &on_disk_);
        // Emptied even after a failure: the unwritten rest is given up, and on_disk_ alone tells
        // how much of it arrived.
        buf_.clear();
        return r;
    }
    // Bytes that reached the file.
    uint64_t on_disk() const { return on_disk_; }

private:
    int fd_;
    std::vector<uint8_t> buf_;
    uint64_t on_disk_ = 0;
};

bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 c) {
    char buf[4];
    int32_t i = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, c, err);
    if (!err) out.append(buf, size_t(i));
}

} // namespace

Json RecordingFile::to_json() const {
    // JSON has no NaN or infinity, so such a value becomes null.
    auto num = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    Json j = Json::object();
    j["name"] = name;
    j["seconds"] = num(seconds);
    j["modified"] = num(modified);
    return j;
}

namespace recorder {

// Four hours of samples, or fewer where the 32-bit size fields would overflow: 48000 Hz gives
// 691200000, while 192000 Hz would need 2764800000 and is held to 2147483629.
uint64_t cap_samples(uint32_t rate) {
    constexpr uint64_t header_limit = (0xFFFFFFFFull - 36) / 2; // 2 147 483 629
    return std::min<uint64_t>(uint64_t(rate) * 14400, header_limit);
}

std::array<uint8_t, 44> header(uint32_t rate, uint64_t samples) {
    std::array<uint8_t, 44> h{};
    uint8_t* p = h.data();
    // The cap keeps 36 + 2 * samples within 32 bits; the cast only matters for callers
    // that pass more than the cap.
    uint32_t data = static_cast<uint32_t>(2 * samples);
    std::memcpy(p, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. One second
    // at 48000 Hz has 96000 data bytes and gives 96036 here.
    put_u32(p + 4, 36 + data);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    put_u32(p + 16, 16);
    put_u16(p + 20, 1);
    put_u16(p + 22, 1);
    put_u32(p + 24, rate);
    put_u32(p + 28, 2 * rate);
    put_u16(p + 32, 2);
    put_u16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    put_u32(p + 40, data);
    return h;
}

int16_t to_pcm(float s) {
    // Must come before the clamp, which lets NaN through; converting NaN to an integer is
    // undefined.
    if (std::isnan(s)) return 0;
    s = std::clamp(s, -1.0f, 1.0f);
    // Full scale is symmetric: -1 gives -32767, and -32768 never occurs. Halves round away from
    // zero, so 0.5 gives 16383.5 and then 16384.
    return static_cast<int16_t>(std::round(s * 32767.0f));
}

// Turns a free label into a single file name without its extension. A slash is not among the kept
// characters, so the result cannot name another folder: "../My: voice." becomes "My voice".
std::string clean_label(std::string_view label) {
    // 1. Map: kept characters stay, the rest become spaces.
    std::vector<UChar32> mapped;
    const auto* s = reinterpret_cast<const uint8_t*>(label.data());
    int32_t i = 0, n = static_cast<int32_t>(label.size());
    while (i < n) {
        UChar32 c;
        // Moves i past the bytes it read. Malformed UTF-8 gives a negative c, which the test below
        // turns into a space.
        U8_NEXT(s, i, n, c);
        bool keep = c >= 0 && (is_alphanumeric(c) || c == ' ' || c == '-' || c == '_' || c == '.' ||
                               c == ',' || c == '(' || c == ')');
        mapped.push_back(keep ? c : ' ');
    }
    // 2. Collapse runs of spaces and drop them at both ends.
    std::vector<UChar32> words;
    for (UChar32 c : mapped) {
        if (c == ' ') {
            if (!words.empty() && words.back() != ' ') words.push_back(' ');
        } else {
            words.push_back(c);
        }
    }
    if (!words.empty() && words.back() == ' ') words.pop_back();
    // 3. Dots and spaces off both ends.
    size_t a = 0, b = words.size();
    while (a < b && (words[a] == '.' || words[a] == ' '))
        ++a;
    while (b > a && (words[b - 1] == '.' || words[b - 1] == ' '))
        --b;
    // 4. At most 80 characters, not trimmed again.
    b = std::min(b, a + MAX_LABEL);
    std::string out;
    for (size_t k = a; k < b; ++k)
        append_utf8(out, words[k]);
    return out.empty() ? std::string("Recording") : out;
}

// Reads the length from the header alone: 960000 data bytes at 96000 bytes a second are 10 s. It
// expects the layout that header() writes, with "data" at byte 36; a WAV file with other chunks
// before its data gives no value, like a short or unreadable one.
std::optional<double> wav_seconds(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint8_t h[44];
    size_t got = 0;
    while (got < sizeof h) {
        ssize_t r = ::read(fd, h + got, sizeof h - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    ::close(fd);
    if (got < sizeof h) return std::nullopt;
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0) return std::nullopt;
    uint32_t byte_rate = get_u32(h + 28);
    if (byte_rate == 0) return std::nullopt;
    return double(get_u32(h + 40)) / double(byte_rate);
}

// Rewrites the header's sizes for the whole samples that reached the file, and cuts a half
// sample off the end; the file then reads as everything written so far.
std::expected<void, std::string> settle(int fd, uint32_t rate, uint64_t on_disk) {
    // With 1045 bytes on disk, (1045 - 44) / 2 = 500 whole samples remain and the file is cut to
    // 1044 bytes.
    const uint64_t samples = on_disk > 44 ? (on_disk - 44) / 2 : 0;
    if (on_disk < 44) return {}; // not even the header went out
    // Cutting does not move the write position. That does not matter, since half a sample is only
    // left by a failed write, after which nothing more is appended.
    if (on_disk != 44 + 2 * samples && ::ftruncate(fd, off_t(44 + 2 * samples)) < 0)
        return std::unexpected(sys_error(errno));
    auto h = header(rate, samples);
    // pwrite leaves the file position at the end, so recording can go on appending after the
    // header is rewritten.
    if (::pwrite(fd, h.data(), h.size(), 0) != ssize_t(h.size()))
        return std::unexpected(sys_error(errno));
    return {};
}

// Takes over fd and closes it on every return. Returns the seconds of sound written; rate must not
// be 0, because it divides the result.
std::expected<double, std::string> write(int fd, Consumer ring, uint32_t rate,
                                         std::shared_ptr<std::atomic<bool>> stop) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    BufferedFile out(fd);
    // Holds the first 44 bytes with a data size of 0 until settle() fills in the real sizes.
    auto provisional = header(rate, 0);
    if (auto r = out.put(provisional.data(), provisional.size()); !r)
        return std::unexpected(r.error());

    const uint64_t cap = cap_samples(rate);
    // Both count samples: those accepted into the buffer, and those accepted when the header was
    // last rewritten.
    uint64_t written = 0, settled = 0;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    std::vector<float> chunk(4096);

    // A failed write leaves a file whose header holds what did reach the disk, then reports.
    auto failed = [&](const std::string& why) -> std::expected<double, std::string> {
        (void)settle(fd, rate, out.on_disk());
        return std::unexpected(why);
    };
    auto drain = [&]() -> std::expected<void, std::string> {
        for (;;) {
            size_t got = ring.pop(chunk);
            if (got == 0) return {};
            for (size_t k = 0; k < got; ++k) {
                // Past the cap samples are dropped but the ring is still emptied, so its producer
                // does not find it full.
                if (written >= cap) continue;
                int16_t v = to_pcm(chunk[k]);
                uint8_t b[2] = {static_cast<uint8_t>(uint16_t(v)),
                                static_cast<uint8_t>(uint16_t(v) >> 8)};
                if (auto r = out.put(b, 2); !r) return r;
                ++written;
                // About once a second the header's sizes follow the file, so that a crash or
                // a killed process leaves a recording players read up to that point.
                if (written - settled >= rate) {
                    // The flush comes first because settle() takes its sizes from the bytes on
                    // disk, not from those still buffered.
                    if (auto f = out.flush(); !f) return f;
                    if (auto h = settle(fd, rate, out.on_disk()); !h) return h;
                    settled = written;
                }
            }
        }
    };

    for (;;) {
        // The writer's state is checked before the drain, so samples pushed before the ring
        // closed are all drained below.
        bool closed = ring.writer_gone();
        if (auto r = drain(); !r) return failed(r.error());
        if (closed) break;
        if (stop->load(std::memory_order_acquire)) {
            if (!deadline) deadline = Clock::now();
            // After a stop the ring is still drained for up to DRAIN, so late samples get in; a
            // closed ring ends the loop sooner.
            if (Clock::now() - *deadline > DRAIN) break;
        } else if (written >= cap && !deadline) {
            // Reaching the cap does not end the loop by itself. It starts the clock early, so a
            // stop that comes more than DRAIN later ends the loop on the pass that sees it.
            deadline = Clock::now();
        }
        std::this_thread::sleep_for(POLL);
    }
    // Picks up what was pushed after the last pass when the loop ended on the deadline with the
    // ring still open.
    if (auto r = drain(); !r) return failed(r.error());
    if (auto r = out.flush(); !r) return failed(r.error());
    // Returned directly, as failed() would only try the same header rewrite again.
    if (auto r = settle(fd, rate, out.on_disk()); !r) return std::unexpected(r.error());
    return double(written) / double(rate);
}

} // namespace recorder

std::expected<std::pair<Recording, Producer>, std::string> Recording::start(const fs::path& folder,
                                                                            std::string_view label,
                                                                            uint32_t rate,
                                                                            std::string voice_id) {
    // A zero rate would leave the header without a byte rate and make the length a division by
    // zero.
    if (rate == 0) return std::unexpected(std::string("The voice isn't on"));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string l = recorder::clean_label(label);
    // Created exclusively: an existing file (or a link, dangling or not) is never opened,
    // the next number is tried instead.
    fs::path path;
    int fd = -1;
    for (uint64_t n = 1;; ++n) {
        std::string name = n == 1 ? l + ".wav" : l + " (" + std::to_string(n) + ").wav";
        path = folder / name;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        // Only a taken name moves on to the next number, "Voice.wav" then "Voice (2).wav". Other
        // errors would repeat for each name, so they end the search.
        if (errno != EEXIST) return std::unexpected(sys_error(errno));
    }
    auto [producer, consumer] = make_ring(size_t(2) * rate);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Stays empty until the writer returns. The thread fills it and finish() reads it only after
    // the join, so it needs no lock.
    auto result = std::make_shared<std::optional<Result>>();
    std::thread t;
    auto ring = std::make_shared<Consumer>(std::move(consumer));
    try {
        // From here the thread owns fd and closes it. If the thread cannot be made, the handler
        // below closes it instead.
        t = platform::runtime::spawn_named("recorder", [fd, ring, rate, stop, result] {
            *result = recorder::write(fd, std::move(*ring), rate, stop);
        });
    } catch (const std::system_error& e) {
        ::close(fd);
        return std::unexpected(std::string(e.what()));
    }
    Recording rec;
    rec.path = std::move(path);
    rec.voice_id = std::move(voice_id);
    rec.started = std::chrono::steady_clock::now();
    rec.stop_flag = std::move(stop);
    rec.writer = Writer{std::move(t), std::move(result)};
    return std::pair<Recording, Producer>(std::move(rec), std::move(producer));
}

// Blocks until the writer has drained the ring and settled the file. Works once; a later call gets
// an error.
Recording::Result Recording::finish() {
    if (!writer) return std::unexpected(std::string("already finished"));
    stop_flag->store(true, std::memory_order_release);
    Writer w = std::move(*writer);
    // Cleared before the join, so that the destructor or a second call finds nothing left to
    // finish.
    writer.reset();
    if (w.thread.joinable()) w.thread.join();
    if (!*w.result) return std::unexpected(std::string("the recorder stopped unexpectedly"));
    return std::move(**w.result);
}

Recording::Recording(Recording&& o) noexcept
    : path(std::move(o.path)), voice_id(std::move(o.voice_id)), started(o.started),
      stop_flag(std::move(o.stop_flag)), writer(std::move(o.writer)) {
    // A moved-from optional still holds a value. Without the reset the source's destructor would
    // call finish() through a stop flag that has moved away.
    o.writer.reset();
}

Recording& Recording::operator=(Recording&& o) noexcept {
    if (this != &o) {
        // The old recording must end first: assigning over a thread that is still joinable
        // terminates the program.
        if (writer) (void)finish();
        path = std::move(o.path);
        voice_id = std::move(o.voice_id);
        started = o.started;
        stop_flag = std::move(o.stop_flag);
        writer = std::move(o.writer);
        o.writer.reset();
    }
    return *this;
}

Recording::~Recording() {
    // May block like finish(), and the result is lost. Destroying a joinable thread would
    // terminate the program.
    if (writer) (void)finish();
}

} // namespace engine
