/*
 * Opens ONNX Runtime with dlopen and calls its C API through a table of function pointers indexed
 * by position. load() fills the shared LIB once under a mutex, and Session::from_bytes calls it
 * first, so a live session implies a ready table, which the calls then read without locking.
 * Session::run wraps the caller's tensors for one call and copies the results out. Bound instead
 * wraps its own fixed-shape buffers once and reuses them, borrowing the session's handle, so the
 * Session must outlive it. Library failures arrive as status objects, which are turned into text
 * and released where they occur.
 */
#include "platform/onnx/onnx.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace platform::onnx {

namespace {

// Opaque library types; only pointers to them cross the C API.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;

// Element type codes (ONNXTensorElementDataType).
constexpr int ELEM_FLOAT = 1;
constexpr int ELEM_INT64 = 7;
constexpr int LOG_ERROR = 3;        // OrtLoggingLevel: only errors reach standard error
constexpr int DEVICE_ALLOCATOR = 0; // OrtAllocatorType
constexpr int MEM_DEFAULT = 0;      // OrtMemType

// Mirrors the start of the struct that OrtGetApiBase returns, so the order of the two members
// matters. The table behind get_api is viewed as a plain array of pointers.
struct ApiBase {
    const void* const* (*get_api)(uint32_t version);
    const char* (*get_version_string)();
};

// Positions of the entries we call in the OrtApi table. The table only grows at its end, so
// these hold for every version from API_VERSION on.
enum Entry : size_t {
    // Each number is a slot index, not a byte offset: GetErrorMessage is read from LIB.api[2]. The
    // compiler cannot check these, and a wrong number calls another function through the wrong
    // signature.
    GetErrorMessage = 2,
    CreateEnv = 3,
    CreateSessionFromArray = 8,
    Run = 9,
    CreateSessionOptions = 10,
    SetSessionGraphOptimizationLevel = 23,
    SetIntraOpNumThreads = 24,
    SetInterOpNumThreads = 25,
    SessionGetInputCount = 30,
    SessionGetOutputCount = 31,
    SessionGetInputName = 36,
    SessionGetOutputName = 37,
    CreateTensorWithDataAsOrtValue = 49,
    GetTensorMutableData = 51,
    GetTensorElementType = 60,
    GetDimensionsCount = 61,
    GetDimensions = 62,
    GetTensorTypeAndShape = 65,
    CreateCpuMemoryInfo = 69,
    AllocatorFree = 76,
    GetAllocatorWithDefaultOptions = 78,
    ReleaseEnv = 92,
    ReleaseStatus = 93,
    ReleaseSession = 95,
    ReleaseValue = 96,
    ReleaseTensorTypeAndShapeInfo = 99,
    ReleaseSessionOptions = 100,
    AddSessionConfigEntry = 130,
};

using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvFn = OrtStatus* (*)(int, const char*, OrtEnv**);
using CreateSessionFromArrayFn = OrtStatus* (*)(const OrtEnv*, const void*, size_t,
                                                const OrtSessionOptions*, OrtSession**);
using RunFn = OrtStatus* (*)(OrtSession*, const void*, const char* const*, const OrtValue* const*,
                             size_t, const char* const*, size_t, OrtValue**);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions**);
using SetOptionIntFn = OrtStatus* (*)(OrtSessionOptions*, int);
using SessionGetCountFn = OrtStatus* (*)(const OrtSession*, size_t*);
using SessionGetNameFn = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void*, size_t, const int64_t*,
                                              size_t, int, OrtValue**);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void**);
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*);
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*);
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(int, int, OrtMemoryInfo**);
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void*);
using GetAllocatorFn = OrtStatus* (*)(OrtAllocator**);
using ReleaseStatusFn = void (*)(OrtStatus*);
using ReleaseSessionFn = void (*)(OrtSession*);
using ReleaseValueFn = void (*)(OrtValue*);
using ReleaseInfoFn = void (*)(OrtTensorTypeAndShapeInfo*);
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);
using AddConfigEntryFn = OrtStatus* (*)(OrtSessionOptions*, const char*, const char*);

