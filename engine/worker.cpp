#include "engine/worker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace engine {

namespace {
constexpr size_t CHUNK = 208; // 13 ms at 16 kHz
constexpr size_t HISTORY = 96;

float peak(const float* x, size_t n) {
    float m = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        float a = std::fabs(x[i]);
        if (a > m) m = a; // NaN never compares greater
    }
    return m;
}
} // namespace

Worker::Worker(WorkerArgs args) : a_(std::move(args)) {
    input_.reserve(8192);
    pending_.reserve(8192);
    processed_.reserve(4096);
    device_.reserve(8192);
}

bool Worker::run_pass() {
    Shared& sh = *a_.shared;
    // Everything the input ring holds; the buffer grows only when more is waiting.
    size_t have = 0;
    input_.resize(input_.capacity());
    for (;;) {
        have += a_.input.pop(std::span<float>(input_.data() + have, input_.size() - have));
        if (have < input_.size()) break;
        input_.resize(input_.size() * 2);
    }
    input_.resize(have);
    a_.in_resampler.process(input_, pending_);
    sh.chunk_samples.store(uint32_t(CHUNK), std::memory_order_relaxed);
    if (pending_.size() < CHUNK) return false;
    size_t at = 0;
    for (; at + CHUNK <= pending_.size(); at += CHUNK) chunk(pending_.data() + at, CHUNK);
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(at));
    return true;
}

void Worker::chunk(const float* x, size_t n) {
    Shared& sh = *a_.shared;
    sh.compute_p50_us.store(0, std::memory_order_relaxed);
    sh.extra_latency_us.store(0, std::memory_order_relaxed);
    const float g = sh.gain.load(std::memory_order_relaxed);
    processed_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        float y = x[i] * g;
        processed_[i] = std::isfinite(y) ? std::clamp(y, -1.0f, 1.0f) : 0.0f;
    }
    {
        std::lock_guard lk(sh.history_mu);
        sh.in_history.push_back(peak(x, n));
        sh.out_history.push_back(peak(processed_.data(), n));
        while (sh.in_history.size() > HISTORY) {
            sh.in_history.pop_front();
            if (!sh.out_history.empty()) sh.out_history.pop_front();
        }
    }
    device_.clear();
    a_.out_resampler.process(processed_, device_);
    a_.output.push(device_); // what does not fit is dropped
}

void worker(WorkerArgs args) {
    set_flush_to_zero();
    Worker w(std::move(args));
    {
        std::lock_guard lk(w.shared().priority_mu);
        w.shared().priority = "none";
    }
    while (!w.shared().stop.load(std::memory_order_relaxed))
        if (!w.run_pass()) std::this_thread::sleep_for(std::chrono::microseconds(800));
}

} // namespace engine
