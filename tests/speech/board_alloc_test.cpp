// The soundboard's mix runs on the output device's thread: a clip that ends there, even one
// whose last reference the playing list holds (it was replaced while it played), is only moved
// aside, and released by collect on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "speech/board.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool counting = false;
std::atomic<size_t> allocations{0}, frees{0};
} // namespace

void* operator new(size_t n) {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (counting && p) frees.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

TEST(BoardMix, EndedClipsAreReleasedByCollectNeverByMix) {
    speech::Board board;
    // Long ids, so that even their text lives on the heap.
    const std::string a = "a-sound-with-a-long-enough-name", b = "another-sound-with-a-long-name";
    board.load(a, std::vector<float>(300, 0.1f));
    board.load(b, std::vector<float>(500, 0.1f));
    ASSERT_TRUE(board.toggle(a).value());
    ASSERT_TRUE(board.toggle(b).value());
    // Replaced while playing: the playing list now holds the only reference to both clips.
    board.load(a, std::vector<float>(10, 0.2f));
    board.load(b, std::vector<float>(10, 0.2f));

    std::vector<float> block(256, 0.0f);
    allocations = 0;
    frees = 0;
    counting = true;
    for (int i = 0; i < 4; ++i)
        board.mix(block, 48000); // both end in here
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(frees.load(), 0u);
    EXPECT_TRUE(board.playing().empty());

    counting = true;
    board.collect();
    counting = false;
    EXPECT_GE(frees.load(), 4u) << "two clips, each a buffer and its shared state";
}

} // namespace