// Plain pointers with no destructor: copying a Library shares the handle, and destroying one
// closes nothing. env and cpu stay null until load_locked creates them.
struct Library {
    void* handle = nullptr;
    const void* const* api = nullptr;
    std::string version;
    std::string path;
    OrtEnv* env = nullptr;
    OrtMemoryInfo* cpu = nullptr;
};

// Written only in load_locked, with LOAD_MUTEX held. Later calls read it without the lock, which
// relies on it not changing after a successful load.
Library LIB;

// F must be the alias that matches the entry, as nothing checks the pair. The const_cast is there
// because the table's elements are const and reinterpret_cast cannot remove that. LIB.api must
// already be set.
template <class F> F fn(Entry e) { return reinterpret_cast<F>(const_cast<void*>(LIB.api[e])); }

// Turns a status into its message and releases it; empty for success.
std::string take(OrtStatus* st) {
    // A null status is how the C API reports success, and there is nothing to release then.
    if (!st) return {};
    // The message belongs to the status, so it is copied into a string before the status is
    // released.
    std::string msg = fn<GetErrorMessageFn>(GetErrorMessage)(st);
    fn<ReleaseStatusFn>(ReleaseStatus)(st);
    // Callers read an empty string as success, so a failure with an empty message must be given
    // some text.
    if (msg.empty()) msg = "ONNX Runtime failed without a message";
    return msg;
}

// Opens one candidate and checks that it offers the needed API version, without touching LIB.
// RTLD_NOW makes unresolved symbols fail here rather than in a later call, and RTLD_LOCAL keeps
// the library's symbols out of the lookups of libraries loaded afterwards.
std::expected<Library, std::string> open_library(const std::string& path) {
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror may return null and clears its state when read, so it is called once and its
        // result kept.
        const char* e = ::dlerror();
        return std::unexpected("ONNX Runtime could not be loaded from " + path + ": " +
                               (e ? e : "unknown error"));
    }
    auto get_base = reinterpret_cast<const ApiBase* (*)()>(::dlsym(h, "OrtGetApiBase"));
    if (!get_base) {
        ::dlclose(h);
        return std::unexpected(path + " is not ONNX Runtime: it has no OrtGetApiBase");
    }
    const ApiBase* base = get_base();
    if (!base || !base->get_api) {
        ::dlclose(h);
        return std::unexpected(path + " is not ONNX Runtime: OrtGetApiBase gave nothing");
    }
    // Read before the table is requested, so that the "too old" error can name the version found.
    std::string ver = base->get_version_string ? base->get_version_string() : "";
    const void* const* api = base->get_api(API_VERSION);
    // get_api answers null when the library does not support the requested API version.
    if (!api) {
        // Keep the library mapped: its own destructors may run at exit.
        return std::unexpected("ONNX Runtime " + (ver.empty() ? std::string("?") : ver) + " at " +
                               path + " is too old: C API version " + std::to_string(API_VERSION) +
                               " is needed");
    }
    Library lib;
    lib.handle = h;
    lib.api = api;
    lib.version = ver;
    lib.path = path;
    return lib;
}

