/*
 * Runs a small floating window and turns a typed line into sound. A line is spoken to WAV bytes,
 * decoded to mono at RATE, then given to the sound board when the engine runs, to a local playback
 * thread, or to both. BOX_LINE admits one line at a time to that path, while local playback goes
 * on in its own thread after the command has answered. A new playback stops the one before it
 * through a shared flag, and stop_local waits until the playback threads have ended. Window work
 * is passed to the main thread.
 */
#include "speech/speakbox.hpp"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "dsp/resample.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"
#include "speech/board.hpp"
#include "speech/commands.hpp"
#include "speech/say.hpp"
#include "speech/soundboard.hpp"

namespace speech::speakbox {

namespace shell = platform::shell;
namespace pj = platform::json;
using platform::ipc::Answer;
using platform::ipc::Args;
using platform::ipc::Request;
using platform::ipc::Run;

// --- The window ----------------------------------------------------------------------------------

shell::WindowSpec window_spec() {
    shell::WindowSpec s;
    s.label = LABEL;
    s.title = "Say it in a voice";
    s.width = WIDTH;
    s.height = HEIGHT;
    s.decorations = false;
    s.resizable = false;
    // Built hidden, so prepare can make the window ahead of time without it appearing; show places
    // it first and presents it after.
    s.visible = false;
    s.skip_taskbar = true;
    s.always_on_top = true;
    return s;
}

// Must run on the main thread, as the check after create_window relies on the window being there
// already. An existing window is kept, so repeated calls don't build a second one.
bool window() {
    if (shell::window_exists(LABEL)) return true;
    // On the main thread the shell builds the window before it returns.
    shell::create_window(window_spec());
    if (!shell::float_window(LABEL)) return false;
    return true;
}

namespace {
// Converting a double outside the range of int is undefined in C++, so the limits are handled
// before the cast. NaN goes first because it fails both comparisons and would reach the cast.
int to_int(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v); // halves away from zero
    if (v >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return int(v);
}
} // namespace

// Centres the box across the monitor and puts its top 22% of the way down. The monitor's own x and
// y are added so the point lands on that monitor: a height of 1080 at y = 0 gives 237.6, so 238;
// at y = -1080 it gives -842.4, so -842.
shell::Point corner(const shell::MonitorArea& m) {
    double left = (double(m.width) - double(WIDTH)) * 0.5 + double(m.x);
    double top = double(m.height) * 0.22 + double(m.y);
    return {to_int(left), to_int(top)};
}

void place() {
    std::optional<shell::MonitorArea> m;
    if (auto p = shell::pointer_position()) m = shell::monitor_at(*p);
    if (!m) m = shell::window_monitor(LABEL);
    if (m)
        shell::move_window(LABEL, corner(*m));
    else
        shell::center_window(LABEL);
}

namespace {
bool window_or_report() {
    if (window()) return true;
    platform::report::log_error("speakbox", "open", "the speak box window couldn't be built");
    return false;
}
} // namespace

void prepare() {
    shell::invoke_on_main([] { (void)window_or_report(); });
}

void show() {
    shell::invoke_on_main([] {
        if (!window_or_report()) return;
        place();
        // Shown, un-minimised and focused, each queued after the move; the event follows them.
        shell::present_window(LABEL);
        shell::emit_to(LABEL, "speakbox_shown", pj::Json(nullptr));
    });
}

void hide() {
    shell::invoke_on_main([] {
        if (shell::window_exists(LABEL)) shell::hide_window(LABEL);
    });
}

// --- Decoding
// --------------------------------------------------------------------------------------

namespace {

// The read position that libsndfile's callbacks share. It views the caller's bytes without owning
// them, and must outlive the SNDFILE opened on it. pos stays between 0 and the size.
struct Memory {
    std::span<const uint8_t> bytes;
    sf_count_t pos = 0;
};

SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) { return sf_count_t(static_cast<Memory*>(u)->bytes.size()); };
    io.seek = [](sf_count_t off, int whence, void* u) {
        auto* m = static_cast<Memory*>(u);
        sf_count_t base = whence == SEEK_CUR   ? m->pos
                          : whence == SEEK_END ? sf_count_t(m->bytes.size())
                                               : 0;
        // Clamping keeps pos a valid offset, which read relies on when it subtracts and adds it:
        // in a 100-byte file, SEEK_END with -8 gives 92, and SEEK_SET with 500 gives 100, where
        // the next read returns 0.
        m->pos = std::clamp<sf_count_t>(base + off, 0, sf_count_t(m->bytes.size()));
        return m->pos;
    };
    io.read = [](void* dst, sf_count_t n, void* u) {
        auto* m = static_cast<Memory*>(u);
        sf_count_t left = sf_count_t(m->bytes.size()) - m->pos;
        sf_count_t k = std::clamp<sf_count_t>(n, 0, left);
        if (k > 0) std::memcpy(dst, m->bytes.data() + m->pos, size_t(k));
        m->pos += k;
        return k;
    };
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t(0); };
    io.tell = [](void* u) { return static_cast<Memory*>(u)->pos; };
    return io;
}

} // namespace

