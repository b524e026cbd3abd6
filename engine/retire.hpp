// The retire queue: whatever a real-time thread replaces (a converter, a post chain, an echo
// canceller, a resampler, a tap's ring end) is moved in here instead of being destroyed, and
// the control thread destroys it on its next tick. Dropping an AI voice joins its helper
// threads and frees its networks, which must never happen on the worker or a device thread.
//
// One producer (the real-time thread that owns the queue), one consumer (the control thread).
// Pushing moves the object into a slot made at construction: no allocation, no free.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <variant>

#include "dsp/resample.hpp"
#include "dsp/rt.hpp"
#include "engine/aec.hpp"
#include "engine/converter_slot.hpp"
#include "fx/fx.hpp"

namespace engine {

class RetireQueue {
public:
    static constexpr size_t SLOTS = 32;
    using Item = std::variant<std::monostate, ConverterBox, fx::FxChain, aec::Echo, dsp::Resampler,
                              dsp::Producer>;

    // Free slots, as the producer sees them. A producer that needs k slots for one change
    // checks room() >= k first and otherwise leaves the change for a later pass.
    size_t room() const noexcept {
        return SLOTS - size_t(written_.load(std::memory_order_relaxed) -
                              read_.load(std::memory_order_acquire));
    }
    // Moves v into the queue. False (and v untouched) when the queue is full.
    template <class T> bool push(T&& v) noexcept {
        const uint64_t w = written_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) >= SLOTS) return false;
        slots_[w % SLOTS].template emplace<std::decay_t<T>>(std::move(v));
        written_.store(w + 1, std::memory_order_release);
        return true;
    }
    // Destroys everything pushed so far; returns how many. Any non-real-time thread; calls
    // take turns.
    size_t drain() {
        std::lock_guard lk(drain_mu_);
        uint64_t r = read_.load(std::memory_order_relaxed);
        const uint64_t w = written_.load(std::memory_order_acquire);
        size_t n = 0;
        for (; r < w; ++r, ++n) {
            Item gone = std::exchange(slots_[r % SLOTS], Item{});
            read_.store(r + 1, std::memory_order_release);
            // `gone` is destroyed here, with the slot already free again.
        }
        return n;
    }
    uint64_t retired() const noexcept { return read_.load(std::memory_order_relaxed); }

private:
    std::array<Item, SLOTS> slots_{};
    alignas(64) std::atomic<uint64_t> written_{0};
    alignas(64) std::atomic<uint64_t> read_{0};
    std::mutex drain_mu_;
};

} // namespace engine