// Directory of the running program, without a trailing slash: /opt/app/bin/tool gives
// /opt/app/bin. An empty result makes load_locked leave out the two candidates relative to the
// program.
std::string exe_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink does not end its result with a NUL, so the string is built from the returned
    // length.
    std::string p(buf, static_cast<size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::mutex LOAD_MUTEX;
// Means that a load was attempted, not that it worked; LOAD_ERROR is empty only if that attempt
// succeeded. Both are guarded by LOAD_MUTEX.
bool LOADED = false;
std::string LOAD_ERROR;

// Tries the candidates in order and keeps the first that opens. The caller must hold LOAD_MUTEX.
// ORT_DYLIB_PATH, when set and not empty, is the sole candidate, so a bad value there fails
// instead of falling back to another copy.
std::expected<void, std::string> load_locked() {
    const char* file = "libonnxruntime.so.1";
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("ORT_DYLIB_PATH"); env && *env) {
        candidates.push_back(env);
    } else {
        if (auto d = exe_dir(); !d.empty()) {
            candidates.push_back(d + "/" + file);
            // Installed: <prefix>/bin/brindlecast, <prefix>/lib/brindlecast/onnxruntime.
            candidates.push_back(d + "/../lib/brindlecast/onnxruntime/" + file);
        }
        candidates.push_back(std::string(BC_SOURCE_DIR) + "/third_party/onnxruntime/" + file);
        candidates.push_back(file); // the system's library path
    }
    std::string errors;
    for (const auto& c : candidates) {
        // A path that does not exist is skipped quietly unless it was asked for.
        bool plain_name = c.find('/') == std::string::npos;
        // A name without a slash is searched for by dlopen itself, so access could not tell
        // whether it exists. A single candidate also skips this test, so that a missing file named
        // by the user gives dlopen's own error.
        if (!plain_name && candidates.size() > 1 && ::access(c.c_str(), F_OK) != 0) continue;
        auto lib = open_library(c);
        if (!lib) {
            if (candidates.size() == 1) return std::unexpected(lib.error());
            errors += (errors.empty() ? "" : "; ") + lib.error();
            continue;
        }
        // LIB has to be set before the next call, because fn looks up CreateEnv in LIB.api. If a
        // step below fails, LIB stays filled but load() records the error, and version() and
        // library_path() then answer empty.
        LIB = std::move(*lib);
        // One environment for the process, never released: sessions may live until exit.
        if (auto e = take(fn<CreateEnvFn>(CreateEnv)(LOG_ERROR, "brindlecast", &LIB.env));
            !e.empty())
            return std::unexpected("ONNX Runtime could not start: " + e);
        // Describes ordinary CPU memory; wrap passes it along to say where the caller's buffers
        // live.
        if (auto e = take(fn<CreateCpuMemoryInfoFn>(CreateCpuMemoryInfo)(DEVICE_ALLOCATOR,
                                                                         MEM_DEFAULT, &LIB.cpu));
            !e.empty())
            return std::unexpected("ONNX Runtime could not start: " + e);
        return {};
    }
    // errors is not empty here: the plain file name is always tried last, and its failure was
    // added to the text.
    return std::unexpected("ONNX Runtime (" + std::string(file) +
                           ") was not found; set ORT_DYLIB_PATH to its file (" + errors + ")");
}

// Product of the dimensions: [2,3,4] gives 24, and an empty shape (a scalar) gives 1. A zero or
// negative dimension makes the whole count 0, so -1 is never converted into a huge unsigned
// number.
size_t element_count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (int64_t d : shape)
        n *= d > 0 ? static_cast<size_t>(d) : 0;
    return n;
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

// Releases its values on every way out of Session::run, including the early error returns. Null
// entries are skipped, since output slots start as null. It must not be copied, or both copies
// would release the same values.
struct ValueGuard {
    std::vector<OrtValue*> values;
    ~ValueGuard() {
        for (auto* v : values)
            if (v) fn<ReleaseValueFn>(ReleaseValue)(v);
    }
};

// Makes a tensor over the caller's memory without copying it. The buffer must stay in place until
// the value is released, and releasing the value does not free the buffer. The caller owns the
// returned value.
std::expected<OrtValue*, std::string> wrap(void* data, size_t bytes,
                                           const std::vector<int64_t>& shape, Type type) {
    OrtValue* v = nullptr;
    auto e = take(fn<CreateTensorWithDataFn>(CreateTensorWithDataAsOrtValue)(
        LIB.cpu, data, bytes, shape.data(), shape.size(),
        type == Type::f32 ? ELEM_FLOAT : ELEM_INT64, &v));
    if (!e.empty()) return std::unexpected(e);
    return v;
}

} // namespace

// The first call does the work and later calls repeat its outcome. A failure is remembered too, so
// changing ORT_DYLIB_PATH afterwards has no effect in the same process.
std::expected<void, std::string> load() {
    std::lock_guard lock(LOAD_MUTEX);
    if (LOADED) {
        if (!LOAD_ERROR.empty()) return std::unexpected(LOAD_ERROR);
        return {};
    }
    auto r = load_locked();
    LOADED = true;
    if (!r) LOAD_ERROR = r.error();
    return r;
}