// Reads the whole file at once, averages its channels and resamples when the file's rate differs.
// A file that opens but holds no frames isn't an error here. `rate` is both the wanted rate and
// the assumed one should the file give none.
std::expected<std::vector<float>, std::string> decode(std::span<const uint8_t> wav, uint32_t rate) {
    Memory mem{wav};
    SF_VIRTUAL_IO io = memory_io();
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &mem);
    if (!f) return std::unexpected(std::string(sf_strerror(nullptr)));
    // Integer samples come as value / 2^(bits - 1), float samples unchanged.
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    size_t c = info.channels > 0 ? size_t(info.channels) : 1;
    uint32_t r = info.samplerate > 0 ? uint32_t(info.samplerate) : rate;
    std::vector<float> all(size_t(std::max<sf_count_t>(info.frames, 0)) * c);
    sf_count_t got = all.empty() ? 0 : sf_read_float(f, all.data(), sf_count_t(all.size()));
    sf_close(f);
    // A short read brings fewer samples than the header announced; cutting to what arrived keeps
    // the unread zeros out of the line.
    all.resize(size_t(std::max<sf_count_t>(got, 0)));

    std::vector<float> mono;
    mono.reserve((all.size() + c - 1) / c);
    // Stereo values 0.5 and 0.1 become 0.3. The inner bound guards a last group with fewer than c
    // values, which is still divided by c.
    for (size_t i = 0; i < all.size(); i += c) {
        float sum = 0.0f;
        for (size_t k = i; k < std::min(i + c, all.size()); ++k)
            sum += all[k];
        mono.push_back(sum / float(c));
    }
    if (r == rate) return mono;

    dsp::Resampler rs(r, rate);
    std::vector<float> out;
    out.reserve(size_t(uint64_t(rate) * mono.size() / r) + 1024);
    rs.process(mono, out);
    // The resampler holds back half a window: feed zeros so the line's tail comes out.
    std::vector<float> tail(size_t(2 * rs.half()), 0.0f);
    rs.process(tail, out);
    return out;
}

// --- Local playback ------------------------------------------------------------------------------

float safe_volume(float v) {
    // Written as a negated test so that NaN gives 0, as zero and negative volumes do.
    if (!(v > 0.0f)) return 0.0f;
    return std::min(v, MAX_VOLUME);
}

namespace {

std::mutex LOCAL_STOP_MU;
// The stop flag of the newest local playback. Each playback has a flag of its own, shared with its
// thread, so raising an old one can't silence the line that replaced it.
std::shared_ptr<std::atomic<bool>> LOCAL_STOP;
// Playback threads still running, so an ending process can wait for them to let go of the
// device layer.
std::mutex LIVE_MU;
std::condition_variable LIVE_CV;
size_t LIVE = 0;

// Writes one mono sample to each channel of a frame: 960 values with 2 channels are 480 frames and
// move pos by 480. Once stopped or past the last sample it still fills the buffer, and the zero
// goes through convert because silence isn't 0 in every format.
template <class T, class Convert>
void fill_with(std::span<T> out, Playback& p, Convert convert) noexcept {
    const size_t k = p.channels ? p.channels : 1;
    const size_t frames = out.size() / k;
    const auto& s = *p.samples;
    for (size_t f = 0; f < frames; ++f) {
        float v = 0.0f;
        if (!p.stop->load(std::memory_order_relaxed) && p.pos < s.size()) v = s[p.pos] * p.volume;
        T t = convert(v);
        for (size_t ch = 0; ch < k; ++ch)
            out[f * k + ch] = t;
        ++p.pos;
    }
}

// Full scale is asymmetric: 1.0 scales to 32768 and is clamped to 32767, while -1.0 fits as
// -32768. NaN would pass through the clamp to an undefined cast, so it becomes silence first.
int16_t to_i16(float v) {
    float x = v * 32768.0f;
    if (std::isnan(x)) return 0;
    return int16_t(std::clamp(x, -32768.0f, 32767.0f));
}

} // namespace

