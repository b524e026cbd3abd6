// The AI voice's helper threads and their queues: the decoder's worker ("voice-decoder") with
// its job and result channels, the pitch network's helper ("voice-pitch"), and the thread budget.
#include <algorithm>
#include <cstdlib>

#include "platform/runtime/runtime.hpp"
#include "voice/neural.hpp"

namespace voice {

// ---- FrameQueue ----

bool FrameQueue::push(const Frame& f) {
    // A full queue refuses the frame and leaves its contents as they were, so the caller must
    // check the result to know that a frame was lost.
    if (count_ == items_.size()) return false;
    // The slots form a ring: with head_ 6 and three frames held, the next goes to (6 + 3) % 8 = 1.
    items_[(head_ + count_) % items_.size()] = f;
    ++count_;
    return true;
}

std::optional<Frame> FrameQueue::pop() {
    if (count_ == 0) return std::nullopt;
    Frame f = items_[head_];
    head_ = (head_ + 1) % items_.size();
    --count_;
    return f;
}

// ---- Decoder ----

DecResult Decoder::run(const DecJob& job) {
    auto& p = phone->f;
    // The tensor has a fixed size and keeps the last job's values, so a shorter phone vector is
    // padded with zeros and a longer one cut.
    size_t n = std::min(p.size(), job.phone.size());
    std::copy_n(job.phone.begin(), n, p.begin());
    std::fill(p.begin() + static_cast<long>(n), p.end(), 0.0f);
    bin->i[0] = job.bin;
    std::copy(job.side.begin(), job.side.end(), side->f.begin());
    // A failed run returns before the states are carried, so only successful runs advance the
    // recurrence.
    if (auto r = net->run(); !r) return std::unexpected("decoder network: " + r.error());
    net->carry_states();
    Frame f;
    f.bands = bands;
    std::copy_n(frame->f.begin(), 2 * bands, f.values.begin());
    return f;
}

// ---- Worker ----

Worker::Worker(Decoder dec, size_t phone_dim, std::optional<Vocoder> vocoder)
    : dec_(std::move(dec)), vocoder_(std::move(vocoder)) {
    for (auto& j : jobs_)
        j.job.phone.reserve(std::max<size_t>(phone_dim, 64));
    for (auto& r : results_)
        r.audio.reserve(kHop);
    audio_.reserve(kHop);
    // Started last, because loop() uses the buffers reserved above.
    thread_ = platform::runtime::spawn_named("voice-decoder", [this] { loop(); });
}

Worker::~Worker() { close(); }

void Worker::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    // Both channels are woken: the thread may be waiting for a job, and a caller for room, a
    // result or an empty queue.
    cv_jobs_.notify_all();
    cv_results_.notify_all();
    // The joinable test lets close() run twice, as when the destructor follows an explicit call.
    if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> Worker::send(const DecJob& job, float f0_from, float f0_to) {
    {
        std::unique_lock lk(mu_);
        // The live step keeps at most two jobs queued, so this only waits for a caller that
        // sends without receiving.
        cv_results_.wait(lk, [&] { return closed_ || stopped_ || job_count_ < jobs_.size(); });
        if (closed_ || stopped_) return std::unexpected(std::string(kThreadStopped));
        Job& slot = jobs_[(job_head_ + job_count_) % jobs_.size()];
        // assign reuses the capacity reserved by the constructor, so a vector of up to phone_dim
        // values needs no allocation here.
        slot.job.phone.assign(job.phone.begin(), job.phone.end());
        slot.job.bin = job.bin;
        slot.job.side = job.side;
        slot.f0_from = f0_from;
        slot.f0_to = f0_to;
        slot.epoch = epoch_;
        slot.reset = false;
        ++job_count_;
    }
    cv_jobs_.notify_one();
    return {};
}

void Worker::send_reset() {
    {
        std::lock_guard lk(mu_);
        // A job may be running right now, outside the lock. If it was sent in epoch 5 and this
        // makes it 6, loop() finds the mismatch when the job ends and discards its result.
        ++epoch_;
        // Results of the old epoch will never be asked for.
        res_count_ = 0;
        if (closed_ || stopped_) return;
        if (job_count_ == jobs_.size()) {
            // The queue is full of old jobs: drop the newest, the reset supersedes it.
            --job_count_;
        }
        Job& slot = jobs_[(job_head_ + job_count_) % jobs_.size()];
        slot.epoch = epoch_;
        slot.reset = true;
        ++job_count_;
    }
    cv_jobs_.notify_one();
}

void Worker::drain() {
    std::unique_lock lk(mu_);
    // loop() lowers job_count_ only after a job has run, so zero means that nothing is queued and
    // nothing is running.
    cv_results_.wait(lk, [&] { return closed_ || stopped_ || job_count_ == 0; });
}

// The returned pointer is into the ring, whose slot already counts as free, so it is valid only
// while the caller keeps holding lk.
std::expected<Worker::Result*, std::string> Worker::next_result(std::unique_lock<std::mutex>& lk) {
    for (;;) {
        while (res_count_ > 0) {
            Result& r = results_[res_head_];
            res_head_ = (res_head_ + 1) % results_.size();
            --res_count_;
            if (r.epoch == epoch_) return &r;
        }
        // Tested only once the ring is empty, so results finished before the stop are still handed
        // out.
        if (closed_ || stopped_) return std::unexpected(std::string(kThreadStopped));
        cv_results_.wait(lk);
    }
}

DecResult Worker::recv() {
    std::unique_lock lk(mu_);
    auto r = next_result(lk);
    if (!r) return std::unexpected(r.error());
    return std::move((*r)->result);
}

std::expected<void, std::string> Worker::recv_audio(std::vector<float>& out) {
    std::unique_lock lk(mu_);
    auto r = next_result(lk);
    if (!r) return std::unexpected(r.error());
    if (!(*r)->result) return std::unexpected((*r)->result.error());
    // Either branch adds exactly kHop samples, which keeps the output in step with the hops; an
    // error above adds none.
    if ((*r)->audio.size() == kHop)
        out.insert(out.end(), (*r)->audio.begin(), (*r)->audio.end());
    else
        out.resize(out.size() + kHop, 0.0f);
    return {};
}

void Worker::loop() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_jobs_.wait(lk, [&] { return closed_ || job_count_ > 0; });
        if (closed_) break;
        Job& j = jobs_[job_head_];
        // The network runs unlocked so that callers can go on queueing. The job stays counted
        // meanwhile, which keeps send() and send_reset() from writing to its slot.
        lk.unlock();
        DecResult r;
        bool vocoded = false;
        if (j.reset) {
            dec_.reset();
            if (vocoder_) vocoder_->reset();
        } else {
            r = dec_.run(j.job);
            if (vocoder_ && r && *r) {
                audio_.clear();
                vocoder_->synth(**r, j.f0_from, j.f0_to, audio_);
                vocoded = true;
            }
        }
        lk.lock();
        // Copied before the slot is given up below.
        bool was_reset = j.reset;
        uint64_t epoch = j.epoch;
        job_head_ = (job_head_ + 1) % jobs_.size();
        --job_count_;
        if (!was_reset && epoch == epoch_ && res_count_ < results_.size()) {
            Result& out = results_[(res_head_ + res_count_) % results_.size()];
            if (vocoded)
                out.audio.assign(audio_.begin(), audio_.end());
            else
                out.audio.clear();
            out.result = std::move(r);
            out.epoch = epoch;
            ++res_count_;
        }
        // Sent after resets and discarded results too, since send() and drain() wait on this
        // condition for the job count to fall.
        cv_results_.notify_all();
    }
    stopped_ = true;
    cv_results_.notify_all();
}