// Checks that a file can be opened and offers the needed API version. It leaves LIB and the
// remembered load result alone and creates no environment.
std::expected<void, std::string> probe(const std::string& path) {
    auto lib = open_library(path);
    if (!lib) return std::unexpected(lib.error());
    return {};
}

// Does not trigger a load: the answer is empty until load() has succeeded.
std::string version() {
    std::lock_guard lock(LOAD_MUTEX);
    return LOADED && LOAD_ERROR.empty() ? LIB.version : std::string();
}

std::string library_path() {
    std::lock_guard lock(LOAD_MUTEX);
    return LOADED && LOAD_ERROR.empty() ? LIB.path : std::string();
}

// ---- Session ----

Session::Session(Session&& o) noexcept
    : session_(std::exchange(o.session_, nullptr)), inputs_(std::move(o.inputs_)),
      outputs_(std::move(o.outputs_)) {}

// The old session is released before the new handle is taken. Without the self-check, assigning a
// session to itself would release it and then keep the dead handle.
Session& Session::operator=(Session&& o) noexcept {
    if (this != &o) {
        if (session_) fn<ReleaseSessionFn>(ReleaseSession)(static_cast<OrtSession*>(session_));
        session_ = std::exchange(o.session_, nullptr);
        inputs_ = std::move(o.inputs_);
        outputs_ = std::move(o.outputs_);
    }
    return *this;
}

// A moved-from session holds null, so the handle is released by just one owner.
Session::~Session() {
    if (session_) fn<ReleaseSessionFn>(ReleaseSession)(static_cast<OrtSession*>(session_));
}

// Loads the library if needed, sets the options, creates the session and reads its input and
// output names. model_error_prefix is put only before errors from creating the session out of the
// model bytes; the other errors come back as they are.
std::expected<Session, std::string> Session::from_bytes(std::span<const std::byte> model,
                                                        const Options& options,
                                                        std::string_view model_error_prefix) {
    if (auto r = load(); !r) return std::unexpected(r.error());
    OrtSessionOptions* so = nullptr;
    if (auto e = take(fn<CreateSessionOptionsFn>(CreateSessionOptions)(&so)); !e.empty())
        return std::unexpected(e);
    // Declared after the creation succeeded, so there is always something to release. The options
    // are needed only while the session is created, and the guard frees them on each return.
    struct OptionsGuard {
        OrtSessionOptions* so;
        ~OptionsGuard() { fn<ReleaseSessionOptionsFn>(ReleaseSessionOptions)(so); }
    } guard{so};
    const char* spin = options.allow_spinning ? "1" : "0";
    std::string e;
    if (e = take(fn<SetOptionIntFn>(SetIntraOpNumThreads)(so, options.intra_threads)); !e.empty())
        return std::unexpected(e);
    if (e = take(fn<SetOptionIntFn>(SetInterOpNumThreads)(so, options.inter_threads)); !e.empty())
        return std::unexpected(e);
    if (e = take(fn<SetOptionIntFn>(SetSessionGraphOptimizationLevel)(
            so, static_cast<int>(options.optimization)));
        !e.empty())
        return std::unexpected(e);
    if (e = take(fn<AddConfigEntryFn>(AddSessionConfigEntry)(so, "session.intra_op.allow_spinning",
                                                             spin));
        !e.empty())
        return std::unexpected(e);
    if (e = take(fn<AddConfigEntryFn>(AddSessionConfigEntry)(so, "session.inter_op.allow_spinning",
                                                             spin));
        !e.empty())
        return std::unexpected(e);

    OrtSession* raw = nullptr;
    if (e = take(fn<CreateSessionFromArrayFn>(CreateSessionFromArray)(LIB.env, model.data(),
                                                                      model.size(), so, &raw));
        !e.empty())
        return std::unexpected(std::string(model_error_prefix) + e);
    // The raw handle goes into s at once, so that a failure while reading the names releases the
    // session through its destructor.
    Session s;
    s.session_ = raw;

    // The library's shared default allocator, which is not ours to release. The names below are
    // allocated from it and must be freed through it.
    OrtAllocator* alloc = nullptr;
    if (e = take(fn<GetAllocatorFn>(GetAllocatorWithDefaultOptions)(&alloc)); !e.empty())
        return std::unexpected(e);
    // Serves inputs and outputs alike, because both pairs of entries have the same signatures.
    // Names are stored in the model's index order.
    auto names = [&](Entry count_entry, Entry name_entry,
                     std::vector<std::string>& out) -> std::string {
        size_t n = 0;
        if (auto err = take(fn<SessionGetCountFn>(count_entry)(raw, &n)); !err.empty()) return err;
        for (size_t i = 0; i < n; ++i) {
            char* name = nullptr;
            if (auto err = take(fn<SessionGetNameFn>(name_entry)(raw, i, alloc, &name));
                !err.empty())
                return err;
            // The name is copied before its memory goes back to the allocator. The freeing call's
            // status still passes through take, which releases it; its text is ignored.
            out.emplace_back(name);
            (void)take(fn<AllocatorFreeFn>(AllocatorFree)(alloc, name));
        }
        return {};
    };
    if (e = names(SessionGetInputCount, SessionGetInputName, s.inputs_); !e.empty())
        return std::unexpected(e);
    if (e = names(SessionGetOutputCount, SessionGetOutputName, s.outputs_); !e.empty())
        return std::unexpected(e);
    return s;
}

