/*
 * Plays the voice from a ring on a second output device. Monitor::start makes the ring, spawns a
 * thread that opens the stream, and blocks on a future until that thread reports the device name
 * or an error. From then on the device callback pulls samples through a Player, while the thread
 * only waits for the stop message so that it can close the stream. The volume is one atomic cell
 * shared by the Monitor and the callback.
 */
#include "engine/monitor.hpp"

#include <bit>
#include <future>
#include <system_error>

#include "engine/devices.hpp"
#include "engine/primitives.hpp"
#include "engine/streams.hpp"
#include "platform/report/report.hpp"
#include "platform/runtime/runtime.hpp"

namespace engine {

namespace audio = platform::audio;
namespace pj = platform::json;

Hear read_hear(const pj::Json& v) {
    pj::Record r(v, "Hear", {"deviceId", "volume"});
    Hear h;
    // A missing deviceId and an explicit null both give none.
    h.deviceId = r.optional<std::optional<std::string>>(
        "deviceId", std::nullopt, [](const pj::Json& j) -> std::optional<std::string> {
            if (j.is_null()) return std::nullopt;
            return pj::as_string(j);
        });
    h.volume = r.required("volume", pj::as_f32);
    return h;
}

// step_ is the number of ring samples per device frame: 48000 into 44100 gives about 1.088. At a
// ring rate of 48000 the fill marks are 1440 and 7200 samples.
Player::Player(Consumer ring, uint32_t ring_rate, uint32_t device_rate)
    : ring_(std::move(ring)), step_(double(ring_rate) / double(std::max<uint32_t>(device_rate, 1))),
      min_fill_(30 * size_t(ring_rate / 1000)), max_fill_(150 * size_t(ring_rate / 1000)) {}

// Called once per device frame. Gives silence until the ring holds min_fill_ samples, and again
// after the ring has run dry, so that playback resumes with a cushion instead of stuttering on
// single samples.
float Player::next() {
    if (!primed_) {
        if (ring_.available() < min_fill_) return 0.0f;
        primed_ = true;
    }
    size_t have = ring_.available();
    // Cuts the delay back to the start level: with marks 1440 and 7200, a backlog of 8000 skips
    // 6560 and leaves 1440.
    if (have > max_fill_) ring_.skip(have - min_fill_);
    pos_ += step_;
    // Takes one sample for each whole step passed: at a step of 1.088 mostly one and now and then
    // two, at 0.919 sometimes none. pos_ keeps the fraction between prev_ and cur_.
    while (pos_ >= 1.0) {
        pos_ -= 1.0;
        float s;
        if (ring_.pop(std::span<float>(&s, 1)) == 0) {
            prev_ = cur_ = 0.0f;
            primed_ = false;
            return 0.0f;
        }
        prev_ = cur_;
        cur_ = s;
    }
    return prev_ + (cur_ - prev_) * static_cast<float>(pos_);
}

namespace monitor {

std::expected<std::unique_ptr<audio::Stream>, std::string>
build(audio::Host& host, const audio::Device& device, const audio::StreamConfig& config,
      const audio::StreamSpec& spec, Consumer ring, uint32_t rate,
      std::shared_ptr<std::atomic<uint32_t>> volume) {
    using SF = audio::SampleFormat;
    if (config.format == SF::I64 || config.format == SF::U64 || config.format == SF::Other)
        return std::unexpected("Output sample format " + config.name() + " isn't supported");
    // Shared because the stream's callback keeps using the player after this function has
    // returned.
    auto player = std::make_shared<Player>(std::move(ring), rate, spec.rate);
    const size_t channels = spec.channels ? spec.channels : 1;
    auto on_error = [](const std::string& text) {
        platform::report::log_error("background", "hear_myself_stream", text);
    };
    std::expected<std::unique_ptr<audio::Stream>, std::string> out =
        std::unexpected(std::string("Output sample format ") + config.name() + " isn't supported");
    with_sample_type(config.format, [&]<class T>(T) {
        out = audio::build_output<T>(
            host, device, spec,
            [player, volume, channels](std::span<T> buf) {
                // Read once per block, so a volume change takes effect at the next block.
                const float vol = std::bit_cast<float>(volume->load(std::memory_order_relaxed));
                // One next() per frame, copied to every channel: 960 stereo samples are 480
                // frames. Calling it per channel would use up the ring twice as fast.
                const size_t frames = buf.size() / channels;
                for (size_t f = 0; f < frames; ++f) {
                    float s = std::clamp(player->next() * vol, -1.0f, 1.0f);
                    T v = from_float<T>(s);
                    for (size_t c = 0; c < channels; ++c)
                        buf[f * channels + c] = v;
                }
            },
            on_error);
    });
    return out;
}

} // namespace monitor

namespace {

using Report = std::expected<std::string, std::string>;

// Runs on the monitor thread and owns host and stream for their whole life. Each return path sets
// the report exactly once, which is what releases the waiting start.
void run_monitor(std::optional<std::string> device_id, Consumer ring, uint32_t rate,
                 std::shared_ptr<std::atomic<uint32_t>> volume, std::promise<Report> report,
                 std::shared_ptr<MonitorStop> stop) {
    auto host = audio::default_host();
    auto device = find_output(*host, device_id);
    if (!device) return report.set_value(std::unexpected(device.error()));
    auto config = host->default_config(*device, audio::Direction::Output);
    if (!config) return report.set_value(std::unexpected(config.error()));
    audio::StreamSpec spec{config->channels, config->rate, config->format,
                           buffer_frames(config->buffer_range)};
    auto stream = monitor::build(*host, *device, *config, spec, std::move(ring), rate, volume);
    if (!stream) return report.set_value(std::unexpected(stream.error()));
    if (auto played = (*stream)->play(); !played)
        return report.set_value(std::unexpected(played.error()));
    // Reported only after play has succeeded, so a name means that the stream is running.
    report.set_value(device_name(*device));
    stop->wait();
    stream->reset(); // stops playback before the host goes
}

} // namespace

std::expected<std::pair<Monitor, Producer>, std::string>
Monitor::start(const std::optional<std::string>& device_id, uint32_t rate, float volume) {
    if (rate == 0) return std::unexpected(std::string("The voice isn't on"));
    // Half a second of samples, 24000 at 48000, well above the 7200 at which the player cuts its
    // backlog.
    auto [producer, consumer] = make_ring(rate / 2);
    auto cell = std::make_shared<std::atomic<uint32_t>>(std::bit_cast<uint32_t>(volume));
    auto stop = std::make_shared<MonitorStop>();
    std::promise<Report> report;
    auto answer = report.get_future();
    std::thread t;
    // Held by pointer so that the lambda, whose captures are const, can still move the ring and
    // the promise out. It can therefore run only once.
    auto ring = std::make_shared<Consumer>(std::move(consumer));
    auto sender = std::make_shared<std::promise<Report>>(std::move(report));
    try {
        t = platform::runtime::spawn_named(
            "hear-myself", [device_id, ring, rate, cell, sender, stop] {
                run_monitor(device_id, std::move(*ring), rate, cell, std::move(*sender), stop);
            });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    Report got;
    try {
        // get throws future_error when the promise was destroyed without a value.
        got = answer.get();
    } catch (const std::future_error&) {
        got = std::unexpected(std::string("Hear myself stopped unexpectedly"));
    }
    if (!got) {
        t.detach(); // it has ended or is ending
        return std::unexpected(got.error());
    }
    Monitor m;
    m.device = *got;
    m.volume = std::move(cell);
    m.stop_ = std::move(stop);
    m.thread_ = std::move(t);
    return std::pair<Monitor, Producer>(std::move(m), std::move(producer));
}

Monitor::Monitor(Monitor&& o) noexcept
    : device(std::move(o.device)), volume(std::move(o.volume)), stop_(std::move(o.stop_)),
      thread_(std::move(o.thread_)) {
    // A moved-from optional still holds an (empty) thread; the reset makes it hold none.
    o.thread_.reset();
}

Monitor& Monitor::operator=(Monitor&& o) noexcept {
    if (this != &o) {
        // The old thread has to be joined first: assigning over a joinable std::thread terminates
        // the program.
        halt();
        device = std::move(o.device);
        volume = std::move(o.volume);
        stop_ = std::move(o.stop_);
        thread_ = std::move(o.thread_);
        o.thread_.reset();
    }
    return *this;
}

Monitor::~Monitor() { halt(); }

// The message goes before the join, since the thread waits for it. A moved-from or already halted
// monitor passes through without effect.
void Monitor::halt() {
    if (stop_) stop_->send();
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
}

void Monitor::set_volume(float v) {
    if (volume) volume->store(std::bit_cast<uint32_t>(v), std::memory_order_relaxed);
}

} // namespace engine
