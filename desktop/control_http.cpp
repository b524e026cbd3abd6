#include "desktop/control_http.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace control {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

enum class Length { Ok, NotANumber, TooLarge };

// An unsigned decimal with an optional "+".
Length parse_u64(std::string_view s, uint64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return Length::NotANumber;
    uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return Length::NotANumber;
        unsigned d = unsigned(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    if (overflow) return Length::TooLarge;
    out = v;
    return Length::Ok;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_seq(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// Whether the bytes can start a valid sequence (all but its last bytes may be missing).
bool prefix_ok(std::string_view p) {
    unsigned char c = static_cast<unsigned char>(p[0]);
    size_t want = (c >= 0xC2 && c <= 0xDF)   ? 2
                  : (c >= 0xE0 && c <= 0xEF) ? 3
                  : (c >= 0xF0 && c <= 0xF4) ? 4
                                             : 0;
    if (want < p.size()) return false;
    for (size_t k = 1; k < p.size(); ++k) {
        unsigned char b = static_cast<unsigned char>(p[k]);
        unsigned lo = 0x80, hi = 0xBF;
        if (k == 1 && c == 0xE0) lo = 0xA0;
        if (k == 1 && c == 0xED) hi = 0x9F;
        if (k == 1 && c == 0xF0) lo = 0x90;
        if (k == 1 && c == 0xF4) hi = 0x8F;
        if (b < lo || b > hi) return false;
    }
    return true;
}

void dump_sorted(const Json& v, std::string& out) {
    if (v.is_object()) {
        std::vector<std::pair<std::string_view, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it)
            items.emplace_back(it.key(), &it.value());
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (const auto& [k, val] : items) {
            if (!first) out += ',';
            first = false;
            out += platform::json::dump(Json(std::string(k)));
            out += ':';
            dump_sorted(*val, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            dump_sorted(e, out);
        }
        out += ']';
    } else {
        out += platform::json::dump(v);
    }
}

} // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

RequestParser::Step RequestParser::feed(std::string_view bytes) {
    if (step_ != Step::More) return step_;
    buf_.append(bytes);
    step_ = advance();
    return step_;
}

RequestParser::Step RequestParser::advance() {
    using platform::text::is_space;
    using platform::text::trim;
    while (!in_body_) {
        const char* lf =
            static_cast<const char*>(std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_));
        if (!lf) {
            scan_ = buf_.size();
            // Once the line feed could no longer fit, the line is over its bound.
            size_t pending = buf_.size() - pos_;
            if (!started_ ? pending >= kMaxRequestLine : header_total_ + pending >= kMaxHeaderBytes)
                return Step::Bad;
            return Step::More;
        }
        size_t end = size_t(lf - buf_.data()) + 1;
        std::string_view line(buf_.data() + pos_, end - pos_);
        pos_ = scan_ = end;
        if (!started_) {
            if (line.size() > kMaxRequestLine || !valid_utf8(line)) return Step::Bad;
            std::vector<std::string_view> words;
            std::string_view rest = line;
            while (words.size() < 2) {
                rest = trim(rest);
                if (rest.empty()) break;
                size_t n = 0;
                while (n < rest.size() && !is_space(rest[n]))
                    ++n;
                words.push_back(rest.substr(0, n));
                rest.remove_prefix(n);
            }
            if (words.size() < 2) return Step::Bad;
            req_.method = words[0];
            req_.target = words[1];
            started_ = true;
            continue;
        }
        header_total_ += line.size();
        if (header_total_ > kMaxHeaderBytes || !valid_utf8(line)) return Step::Bad;
        while (!line.empty() && is_space(line.back()))
            line.remove_suffix(1);
        if (line.empty()) {
            in_body_ = true;
            break;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Step::Bad;
        req_.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    if (!length_) {
        uint64_t length = 0;
        if (auto cl = req_.header("content-length")) {
            uint64_t v = 0;
            switch (parse_u64(*cl, v)) {
            case Length::Ok:
                length = v;
                break;
            case Length::NotANumber:
                length = 0;
                break;
            // A length too large to count is above the body's bound too.
            case Length::TooLarge:
                return Step::Bad;
            }
        }
        if (length > kMaxBody) return Step::Bad;
        length_ = length;
    }
    if (buf_.size() - pos_ < *length_) return Step::More;
    // Anything after the body is not ours to read.
    req_.body.assign(buf_, pos_, *length_);
    buf_.clear();
    buf_.shrink_to_fit();
    return Step::Done;
}

Request RequestParser::take() { return std::move(req_); }

std::optional<Request> read_request(const ReadFn& read) {
    RequestParser parser;
    std::vector<char> buf(kReadBuffer);
    for (;;) {
        long n = read(buf.data(), buf.size());
        if (n <= 0) return std::nullopt;
        switch (parser.feed(std::string_view(buf.data(), size_t(n)))) {
        case RequestParser::Step::Done:
            return parser.take();
        case RequestParser::Step::Bad:
            return std::nullopt;
        case RequestParser::Step::More:
            break;
        }
    }
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    if (query.data() == nullptr) return out;
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        size_t eq = piece.find('=');
        std::string key = decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1));
        out.insert_or_assign(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::string decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                bytes.push_back(static_cast<char>(h * 16 + l));
                i += 2;
            } else {
                bytes.push_back('%');
            }
        } else if (c == '+') {
            bytes.push_back(' ');
        } else {
            bytes.push_back(c);
        }
    }
    return lossy_utf8(bytes);
}

