// A command call's arguments from any text, decoded as command bodies decode them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ipc/ipc.hpp"

// Decodes the same bytes as JSON arguments and as a raw header value, through required and
// optional getters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace pj = platform::json;
    using platform::ipc::Args;
    platform::ipc::Request req;
    req.name = "fuzz";
    auto v = pj::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    // Text that is not JSON leaves the default arguments, and decoding still runs.
    if (v) req.args = *v;
    req.headers["sound-id"] = std::string(reinterpret_cast<const char*>(data), size);
    (void)platform::ipc::header(req, "sound-id");
    Args a(req);
    // Only ArgError is an expected outcome; any other exception escapes and ends the run.
    try {
        (void)a.need("voiceId", pj::as_string);
        (void)a.opt("quality", pj::as_u32);
        (void)a.opt("gain", pj::as_f32);
        (void)a.opt("names", pj::as_strings);
    } catch (const platform::ipc::ArgError&) {
    }
    return 0;
}
