// The soundboard mixer: loaded clips by id, the clips sounding now and one volume. The
// engine's output callback mixes it into every output block, so a clip is heard wherever
// the voice goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/mixer.hpp"

namespace speech {

using Clip = std::shared_ptr<const std::vector<float>>; // mono, 48 000 Hz

struct Playing {
    std::string id;
    Clip clip;
    double pos = 0.0;
};

class Board final : public engine::OutputMixer {
public:
    static constexpr size_t MAX_PLAYING = 8;

    // Adds every playing clip into the block (mono, at `rate`), removes the ones that ended
    // and, when any clip was playing, clamps the block to [-1, 1]. Never waits: when the list
    // is busy the block is left as it is.
    void mix(std::span<float> block, uint32_t rate) noexcept override;

    void load(const std::string& id, std::vector<float> samples);
    // True: the clip now plays; false: it was playing and stopped.
    std::expected<bool, std::string> toggle(const std::string& id);
    void forget(const std::string& id);
    void stop_all();

    // Destroys the clips that ended while playing (mix only moves them aside).
    void collect() override;

    void set_volume(float v) { volume_.store(v, std::memory_order_relaxed); }
    float volume() const { return volume_.load(std::memory_order_relaxed); }

    // For tests and inspection.
    std::vector<Playing> playing();
    std::mutex& playing_mutex() { return playing_mu_; }

private:
    std::mutex playing_mu_;
    std::vector<Playing> playing_; // start order; room for MAX_PLAYING + 1 reserved
    // Clips that ended in mix, waiting for collect: the last reference to a clip that was
    // replaced while it played must not be dropped on the device thread.
    std::vector<Playing> ended_;
    static constexpr size_t ENDED = 2 * MAX_PLAYING + 2;
    std::mutex clips_mu_;
    std::map<std::string, Clip> clips_;
    std::atomic<float> volume_{0.8f};

public:
    Board() {
        playing_.reserve(MAX_PLAYING + 1);
        ended_.reserve(ENDED);
    }
};

// The process-wide soundboard, created on first use.
Board& BOARD();
// BOARD as the engine's output mixer (it lives for the whole process).
std::shared_ptr<engine::OutputMixer> board_mixer();

} // namespace speech
