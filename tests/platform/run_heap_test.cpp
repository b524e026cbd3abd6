// The run heap: blocks come back from any thread, a slot outlives its owner only until its last
// block returns, and whatever it cannot serve still works through malloc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/onnx/run_heap.hpp"

namespace {

using platform::onnx::RunHeap;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer owns operator new"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// Allocations the optimiser cannot remove.
void* grab(size_t n) { return ::operator new(n); }
void drop(void* p) { ::operator delete(p); }

TEST(RunHeap, BlocksFreedOnAnotherThreadServeTheNextRun) {
    SKIP_UNDER_SANITIZER();
    RunHeap heap;
    ASSERT_TRUE(heap.active());
    void* first;
    {
        RunHeap::Scope scope(heap);
        first = grab(100);
    }
    std::thread([&] { drop(first); }).join();
    void* again;
    {
        RunHeap::Scope scope(heap);
        again = grab(90); // the same class
    }
    EXPECT_EQ(again, first);
    EXPECT_EQ(heap.figures().taken, 2u);
    EXPECT_EQ(heap.figures().missed, 0u);
    drop(again);

    void* outside = grab(100); // no scope: malloc's
    EXPECT_EQ(heap.figures().taken, 2u);
    drop(outside);
}

TEST(RunHeap, WhatItCannotServeGoesToMalloc) {
    SKIP_UNDER_SANITIZER();
    RunHeap heap;
    ASSERT_TRUE(heap.active());
    std::vector<void*> blocks;
    blocks.reserve(41); // its own growth would come from the slot too
    {
        RunHeap::Scope scope(heap);
        blocks.push_back(grab(64 << 10)); // above the largest class
        for (int i = 0; i < 40; ++i)      // 40 × 4 KiB: more than the slot holds
            blocks.push_back(grab(4000));
    }
    const auto f = heap.figures();
    EXPECT_EQ(f.taken, 32u); // 128 KiB of 4 KiB blocks
    EXPECT_EQ(f.missed, 9u);
    for (void* p : blocks) {
        std::memset(p, 0x5a, 16);
        drop(p);
    }
    // Given back, the blocks serve again without going past the slot.
    {
        RunHeap::Scope scope(heap);
        for (int i = 0; i < 32; ++i)
            blocks[size_t(i)] = grab(4000);
        for (int i = 0; i < 32; ++i)
            drop(blocks[size_t(i)]);
    }
    EXPECT_EQ(heap.figures().missed, 9u);
}

TEST(RunHeap, ASlotLetGoWithBlocksOutIsFreedWhenTheLastReturns) {
    SKIP_UNDER_SANITIZER();
    void* kept;
    {
        RunHeap heap;
        ASSERT_TRUE(heap.active());
        RunHeap::Scope scope(heap);
        kept = grab(48); // an object the library keeps past its session
    }
    std::vector<std::unique_ptr<RunHeap>> all;
    while (true) {
        auto h = std::make_unique<RunHeap>();
        if (!h->active()) break;
        all.push_back(std::move(h));
    }
    const size_t without = all.size();
    EXPECT_EQ(without, 31u); // every slot but the one still holding a block
    std::memset(kept, 0x11, 48);
    drop(kept);
    EXPECT_TRUE(RunHeap().active());

    // A moved heap keeps its one slot.
    RunHeap a;
    ASSERT_TRUE(a.active());
    RunHeap b(std::move(a));
    EXPECT_FALSE(a.active());
    EXPECT_TRUE(b.active());
    EXPECT_FALSE(RunHeap().active());
}

// The owner allocates inside its scope while another thread frees what it hands over: every
// block keeps its contents while it is out, and none is handed out twice.
TEST(RunHeap, OwnerAndRemoteFreesRaceWithoutLosingBlocks) {
    SKIP_UNDER_SANITIZER();
    RunHeap heap;
    ASSERT_TRUE(heap.active());
    constexpr int ROUNDS = 20000;
    constexpr size_t RING = 64;
    std::atomic<void*> ring[RING] = {};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    auto sweep = [&] {
        for (auto& slot : ring)
            if (void* p = slot.exchange(nullptr)) {
                const auto* b = static_cast<const unsigned char*>(p);
                for (int k = 0; k < 40; ++k)
                    if (b[k] != b[0]) bad.fetch_add(1);
                drop(p);
            }
    };
    std::thread remote([&] {
        while (!done.load())
            sweep();
        sweep();
    });
    {
        RunHeap::Scope scope(heap);
        for (int r = 0; r < ROUNDS; ++r) {
            void* mine = grab(40);
            std::memset(mine, r & 0xff, 40);
            void* shared = grab(40 + size_t(r % 3) * 8);
            std::memset(shared, (r * 7) & 0xff, 40);
            // Hand it over, or free it here when the ring slot is still taken.
            void* expected = nullptr;
            if (!ring[size_t(r) % RING].compare_exchange_strong(expected, shared)) drop(shared);
            const auto* b = static_cast<const unsigned char*>(mine);
            for (int k = 0; k < 40; ++k)
                if (b[k] != (r & 0xff)) bad.fetch_add(1);
            drop(mine);
        }
    }
    done = true;
    remote.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(heap.figures().missed, 0u);
}

} // namespace
