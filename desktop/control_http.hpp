// The control server's HTTP pieces that need no server: the request reader over any byte
// source, the query and header helpers, the token check and the answer's bytes. Every unreadable
// request gives the same single answer (400 bad_request), so the reader only says whether it
// could read one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace control {

using Json = platform::json::Json;

// Bounds of one request. The request line has a bound of its own so that a line without a
// line feed cannot grow the buffer without end.
inline constexpr size_t kReadBuffer = 8192;
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxHeaderBytes = 65536;
inline constexpr uint64_t kMaxBody = 1048576;

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // The target before its first "?".
    std::string_view path() const;
    // The target after its first "?" (empty without one).
    std::string_view query() const;
};

// Reads up to n bytes into buf: the count, 0 at the end of the stream, below 0 on an error or
// a time-out.
using ReadFn = std::function<long(char* buf, size_t n)>;

// Reads one request from its bytes as they arrive, in pieces of any size, so that one thread
// can read many connections at once.
class RequestParser {
public:
    enum class Step { More, Done, Bad };
    // Takes the next bytes: More until the request is whole (Done; later bytes are ignored) or
    // can no longer be read (Bad). Both last.
    Step feed(std::string_view bytes);
    // Whether the request line and every header are in.
    bool head_done() const { return in_body_; }
    // The request, once Done.
    Request take();

private:
    Step advance();
    std::string buf_;
    size_t pos_ = 0;  // where the next line or the body starts
    size_t scan_ = 0; // how far a line feed has been looked for
    size_t header_total_ = 0;
    bool started_ = false, in_body_ = false;
    std::optional<uint64_t> length_;
    Step step_ = Step::More;
    Request req_;
};

// Reads exactly one request; nullopt when it is unreadable.
std::optional<Request> read_request(const ReadFn& read);

// The query map: "&"-separated pieces, each split at its first "=", both sides decoded; a
// later key replaces an earlier one.
std::map<std::string, std::string> parse_query(std::string_view query);
// Percent-decoding of one query piece; "+" is a blank; invalid UTF-8 becomes U+FFFD.
std::string decode(std::string_view text);

bool is_on(std::string_view text);
bool is_command_char(char c);
bool valid_utf8(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The token the request offers: a "Bearer " authorization value, else the query's "token".
std::optional<std::string> offered_token(const Request& req,
                                         const std::map<std::string, std::string>& query);
// Equal lengths and equal bytes, compared over every byte; an empty configured token matches
// nothing.
bool token_matches(std::string_view configured, std::string_view offered);

// Whether a Host header names this computer: 127.0.0.1, localhost or [::1], with or without
// a port. A page that rebinds its own name to 127.0.0.1 still sends that name.
bool loopback_host(std::string_view host);

// The User-Agent's product name: up to its first "/", at most 40 characters.
std::string client_name(const Request& req);

// Compact JSON with every object's keys in ascending byte order.
std::string sorted_dump(const Json& v);

// The control server's own reason phrases ("Error" for any status it does not name).
const char* reason_phrase(unsigned status);

// The whole answer: status line, the three headers, the body.
std::string response_bytes(unsigned status, const Json& body);
Json error_object(std::string_view code, std::string_view message);

// The status of a relayed command's error code.
unsigned status_of_code(std::string_view code);

} // namespace control