// ---- Helper ----

Helper::Helper(std::string name, std::function<void()> fn) : fn_(std::move(fn)) {
    thread_ = platform::runtime::spawn_named(std::move(name), [this] {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return go_ || quit_; });
            // Quitting comes before a pending start: a call not yet begun is dropped, while one
            // already running finishes before the destructor's join returns.
            if (quit_) return;
            go_ = false;
            lk.unlock();
            fn_();
            lk.lock();
            done_ = true;
            cv_.notify_all();
        }
    });
}

Helper::~Helper() {
    {
        std::lock_guard lk(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Helper::start() {
    {
        std::lock_guard lk(mu_);
        go_ = true;
        // Cleared under the same lock that sets go_, so a wait() right after start() can't see the
        // previous call's done_. Each start() needs its wait() before the next one, as a single
        // flag serves them all.
        done_ = false;
    }
    cv_.notify_all();
}

void Helper::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
}

unsigned thread_budget() {
    const char* v = std::getenv("BRINDLECAST_THREADS");
    if (!v || !*v) return 1;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // The whole text must be a number from 1 to 64. "3x" stops at the x and gives 1, "65" gives 1
    // rather than 64, and "-1" wraps to a huge value and gives 1 as well.
    if (*end != '\0' || n == 0 || n > 64) return 1;
    return static_cast<unsigned>(n);
}

} // namespace voice
