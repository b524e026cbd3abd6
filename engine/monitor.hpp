// Hear-myself: the changed voice played on a second output device of the user's choice,
// fed from the engine's output callback through a half-second ring and played by a stream
// that the "hear-myself" thread opens and owns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine/primitives.hpp"
#include "platform/audio/audio.hpp"
#include "platform/json/json.hpp"

namespace engine {

// The user's hear-myself settings; absent settings mean monitoring is off.
struct Hear {
    std::optional<std::string> deviceId; // none: the default output
    float volume = 1.0f;
    bool operator==(const Hear&) const = default;
};
// Object {deviceId?, volume} or the array [deviceId, volume]; throws DecodeError.
Hear read_hear(const platform::json::Json& v);

// The reading side of the monitor ring, resampled to the device rate by linear
// interpolation, with a 30 ms start level and a 150 ms backlog cut.
class Player {
public:
    Player(Consumer ring, uint32_t ring_rate, uint32_t device_rate);
    float next();

    size_t min_fill() const { return min_fill_; }
    size_t max_fill() const { return max_fill_; }
    bool primed() const { return primed_; }

private:
    Consumer ring_;
    double step_;
    double pos_ = 0;
    size_t min_fill_, max_fill_;
    float prev_ = 0, cur_ = 0;
    bool primed_ = false;
};

// The stop channel of a monitor thread: one message, or the sender gone, ends the wait.
struct MonitorStop {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    void send() {
        {
            std::lock_guard lk(mu);
            stopped = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu);
        cv.wait(lk, [this] { return stopped; });
    }
};

namespace monitor {
// The output stream (paused) for a device format; the 64-bit integer and other formats fail.
std::expected<std::unique_ptr<platform::audio::Stream>, std::string>
build(platform::audio::Host& host, const platform::audio::Device& device,
      const platform::audio::StreamConfig& config, const platform::audio::StreamSpec& spec,
      Consumer ring, uint32_t rate, std::shared_ptr<std::atomic<uint32_t>> volume);
} // namespace monitor

class Monitor {
public:
    // Opens the monitor on the device (none: the default output) and waits until its stream
    // plays or failed. Answers the monitor and the ring's writing end for the engine.
    static std::expected<std::pair<Monitor, Producer>, std::string>
    start(const std::optional<std::string>& device_id, uint32_t rate, float volume);

    Monitor(Monitor&& o) noexcept;
    Monitor& operator=(Monitor&& o) noexcept;
    // Stops the stream and joins the thread.
    ~Monitor();

    void set_volume(float v);

    std::string device;                            // the display name it plays on
    std::shared_ptr<std::atomic<uint32_t>> volume; // the float's bits

private:
    Monitor() = default;
    void halt();
    std::shared_ptr<MonitorStop> stop_;
    std::optional<std::thread> thread_;
};

} // namespace engine
