#include "community/take.hpp"

#include <future>

#include "engine/devices.hpp"
#include "engine/recorder.hpp"
#include "platform/report/report.hpp"

namespace community {

namespace audio = platform::audio;

namespace {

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

RecorderHooks hooks() {
    std::lock_guard lk(slot().mu);
    return slot().hooks;
}

void stop_and_join(Take& t) {
    t.stop->store(true);
    if (t.thread.joinable()) t.thread.join();
}

using Report = std::promise<std::optional<std::string>>; // none: the stream runs

template <class T>
std::expected<std::unique_ptr<audio::Stream>, std::string>
open(audio::Host& host, const audio::Device& dev, const audio::StreamSpec& spec,
     const TakeSink& sink) {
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

void capture(std::shared_ptr<audio::Host> host, audio::Device dev, audio::StreamConfig cfg,
             TakeSink sink, std::shared_ptr<std::atomic<bool>> stop,
             std::shared_ptr<Report> report) {
    auto stream = open_any(*host, dev, cfg, sink);
    if (!stream) {
        report->set_value(stream.error());
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        report->set_value(played.error());
        return;
    }
    report->set_value(std::nullopt);
    // The stop flag is also set when the start gave up waiting, so a stream that started too
    // late closes here instead of holding the microphone.
    while (!stop->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stream->reset();
}

} // namespace

void set_recorder_hooks(RecorderHooks h) {
    std::lock_guard lk(slot().mu);
    slot().hooks = std::move(h);
}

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
    record_drop();
    RecorderHooks h = hooks();
    std::shared_ptr<audio::Host> host = h.host ? h.host() : audio::default_host();
    auto dev = engine::find_input(*host, input);
    if (!dev) return std::unexpected(dev.error());
    auto cfg = host->default_config(*dev, audio::Direction::Input);
    if (!cfg) return std::unexpected(cfg.error());
    const uint32_t rate = cfg->rate;

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto buffer = std::make_shared<TakeBuffer>();
    auto peak = std::make_shared<std::atomic<uint32_t>>(0);
    auto held = std::make_shared<std::atomic<uint64_t>>(0);
    const float bound_f = float(rate) * float(MAX_TAKE_SECONDS);
    const uint64_t bound = bound_f >= 18446744073709551615.0f ? UINT64_MAX : uint64_t(bound_f);
    // The whole bound up front, so the callback never allocates.
    buffer->samples.reserve(size_t(bound));

    TakeSink sink{buffer, peak, held, cfg->channels, bound};
    auto report = std::make_shared<Report>();
    auto answer = report->get_future();
    std::thread thread(capture, host, *dev, *cfg, sink, stop, report);
    report.reset();

    std::optional<std::string> failure;
    if (answer.wait_for(h.start_wait) != std::future_status::ready) {
        failure = "The microphone didn't start.";
    } else {
        try {
            if (auto err = answer.get()) failure = "Couldn't open the microphone: " + *err;
        } catch (const std::future_error&) {
            failure = "The microphone didn't start.";
        }
    }
    if (failure) {
        stop->store(true);
        thread.detach();
        return std::unexpected(*failure);
    }

    Take t;
    t.stop = stop;
    t.buffer = buffer;
    t.peak = peak;
    t.held = held;
    t.thread = std::move(thread);
    t.rate = rate;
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
    if (samples.size() < t->rate / 2) return std::unexpected("The recording is too short.");
    return take_wav(t->rate, samples);
}

Bytes take_wav(uint32_t rate, const std::vector<float>& samples) {
    auto head = engine::recorder::header(rate, samples.size());
    Bytes out(head.begin(), head.end());
    out.reserve(head.size() + 2 * samples.size());
    for (float x : samples) {
        const auto v = static_cast<uint16_t>(engine::recorder::to_pcm(x));
        out.push_back(uint8_t(v & 0xff));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

} // namespace community
