// ONNX Runtime, loaded at run time.
//
// The library ships without headers, so this layer declares only the C API entries it calls
// and loads libonnxruntime.so.1 with dlopen: from $ORT_DYLIB_PATH when set, else beside the
// program, else from the source tree's third_party/onnxruntime, else from the system's library
// path. A missing or too old library is an error value, never a crash.
//
// Sessions are built from model bytes in memory. Two ways to run one:
//  - Session::run: named inputs in, every requested output copied out (allocates; for loading,
//    tests and offline work);
//  - Bound: fixed-shape tensors over buffers it owns, made once; Bound::run then allocates
//    nothing on our side, takes no lock and is what real-time code calls. The library's own
//    small objects of a run come from the Bound's private heap (run_heap.hpp), not malloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/onnx/run_heap.hpp"

namespace platform::onnx {

// The C API version we ask for: every entry we call exists from this version on.
inline constexpr uint32_t API_VERSION = 5;

// Loads the library once per process; later calls return the same result.
std::expected<void, std::string> load();
// Tries one library file, without touching the process-wide state. Used by load() and by
// tests of the error texts.
std::expected<void, std::string> probe(const std::string& path);
// The loaded library's own version text ("1.30.0"); empty when not loaded.
std::string version();
// The file load() used; empty when not loaded.
std::string library_path();

enum class Optimization { none = 0, basic = 1, extended = 2, all = 99 };

struct Options {
    int intra_threads = 1;
    int inter_threads = 1;
    Optimization optimization = Optimization::all;
    // Idle intra-op workers sleep instead of spinning on the CPU.
    bool allow_spinning = false;
};

enum class Type { f32, i64 };

// A tensor given to or taken from a session.
struct Tensor {
    Type type = Type::f32;
    std::vector<int64_t> shape;
    std::vector<float> f32;   // when type == f32
    std::vector<int64_t> i64; // when type == i64
};

struct Input {
    std::string name;
    Tensor value;
};

struct Spec {
    std::string name;
    Type type = Type::f32;
    std::vector<int64_t> shape; // fixed dimensions
};

class Bound;

class Session {
public:
    // Error texts are the library's own messages (after loading succeeded); a model the
    // library refuses gets model_error_prefix in front of its message.
    static std::expected<Session, std::string> from_bytes(std::span<const std::byte> model,
                                                          const Options& options = {},
                                                          std::string_view model_error_prefix = {});
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }

    // Runs once; the outputs come back in the order of `outputs`.
    std::expected<std::vector<Tensor>, std::string> run(const std::vector<Input>& inputs,
                                                        const std::vector<std::string>& outputs);

private:
    friend class Bound;
    Session() = default;
    void* session_ = nullptr; // OrtSession*
    std::vector<std::string> inputs_, outputs_;
};

// Fixed-shape inputs and outputs over buffers made once. The session must outlive it.
class Bound {
public:
    static std::expected<Bound, std::string> make(Session& session, std::vector<Spec> inputs,
                                                  std::vector<Spec> outputs);
    Bound(Bound&&) noexcept;
    Bound& operator=(Bound&&) noexcept;
    ~Bound();

    // The buffers, by position in the specs given to make().
    std::span<float> input_f32(size_t i);
    std::span<int64_t> input_i64(size_t i);
    std::span<const float> output_f32(size_t i) const;
    std::span<const int64_t> output_i64(size_t i) const;

    // Runs the session on the input buffers into the output buffers. Nothing is allocated on
    // our side; on failure the library's message is kept in a fixed buffer (error()).
    bool run() noexcept;
    std::string_view error() const noexcept { return {error_, error_len_}; }
    RunHeap::Figures heap_figures() const noexcept { return heap_.figures(); }

private:
    Bound() = default;
    struct Slot {
        Spec spec;
        std::vector<float> f32;
        std::vector<int64_t> i64;
        void* value = nullptr; // OrtValue*
    };
    void release() noexcept;
    bool run_unscoped() noexcept;
    void* session_ = nullptr;
    std::vector<Slot> in_, out_;
    std::vector<const char*> in_names_, out_names_;
    std::vector<const void*> in_values_;
    std::vector<void*> out_values_;
    char error_[256] = {};
    size_t error_len_ = 0;
    RunHeap heap_;
};

} // namespace platform::onnx
