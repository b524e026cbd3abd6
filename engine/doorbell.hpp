// A doorbell between real-time threads: one side rings, the other sleeps until it does or a
// time-out passes. Ringing is an atomic increment, plus a futex wake only while the sleeper
// sleeps; it never blocks or allocates, so the input callback may ring on every block.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace engine {

class Doorbell {
public:
    // The count of rings so far; a sleeper passes it to wait() to sleep only if nothing rang
    // since.
    uint32_t rings() const noexcept { return count_.load(std::memory_order_seq_cst); }

    void ring() noexcept {
        count_.fetch_add(1, std::memory_order_seq_cst);
        // Either the sleeper sees the new count before it sleeps, or this sees it asleep.
        if (sleeping_.load(std::memory_order_seq_cst))
            syscall(SYS_futex, &count_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    // Sleeps until a ring after `seen`, or `timeout`; returns at once when one already came.
    // One sleeper at a time.
    void wait(uint32_t seen, std::chrono::microseconds timeout) noexcept {
        sleeping_.store(true, std::memory_order_seq_cst);
        if (count_.load(std::memory_order_seq_cst) == seen) {
            const auto us = timeout.count();
            timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
            // The kernel compares the count again under its own lock; a ring in between wakes.
            syscall(SYS_futex, &count_, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
        }
        sleeping_.store(false, std::memory_order_relaxed);
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    std::atomic<uint32_t> count_{0};
    std::atomic<bool> sleeping_{false};
};

} // namespace engine
