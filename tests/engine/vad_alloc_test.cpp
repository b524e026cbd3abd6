// The speech detector's allocations on the worker thread, counted at malloc (so operator new and
// the inference library's own aligned allocations are counted too) on the calling thread.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/vad.hpp"
#include "platform/onnx/onnx.hpp"
#include "tests/support/files.hpp"

namespace {
thread_local bool counting = false;
thread_local bool outside_only = false; // leave out calls made from inside the library
thread_local size_t allocations = 0;
} // namespace

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Whether the allocation comes from the inference library: malloc's caller, or the caller of
// operator new that called it.
bool from_runtime() {
    void* frames[5];
    const int n = backtrace(frames, 5);
    for (int i = 1; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) != 0 && info.dli_fname &&
            std::strstr(info.dli_fname, "onnxruntime") != nullptr)
            return true;
    }
    return false;
}
void count() {
    if (!counting) return;
    counting = false; // the look-up may allocate
    if (!outside_only || !from_runtime()) ++allocations;
    counting = true;
}
} // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t align, size_t n) {
    count();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    count();
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {

namespace onnx = platform::onnx;

// Allocations per run of a network on a speech-like frame, counted after 50 runs of warm-up.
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
    allocations = 0;
    counting = true;
    for (int i = 0; i < RUNS; ++i)
        b->run();
    counting = false;
    return double(allocations) / RUNS;
}

// The shipped network keeps its layers in branches on the rate and on tensor shapes, which
// the inference library runs as graphs of their own, allocating for each on every run; the
// embedded copy has none. What is left is the library's own bookkeeping per run and node.
TEST(VadAllocations, TheEmbeddedNetworkAllocatesLessThanHalfAsOftenAsTheShippedOne) {
#if defined(__SANITIZE_ADDRESS__)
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

// Around the network the gate itself allocates nothing: everything but the library's own
// calls is counted while it is fed as the worker feeds it.
TEST(VadAllocations, TheGateAddsNoneAroundTheNetwork) {
#if defined(__SANITIZE_ADDRESS__)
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
    void* warm[2];
    backtrace(warm, 2); // its first call loads the unwinder
    const uint32_t before = g->frames;
    outside_only = true;
    allocations = 0;
    counting = true;
    feed(300); // 3 s: about 94 network runs
    counting = false;
    outside_only = false;
    ASSERT_GT(g->frames - before, 90u);
    EXPECT_EQ(allocations, 0u);
#endif
}

} // namespace
