#include "engine/error_post.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/report/report.hpp"

namespace engine {

namespace {

// The longest prefix of s that fits in cap bytes and does not end inside a UTF-8 sequence.
size_t fit(std::string_view s, size_t cap) {
    if (s.size() <= cap) return s.size();
    size_t n = cap;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

template <size_t N> uint16_t copy_in(std::array<char, N>& to, std::string_view s) {
    size_t n = fit(s, N);
    std::memcpy(to.data(), s.data(), n);
    return static_cast<uint16_t>(n);
}

} // namespace

bool ErrorPost::post(std::string_view kind, std::string_view area,
                     std::string_view message) noexcept {
    uint64_t w = written_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= SLOTS) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Entry& e = slots_[w % SLOTS];
    e.kind_len = static_cast<uint8_t>(copy_in(e.kind, kind));
    e.area_len = static_cast<uint8_t>(copy_in(e.area, area));
    e.text_len = copy_in(e.text, message);
    written_.store(w + 1, std::memory_order_release);
    return true;
}

size_t ErrorPost::deliver(const Sink& sink) {
    std::lock_guard lk(deliver_mu_);
    uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = written_.load(std::memory_order_acquire);
    size_t n = 0;
    for (; r < w; ++r, ++n) {
        const Entry& e = slots_[r % SLOTS];
        // Copied out first, so that the slot is free again before the (slow) report runs.
        std::string kind(e.kind.data(), e.kind_len), area(e.area.data(), e.area_len),
            text(e.text.data(), e.text_len);
        read_.store(r + 1, std::memory_order_release);
        if (sink)
            sink(kind, area, text);
        else
            platform::report::log_error(kind, area, text);
    }
    return n;
}

} // namespace engine