void fill(std::span<float> out, Playback& p) noexcept {
    fill_with(out, p, [](float v) { return v; });
}
void fill(std::span<int32_t> out, Playback& p) noexcept {
    fill_with(out, p, [](float v) -> int32_t {
        // Scaled in double because a float can't hold 2147483647 exactly. 0.5 gives 1073741824;
        // 1.0 gives 2147483648, one past the range, so it takes the maximum.
        double x = double(v) * 2147483648.0;
        if (std::isnan(x)) return 0;
        if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
        if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
        return int32_t(x);
    });
}
void fill(std::span<int16_t> out, Playback& p) noexcept { fill_with(out, p, to_i16); }
void fill(std::span<uint16_t> out, Playback& p) noexcept {
    // Unsigned samples have their silence in the middle: 0.0 gives 32768, -1.0 gives 0 and 1.0
    // gives 65535.
    fill_with(out, p, [](float v) { return uint16_t(int32_t(to_i16(v)) + 32768); });
}

namespace {

void report_play(std::string_view text) {
    platform::report::log_error("background", "speakbox_play", text);
}

// T picks the fill overload and must match the format in spec. The callback owns its Playback, and
// is mutable because fill advances pos in that copy from one buffer to the next.
template <class T>
std::expected<std::unique_ptr<platform::audio::Stream>, std::string>
open_as(platform::audio::Host& host, const platform::audio::Device& dev,
        const platform::audio::StreamSpec& spec, Playback p) {
    return platform::audio::build_output<T>(
        host, dev, spec, [p = std::move(p)](std::span<T> out) mutable { fill(out, p); },
        [](const std::string& e) { report_play(e); });
}

std::optional<std::string> play_on_default(std::vector<float> samples, float volume,
                                           std::shared_ptr<std::atomic<bool>> stop) {
    using platform::audio::SampleFormat;
    auto host = platform::audio::default_host();
    auto dev = host ? host->default_output() : std::nullopt;
    if (!dev) return "No output device";
    auto cfg = host->default_config(*dev, platform::audio::Direction::Output);
    if (!cfg) return cfg.error();
    uint32_t rate = cfg->rate ? cfg->rate : RATE;
    if (rate != RATE) {
        dsp::Resampler rs(RATE, rate);
        std::vector<float> out;
        out.reserve(size_t(uint64_t(rate) * samples.size() / RATE) + 1024);
        rs.process(samples, out);
        samples = std::move(out);
    }
    const size_t m = samples.size();
    Playback p;
    p.samples = std::make_shared<const std::vector<float>>(std::move(samples));
    p.stop = stop;
    p.volume = volume;
    p.channels = cfg->channels ? cfg->channels : 1;
    // A short buffer, so a newer line cuts in quickly.
    platform::audio::StreamSpec spec{p.channels, rate, cfg->format, rate * 15 / 1000};

    std::expected<std::unique_ptr<platform::audio::Stream>, std::string> stream;
    switch (cfg->format) {
    case SampleFormat::F32:
        stream = open_as<float>(*host, *dev, spec, std::move(p));
        break;
    case SampleFormat::I32:
        stream = open_as<int32_t>(*host, *dev, spec, std::move(p));
        break;
    case SampleFormat::I16:
        stream = open_as<int16_t>(*host, *dev, spec, std::move(p));
        break;
    case SampleFormat::U16:
        stream = open_as<uint16_t>(*host, *dev, spec, std::move(p));
        break;
    default:
        return "Output sample format " + cfg->name() + " isn't supported";
    }
    if (!stream) return stream.error();
    if (auto r = (*stream)->play(); !r) return r.error();

    using clock = std::chrono::steady_clock;
    // The wait is timed from the sample count: 96000 samples at 48000 Hz give 2 s plus 0.3 s of
    // slack for sound still buffered. The short sleeps let a raised stop flag end the wait within
    // about 50 ms.
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<float>(float(m) / float(rate) + 0.3f));
    while (clock::now() < deadline && !stop->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::nullopt; // the stream is dropped here: playback ends
}

} // namespace

// Returns once the thread is started, not when the sound ends, so a later device failure only
// reaches the log. The earlier playback is told to stop but not waited for.
bool play_local(std::vector<float> samples, float volume) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lk(LOCAL_STOP_MU);
        if (LOCAL_STOP) LOCAL_STOP->store(true);
        LOCAL_STOP = stop;
    }
    {
        // Counted before the thread exists, so stop_local can't see zero while one is about to
        // start.
        std::lock_guard lk(LIVE_MU);
        ++LIVE;
    }
    bool started = platform::runtime::spawn_detached(
        "unnamed", [s = std::move(samples), volume, stop]() mutable {
            if (auto failed = play_on_default(std::move(s), volume, stop)) report_play(*failed);
            std::lock_guard lk(LIVE_MU);
            --LIVE;
            LIVE_CV.notify_all();
        });
    if (!started) {
        std::lock_guard lk(LIVE_MU);
        --LIVE;
    }
    return started;
}

