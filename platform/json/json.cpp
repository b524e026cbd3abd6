#include "platform/json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::json {

namespace {

std::string float_text(double d) {
    // A float is named with a fraction part, so 1.0 never reads as an integer in an error.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, end);
    if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// The first place where the document opens more than MAX_DEPTH arrays and objects, as
// "nested too deeply at line L, column C". Copying, comparing and printing a value recurse once
// per level, so a document deeper than this would end the program there instead of here.
std::optional<std::string> too_deep(std::string_view text) {
    std::size_t depth = 0, line = 1, line_start = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '\n':
            ++line;
            line_start = i + 1;
            break;
        case '[':
        case '{':
            if (++depth > MAX_DEPTH)
                return "nested too deeply at line " + std::to_string(line) + ", column " +
                       std::to_string(i - line_start + 1);
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

} // namespace

std::expected<Json, std::string> parse(std::string_view text) {
    if (auto deep = too_deep(text)) return std::unexpected(std::move(*deep));
    // One set of seen keys per open object; a repeated key aborts the parse.
    std::vector<std::set<std::string>> seen;
    std::string dup;
    auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
        case Json::parse_event_t::object_start:
            seen.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!seen.empty()) seen.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto key = parsed.get<std::string>();
            if (!seen.empty() && !seen.back().insert(key).second) {
                dup = key;
                throw DecodeError("duplicate field `" + key + "`");
            }
            break;
        }
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), cb);
    } catch (const DecodeError& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
        if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        return std::unexpected(what);
    }
}

Json parse_or_throw(std::string_view text) {
    auto r = parse(text);
    if (!r) throw DecodeError(r.error());
    return std::move(*r);
}

std::string unexpected(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
        return "string " + Json(v.get<std::string>()).dump();
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::object:
        return "map";
    case Json::value_t::array:
        return "sequence";
    default:
        return "value";
    }
}

void invalid_type(const Json& v, std::string_view expected) {
    throw DecodeError("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

bool as_bool(const Json& v) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::string as_string(const Json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

namespace {
template <class T> T unsigned_of(const Json& v, const char* name) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > std::numeric_limits<T>::max())
            throw DecodeError("invalid value: integer `" + std::to_string(u) + "`, expected " +
                              name);
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        throw DecodeError("invalid value: integer `" + std::to_string(v.get<int64_t>()) +
                          "`, expected " + name);
    }
    invalid_type(v, name);
}
} // namespace

uint32_t as_u32(const Json& v) { return unsigned_of<uint32_t>(v, "u32"); }
uint64_t as_u64(const Json& v) { return unsigned_of<uint64_t>(v, "u64"); }

int64_t as_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DecodeError("invalid value: integer `" + std::to_string(u) + "`, expected i64");
        return static_cast<int64_t>(u);
    }
    invalid_type(v, "i64");
}

float as_f32(const Json& v) {
    if (!v.is_number()) invalid_type(v, "f32");
    return static_cast<float>(v.get<double>());
}

double as_f64(const Json& v) {
    if (!v.is_number()) invalid_type(v, "f64");
    return v.get<double>();
}

std::vector<std::string> as_strings(const Json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v)
        out.push_back(as_string(e));
    return out;
}

std::vector<std::pair<std::string, std::string>> as_string_pairs(const Json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : v) {
        if (!e.is_array()) invalid_type(e, "a tuple of size 2");
        if (e.size() != 2)
            throw DecodeError("invalid length " + std::to_string(e.size()) +
                              ", expected a tuple of size 2");
        out.emplace_back(as_string(e[0]), as_string(e[1]));
    }
    return out;
}

Json f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, end, d);
    return Json(d);
}

Record::Record(const Json& v, std::string struct_name, std::vector<std::string> fields)
    : v_(v), name_(std::move(struct_name)), fields_(std::move(fields)) {
    if (v.is_object()) return;
    if (v.is_array() && !fields_.empty()) {
        array_ = true;
        if (v.size() > fields_.size())
            throw DecodeError("invalid length " + std::to_string(v.size()) +
                              ", expected fewer elements in array");
        return;
    }
    invalid_type(v, "struct " + name_);
}

const Json* Record::find(std::string_view key) const {
    if (array_) {
        for (size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i] == key) return i < v_.size() ? &v_[i] : nullptr;
        return nullptr;
    }
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
}

const Json& Record::need(std::string_view key) const {
    const Json* m = find(key);
    if (!m) throw DecodeError("missing field `" + std::string(key) + "`");
    return *m;
}

std::string dump(const Json& v, int indent) {
    return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view bytes,
                                                   bool secret) {
    // A fresh name that nobody could have planted: O_EXCL refuses an existing file and
    // O_NOFOLLOW a link, so the bytes only ever reach a file this call created.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char r[8];
        size_t got = 0;
        while (got < sizeof r) {
            ssize_t n = ::getrandom(r + got, sizeof r - got, 0);
            if (n > 0)
                got += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR)
                break;
        }
        static const char* HEX = "0123456789abcdef";
        tmp = path + ".tmp-";
        for (unsigned char b : r) {
            tmp += HEX[b >> 4];
            tmp += HEX[b & 15];
        }
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    secret ? 0600 : 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected("cannot write " + tmp + ": " + std::strerror(errno));
    if (secret) ::fchmod(fd, 0600);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected("cannot write " + tmp + ": " + err);
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected("cannot write " + tmp + ": " + std::strerror(errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(tmp.c_str());
        return std::unexpected("cannot rename " + tmp + ": " + err);
    }
    return {};
}

namespace {
constexpr std::string_view TMP_MARK = ".tmp-";
constexpr std::size_t TMP_HEX = 16;

bool is_temporary_name(std::string_view name) {
    if (name.size() <= TMP_MARK.size() + TMP_HEX) return false;
    std::string_view tail = name.substr(name.size() - TMP_HEX);
    if (name.substr(name.size() - TMP_HEX - TMP_MARK.size(), TMP_MARK.size()) != TMP_MARK)
        return false;
    for (char c : tail)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
} // namespace

std::size_t remove_stale_temporaries(const std::string& folder) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
        // Voice folders hold big files and no temporaries below their own level.
        if (it.depth() >= 2) it.disable_recursion_pending();
        const fs::path& p = it->path();
        std::error_code se;
        if (!is_temporary_name(p.filename().string()) || !it->is_regular_file(se) ||
            it->is_symlink(se))
            continue;
        if (::unlink(p.c_str()) == 0) ++removed;
    }
    return removed;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace platform::json