// Runs with shapes that may differ from call to call: the inputs are wrapped without copying, the
// library allocates the outputs, and these are copied into the returned tensors in the order of
// the requested names.
std::expected<std::vector<Tensor>, std::string>
Session::run(const std::vector<Input>& inputs, const std::vector<std::string>& outputs) {
    ValueGuard in_guard, out_guard;
    std::vector<const char*> in_names, out_names;
    for (const auto& in : inputs) {
        const Tensor& t = in.value;
        size_t n = element_count(t.shape);
        size_t have = t.type == Type::f32 ? t.f32.size() : t.i64.size();
        // Keeps the byte count below equal to the real size of the vector. For example, shape
        // [1,3] with 2 values is refused with "needs 3 values, not 2".
        if (n != have)
            return std::unexpected("input " + in.name + " of shape " + shape_text(t.shape) +
                                   " needs " + std::to_string(n) + " values, not " +
                                   std::to_string(have));
        // The C call takes a non-const pointer even for inputs; the values are handed to Run as
        // const below.
        void* data = t.type == Type::f32 ? static_cast<void*>(const_cast<float*>(t.f32.data()))
                                         : static_cast<void*>(const_cast<int64_t*>(t.i64.data()));
        size_t bytes = n * (t.type == Type::f32 ? sizeof(float) : sizeof(int64_t));
        auto v = wrap(data, bytes, t.shape, t.type);
        if (!v) return std::unexpected(v.error());
        in_guard.values.push_back(*v);
        // Borrowed from the caller's strings, which outlive this call.
        in_names.push_back(in.name.c_str());
    }
    for (const auto& o : outputs)
        out_names.push_back(o.c_str());
    // A null slot asks the library to allocate that output. Once filled, the slot belongs to
    // out_guard, which releases it even if a later step fails.
    out_guard.values.assign(outputs.size(), nullptr);
    std::vector<const OrtValue*> in_values(in_guard.values.begin(), in_guard.values.end());
    if (auto e = take(fn<RunFn>(Run)(static_cast<OrtSession*>(session_), nullptr, in_names.data(),
                                     in_values.data(), in_values.size(), out_names.data(),
                                     out_names.size(), out_guard.values.data()));
        !e.empty())
        return std::unexpected(e);

    std::vector<Tensor> result;
    for (size_t i = 0; i < outputs.size(); ++i) {
        OrtValue* v = out_guard.values[i];
        OrtTensorTypeAndShapeInfo* info = nullptr;
        if (auto e = take(fn<GetTensorTypeAndShapeFn>(GetTensorTypeAndShape)(v, &info)); !e.empty())
            return std::unexpected(e);
        int type = 0;
        size_t dims = 0;
        Tensor t;
        // The three queries share one error string, so that info is released in a single place
        // whichever of them failed.
        std::string e = take(fn<GetTensorElementTypeFn>(GetTensorElementType)(info, &type));
        if (e.empty()) e = take(fn<GetDimensionsCountFn>(GetDimensionsCount)(info, &dims));
        if (e.empty()) {
            // GetDimensions writes dims entries into this buffer, so it must be sized first.
            t.shape.resize(dims);
            e = take(fn<GetDimensionsFn>(GetDimensions)(info, t.shape.data(), dims));
        }
        fn<ReleaseInfoFn>(ReleaseTensorTypeAndShapeInfo)(info);
        if (!e.empty()) return std::unexpected(e);
        if (type != ELEM_FLOAT && type != ELEM_INT64)
            return std::unexpected("output " + outputs[i] + " is neither float nor int64");
        // data points into memory owned by v, which out_guard releases on return; hence the copies
        // below.
        void* data = nullptr;
        if (auto err = take(fn<GetTensorMutableDataFn>(GetTensorMutableData)(v, &data));
            !err.empty())
            return std::unexpected(err);
        size_t n = element_count(t.shape);
        if (type == ELEM_FLOAT) {
            t.type = Type::f32;
            t.f32.assign(static_cast<const float*>(data), static_cast<const float*>(data) + n);
        } else {
            t.type = Type::i64;
            t.i64.assign(static_cast<const int64_t*>(data), static_cast<const int64_t*>(data) + n);
        }
        result.push_back(std::move(t));
    }
    return result;
}