// Raising the newest flag is enough, since each play_local raised the flag before its own. Calling
// this from a playback thread would wait on that thread's own count.
void stop_local() {
    {
        std::lock_guard lk(LOCAL_STOP_MU);
        if (LOCAL_STOP) LOCAL_STOP->store(true);
    }
    std::unique_lock lk(LIVE_MU);
    LIVE_CV.wait(lk, [] { return LIVE == 0; });
}

// --- speak_box_say ------------------------------------------------------------------------------

namespace {

std::mutex PROBE_MU;
std::function<bool()> PROBE;
// Lines are made and sent one at a time, in the order they come.
std::mutex BOX_LINE;

bool engine_running() {
    // The probe is copied out and called without the lock, so a slow one doesn't hold up
    // set_engine_running. With no probe set, the engine counts as not running.
    std::function<bool()> p;
    {
        std::lock_guard lk(PROBE_MU);
        p = PROBE;
    }
    return p && p();
}

struct Line {
    std::string voice_id, text;
    std::optional<std::string> reader;
    bool to_apps = false, monitor = false;
    float volume = 1.0f;
};

std::expected<BoxSaid, std::string> say_line(const Line& line,
                                             const std::filesystem::path& folder) {
    std::lock_guard lk(BOX_LINE);
    // The clock starts after the lock is taken, so make_ms leaves out the wait for an earlier
    // line.
    auto t = std::chrono::steady_clock::now();
    std::vector<float> samples;
    {
        auto v = load_voice(line.voice_id);
        if (!v) return std::unexpected(v.error());
        // conv points into v, so it's valid only inside this block; a voice without a converter
        // passes null.
        voice::Converter* conv = v->converter ? &*v->converter : nullptr;
        auto wav = say::say(line.text, conv, folder, v->high, line.reader);
        if (!wav) return std::unexpected(wav.error());
        auto decoded = decode(*wav, RATE);
        if (!decoded) return std::unexpected(decoded.error());
        samples = std::move(*decoded);
    } // the line's converter is dropped here
    BoxSaid said;
    said.running = engine_running();
    said.seconds = float(samples.size()) / 48000.0f;
    bool local = true;
    if (said.running) {
        BOARD().load("speakbox", samples);
        auto on = BOARD().toggle("speakbox");
        // False: an earlier line was still sounding and that toggle stopped it.
        if (on && !*on) on = BOARD().toggle("speakbox");
        if (!on) return std::unexpected(on.error());
        said.via_engine = *on;
        // Without the engine, the line plays here whatever toApps and monitor say. Once the board
        // has taken it, local playback needs both: toApps true with monitor false leaves the line
        // to the board alone.
        local = !said.via_engine || (line.to_apps && line.monitor);
    }
    if (local && !play_local(std::move(samples), safe_volume(line.volume)))
        return std::unexpected(std::string("couldn't start the local playback thread"));
    said.make_ms = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
    return said;
}

Answer speak_box_say(const Request& req) {
    Args a(req);
    Line line;
    line.voice_id = a.need("voiceId", pj::as_string);
    line.text = a.need("text", pj::as_string);
    line.reader = a.opt("reader", pj::as_string);
    line.to_apps = a.need("toApps", pj::as_bool);
    line.monitor = a.need("monitor", pj::as_bool);
    line.volume = a.need("volume", pj::as_f32);
    auto cache = soundboard::sounds_cache();
    if (!cache) return Answer::error(cache.error());
    auto said = say_line(line, *cache / "speakbox");
    if (!said) return Answer::error(said.error());
    return Answer::json(to_json(*said));
}

} // namespace

pj::Json to_json(const BoxSaid& s) {
    pj::Json j = pj::Json::object();
    j["via_engine"] = s.via_engine;
    j["running"] = s.running;
    j["seconds"] = s.seconds;
    j["make_ms"] = s.make_ms;
    return j;
}

void set_engine_running(std::function<bool()> probe) {
    std::lock_guard lk(PROBE_MU);
    PROBE = std::move(probe);
}

void register_commands(platform::ipc::Commands& table) {
    table.add({"speak_box_show", Run::Now, [](const Request&) {
                   show();
                   return Answer::null();
               }});
    table.add({"speak_box_hide", Run::Now, [](const Request&) {
                   hide();
                   return Answer::null();
               }});
    // The line's work blocks (speech, converters, devices): it runs on the blocking pool.
    table.add({"speak_box_say", Run::Pool, speak_box_say});
}

} // namespace speech::speakbox
