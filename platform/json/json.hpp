// Strict JSON reading and exact writing for commands and stored files.
//
// Reading rejects what a lenient reader would let through: a key given twice, a fraction or a
// negative number where an unsigned integer is expected, a value of another JSON type. Every
// failure is a DecodeError whose text follows one vocabulary (the texts the page and the tests
// see), for example:
//   duplicate field `gain`
//   missing field `voiceId`
//   invalid type: string "1", expected f32
//   invalid value: integer `-5`, expected u32
//   invalid length 4, expected struct GateSettings with 3 elements
// Writing keeps insertion order (records have a fixed key order) and prints 32-bit floats in
// their shortest round-trip form (0.56, never 0.5600000023841858).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::json {

using Json = nlohmann::ordered_json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How many arrays and objects a document may open inside each other; far more than any file
// or reply of the program needs.
inline constexpr std::size_t MAX_DEPTH = 128;

// Parses a whole document. Duplicate keys fail with "duplicate field `k`"; syntax errors
// carry the parser's position text; a document nested deeper than MAX_DEPTH fails with
// "nested too deeply at line L, column C" before anything is built.
std::expected<Json, std::string> parse(std::string_view text);
// As parse, throwing DecodeError.
Json parse_or_throw(std::string_view text);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence": how an unexpected value is named in an error.
std::string unexpected(const Json& v);
[[noreturn]] void invalid_type(const Json& v, std::string_view expected);

bool as_bool(const Json& v);
std::string as_string(const Json& v);
uint32_t as_u32(const Json& v);
uint64_t as_u64(const Json& v);
int64_t as_i64(const Json& v);
// Any JSON number, narrowed to float.
float as_f32(const Json& v);
double as_f64(const Json& v);
std::vector<std::string> as_strings(const Json& v);
std::vector<std::pair<std::string, std::string>> as_string_pairs(const Json& v);

// A float as a JSON number that prints in the float's shortest round-trip form.
Json f32(float v);

// Reads a record given as an object (unknown keys ignored) or, when `fields` is not empty,
// as an array of at most fields.size() elements in that order.
// The struct name appears in type and length errors ("struct StartArgs").
class Record {
public:
    Record(const Json& v, std::string struct_name, std::vector<std::string> fields = {});

    // The member, or nullptr when absent (an explicit null is returned as a null value).
    const Json* find(std::string_view key) const;
    // The member, or DecodeError "missing field `key`".
    const Json& need(std::string_view key) const;
    bool is_array() const { return array_; }

    template <class F> auto required(std::string_view key, F&& read) const {
        return read(need(key));
    }
    // Absent (and, with null_is_absent, null) gives the default.
    template <class T, class F>
    T optional(std::string_view key, T dflt, F&& read, bool null_is_absent = true) const {
        const Json* m = find(key);
        if (!m || (null_is_absent && m->is_null())) return dflt;
        return read(*m);
    }

private:
    const Json& v_;
    std::string name_;
    std::vector<std::string> fields_;
    bool array_ = false;
};

// Prints a value compactly (indent < 0) or indented; floats made with f32 keep their short form.
std::string dump(const Json& v, int indent = -1);

// Writes a file whole: a temporary beside it, then a rename. Mode 0600 when secret.
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view bytes,
                                                   bool secret = false);
std::expected<std::string, std::string> read_file(const std::string& path);

// Removes the temporaries of write_file_atomic that a killed process left in `folder` and the
// folders below it (a few levels); answers how many went. Run at start, before anything writes.
std::size_t remove_stale_temporaries(const std::string& folder);

} // namespace platform::json
