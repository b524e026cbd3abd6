/*
 * Runs ONNX networks on buffers bound once at load and carries recurrent state from step to step.
 * load_network opens a session, binds the listed tensors and points each Tensor's span at its
 * bound buffer. A caller then fills the inputs, calls run, reads the outputs and calls
 * carry_states before the next run. Without the ONNX header, the two runtime functions become
 * stubs that report no runtime.
 */
#include "voice/network.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#if __has_include("platform/onnx/onnx.hpp")
#include "platform/onnx/onnx.hpp"
#define BC_HAVE_ONNX 1
#endif

namespace voice {

void Tensor::zero() {
    std::fill(f.begin(), f.end(), 0.0f);
    std::fill(i.begin(), i.end(), int64_t{0});
}

// The pointer goes into the inputs vector, so it holds only while that vector is not resized;
// NeuralVoice stores such pointers when it is created.
Tensor* Network::input(std::string_view name) {
    for (auto& t : inputs)
        if (t.spec.name == name) return &t;
    return nullptr;
}

Tensor* Network::output(std::string_view name) {
    for (auto& t : outputs)
        if (t.spec.name == name) return &t;
    return nullptr;
}

void Network::carry_states() {
    for (auto& in : inputs) {
        if (!in.spec.name.starts_with("state_in_")) continue;
        // The prefix is 9 characters: "state_in_2" leaves "2" and pairs with "state_out_2".
        Tensor* o = output("state_out_" + in.spec.name.substr(9));
        if (!o || o->f.size() != in.f.size()) continue;
        // A state that became non-finite (a running average fed an overflow) would stay so for
        // good and silence the network: it starts over instead.
        bool finite =
            std::all_of(o->f.begin(), o->f.end(), [](float v) { return std::isfinite(v); });
        // One bad value zeroes this whole state; the other states are still copied.
        if (finite)
            std::copy(o->f.begin(), o->f.end(), in.f.begin());
        else
            in.zero();
    }
}

void sanitize_samples(std::span<const float> in, float* out) {
    for (size_t n = 0; n < in.size(); ++n) {
        float v = in[n];
        // NaN is tested first because its comparisons are all false and clamp would let it
        // through. 7.5 becomes 4 and minus infinity becomes -4.
        out[n] = std::isnan(v) ? 0.0f : std::clamp(v, -kSampleLimit, kSampleLimit);
    }
}

void Network::reset_states() {
    for (auto& in : inputs)
        if (in.spec.name.starts_with("state_in_")) in.zero();
}

#ifdef BC_HAVE_ONNX

namespace {

class OnnxNetwork : public Network {
public:
    OnnxNetwork(platform::onnx::Session s) : session(std::move(s)) {}
    std::expected<void, std::string> run() override {
        if (!bound->run()) return std::unexpected(std::string(bound->error()));
        return {};
    }
    platform::onnx::Session session;
    // Made from session, so it is declared after it and destroyed first. It is optional because it
    // can be made only once session sits in its final object.
    std::optional<platform::onnx::Bound> bound;
};

platform::onnx::Spec to_spec(const TensorSpec& t) {
    return {t.name, t.is_int64 ? platform::onnx::Type::i64 : platform::onnx::Type::f32, t.shape};
}

} // namespace

bool onnx_available() { return platform::onnx::load().has_value(); }

std::expected<std::unique_ptr<Network>, std::string> load_network(std::span<const uint8_t> onnx,
                                                                  std::vector<TensorSpec> inputs,
                                                                  std::vector<TensorSpec> outputs) {
    if (auto l = platform::onnx::load(); !l) return std::unexpected(l.error());
    platform::onnx::Options opt;
    opt.intra_threads = 1;
    opt.inter_threads = 1;
    opt.optimization = platform::onnx::Optimization::all;
    auto s = platform::onnx::Session::from_bytes(std::as_bytes(onnx), opt);
    if (!s) return std::unexpected(s.error());
    auto net = std::make_unique<OnnxNetwork>(std::move(*s));
    std::vector<platform::onnx::Spec> in, out;
    for (auto& t : inputs)
        in.push_back(to_spec(t));
    for (auto& t : outputs)
        out.push_back(to_spec(t));
    // Built from net->session, since s has been moved from. The order of the specs here is the
    // index k used below.
    auto b = platform::onnx::Bound::make(net->session, std::move(in), std::move(out));
    if (!b) return std::unexpected(b.error());
    net->bound.emplace(std::move(*b));
    for (size_t k = 0; k < inputs.size(); ++k) {
        Tensor t{inputs[k], {}, {}};
        if (t.spec.is_int64)
            t.i = net->bound->input_i64(k);
        else
            t.f = net->bound->input_f32(k);
        // The first step thus starts from zero states without a call to reset_states.
        t.zero();
        net->inputs.push_back(std::move(t));
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
        Tensor t{outputs[k], {}, {}};
        // The output buffers are written by the runtime; the spans are read-only in spirit.
        if (t.spec.is_int64) {
            auto s = net->bound->output_i64(k);
            t.i = std::span<int64_t>(const_cast<int64_t*>(s.data()), s.size());
        } else {
            auto s = net->bound->output_f32(k);
            t.f = std::span<float>(const_cast<float*>(s.data()), s.size());
        }
        net->outputs.push_back(std::move(t));
    }
    return net;
}

#else

bool onnx_available() { return false; }

std::expected<std::unique_ptr<Network>, std::string>
load_network(std::span<const uint8_t>, std::vector<TensorSpec>, std::vector<TensorSpec>) {
    return std::unexpected("ONNX Runtime isn't available");
}

#endif

} // namespace voice