bool is_on(std::string_view text) { return text == "true" || text == "1"; }

bool is_command_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_';
}

bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_seq(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_seq(bytes, i);
        if (n == 0) {
            // One replacement for the longest start of a valid sequence (the "maximal
            // subpart" rule), as other UTF-8 decoders do.
            out += "\xEF\xBF\xBD";
            size_t k = 1;
            while (i + k < bytes.size() && k < 4 && prefix_ok(bytes.substr(i, k + 1)))
                ++k;
            i += k;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::string> offered_token(const Request& req,
                                         const std::map<std::string, std::string>& query) {
    if (auto auth = req.header("authorization"); auth && auth->starts_with("Bearer "))
        return std::string(platform::text::trim(std::string_view(*auth).substr(7)));
    if (auto it = query.find("token"); it != query.end()) return it->second;
    return std::nullopt;
}

bool token_matches(std::string_view configured, std::string_view offered) {
    if (configured.empty() || configured.size() != offered.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < configured.size(); ++i)
        diff |= static_cast<unsigned char>(configured[i] ^ offered[i]);
    // Keeps the loop from ending at the first difference.
    volatile unsigned char sink = diff;
    return sink == 0;
}

bool loopback_host(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with("[")) {
        size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = name.substr(close + 1);
        name = name.substr(0, close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            after.remove_prefix(1);
            if (!std::all_of(after.begin(), after.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                return false;
        }
        return name == "[::1]";
    }
    size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        name = name.substr(0, colon);
    }
    return name == "127.0.0.1" || iequals(name, "localhost");
}

std::string client_name(const Request& req) {
    auto ua = req.header("user-agent");
    if (!ua) return "";
    std::string_view v = *ua;
    v = v.substr(0, v.find('/'));
    // The value is valid UTF-8 (the reader checked it): count characters, not bytes.
    size_t chars = 0, i = 0;
    while (i < v.size() && chars < 40) {
        size_t n = utf8_seq(v, i);
        i += n ? n : 1;
        ++chars;
    }
    return std::string(v.substr(0, i));
}

std::string sorted_dump(const Json& v) {
    std::string out;
    dump_sorted(v, out);
    return out;
}

const char* reason_phrase(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}

std::string response_bytes(unsigned status, const Json& body) {
    std::string text = sorted_dump(body);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += text;
    return out;
}

Json error_object(std::string_view code, std::string_view message) {
    Json inner = Json::object();
    inner["code"] = std::string(code);
    inner["message"] = std::string(message);
    Json out = Json::object();
    out["error"] = std::move(inner);
    return out;
}

unsigned status_of_code(std::string_view code) {
    if (code == "busy" || code == "not_running" || code == "not_downloaded") return 409;
    if (code == "timeout") return 504;
    if (code == "bad_args") return 400;
    if (code == "not_found" || code == "unknown_command") return 404;
    if (code == "unavailable") return 503;
    return 500;
}

} // namespace control
