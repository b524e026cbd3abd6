// One ONNX network as the voice code runs it: every input and output has a fixed shape that the
// voice's description gives, its buffer is made when the network loads and bound to the session
// once, so a step is "fill the input buffers, run, read the output buffers" and allocates
// nothing (platform::onnx::Bound).
//
// Our tensor convention for voice networks: batch 1, static shapes, float32 unless noted; an
// input named state_in_N is a recurrent state fed from the output state_out_N (same shape) of
// the previous step, zero after a reset.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voice {

struct TensorSpec {
    std::string name;
    std::vector<int64_t> shape;
    bool is_int64 = false;
};

struct Tensor {
    TensorSpec spec;
    std::span<float> f;   // the buffer of a float tensor
    std::span<int64_t> i; // the buffer of an int64 tensor
    size_t size() const { return spec.is_int64 ? i.size() : f.size(); }
    void zero();
};

class Network {
public:
    virtual ~Network() = default;
    // Runs one step on the bound buffers.
    virtual std::expected<void, std::string> run() = 0;

    Tensor* input(std::string_view name);
    Tensor* output(std::string_view name);
    // Copies every state_out_N into state_in_N (a state with a value that is not finite is
    // zeroed instead, as after a reset); reset_states zeroes the inputs.
    void carry_states();
    void reset_states();

    std::vector<Tensor> inputs, outputs;
};

// The largest input sample a network sees: louder is no signal a microphone gives.
inline constexpr float kSampleLimit = 4.0f;
// Copies samples for a network: NaN becomes 0, anything beyond +-kSampleLimit (infinities
// among them) is clamped, so one broken sample cannot overflow a network's sums.
void sanitize_samples(std::span<const float> in, float* out);

// A session from model bytes in memory (one intra-op thread, full graph optimisation, no custom
// operators) with the given inputs and outputs bound.
std::expected<std::unique_ptr<Network>, std::string> load_network(std::span<const uint8_t> onnx,
                                                                  std::vector<TensorSpec> inputs,
                                                                  std::vector<TensorSpec> outputs);

// Whether ONNX Runtime could be loaded (the tests that run networks need it).
bool onnx_available();

} // namespace voice
