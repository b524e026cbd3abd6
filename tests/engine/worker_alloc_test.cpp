// The worker's steady state allocates nothing: every buffer is made at start or on the first
// chunks, whatever the converter kind, with the echo canceller, the gate (over the shipped
// network too), the idle skipper's rest, wake and replay, the post chain and the histories all
// running. Counted at malloc, so the inference library's calls are counted as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "tests/engine/worker_support.hpp"
#include "tests/support/alloc_counter.hpp"

namespace {

using namespace worker_test;
using Kind = Converter::Kind;

// A converter that writes a fixed answer into a buffer made once.
class Quiet final : public Converter {
public:
    Quiet(Kind k, size_t chunk, uint32_t rate, size_t per_call)
        : k_(k), chunk_(chunk), rate_(rate), out_(per_call, 0.1f) {}
    Kind kind() const noexcept override { return k_; }
    size_t chunk() const noexcept override { return chunk_; }
    uint32_t output_rate() const noexcept override { return rate_; }
    std::expected<void, std::string> process(std::span<const float> in) override {
        for (size_t i = 0; i < out_.size(); ++i)
            out_[i] = 0.5f * in[i % in.size()];
        return {};
    }
    void reset() override {}
    std::span<const float> output() const noexcept override { return out_; }

private:
    Kind k_;
    size_t chunk_;
    uint32_t rate_;
    std::vector<float> out_;
};

TEST(WorkerAllocations, NoneInTheSteadyState) {
    struct Case {
        const char* name;
        int kind; // -1: no converter
        bool post;
        bool real_detector = false;
    };
    const Case cases[] = {
        {"pass-through", -1, false},
        {"neural", int(Kind::neural), true},
        {"model", int(Kind::model), true},
        {"effects", int(Kind::effects), false},
        {"neural, shipped detector", int(Kind::neural), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (c.real_detector) continue; // the inference library's run heap is off there
#endif
        Rig rig(
            {.in_rate = 48000, .out_rate = 48000, .gate = true, .real_detector = c.real_detector});
        rig.sh().set_echo(true);
        if (c.kind == int(Kind::neural))
            rig.sh().set_model(std::make_unique<Quiet>(Kind::neural, 160, 24000, 240));
        if (c.kind == int(Kind::model))
            rig.sh().set_model(std::make_unique<Quiet>(Kind::model, 320, 22050, 441));
        if (c.kind == int(Kind::effects)) {
            fx::FxList list{fx::FxSpec::Gain{3.0f},
                            fx::FxSpec::Filter{fx::FilterKind::lowpass, 3000.0f}};
            rig.sh().set_model(effects_converter(fx::FxChain::create(list)));
        }
        if (c.post) rig.sh().set_post(fx::FxChain::create({}));

        // Four seconds of talking and four of silence, in 10 ms device blocks; the gate
        // follows the voice, so the skipper rests, wakes and replays.
        std::vector<float> block(480), drain(8192);
        double ph = 0;
        auto run = [&](int seconds_from, int seconds_to) {
            for (int b = seconds_from * 100; b < seconds_to * 100; ++b) {
                bool talking = (b / 400) % 2 == 0;
                rig.script->p = talking ? 0.9f : 0.0f;
                for (float& s : block) {
                    s = talking ? float(0.3 * std::sin(ph)) : 0.0f;
                    ph += 2 * 3.14159265358979 * 220 / 48000;
                }
                rig.say(block);
                while (rig.p->pass() == Pipeline::Pass::worked) {
                }
                while (rig.speaker.pop(drain) > 0) {
                }
            }
        };
        run(0, 16); // settle: every buffer reaches its working size
        const uint64_t before = support::ALLOCS.load();
        run(16, 32);
        EXPECT_EQ(support::ALLOCS.load() - before, 0u);
        if (c.kind == int(Kind::neural) && !c.real_detector) {
            EXPECT_GT(rig.sh().rest_chunks.load(), 0u);
        }
        if (c.kind >= 0) {
            EXPECT_TRUE(rig.p->echo_running());
        }
    }
}

} // namespace
