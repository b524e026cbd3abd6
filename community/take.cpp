/*
 * Records one microphone take on a thread of its own and hands it out as WAV bytes. record_start
 * spawns capture, which opens the stream and reports the rate or a failure through a promise; the
 * running take then sits in one process-wide slot. The audio callback fills the shared buffer
 * while record_level reads only atomics, and record_stop takes the take out, joins the thread and
 * encodes the samples. The slot's lock is released before any join, so a slow device does not
 * block the level meter.
 */
#include "community/take.hpp"

#include <future>

#include "engine/devices.hpp"
#include "engine/recorder.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"

namespace community {

namespace audio = platform::audio;

namespace {

// One lock covers both the take and the hooks. Hold it only to swap or read them, never while
// opening a device or joining.
struct Slot {
    std::mutex mu;
    std::optional<Take> take;
    RecorderHooks hooks;
};

// Never destroyed: a take still running at exit ends with the process.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

// Returns a copy, so the caller can use the hooks without holding the lock.
RecorderHooks hooks() {
    std::lock_guard lk(slot().mu);
    return slot().hooks;
}

// The flag must be set before the join, because the capture loop ends only when it sees it. The
// loop sleeps 30 ms between looks, so this usually blocks briefly.
void stop_and_join(Take& t) {
    t.stop->store(true);
    if (t.thread.joinable()) t.thread.join();
}

// The device's rate once its stream runs, or the sentence of the failure.
using Report = std::promise<std::expected<uint32_t, std::string>>;

template <class T>
std::expected<std::unique_ptr<audio::Stream>, std::string>
open(audio::Host& host, const audio::Device& dev, const audio::StreamSpec& spec,
     const TakeSink& sink) {
    // The callback holds its own copy of the sink, whose shared pointers keep the buffer and
    // counters alive as long as the stream.
    return audio::build_input<T>(
        host, dev, spec, [sink](std::span<const T> data) { sink(data); },
        [](const std::string& text) { platform::report::log_error("background", "record", text); });
}

std::expected<std::unique_ptr<audio::Stream>, std::string> open_any(audio::Host& host,
                                                                    const audio::Device& dev,
                                                                    const audio::StreamConfig& cfg,
                                                                    const TakeSink& sink) {
    audio::StreamSpec spec;
    spec.channels = cfg.channels;
    spec.rate = cfg.rate;
    // At 48000 Hz this asks for 48000 * 10 / 1000 = 480 frames. Rates below 100 Hz would round to
    // 0, so at least one frame is requested.
    spec.buffer_frames = std::max<uint32_t>(1, cfg.rate * TAKE_BUFFER_MS / 1000);
    switch (cfg.format) {
    case audio::SampleFormat::I8:
        return open<int8_t>(host, dev, spec, sink);
    case audio::SampleFormat::I16:
        return open<int16_t>(host, dev, spec, sink);
    case audio::SampleFormat::I24:
        return open<audio::I24>(host, dev, spec, sink);
    case audio::SampleFormat::I32:
        return open<int32_t>(host, dev, spec, sink);
    case audio::SampleFormat::I64:
        return open<int64_t>(host, dev, spec, sink);
    case audio::SampleFormat::U8:
        return open<uint8_t>(host, dev, spec, sink);
    case audio::SampleFormat::U16:
        return open<uint16_t>(host, dev, spec, sink);
    case audio::SampleFormat::U24:
        return open<audio::U24>(host, dev, spec, sink);
    case audio::SampleFormat::U32:
        return open<uint32_t>(host, dev, spec, sink);
    case audio::SampleFormat::U64:
        return open<uint64_t>(host, dev, spec, sink);
    case audio::SampleFormat::F32:
        return open<float>(host, dev, spec, sink);
    case audio::SampleFormat::F64:
        return open<double>(host, dev, spec, sink);
    case audio::SampleFormat::Other:
        break;
    }
    return std::unexpected("unsupported sample format " + cfg.name());
}

// The values the take shares with its capture thread and callback.
struct TakeState {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TakeBuffer> buffer = std::make_shared<TakeBuffer>();
    std::shared_ptr<std::atomic<uint32_t>> peak = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> held = std::make_shared<std::atomic<uint64_t>>(0);
};

// Everything that talks to the sound server runs here, inside the start's wait: a server that
// hangs holds this thread, never the command.
void capture(RecorderHooks hooks, std::optional<std::string> input, TakeState shared,
             std::shared_ptr<Report> report) {
    std::unique_ptr<audio::Host> host = hooks.host ? hooks.host() : audio::default_host();
    auto dev = engine::find_input(*host, input);
    if (!dev) {
        report->set_value(std::unexpected(dev.error()));
        return;
    }
    auto cfg = host->default_config(*dev, audio::Direction::Input);
    if (!cfg) {
        report->set_value(std::unexpected(cfg.error()));
        return;
    }
    const uint32_t rate = cfg->rate;
    // At 48000 Hz the bound is 48000 * 60 = 2880000 mono samples; the sink drops what comes after
    // that.
    const float bound_f = float(rate) * float(MAX_TAKE_SECONDS);
    const uint64_t bound = bound_f >= 18446744073709551615.0f ? UINT64_MAX : uint64_t(bound_f);
    // The whole bound up front, so the callback never allocates.
    shared.buffer->samples.reserve(size_t(bound));
    // The start gave up waiting meanwhile: the microphone is not opened at all.
    if (shared.stop->load()) return;

    TakeSink sink{shared.buffer, shared.peak, shared.held, cfg->channels, bound};
    auto stream = open_any(*host, *dev, *cfg, sink);
    if (!stream) {
        report->set_value(std::unexpected("Couldn't open the microphone: " + stream.error()));
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        // The stream is closed before the failure is reported, so the device is released by the
        // time the start returns.
        stream->reset();
        report->set_value(std::unexpected("Couldn't open the microphone: " + played.error()));
        return;
    }
    report->set_value(rate);
    // The stop flag is also set when the start gave up waiting, so a stream that started too
    // late closes here instead of holding the microphone.
    while (!shared.stop->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stream->reset();
}

} // namespace

void set_recorder_hooks(RecorderHooks h) {
    std::lock_guard lk(slot().mu);
    slot().hooks = std::move(h);
}

// Swapping under the lock makes sure that only one of two concurrent callers gets the take. The
// join comes after the lock is gone.
std::optional<Take> record_drop() {
    std::optional<Take> t;
    {
        std::lock_guard lk(slot().mu);
        t.swap(slot().take);
    }
    if (!t) return std::nullopt;
    stop_and_join(*t);
    return t;
}

std::expected<void, std::string> record_start(const std::optional<std::string>& input) {
    // Starting again discards a running take together with its samples.
    record_drop();
    RecorderHooks h = hooks();
    TakeState shared;
    auto report = std::make_shared<Report>();
    auto answer = report->get_future();
    // An escape from the thread is reported; its start then counts as never having come.
    std::thread thread = platform::runtime::spawn_named(
        "unnamed", [h, input, shared, report] { capture(h, input, shared, report); });
    // Gives up this function's hold on the promise. If the thread then ends without an answer, the
    // promise is destroyed and the wait below ends at once with a broken promise, not after the
    // full timeout.
    report.reset();

    std::expected<uint32_t, std::string> got = std::unexpected("The microphone didn't start.");
    if (answer.wait_for(h.start_wait) == std::future_status::ready) {
        try {
            got = answer.get();
        } catch (const std::future_error&) {
            // the thread ended without a word
        }
    }
    // Covers a reported failure, a timeout and a thread that ended silently. The thread is
    // detached because joining could hang on the sound server; the stop flag makes it close a
    // stream that opens late.
    if (!got) {
        shared.stop->store(true);
        thread.detach();
        return std::unexpected(got.error());
    }

    Take t;
    t.stop = shared.stop;
    t.buffer = shared.buffer;
    t.peak = shared.peak;
    t.held = shared.held;
    t.thread = std::move(thread);
    t.rate = *got;
    // Another start may have filled the slot while this one waited for its device. The later one
    // wins, and the displaced take is joined because destroying a joinable thread would end the
    // process.
    std::optional<Take> earlier;
    {
        std::lock_guard lk(slot().mu);
        earlier.swap(slot().take);
        slot().take = std::move(t);
    }
    if (earlier) stop_and_join(*earlier);
    return {};
}

std::optional<std::pair<float, float>> record_level() {
    std::lock_guard lk(slot().mu);
    if (!slot().take) return std::nullopt;
    const Take& t = *slot().take;
    // Reads and clears the peak in one step, so no value raised in between is lost. Zero bits are
    // also the float 0.0.
    const float p = std::bit_cast<float>(t.peak->exchange(0));
    const uint64_t n = t.held->load(std::memory_order_relaxed);
    const float s = t.rate ? float(double(n) / double(t.rate)) : 0.0f;
    return std::pair{std::min(p, 1.0f), std::min(s, float(MAX_TAKE_SECONDS))};
}

std::expected<Bytes, std::string> record_stop() {
    auto t = record_drop();
    if (!t) return std::unexpected("Nothing is recording.");
    std::vector<float> samples;
    {
        std::lock_guard lk(t->buffer->mu);
        samples.swap(t->buffer->samples);
    }
    // Half a second is the minimum: at 48000 Hz, fewer than 24000 samples are refused. The take is
    // already gone from the slot by then.
    if (samples.size() < t->rate / 2) return std::unexpected("The recording is too short.");
    return take_wav(t->rate, samples);
}

Bytes take_wav(uint32_t rate, const std::vector<float>& samples) {
    auto head = engine::recorder::header(rate, samples.size());
    Bytes out(head.begin(), head.end());
    out.reserve(head.size() + 2 * samples.size());
    for (float x : samples) {
        // The unsigned form makes the byte split plain, low byte first as WAV requires: -2 becomes
        // 0xFFFE and is written as FE, FF.
        const auto v = static_cast<uint16_t>(engine::recorder::to_pcm(x));
        out.push_back(uint8_t(v & 0xff));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

} // namespace community
