// The cost of the device callbacks per 256-frame block and their allocations in steady
// state (counter allocs: operator new calls per block; the goal is 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/streams.hpp"
#include "speech/board.hpp"

namespace {
// Counts for the whole process, so an allocation on another thread during a loop would show up
// too.
std::atomic<uint64_t> news{0};
}

// Counting replacement of the global allocator (GCC cannot see that new and delete pair up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    // Relaxed order is enough: only the total matters, and it orders no other data.
    news.fetch_add(1, std::memory_order_relaxed);
    // operator new must return a valid pointer even for size 0, but malloc(0) may return null,
    // which would end in a false bad_alloc.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms must release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace engine;

void input_callback_stereo_i16(benchmark::State& state) {
    auto shared = std::make_shared<Shared>(StartOptions{});
    auto [p, c] = make_ring(48000);
    InputCallback cb(shared, std::move(p), 2);
    // 256 stereo frames. The largest value is 511 * 37 = 18907, which fits in 16 bits.
    std::vector<int16_t> block(512);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t(i * 37);
    std::vector<float> sink(48000);
    uint64_t before = news.load();
    for (auto _ : state) {
        cb(std::span<const int16_t>(block));
        c.pop(sink); // the worker's side, so the ring never fills
    }
    state.counters["allocs"] = double(news.load() - before) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(input_callback_stereo_i16);

// Keeps a recorder attached throughout and, with clip set, a soundboard clip playing, so their
// cost is part of each block.
template <class T> void output_callback_stereo(benchmark::State& state, bool clip) {
    auto shared = std::make_shared<Shared>(StartOptions{});
    auto [p, c] = make_ring(48000);
    OutputCallback cb(Playout(std::move(c), shared, 48000), 2);
    std::vector<T> buf(512);
    std::vector<float> voice(256, 0.25f);
    auto [rec_p, rec_c] = make_ring(96000);
    shared->set_recorder(std::move(rec_p));
    if (clip) {
        speech::BOARD().load("bench", std::vector<float>(48000 * 600, 0.1f));
        speech::BOARD().toggle("bench");
    }
    std::vector<float> drain(96000);
    // Four blocks, 1024 samples, give the playout a stock before its first callback.
    for (int i = 0; i < 4; ++i)
        p.push(voice);
    cb(std::span<T>(buf)); // picks the tap up
    // Taken after the first callback, so set-up allocations stay out of the count.
    uint64_t before = news.load();
    for (auto _ : state) {
        p.push(voice);
        cb(std::span<T>(buf));
        // Emptied each time, so the recorder's ring doesn't fill up during a long run.
        rec_c.pop(drain);
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["allocs"] = double(news.load() - before) / double(state.iterations());
    state.counters["dropouts"] = shared->dropouts.load();
    state.SetItemsProcessed(int64_t(state.iterations()) * 256);
    // The board is shared by the whole process, so the clip would otherwise outlive this run.
    if (clip) speech::BOARD().forget("bench");
}
void output_f32(benchmark::State& s) { output_callback_stereo<float>(s, false); }
void output_i16(benchmark::State& s) { output_callback_stereo<int16_t>(s, false); }
void output_i16_with_clip(benchmark::State& s) { output_callback_stereo<int16_t>(s, true); }
BENCHMARK(output_f32);
BENCHMARK(output_i16);
BENCHMARK(output_i16_with_clip);

} // namespace
