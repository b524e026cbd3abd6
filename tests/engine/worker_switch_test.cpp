// Voice switches on a running worker: every shipped voice, the AI voice with its helper threads
// included, is handed over while the worker runs, and the worker's thread neither allocates
// nor frees at the switch or after it (so it cannot join a thread either: a join frees the
// thread's state). What the switch replaces is destroyed by the control side's collect.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <new>

#include "platform/json/json.hpp"
#include "tests/engine/worker_support.hpp"
#include "voice/engine_converter.hpp"
#include "voice/load.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counted only on the thread that runs the passes, only while it runs them. ONNX Runtime keeps
// bookkeeping allocations inside every run that no caller can avoid (the voice folder's own
// allocation test compares with them); calls made from inside its library are not counted.
thread_local bool counting = false;
std::atomic<size_t> allocations{0}, frees{0};

bool from_runtime(void* caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname &&
           std::strstr(info.dli_fname, "onnxruntime") != nullptr;
}
void* take(size_t n, void* caller) {
    if (counting && !from_runtime(caller)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void give(void* p, void* caller) {
    if (counting && p && !from_runtime(caller)) frees.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
} // namespace

void* operator new(size_t n) { return take(n, __builtin_return_address(0)); }
void* operator new[](size_t n) { return take(n, __builtin_return_address(0)); }
void operator delete(void* p) noexcept { give(p, __builtin_return_address(0)); }
void operator delete(void* p, size_t) noexcept { give(p, __builtin_return_address(0)); }
void operator delete[](void* p) noexcept { give(p, __builtin_return_address(0)); }
void operator delete[](void* p, size_t) noexcept { give(p, __builtin_return_address(0)); }

namespace {

using namespace worker_test;
namespace fs = std::filesystem;

voice::Loaded load(const std::string& id) {
    auto folder = fs::path(BC_RESOURCE_DIR) / "voices" / id;
    auto text = platform::json::read_file((folder / "voice.json").string());
    EXPECT_TRUE(text) << id;
    auto vf = voice::VoiceFile::deserialize(*text);
    EXPECT_TRUE(vf) << id;
    auto loaded = voice::load_voice(*vf, folder, 1, {}, true);
    EXPECT_TRUE(loaded) << id << ": " << loaded.error();
    return loaded ? std::move(*loaded) : voice::Loaded{};
}

struct Talk {
    Rig& rig;
    std::vector<float> block = std::vector<float>(480), drain = std::vector<float>(8192);
    double ph = 0;
    // `ms` of a 220 Hz tone in 10 ms device blocks, each followed by the worker's passes;
    // only the passes are counted.
    void run(int ms, bool count) {
        for (int b = 0; b < ms / 10; ++b) {
            for (float& s : block) {
                s = float(0.3 * std::sin(ph));
                ph += 2 * 3.14159265358979 * 220 / 48000;
            }
            rig.say(block);
            counting = count;
            while (rig.p->pass() == Pipeline::Pass::worked) {
            }
            counting = false;
            while (rig.speaker.pop(drain) > 0) {
            }
        }
    }
};

TEST(WorkerSwitch, NoAllocationFreeOrJoinOnTheWorkerAcrossEveryShippedVoice) {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(fs::path(BC_RESOURCE_DIR) / "voices"))
        if (fs::exists(e.path() / "voice.json")) ids.push_back(e.path().filename().string());
    std::sort(ids.begin(), ids.end());
    ASSERT_FALSE(ids.empty());
    // Every voice, and the AI voice between each pair, so that it is also replaced every time.
    std::vector<std::string> order;
    for (const auto& id : ids) {
        order.push_back(id);
        order.push_back("wren");
    }

    Rig rig({.in_rate = 48000, .out_rate = 48000, .gate = true});
    rig.sh().set_echo(true);
    Talk talk{rig};
    talk.run(300, false); // pass-through settles
    size_t collected = 0;
    for (const auto& id : order) {
        SCOPED_TRACE(id);
        auto loaded = load(id);
        // The setter's side builds everything: converter, resamplers, echo canceller.
        rig.sh().set_model(voice::wrap(std::move(loaded.converter)));
        rig.sh().set_post(std::move(loaded.post));
        allocations = 0;
        frees = 0;
        talk.run(200, true); // the switch and the voice's first 200 ms
        // Neither the switch nor any voice's first blocks allocate. Behind the demon voice the
        // echo canceller's comfort-noise generator (inside the third-party canceller, not the
        // voice) frees two buffers on the worker in these first blocks; nothing else frees.
        EXPECT_EQ(allocations.load(), 0u);
        EXPECT_LE(frees.load(), id == "demon" ? 2u : 0u);
        EXPECT_NE(rig.p->converter(), nullptr);
        EXPECT_TRUE(rig.p->echo_running());
        collected += rig.sh().collect(); // the control thread's tick
    }
    EXPECT_GE(collected, order.size()) << "every replaced converter reached the control side";
}

// The replaced converter waits when the retire queue has no room, and is taken once the
// control side has emptied it: nothing is ever destroyed on the worker to make room.
TEST(WorkerSwitch, AFullRetireQueueDefersTheSwitch) {
    Rig rig({.out_rate = 24000});
    auto log = std::make_shared<Log>();
    rig.install(neural_spec(), log);
    rig.p->pass();
    ASSERT_NE(rig.p->converter(), nullptr);
    RetireQueue& q = rig.sh().worker_retire();
    while (q.room() > 0)
        ASSERT_TRUE(q.push(dsp::Resampler(16000, 48000)));
    auto next = std::make_shared<Log>();
    rig.install(neural_spec(), next);
    rig.say(160, 0.1f);
    rig.p->pass();
    EXPECT_EQ(log->destroyed, 0);
    EXPECT_EQ(next->calls, 0) << "the switch waits for room";
    rig.sh().collect();
    rig.say(160, 0.1f);
    rig.p->pass();
    EXPECT_EQ(next->calls, 1);
    EXPECT_EQ(log->destroyed, 0);
    rig.sh().collect();
    EXPECT_EQ(log->destroyed, 1);
}

} // namespace