// ---- Bound ----

std::expected<Bound, std::string> Bound::make(Session& session, std::vector<Spec> inputs,
                                              std::vector<Spec> outputs) {
    // From here on b owns whatever has been created, so an early error return releases the values
    // bound so far through its destructor.
    Bound b;
    // A borrowed handle that Bound does not release. Moving the Session keeps the same handle, but
    // destroying it leaves this one dangling.
    b.session_ = session.session_;
    auto fill = [](std::vector<Spec>& specs, std::vector<Slot>& slots) -> std::string {
        slots.reserve(specs.size());
        for (auto& s : specs) {
            // The buffers are allocated once, so a dynamic dimension such as -1 is refused, and so
            // is 0. An empty shape passes and gets one element.
            for (int64_t d : s.shape)
                if (d <= 0) return s.name + " needs a fixed shape, not " + shape_text(s.shape);
            Slot slot;
            // Counted before s is moved into the slot, because the shape moves with it.
            size_t n = element_count(s.shape);
            slot.spec = std::move(s);
            if (slot.spec.type == Type::f32)
                slot.f32.assign(n, 0.0f);
            else
                slot.i64.assign(n, 0);
            slots.push_back(std::move(slot));
        }
        return {};
    };
    if (auto e = fill(inputs, b.in_); !e.empty()) return std::unexpected(e);
    if (auto e = fill(outputs, b.out_); !e.empty()) return std::unexpected(e);
    // Wraps a slot's own buffer. The vector must not be resized afterwards, since the library
    // keeps its address. Storing the value in the slot is what lets release() find it.
    auto bind = [](Slot& s) -> std::string {
        void* data = s.spec.type == Type::f32 ? static_cast<void*>(s.f32.data())
                                              : static_cast<void*>(s.i64.data());
        size_t bytes = s.spec.type == Type::f32 ? s.f32.size() * sizeof(float)
                                                : s.i64.size() * sizeof(int64_t);
        auto v = wrap(data, bytes, s.spec.shape, s.spec.type);
        if (!v) return v.error();
        s.value = *v;
        return {};
    };
    // Runs only after the slot lists are complete. The name pointers may point into the Slot
    // objects themselves (short strings are stored inline), so adding slots later could leave them
    // dangling.
    for (auto& s : b.in_) {
        if (auto e = bind(s); !e.empty()) return std::unexpected(e);
        b.in_names_.push_back(s.spec.name.c_str());
        b.in_values_.push_back(s.value);
    }
    for (auto& s : b.out_) {
        if (auto e = bind(s); !e.empty()) return std::unexpected(e);
        b.out_names_.push_back(s.spec.name.c_str());
        b.out_values_.push_back(s.value);
    }
    // The library builds what a session keeps for good (its memory plan, kernels' caches) on
    // the first runs. Those go to malloc here, not into the run heap, where they would hold
    // their slot after the session is gone. A model that fails on zeros fails later too.
    for (int i = 0; i < 2; ++i)
        if (!b.run_unscoped()) break;
    // Failed warm-up runs do not fail make; their text stays in error_ until another run replaces
    // or clears it. After successful ones the output buffers hold the results for zero inputs.
    return b;
}

