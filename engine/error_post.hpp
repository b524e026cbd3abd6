// Error reports from the worker's chunk path. The error log writes, locks and starts a thread,
// which the real-time path must not do; so the worker posts a report into a fixed slot here
// (no lock, no allocation) and a thread that may block hands it to the error log: the control
// thread on every statistics tick and once more after the worker has been joined.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace engine {

class ErrorPost {
public:
    static constexpr size_t SLOTS = 32;
    static constexpr size_t KIND = 16, AREA = 32, TEXT = 480;

    using Sink =
        std::function<void(std::string_view kind, std::string_view area, std::string_view message)>;

    // One producer (the worker). Texts longer than the slot are cut at a character boundary.
    // False when every slot is taken: the report is dropped and counted.
    bool post(std::string_view kind, std::string_view area, std::string_view message) noexcept;
    // Hands every waiting report, oldest first, to `sink` (the error log when empty); returns
    // how many. Any thread; concurrent calls take turns.
    size_t deliver(const Sink& sink = {});
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::array<char, KIND> kind;
        std::array<char, AREA> area;
        std::array<char, TEXT> text;
        uint8_t kind_len, area_len;
        uint16_t text_len;
    };
    std::array<Entry, SLOTS> slots_{};
    alignas(64) std::atomic<uint64_t> written_{0};
    alignas(64) std::atomic<uint64_t> read_{0};
    std::atomic<uint64_t> dropped_{0};
    std::mutex deliver_mu_;
};

} // namespace engine
