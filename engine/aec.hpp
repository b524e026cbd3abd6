// Echo canceller: removes the converted voice that the microphone picks up from the speakers.
//
// Wraps WebRTC's AEC3 (Debian's static tg_owt build): the microphone is the capture side, the
// device-rate output the far end, both in 10 ms frames. `Tuning` is the user's record; every
// tuning, however extreme, becomes a configuration the module accepts (its own checks abort the
// process on an inconsistent one).
//
// An Echo belongs to the worker thread. Echo::create allocates; capture, render, set_delay and
// metrics do not (capture appends to the caller's buffer, which should have room for the block).
// The module takes its own internal locks, only ever from this one thread, so they never wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/settings.hpp"
#include "platform/json/json.hpp"

namespace engine::aec {

// Tuning, read_tuning and to_json live with the other live settings (engine/settings.hpp).

// The start switch: echoCancel and echoEngine == "webrtc" (exactly).
bool wanted_at_start(bool echo_cancel, std::optional<std::string_view> echo_engine);

// What a tuning turns into: the suppressor's masking thresholds and the near-end detection, as
// handed to the module after its validation.
struct Mask {
    float enr_transparent, enr_suppress, emr_transparent;
};
struct SuppressorTuning {
    Mask lf, hf;
    float max_inc_factor, max_dec_factor_lf;
};
struct NearendDetection {
    float enr_threshold, enr_exit_threshold, snr_threshold;
    int hold_duration, trigger_threshold;
    bool use_during_initial_phase, use_unbounded_echo_spectrum;
};
struct Configuration {
    SuppressorTuning normal, nearend;
    NearendDetection dominant_nearend;
    bool high_pass;
    float amount;
};
Configuration configure(const Tuning& t);

struct Metrics {
    std::optional<double> erl_db;  // echo return loss
    std::optional<double> erle_db; // echo return loss enhancement
    std::optional<int32_t> delay_ms;
};

class Echo {
public:
    static Echo create(const Tuning& t, uint32_t in_rate, uint32_t out_rate);
    Echo(Echo&&) noexcept;
    Echo& operator=(Echo&&) noexcept;
    ~Echo();

    // Microphone samples at the input rate; appends the processed whole frames to `out` (which
    // is cleared first). The remainder waits for the next call.
    void capture(std::span<const float> x, std::vector<float>& out);
    // Output samples at the output rate, fed frame by frame to the module's far end.
    void render(std::span<const float> y);
    // The time between a sample reaching the far end and its echo reaching the capture side.
    void set_delay(int32_t ms);
    // The module's figures as of the last capture call that processed a frame.
    Metrics metrics() const;

    uint32_t capture_frame() const;
    uint32_t render_frame() const;

private:
    struct Impl;
    explicit Echo(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The delay hint: the tuned delay when above 0, else the estimate from the device figures
// ((out_queue + out_block) / out_rate + in_block / in_rate seconds); rounded, clamped to 0 … 500.
int32_t delay_hint(std::optional<float> tuned_delay_ms, uint32_t out_queue, uint32_t out_block,
                   uint32_t in_block, uint32_t in_rate, uint32_t out_rate);
// A figure in tenths of a dB for `Shared`; none (absent or not finite) is INT32_MIN.
int32_t tenths(std::optional<double> db);

} // namespace engine::aec
