// Once warmed up, the live step of the AI voice allocates nothing of its own, inline or with its
// threads: this program counts every allocation made while the counter is armed. ONNX Runtime
// keeps some bookkeeping allocations inside each run that no caller can avoid, so the step's
// count is compared with the count of the three networks run on their own.
//
// With a thread budget of 2 or more the decoder runs one hop behind on its own thread, so its
// run for the last hop before the window (or the last hop in it) may happen on either side of
// the counter's edge, most often when the machine is busy. The counter is armed and disarmed
// only once the decoder has no job left, so the window holds exactly one run per hop.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "tests/voice/nets.hpp"
#include "voice/load.hpp"
#include "voice/model_file.hpp"

// The replacement pair below is matched (malloc and free); the warning cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
} // namespace

void* operator new(std::size_t n) {
    if (armed.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Allocations per hop made inside the runtime by one run of each network.
long runtime_allocations_per_hop() {
    using namespace voice;
    auto n = nets::voice_file().raw["neural"];
    NeuralSpec spec;
    spec.phone_dim = n["spec"]["phone_dim"];
    spec.pitch_bins = n["spec"]["pitch_bins"];
    spec.pitch_bins_per_octave = n["spec"]["pitch_bins_per_octave"];
    spec.bands = n["spec"]["bands"];
    spec.phone_window = n["spec"]["phone_window"];
    spec.pitch_window = n["spec"]["pitch_window"];
    long total = 0;
    for (auto [key, t] : {std::pair{"phone", phone_tensors(spec)},
                          {"pitch", pitch_tensors(spec)},
                          {"decoder", decoder_tensors(spec)}}) {
        auto bytes = read_model(nets::dir().string(), n[key].get<std::string>());
        auto net = std::move(*load_network(*bytes, t.inputs, t.outputs));
        for (int i = 0; i < 10; ++i)
            (void)net->run();
        allocations = 0;
        armed = true;
        for (int i = 0; i < 100; ++i)
            (void)net->run();
        armed = false;
        total += allocations.load() / 100;
    }
    return total;
}

TEST(LiveStep, AllocatesNothingOnceWarm) {
    if (!voice::onnx_available()) GTEST_SKIP() << "ONNX Runtime isn't available";
    ASSERT_FALSE(nets::dir().empty());
    long runtime = runtime_allocations_per_hop();
    for (const char* threads : {"1", "2", "3"}) {
        setenv("BRINDLECAST_THREADS", threads, 1);
        auto loaded = voice::load_voice(nets::voice_file(), nets::dir(), 1, {}, true);
        ASSERT_TRUE(loaded) << loaded.error();
        auto& c = *loaded->converter;
        std::vector<float> x(160);
        long hop = 0;
        auto step = [&] {
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = 0.3f *
                       static_cast<float>(std::sin(2 * M_PI * 170 * double(hop * 160 + i) / 16000));
            ++hop;
            return c.process(x).has_value();
        };
        auto settle = [&] {
            if (auto* w = c.neural()->worker.get()) w->drain();
        };
        for (int i = 0; i < 700; ++i)
            ASSERT_TRUE(step()); // past the first trim of the pitch track
        settle();
        allocations = 0;
        armed = true;
        bool ok = true;
        for (int i = 0; i < 600 && ok; ++i)
            ok = step();
        settle();
        armed = false;
        ASSERT_TRUE(ok);
        EXPECT_EQ(allocations.load() - 600 * runtime, 0) << threads << " thread(s)";
        EXPECT_EQ(voice::THREADED.load(), std::string(threads) != "1");
    }
    unsetenv("BRINDLECAST_THREADS");
}

} // namespace
