/*
 * Checks the JSON layer from three sides: typed readers with their exact error texts, parsing with
 * its depth bound, and cleaning up after whole-file writes. The reader tests are tables: a small
 * function turns a parsed document into text, and `run` turns a DecodeError into text as well, so
 * values and failures are compared as strings. The depth tests use generated documents whose
 * bracket positions can be worked out by hand.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include "tests/support/deep.hpp"
#include "tests/support/files.hpp"

using namespace platform::json;

namespace {

// Runs a reader on a parsed document and gives its value as text, or "error: " + message.
template <class F> std::string run(std::string_view text, F read) {
    // Parsing and reading share one try block, so a duplicate key found while parsing and a wrong
    // type found while reading come out in the same form. Other exception types are not caught and
    // fail the test.
    try {
        auto v = parse_or_throw(text);
        return read(v);
    } catch (const DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

// The reader is a plain function pointer, so the table can mix result types as long as each reader
// gives text.
struct Case {
    const char* input;
    std::string (*read)(const Json&);
    const char* want;
};

std::string u32(const Json& v) { return std::to_string(as_u32(v)); }
std::string u64(const Json& v) { return std::to_string(as_u64(v)); }
// The value is read as a float and wrapped again for printing, so the integer 1 is accepted and
// comes out as 1.0.
std::string f32v(const Json& v) { return dump(f32(as_f32(v))); }
std::string str(const Json& v) { return as_string(v); }
std::string boolean(const Json& v) { return as_bool(v) ? "true" : "false"; }
// Gives just the number of pairs; a wrong pair shows up as an error text.
std::string pairs(const Json& v) { return std::to_string(as_string_pairs(v).size()); }
// The field list gives the order for the array form: [false, 0.25] sets enabled and sensitivity,
// and holdMs falls back to 300. A fourth element has no field and is refused.
std::string gate(const Json& v) {
    Record r(v, "GateSettings", {"enabled", "sensitivity", "holdMs"});
    bool en = r.optional("enabled", true, as_bool);
    float s = r.optional("sensitivity", 0.5f, as_f32);
    uint32_t h = r.optional("holdMs", 300u, as_u32);
    return std::string(en ? "on" : "off") + " " + dump(f32(s)) + " " + std::to_string(h);
}
// No field list is given here, so a record in array form is refused and just an object will do.
std::string voice(const Json& v) {
    Record r(v, "StartArgs");
    return r.required("voiceId", as_string);
}

} // namespace

TEST(Json, DecodesOrRejectsExactly) {
    // The integer rows sit on the limits: 4294967295 is the largest u32 and one more is refused.
    // 1.0 and 1e2 are floating point by their spelling, though their values are whole. A repeated
    // key is an error even inside x, which the reader never asks for, while the same key in two
    // sibling objects is fine.
    const Case cases[] = {
        {"5", u32, "5"},
        {"4294967295", u32, "4294967295"},
        {"4294967296", u32, "error: invalid value: integer `4294967296`, expected u32"},
        {"-5", u32, "error: invalid value: integer `-5`, expected u32"},
        {"1.0", u32, "error: invalid type: floating point `1.0`, expected u32"},
        {"1e2", u32, "error: invalid type: floating point `100.0`, expected u32"},
        {"\"1\"", u32, "error: invalid type: string \"1\", expected u32"},
        {"18446744073709551615", u64, "18446744073709551615"},
        {"\"1\"", f32v, "error: invalid type: string \"1\", expected f32"},
        {"1", f32v, "1.0"},
        {"0.56", f32v, "0.56"},
        {"null", str, "error: invalid type: null, expected a string"},
        {"1", boolean, "error: invalid type: integer `1`, expected a boolean"},
        {"[[\"a\",\"b\"]]", pairs, "1"},
        {"[[\"a\"]]", pairs, "error: invalid length 1, expected a tuple of size 2"},
        {"[[1,\"b\"]]", pairs, "error: invalid type: integer `1`, expected a string"},
        {"{}", gate, "on 0.5 300"},
        {"[false, 0.25]", gate, "off 0.25 300"},
        {"[true, 0.5, 10, 1]", gate, "error: invalid length 4, expected fewer elements in array"},
        {"\"x\"", gate, "error: invalid type: string \"x\", expected struct GateSettings"},
        {"{\"holdMs\": 1.5}", gate, "error: invalid type: floating point `1.5`, expected u32"},
        {"{\"voiceId\": \"a\", \"voiceId\": \"b\"}", voice, "error: duplicate field `voiceId`"},
        {"{\"x\": {\"k\": 1, \"k\": 2}}", voice, "error: duplicate field `k`"},
        {"{\"a\": {\"k\": 1}, \"b\": {\"k\": 2}, \"voiceId\": \"v\"}", voice, "v"},
        {"{}", voice, "error: missing field `voiceId`"},
        {"[\"v\"]", voice, "error: invalid type: sequence, expected struct StartArgs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.input, c.read), c.want) << c.input;
}

TEST(Json, PrintsFloatsShortestAndKeepsKeyOrder) {
    Json rec = Json::object();
    // 0.56f widened to double would print as 0.5600000023841858. f32 keeps the shortest text that
    // still gives the same float.
    rec["zeta"] = f32(0.56f);
    rec["alpha"] = f32(1.0f / 3.0f);
    rec["mid"] = f32(100.0f);
    // The keys come out as they were inserted, zeta before alpha, not sorted.
    EXPECT_EQ(dump(rec), R"({"zeta":0.56,"alpha":0.33333334,"mid":100.0})");
    EXPECT_EQ(dump(rec, 2), "{\n  \"zeta\": 0.56,\n  \"alpha\": 0.33333334,\n  \"mid\": 100.0\n}");
    // JSON has no NaN, so it becomes null.
    EXPECT_TRUE(f32(std::numeric_limits<float>::quiet_NaN()).is_null());
}

TEST(Json, SyntaxErrorsAreErrorsNotValues) {
    EXPECT_FALSE(parse("{\"a\": }").has_value());
    // Empty text is an error, not a null value.
    EXPECT_FALSE(parse("").has_value());
    EXPECT_FALSE(parse("[1,]").has_value());
}

TEST(Json, DocumentsNestedPastTheBoundAreRefusedWithTheirLine) {
    // 127 objects with an array inside the innermost make 128 levels, the deepest allowed, so both
    // kinds of bracket count towards one bound.
    const std::string at128 = support::nested(127, true, "[1]");
    struct DeepCase {
        std::string text;
        std::string want; // empty: accepted
    } cases[] = {
        {support::nested(128), ""},
        {support::nested(128, false), ""},
        {at128, ""},
        {support::nested(129), "nested too deeply at line 1, column 641"},
        {support::nested(129, false), "nested too deeply at line 1, column 129"},
        {"{\n  \"a\":\n" + support::nested(200, false) + "}",
         "nested too deeply at line 3, column 128"},
        {support::nested(1000000), "nested too deeply at line 1, column 641"},
        {std::string(1000000, '['), "nested too deeply at line 1, column 129"},
        // Brackets inside strings, escaped quotes among them, open nothing.
        {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", ""},
        // Closing more than was opened is the parser's syntax error, not a depth.
        {"]]]" + support::nested(10, false), "syntax error"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        // Failure messages show just the first 40 characters, since some inputs are a million
        // characters or more.
        std::string head = c.text.substr(0, 40);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << head << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << head;
        EXPECT_NE(r.error().find(c.want), std::string::npos) << head << ": " << r.error();
        // The throwing form must refuse the same documents as the one that returns a result.
        EXPECT_THROW(parse_or_throw(c.text), DecodeError);
    }
    // What passed can be copied, compared and printed.
    auto ok = parse(support::nested(128));
    ASSERT_TRUE(ok);
    Json copy = *ok;
    EXPECT_EQ(copy, *ok);
    EXPECT_EQ(dump(copy), support::nested(128));
}

TEST(Json, StaleTemporariesOfWholeFileWritesAreRemoved) {
    namespace fs = std::filesystem;
    support::TempDir dir;
    // A temporary is a file name followed by .tmp- and exactly 16 lower-case hexadecimal digits.
    // The near misses break one part of that each, since deleting on a loose match could remove a
    // user's own file. One temporary in voices shows that the search goes below the top folder.
    struct Entry {
        const char* path;
        bool removed;
    } entries[] = {
        {"settings.json.tmp-0123456789abcdef", true},
        {"control.json.tmp-ffffffffffffffff", true},
        {"voices/catalog.json.tmp-00000000deadbeef", true},
        {"settings.json", false},
        {"notes.tmp-0123456789abcde", false},                    // 15 digits
        {"notes.tmp-0123456789abcdeg", false},                   // not hexadecimal
        {"notes.tmp-0123456789ABCDEF", false},                   // upper case is never written
        {"notes.tmp-0123456789abcdef0", false},                  // 17 digits
        {".tmp-0123456789abcdef", false},                        // no file it belongs to
        {"voices/v/deep/model.bin.tmp-0123456789abcdef", false}, // below the levels looked at
    };
    for (const auto& e : entries)
        support::write_file(dir.path / e.path, "x");
    // A folder and a link with a temporary's name are not files a write left.
    fs::create_directories(dir.path / "dir.tmp-0123456789abcdef");
    // The link points to a file that exists, so the exists checks below also show that cleaning up
    // didn't delete settings.json through it.
    fs::create_symlink(dir.path / "settings.json", dir.path / "link.tmp-0123456789abcdef");

    // Three matches the entries marked as removed; the folder and the link are not counted.
    EXPECT_EQ(remove_stale_temporaries(dir.path.string()), 3u);
    for (const auto& e : entries)
        EXPECT_EQ(fs::exists(dir.path / e.path), !e.removed) << e.path;
    EXPECT_TRUE(fs::is_directory(dir.path / "dir.tmp-0123456789abcdef"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.tmp-0123456789abcdef"));
    // A second pass finds nothing, and a folder that doesn't exist gives 0, not an error, so
    // cleaning up can run before the data folder has been made.
    EXPECT_EQ(remove_stale_temporaries(dir.path.string()), 0u);
    EXPECT_EQ(remove_stale_temporaries((dir.path / "nowhere").string()), 0u);

    // What a write leaves when it fails is also gone at once, not only at the next start.
    ASSERT_TRUE(write_file_atomic((dir.path / "a.json").string(), "{}"));
    EXPECT_EQ(remove_stale_temporaries(dir.path.string()), 0u);
}
