// Records a source of the private sound server through our own device layer, mixed to mono
// 32-bit floats, so a test can wait for a number of samples and look at them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"

namespace support {

class Capture {
public:
    // Opens the source named `key` (for example "spk.monitor") at its own rate.
    explicit Capture(const std::string& key);
    ~Capture() { stream_.reset(); }

    const std::string& error() const { return error_; }
    uint32_t rate() const { return rate_; }
    // Waits until `n` samples have arrived in all (false if the server stalls for 20 s).
    bool wait_for(size_t n);
    std::vector<float> samples();
    void close() { stream_.reset(); }

private:
    std::unique_ptr<platform::audio::Host> host_;
    std::unique_ptr<platform::audio::Stream> stream_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<float> got_;
    std::string error_;
    uint32_t rate_ = 0;
};

// The largest magnitude among v[from, to).
float peak(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX);
// The frequency of a steady tone over the newest `seconds` of a capture, once that much more
// has arrived, from its rising zero crossings (with a little hysteresis, so the noise around a
// crossing counts once); 0 when the server stalls or the tone rises fewer than twice.
double frequency(Capture& cap, double seconds);

// Plays a generated signal into a sink of the private server through our own device layer:
// with a null sink whose monitor is remapped into a source, that source is a microphone
// that carries exactly this signal, clocked by the server.
class Player {
public:
    // next() gives the following mono sample; it runs on the stream's thread.
    Player(const std::string& sink_key, uint32_t rate, std::function<float()> next);
    ~Player() { stream_.reset(); }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<platform::audio::Host> host_;
    std::unique_ptr<platform::audio::Stream> stream_;
    std::string error_;
};

} // namespace support
