// Counts heap allocations, so that a test or benchmark can show a real-time path makes none.
//
// This replaces the global operator new and delete, so include it from exactly one source file
// of an executable. It needs no test framework: benchmarks include it by path too.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace support {
// Every operator new call since the program started.
inline std::atomic<uint64_t> ALLOCS{0};
} // namespace support

// GCC cannot see that these replacements pair malloc with free, and warns where the including
// file's calls are inlined: keep the warning off for the rest of that file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    support::ALLOCS.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