// Moving a vector hands over its storage without relocating the elements, so the name pointers and
// the buffer addresses held by the library remain valid. The source is left with no slots, so its
// destructor releases no values.
Bound::Bound(Bound&& o) noexcept
    : session_(std::exchange(o.session_, nullptr)), in_(std::move(o.in_)), out_(std::move(o.out_)),
      in_names_(std::move(o.in_names_)), out_names_(std::move(o.out_names_)),
      in_values_(std::move(o.in_values_)), out_values_(std::move(o.out_values_)),
      error_len_(o.error_len_), heap_(std::move(o.heap_)) {
    // error_ is a fixed array and has to be copied; error_len_ says how much of it counts.
    std::memcpy(error_, o.error_, sizeof error_);
}

Bound& Bound::operator=(Bound&& o) noexcept {
    if (this != &o) {
        // The current values are released first, while the buffers they wrap still exist; the
        // assignments below replace those buffers.
        release();
        session_ = std::exchange(o.session_, nullptr);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        in_names_ = std::move(o.in_names_);
        out_names_ = std::move(o.out_names_);
        in_values_ = std::move(o.in_values_);
        out_values_ = std::move(o.out_values_);
        std::memcpy(error_, o.error_, sizeof error_);
        error_len_ = o.error_len_;
        heap_ = std::move(o.heap_);
    }
    return *this;
}

Bound::~Bound() { release(); }

// Called from the destructor body, so it runs before the members and their buffers are destroyed.
// Clearing each value makes a second call harmless. in_values_ and out_values_ hold the same
// pointers and must not be released as well.
void Bound::release() noexcept {
    for (auto* list : {&in_, &out_})
        for (auto& s : *list)
            if (s.value) {
                fn<ReleaseValueFn>(ReleaseValue)(static_cast<OrtValue*>(s.value));
                s.value = nullptr;
            }
}

// Fill these spans before run(). An index out of range throws, while asking for the wrong element
// type gives an empty span, because only the vector matching the spec's type was filled.
std::span<float> Bound::input_f32(size_t i) { return in_.at(i).f32; }
std::span<int64_t> Bound::input_i64(size_t i) { return in_.at(i).i64; }
// A view of the slot's buffer, not a copy: the next run writes over it.
std::span<const float> Bound::output_f32(size_t i) const { return out_.at(i).f32; }
std::span<const int64_t> Bound::output_i64(size_t i) const { return out_.at(i).i64; }

// The scope is open for the whole call, whereas the warm-up runs in make bypass it by calling
// run_unscoped directly.
bool Bound::run() noexcept {
    RunHeap::Scope scope(heap_);
    return run_unscoped();
}

// Does not use take, whose std::string may allocate and throw; this function is noexcept and keeps
// the error in a fixed buffer.
bool Bound::run_unscoped() noexcept {
    // The outputs are our own tensors: the library writes into them instead of allocating.
    OrtStatus* st = fn<RunFn>(Run)(static_cast<OrtSession*>(session_), nullptr, in_names_.data(),
                                   reinterpret_cast<const OrtValue* const*>(in_values_.data()),
                                   in_values_.size(), out_names_.data(), out_names_.size(),
                                   reinterpret_cast<OrtValue**>(out_values_.data()));
    if (!st) {
        error_len_ = 0;
        return true;
    }
    const char* msg = fn<GetErrorMessageFn>(GetErrorMessage)(st);
    // Text longer than error_ is cut to its size, and no NUL is added, so readers must go by
    // error_len_. The copy is made before the status that owns the message is released.
    size_t n = msg ? std::min(std::strlen(msg), sizeof error_) : 0;
    if (n) std::memcpy(error_, msg, n);
    error_len_ = n;
    fn<ReleaseStatusFn>(ReleaseStatus)(st);
    return false;
}

} // namespace platform::onnx
