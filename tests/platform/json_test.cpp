#include "platform/json/json.hpp"

#include <gtest/gtest.h>

using namespace platform::json;

namespace {

// Runs a reader on a parsed document and gives its value as text, or "error: " + message.
template <class F> std::string run(std::string_view text, F read) {
    try {
        auto v = parse_or_throw(text);
        return read(v);
    } catch (const DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

struct Case {
    const char* input;
    std::string (*read)(const Json&);
    const char* want;
};

std::string u32(const Json& v) { return std::to_string(as_u32(v)); }
std::string u64(const Json& v) { return std::to_string(as_u64(v)); }
std::string f32v(const Json& v) { return dump(f32(as_f32(v))); }
std::string str(const Json& v) { return as_string(v); }
std::string boolean(const Json& v) { return as_bool(v) ? "true" : "false"; }
std::string pairs(const Json& v) { return std::to_string(as_string_pairs(v).size()); }
std::string gate(const Json& v) {
    Record r(v, "GateSettings", {"enabled", "sensitivity", "holdMs"});
    bool en = r.optional("enabled", true, as_bool);
    float s = r.optional("sensitivity", 0.5f, as_f32);
    uint32_t h = r.optional("holdMs", 300u, as_u32);
    return std::string(en ? "on" : "off") + " " + dump(f32(s)) + " " + std::to_string(h);
}
std::string voice(const Json& v) {
    Record r(v, "StartArgs");
    return r.required("voiceId", as_string);
}

} // namespace

TEST(Json, DecodesOrRejectsExactly) {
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
    rec["zeta"] = f32(0.56f);
    rec["alpha"] = f32(1.0f / 3.0f);
    rec["mid"] = f32(100.0f);
    EXPECT_EQ(dump(rec), R"({"zeta":0.56,"alpha":0.33333334,"mid":100.0})");
    EXPECT_EQ(dump(rec, 2), "{\n  \"zeta\": 0.56,\n  \"alpha\": 0.33333334,\n  \"mid\": 100.0\n}");
    EXPECT_TRUE(f32(std::numeric_limits<float>::quiet_NaN()).is_null());
}

TEST(Json, SyntaxErrorsAreErrorsNotValues) {
    EXPECT_FALSE(parse("{\"a\": }").has_value());
    EXPECT_FALSE(parse("").has_value());
    EXPECT_FALSE(parse("[1,]").has_value());
}
