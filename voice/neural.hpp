// The AI voice of the three-network kind.
//
// Per 10 ms hop (160 samples at 16 kHz) the live step
//   1. keeps the newest samples in a history (the longest network window), NaN set to 0 and
//      absurd values clamped, so no network ever sees one,
//   2. runs the phone network (spectral envelope features) on its window and the pitch network
//      (pitch logits and three side values: voicing, loudness, peakiness) on its window,
//   3. learns the speaker's mean pitch from voiced frames and moves the pitch by the distance
//      from that mean to the voice's target_f0: the decoder gets the nearest bin, the vocoder
//      the exact pitch, so the output centres on the target and not on the nearest bin
//      (a live voice starts from the
//      user's saved statistics and publishes what it learns; any other voice starts from
//      nothing on every reset and keeps what it learns to itself, so speech from other
//      programs never changes the user's statistics),
//   4. builds one decoder job from the pitch and voicing of this hop and the phone features
//      and loudness of the hops whose windows are centred where the pitch window is: the pitch
//      window is the longer, so its centre lies `lead` hops further back, and the envelope
//      waits that long for it. Pitch, voicing and envelope then describe the same instant,
//      and the delay the voice reports counts the wait,
//   5. decodes the job into a Frame and vocodes it into 240 samples at 24 kHz, the pitch
//      gliding from the previous frame's pitch to this one's.
//
// Threads: with BRINDLECAST_THREADS >= 2 a live voice decodes and vocodes on "voice-decoder"
// one hop behind (hop i sends job i and takes the audio of job i-1, so the output is the
// inline output delayed by exactly 240 samples); with >= 3 the pitch network also runs on
// "voice-pitch", in parallel with the phone network within the hop, adding no delay. Jobs and
// results carry an epoch that reset advances, so results of jobs sent before a reset are dropped.
//
// After warm-up the live step allocates nothing: network buffers are bound once, the job and
// the queues are preallocated, and the pitch track is trimmed in place.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "voice/network.hpp"
#include "voice/speaker.hpp"
#include "voice/vocoder.hpp"

namespace voice {

inline constexpr unsigned kInHop = 160; // input samples per hop at 16 kHz
inline constexpr uint32_t kInputRate = 16000;
inline constexpr std::string_view kThreadStopped = "the network's thread has stopped";

// The network layout of an AI voice ("spec" in its description).
struct NeuralSpec {
    unsigned phone_dim = 0;
    unsigned pitch_bins = 0;
    float pitch_bins_per_octave = 0;
    unsigned bands = 0;
    unsigned phone_window = kInHop;
    unsigned pitch_window = kInHop;
    // Sizes of each network's recurrent states state_in_N / state_out_N (shape [1, n]).
    std::vector<unsigned> phone_states, pitch_states, decoder_states;
};

// The tensors each network is bound with, by our convention:
//   phone    audio[1, phone_window] -> phone[1, phone_dim]
//   pitch    audio[1, pitch_window] -> logits[1, pitch_bins], feats[1, 3]
//   decoder  phone[1, phone_dim], f0_bin int64[1], side[1, 4] -> frame[1, 2 bands]
// plus the states of each.
struct NetTensors {
    std::vector<TensorSpec> inputs, outputs;
};
NetTensors phone_tensors(const NeuralSpec& s);
NetTensors pitch_tensors(const NeuralSpec& s);
NetTensors decoder_tensors(const NeuralSpec& s);

// One decoder job: phone features, pitch bin and four side values (log10 amplitude, then
// voicing, loudness and peakiness from the pitch network).
struct DecJob {
    std::vector<float> phone;
    int64_t bin = 1;
    std::array<float, 4> side{};
};

// Error, nothing (no audio for this frame) or one frame.
using DecResult = std::expected<std::optional<Frame>, std::string>;

// A small first-in first-out queue of frames that never allocates.
class FrameQueue {
public:
    bool push(const Frame& f);
    std::optional<Frame> pop();
    void clear() { head_ = count_ = 0; }
    size_t size() const { return count_; }

private:
    std::array<Frame, 8> items_{};
    size_t head_ = 0, count_ = 0;
};

// The decoder network with its bound tensors.
struct Decoder {
    std::unique_ptr<Network> net;
    Tensor *phone = nullptr, *bin = nullptr, *side = nullptr, *frame = nullptr;
    unsigned bands = 0;
    DecResult run(const DecJob& job);
    void reset() { net->reset_states(); }
};

// The "voice-decoder" thread and its two channels. Given a vocoder, it also vocodes each frame
// it decodes (send with the frame's pitch glide, take the audio with recv_audio); without one,
// recv hands back the frames.
class Worker {
public:
    Worker(Decoder dec, size_t phone_dim, std::optional<Vocoder> vocoder = std::nullopt);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues a job of the current epoch; fails when the thread has stopped.
    std::expected<void, std::string> send(const DecJob& job, float f0_from = 0, float f0_to = 0);
    // The next result of the current epoch, waiting for it; older epochs' results are dropped.
    DecResult recv();
    // With a vocoder: appends the next result's kHop samples to out (silence for a job that
    // gave no frame).
    std::expected<void, std::string> recv_audio(std::vector<float>& out);
    // Advances the epoch and has the thread clear the decoder's state; not waited for.
    void send_reset();
    // Waits until every queued job has run (their results stay for recv). The decoder runs one
    // hop behind its caller, so this is how a caller sees a point where no run is under way.
    void drain();
    // Stops the thread (a later send or recv fails with kThreadStopped).
    void close();

private:
    struct Job {
        DecJob job;
        float f0_from = 0, f0_to = 0;
        uint64_t epoch = 0;
        bool reset = false;
    };
    struct Result {
        DecResult result;
        std::vector<float> audio; // kHop samples when vocoded
        uint64_t epoch = 0;
    };
    void loop();
    std::expected<Result*, std::string> next_result(std::unique_lock<std::mutex>& lk);

