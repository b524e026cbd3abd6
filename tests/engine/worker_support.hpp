// Fixtures for driving the worker's pipeline offline: real rings and a real Shared, a speech
// gate over a scripted detector, converters whose output and failures are known exactly, and
// effect stages that count what is done to them.
#pragma once

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/converter_slot.hpp"
#include "engine/engine.hpp"
#include "engine/pipeline.hpp"
#include "engine/vad.hpp"
#include "engine/worker.hpp"
#include "fx/fx.hpp"
#include "voice/engine_converter.hpp"

namespace worker_test {

using namespace engine;
using voice::effects_converter;

// The speech probability the gate's detector answers for every frame, and whether it fails.
struct Script {
    float p = 0.0f;
    bool fail = false;
    int runs = 0;
};

class ScriptedDetector final : public Detector {
public:
    explicit ScriptedDetector(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    bool run(std::span<const float, INPUT>, float& p) noexcept override {
        ++s_->runs;
        p = s_->p;
        return !s_->fail;
    }
    std::string_view error() const noexcept override { return "scripted failure"; }
    void reset() noexcept override {}

private:
    std::shared_ptr<Script> s_;
};

// What happened to a test converter, kept after it is gone.
struct Log {
    int calls = 0, resets = 0, destroyed = 0;
    std::vector<size_t> lengths; // input length of every call
};

// A converter of any kind that answers every call with `per_call` samples of `value` (or, when
// `echo_input`, the input itself), failing while `fail` is set.
class TestConverter final : public Converter {
public:
    struct Spec {
        Kind kind = Kind::neural;
        size_t chunk = 160;
        uint32_t out_rate = 24000;
        size_t per_call = 240;
        float value = 0.25f;
        bool echo_input = false;
        size_t delay = 0; // in output samples
    };
    TestConverter(Spec s, std::shared_ptr<Log> log) : value(s.value), s_(s), log_(std::move(log)) {
        out_.reserve(4096);
    }
    ~TestConverter() override { ++log_->destroyed; }

    Kind kind() const noexcept override { return s_.kind; }
    size_t chunk() const noexcept override { return s_.chunk; }
    uint32_t output_rate() const noexcept override { return s_.out_rate; }
    std::expected<void, std::string> process(std::span<const float> in) override {
        ++log_->calls;
        log_->lengths.push_back(in.size());
        if (fail) return std::unexpected(std::string("the test voice failed"));
        if (s_.echo_input)
            out_.assign(in.begin(), in.end());
        else
            out_.assign(s_.per_call, value);
        return {};
    }
    void reset() noexcept override { ++log_->resets; }
    std::span<const float> output() const noexcept override { return out_; }
    size_t delay() const noexcept override { return s_.delay; }

    bool fail = false;
    float value = 0.25f;

private:
    Spec s_;
    std::shared_ptr<Log> log_;
    std::vector<float> out_;
};

inline TestConverter::Spec neural_spec(float value = 0.25f) {
    TestConverter::Spec s;
    s.value = value;
    return s;
}
inline TestConverter::Spec model_spec(size_t hop, uint32_t out_rate, float value = 0.25f) {
    TestConverter::Spec s;
    s.kind = Converter::Kind::model;
    s.chunk = hop;
    s.out_rate = out_rate;
    s.per_call = hop * out_rate / 16000;
    s.value = value;
    return s;
}

// An effect stage: multiplies by `factor`, reports `latency`, counts what it is asked to do.
struct StageLog {
    int processed = 0, resets = 0;
    size_t samples = 0;
};
class TestStage final : public fx::Stage {
public:
    TestStage(std::shared_ptr<StageLog> log, float factor = 1.0f, size_t latency = 0)
        : log_(std::move(log)), factor_(factor), latency_(latency) {}
    void process(std::span<float> x) noexcept override {
        ++log_->processed;
        log_->samples += x.size();
        for (float& s : x)
            s *= factor_;
    }
    void reset() noexcept override { ++log_->resets; }
    size_t latency() const override { return latency_; }

private:
    std::shared_ptr<StageLog> log_;
    float factor_;
    size_t latency_;
};

inline fx::FxChain chain_of(std::vector<std::unique_ptr<fx::Stage>> stages) {
    fx::FxChain c;
    c.stages = std::move(stages);
    return c;
}
inline fx::FxChain chain_of(std::shared_ptr<StageLog> log, float factor = 1.0f,
                            size_t latency = 0) {
    std::vector<std::unique_ptr<fx::Stage>> v;
    v.push_back(std::make_unique<TestStage>(std::move(log), factor, latency));
    return chain_of(std::move(v));
}

// The worker's pipeline between a microphone ring and a speaker ring.
struct Rig {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>(StartOptions{});
    Producer mic;
    Consumer speaker;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<Pipeline> p;

    struct Options {
        uint32_t in_rate = 16000, out_rate = 16000;
        bool gate = false;
        bool real_detector = false; // the gate's shipped network instead of the script
        Clock clock = {};
    };
    explicit Rig(Options o) { build(std::move(o)); }
    Rig() { build(Options{}); }

    void build(Options o) {
        auto [in_p, in_c] = make_ring(o.in_rate * 4);
        auto [out_p, out_c] = make_ring(o.out_rate * 4);
        mic = std::move(in_p);
        speaker = std::move(out_c);
        shared->set_rates(o.in_rate, o.out_rate);
        std::optional<Gate> g;
        if (o.gate && o.real_detector) {
            auto d = make_vad();
            if (d)
                g.emplace(std::move(*d));
            else
                ADD_FAILURE() << d.error();
        } else if (o.gate) {
            g.emplace(std::make_unique<ScriptedDetector>(script));
        }
        p = std::make_unique<Pipeline>(
            WorkerArgs{shared, std::move(in_c), std::move(out_p), Resampler(o.in_rate, 16000),
                       Resampler(16000, o.out_rate), o.in_rate, o.out_rate},
            std::move(g), std::move(o.clock));
    }

    Shared& sh() { return *shared; }
    void say(size_t n, float v) {
        std::vector<float> x(n, v);
        mic.push(x);
    }
    void say(std::span<const float> x) { mic.push(x); }
    // Everything the speaker ring holds.
    std::vector<float> heard() {
        std::vector<float> out(speaker.available());
        out.resize(speaker.pop(out));
        return out;
    }
    TestConverter* install(TestConverter::Spec s, std::shared_ptr<Log> log) {
        auto c = std::make_unique<TestConverter>(s, std::move(log));
        TestConverter* raw = c.get();
        shared->set_model(std::move(c));
        return raw;
    }
    // Passes until one finds less than a chunk.
    int run() {
        int n = 0;
        while (p->pass() == Pipeline::Pass::worked)
            ++n;
        return n;
    }
};

} // namespace worker_test
