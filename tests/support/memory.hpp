// The process's resident memory and its peak, which a test can restart, so it can show that a
// huge reply never came to be held.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace support {

namespace detail {
inline uint64_t status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    return 0;
}
} // namespace detail

// Starts the peak afresh from what the process holds now.
inline void restart_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline uint64_t rss_bytes() { return detail::status_kib("VmRSS:") * 1024; }
// The largest resident size since the last restart.
inline uint64_t peak_rss_bytes() { return detail::status_kib("VmHWM:") * 1024; }

} // namespace support
