// Counts heap allocations, so that a test or benchmark can show a real-time path makes none.
//
// It counts what reaches the C allocator (malloc and its kin), so operator new, the standard
// library and the inference library are all seen, and blocks the run heap serves are not:
// that is what a real-time thread must avoid. Under a sanitizer, which owns malloc, it counts
// operator new calls instead. Include it from exactly one source file of an executable. It
// needs no test framework: benchmarks include it by path too.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace support {
// Every allocation since the program started.
inline std::atomic<uint64_t> ALLOCS{0};
} // namespace support

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    support::ALLOCS.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    support::ALLOCS.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    support::ALLOCS.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t align, size_t n) {
    support::ALLOCS.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    support::ALLOCS.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif
