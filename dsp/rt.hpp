// Real-time primitives: the lock-free single-producer single-consumer float ring, the stop
// signal, flush-to-zero, and saturating float-to-integer conversion.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace dsp {

namespace detail {
struct RingCore {
    explicit RingCore(size_t cap) : buf(cap ? cap : 1), cap(cap ? cap : 1) {}
    std::vector<float> buf;
    size_t cap;
    alignas(64) std::atomic<uint64_t> written{0};
    alignas(64) std::atomic<uint64_t> read{0};
    std::atomic<bool> producer_alive{true};
    std::atomic<bool> consumer_alive{true};
};
} // namespace detail

// Writing end. Each end caches the other end's position and reads it again only when the
// cached value says the ring is full (or empty).
class Producer {
public:
    Producer() = default;
    explicit Producer(std::shared_ptr<detail::RingCore> c) : c_(std::move(c)) {}
    Producer(Producer&& o) noexcept { *this = std::move(o); }
    Producer& operator=(Producer&& o) noexcept {
        release();
        c_ = std::move(o.c_);
        w_ = o.w_;
        cached_r_ = o.cached_r_;
        return *this;
    }
    ~Producer() { release(); }

    explicit operator bool() const { return c_ != nullptr; }
    size_t capacity() const { return c_->cap; }

    // Pushes as many samples as fit; returns how many went in.
    size_t push(std::span<const float> in) {
        size_t room = c_->cap - size_t(w_ - cached_r_);
        if (room < in.size()) {
            cached_r_ = c_->read.load(std::memory_order_acquire);
            room = c_->cap - size_t(w_ - cached_r_);
        }
        size_t n = std::min(room, in.size());
        if (n == 0) return 0; // an empty span may have no data pointer to copy from
        size_t at = size_t(w_ % c_->cap);
        size_t first = std::min(n, c_->cap - at);
        std::memcpy(c_->buf.data() + at, in.data(), first * sizeof(float));
        std::memcpy(c_->buf.data(), in.data() + first, (n - first) * sizeof(float));
        w_ += n;
        c_->written.store(w_, std::memory_order_release);
        return n;
    }
    bool push(float v) { return push(std::span<const float>(&v, 1)) == 1; }
    // Free room, reading the consumer's position afresh.
    size_t room() {
        cached_r_ = c_->read.load(std::memory_order_acquire);
        return c_->cap - size_t(w_ - cached_r_);
    }
    bool reader_gone() const { return !c_->consumer_alive.load(std::memory_order_acquire); }

private:
    void release() {
        if (c_) c_->producer_alive.store(false, std::memory_order_release);
        c_.reset();
    }
    std::shared_ptr<detail::RingCore> c_;
    uint64_t w_ = 0, cached_r_ = 0;
};

class Consumer {
public:
    Consumer() = default;
    explicit Consumer(std::shared_ptr<detail::RingCore> c) : c_(std::move(c)) {}
    Consumer(Consumer&& o) noexcept { *this = std::move(o); }
    Consumer& operator=(Consumer&& o) noexcept {
        release();
        c_ = std::move(o.c_);
        r_ = o.r_;
        cached_w_ = o.cached_w_;
        return *this;
    }
    ~Consumer() { release(); }

    explicit operator bool() const { return c_ != nullptr; }
    size_t capacity() const { return c_->cap; }

    // Samples available, reading the producer's position afresh.
    size_t available() {
        cached_w_ = c_->written.load(std::memory_order_acquire);
        return size_t(cached_w_ - r_);
    }
    // Pops up to out.size() samples; returns how many.
    size_t pop(std::span<float> out) {
        size_t have = size_t(cached_w_ - r_);
        if (have < out.size()) have = available();
        size_t n = std::min(have, out.size());
        if (n == 0) return 0;
        size_t at = size_t(r_ % c_->cap);
        size_t first = std::min(n, c_->cap - at);
        std::memcpy(out.data(), c_->buf.data() + at, first * sizeof(float));
        std::memcpy(out.data() + first, c_->buf.data(), (n - first) * sizeof(float));
        r_ += n;
        c_->read.store(r_, std::memory_order_release);
        return n;
    }
    // Drops up to n of the oldest samples.
    size_t skip(size_t n) {
        size_t have = available();
        n = std::min(n, have);
        r_ += n;
        c_->read.store(r_, std::memory_order_release);
        return n;
    }
    bool writer_gone() const { return !c_->producer_alive.load(std::memory_order_acquire); }

private:
    void release() {
        if (c_) c_->consumer_alive.store(false, std::memory_order_release);
        c_.reset();
    }
    std::shared_ptr<detail::RingCore> c_;
    uint64_t r_ = 0, cached_w_ = 0;
};

// A ring of `capacity` samples, split into its two ends.
inline std::pair<Producer, Consumer> make_ring(size_t capacity) {
    auto core = std::make_shared<detail::RingCore>(capacity);
    return {Producer(core), Consumer(core)};
}

// The stop channel of an engine: any number of sends; the receiver waits with a time-out.
class StopSignal {
public:
    void send() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    // True when a stop arrived (now or within the wait).
    bool wait_for(std::chrono::microseconds d) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [this] { return stopped_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// Sets flush-to-zero and denormals-are-zero for the calling thread.
void set_flush_to_zero();

// Float to unsigned 32-bit with saturation: negative and NaN give 0.
inline uint32_t saturate_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}
inline uint32_t saturate_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

} // namespace dsp
