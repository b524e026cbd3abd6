// The control server's request reader on arbitrary bytes, handed over in pieces whose sizes
// come from the input too, as a socket may split them. Whatever it reads must respect the
// bounds, and the helpers that run on a read request must not fail, nor the reading of a
// command's body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/control_http.hpp"
#include "platform/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece size (1 to 256 bytes).
    size_t piece = size_t(data[0]) + 1;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t pos = 0;
    control::ReadFn read = [&](char* buf, size_t n) -> long {
        size_t take = std::min({n, piece, bytes.size() - pos});
        std::memcpy(buf, bytes.data() + pos, take);
        pos += take;
        return long(take);
    };
    auto req = control::read_request(read);
    if (!req) return 0;
    size_t header_bytes = 0;
    for (const auto& [k, v] : req->headers)
        header_bytes += k.size() + v.size();
    if (header_bytes > control::kMaxHeaderBytes || req->body.size() > control::kMaxBody ||
        req->method.empty() || req->target.empty())
        std::abort();
    auto query = control::parse_query(req->query());
    for (const auto& [k, v] : query)
        if (!control::valid_utf8(k) || !control::valid_utf8(v)) std::abort();
    (void)control::offered_token(*req, query);
    (void)control::client_name(*req);
    if (auto h = req->header("host")) (void)control::loopback_host(*h);
    std::string answer =
        control::response_bytes(400, control::error_object("bad_request", req->target));
    if (answer.empty()) std::abort();
    // A command's body is read as its arguments, which are copied on to the page and printed.
    if (auto args = platform::json::parse(req->body)) {
        platform::json::Json relayed = *args;
        (void)platform::json::dump(relayed);
    }
    return 0;
}