    Decoder dec_;
    std::optional<Vocoder> vocoder_;
    std::vector<float> audio_; // the thread's vocoder output, copied into a result
    std::mutex mu_;
    std::condition_variable cv_jobs_, cv_results_;
    std::array<Job, 4> jobs_;
    size_t job_head_ = 0, job_count_ = 0;
    std::array<Result, 4> results_;
    size_t res_head_ = 0, res_count_ = 0;
    uint64_t epoch_ = 0;
    bool closed_ = false, stopped_ = false;
    std::thread thread_;
};

// Runs one function on its own named thread, one call at a time: start() hands it over,
// wait() returns when it has run.
class Helper {
public:
    Helper(std::string name, std::function<void()> fn);
    ~Helper();
    void start();
    void wait();

private:
    std::function<void()> fn_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool go_ = false, done_ = true, quit_ = false;
    std::thread thread_;
};

// The voice's network threads for a thread budget: 1 none, 2 the decoder, 3 or more both.
// BRINDLECAST_THREADS holds the budget in decimal; missing or unreadable means 1.
unsigned thread_budget();

class NeuralVoice {
public:
    struct Networks {
        std::unique_ptr<Network> phone, pitch, decoder;
    };
    // Checks the networks' tensors against the layout. `live` voices start from the user's
    // pitch statistics and publish what they learn; `threads` is the thread budget.
    static std::expected<std::unique_ptr<NeuralVoice>, std::string>
    create(Networks nets, const NeuralSpec& spec, float target_f0, bool live, unsigned threads);
    ~NeuralVoice();

    // Read and written by the say pipeline.
    float target_f0 = 0;
    unsigned pitch_bins = 0;
    float pitch_bins_per_octave = 0;
    std::vector<float> pitch_track; // Hz; vocode_frame's k-th call glides from entry k to k+1
    std::vector<float> out;         // 24 kHz samples appended by vocode_frame
    std::unique_ptr<Worker> worker; // the decoder thread, or none for the inline decoder
    FrameQueue pending;             // the inline decoder's results, oldest first

    // The inline decoder; refused when the decoder belongs to the worker thread.
    DecResult decode(const DecJob& job);
    void vocode_frame(const Frame& f);
    void reset();

    // For a render of one whole clip (16 kHz): the speaker's mean pitch is taken from the
    // median of every voiced frame of the clip and held there until the next reset, so the
    // clip's first words are moved as far as its last.
    void seed_speaker(std::span<const float> clip);

    // The live step: a whole number of 160-sample hops in, 240 samples per hop appended to out.
    std::expected<void, std::string> process(std::span<const float> in);

    const NeuralSpec& spec() const { return spec_; }
    bool live() const { return live_; }
    bool threaded() const { return worker != nullptr; }
    // The delay from input to output, in output samples: the centre of the windows a frame is
    // made from (the phone window, which waits for the pitch window to be centred on the same
    // instant) to the centre of the frame, plus a hop with the decoder thread.
    unsigned delay_samples() const;
    // Hops the phone features wait for the pitch of the same instant.
    unsigned lead() const { return lead_; }
    float bin_hz(int64_t bin) const;
    const Speaker& speaker() const { return speaker_; }

private:
    NeuralVoice() = default;
    std::expected<void, std::string> hop(const float* x);
    void run_pitch();

    NeuralSpec spec_;
    bool live_ = false;
    std::unique_ptr<Network> phone_, pitch_;
    Tensor *phone_in_ = nullptr, *phone_out_ = nullptr;
    Tensor *pitch_in_ = nullptr, *logits_ = nullptr, *feats_ = nullptr;
    Decoder dec_;
    std::unique_ptr<Helper> pitch_thread_;
    std::expected<void, std::string> pitch_status_;
    Vocoder vocoder_;

    std::vector<float> history_;    // the newest max(window) input samples
    uint64_t hops_ = 0;             // hops since reset
    unsigned lead_ = 0;             // see lead()
    std::vector<float> log_amp_;    // loudness of the last lead + 2 hops, newest first
    std::vector<float> phone_hist_; // phone features of the last lead + 1 hops, newest first
    std::optional<int64_t> last_voiced_bin_;
    float last_voiced_hz_ = 0;
    DecJob job_;
    bool in_flight_ = false; // a job of this epoch is waiting at the worker
    uint64_t vocoded_ = 0;   // vocode_frame calls since reset
    uint64_t track_base_ = 0;

    Speaker speaker_, speaker_start_;
    bool seeded_ = false; // the mean came from seed_speaker and is not learnt further
    Speaker unseeded_;    // what the mean was before the seed, for the next reset
    int64_t unpublished_ = 0;
};

} // namespace voice
