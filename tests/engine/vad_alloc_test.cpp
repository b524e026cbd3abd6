// The speech detector's allocations on the worker thread, counted at malloc, so operator new and
// the inference library's own aligned allocations are counted too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/vad.hpp"
#include "platform/onnx/onnx.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/files.hpp"

using support::ALLOCS;

namespace {

namespace onnx = platform::onnx;

// The library's allocations per run of a network on a speech-like frame, counted after 50 runs
// of warm-up: those its run heap served and those that reached malloc.
[[maybe_unused]] double allocations_per_run(std::span<const std::byte> model, bool with_rate) {
    auto session = onnx::Session::from_bytes(
        model, {.intra_threads = 1, .inter_threads = 1, .optimization = onnx::Optimization::all});
    EXPECT_TRUE(session) << session.error();
    if (!session) return -1;
    std::vector<onnx::Spec> in = {{"input", onnx::Type::f32, {1, 576}},
                                  {"state", onnx::Type::f32, {2, 1, 128}}};
    if (with_rate) in.push_back({"sr", onnx::Type::i64, {}});
    auto b = onnx::Bound::make(
        *session, in,
        {{"output", onnx::Type::f32, {1, 1}}, {"stateN", onnx::Type::f32, {2, 1, 128}}});
    EXPECT_TRUE(b) << b.error();
    if (!b) return -1;
    if (with_rate) b->input_i64(2)[0] = 16000;
    for (size_t i = 0; i < 576; ++i)
        b->input_f32(0)[i] = 0.3f * std::sin(float(i) * 0.08f);
    constexpr int RUNS = 100;
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(b->run()) << b->error();
    const uint64_t served = b->heap_figures().taken;
    const uint64_t before = ALLOCS.load();
    for (int i = 0; i < RUNS; ++i)
        b->run();
    const uint64_t reached_malloc = ALLOCS.load() - before;
    return double(reached_malloc + (b->heap_figures().taken - served)) / RUNS;
}

// The shipped network keeps its layers in branches on the rate and on tensor shapes, which
// the inference library runs as graphs of their own, allocating for each on every run; the
// embedded copy has none. What is left is the library's own bookkeeping per run and node.
TEST(VadAllocations, TheEmbeddedNetworkAllocatesLessThanHalfAsOftenAsTheShippedOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer owns malloc";
#else
    const std::string shipped =
        support::read_file(BC_SOURCE_DIR "/third_party/vad/silero_vad_v5.onnx");
    ASSERT_FALSE(shipped.empty());
    const double before =
        allocations_per_run(std::as_bytes(std::span(shipped.data(), shipped.size())), true);
    const double now = allocations_per_run(engine::vad_model(), false);
    std::printf("allocations per run: shipped network %.1f, embedded %.1f\n", before, now);
    EXPECT_GT(before, 0.0);
    EXPECT_LT(now, before / 2);
#endif
}

// Fed as the worker feeds it, the gate reaches malloc not once, the library's own calls
// included: their small objects come from the run heap.
TEST(VadAllocations, TheGateWithTheRealNetworkNeverReachesMalloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer owns malloc";
#else
    auto g = engine::Gate::create();
    ASSERT_TRUE(g) << g.error();
    std::vector<float> block(480);
    double ph = 0;
    auto feed = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            const bool on = (b / 50) % 2 == 0; // a tone with pauses: both gate states
            for (float& s : block) {
                s = on ? float(0.3 * std::sin(ph)) : 0.0f;
                ph += 2 * 3.14159265358979 * 200 / 48000;
            }
            g->feed_at(block, 48000);
        }
    };
    feed(100);
    const uint32_t before = g->frames;
    const uint64_t allocs = ALLOCS.load();
    feed(300); // 3 s: about 94 network runs
    ASSERT_GT(g->frames - before, 90u);
    EXPECT_EQ(ALLOCS.load() - allocs, 0u);
#endif
}

} // namespace
