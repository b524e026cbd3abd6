/*
 * Checks how effect descriptions in JSON become FxSpec values and lists of them. The same
 * description can take two paths: already parsed into a Json value and handed to read_spec or
 * read_list, or as raw text handed to spec_from_text or list_from_text. The text path also knows
 * where things stand, so its errors end in a line and column and it refuses repeated keys, while
 * the value path has neither. The tests compare both paths, then cover nesting depth, float range,
 * the limits on list length and cost, and equality. Columns count from 1 and are pinned exactly in
 * many places, so editing a JSON literal here shifts the expected number.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fx/fx.hpp"
#include "tests/support/deep.hpp"

using fx::FilterKind;
using fx::FxSpec;
using platform::json::Json;

namespace {

// A set spec means the text must decode, and error is then nullptr and not looked at. An empty
// spec means it must be refused, and error must then be a real string, because the test builds a
// std::string from it.
struct Row {
    const char* text;
    std::optional<FxSpec> spec; // the decoded value, or
    const char* error;          // the exact error from a parsed value
};

// Parsed the way the command layer parses arguments: the last of repeated keys counts.
Json lenient(const char* text) { return Json::parse(text); }

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Expected errors carry no position; the test adds that part for the text path. Texts
// with repeated keys don't belong here, since the two paths answer them differently. The gain of
// 16777217 is 2^24 + 1, which a float can't hold, so it rounds to 16777216.
const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        // every kind, object form, defaults filled in
        {R"({"type":"pitch","semitones":-4})", FxSpec::Pitch{-4, 30}, nullptr},
        {R"({"type":"voice"})", FxSpec::Voice{0, 1, false, std::nullopt, 0, 1, false}, nullptr},
        {R"({"type":"voice","pitch":2,"formant":1.2,"whisper":true,"buzz":110,"breath":0.3,"range":2,"smooth":true})",
         FxSpec::Voice{2, 1.2f, true, 110.0f, 0.3f, 2, true}, nullptr},
        {R"({"type":"voice","buzz":null})", FxSpec::Voice{}, nullptr},
        {R"({"type":"wah","hz":2})", FxSpec::Wah{2, 400, 2200, 3}, nullptr},
        {R"({"type":"reverse","ms":200})", FxSpec::Reverse{200}, nullptr},
        {R"({"type":"beeps","level":0.2})", FxSpec::Beeps{0.2f}, nullptr},
        {R"({"type":"crackle","level":0.1})", FxSpec::Crackle{0.1f}, nullptr},
        {R"({"type":"ring","hz":30})", FxSpec::Ring{30, 1}, nullptr},
        {R"({"type":"filter","kind":"highshelf","hz":3000})",
         FxSpec::Filter{FilterKind::highshelf, 3000, 0.707f, 0}, nullptr},
        {R"({"type":"drive","amount":4,"mix":0.5})", FxSpec::Drive{4, 0.5f}, nullptr},
        {R"({"type":"crush","bits":8})", FxSpec::Crush{8, 1}, nullptr},
        {R"({"type":"crush","bits":4294967295,"hold":0})", FxSpec::Crush{4294967295u, 0}, nullptr},
        {R"({"type":"echo","ms":180,"feedback":0.4,"mix":0.5})", FxSpec::Echo{180, 0.4f, 0.5f},
         nullptr},
        {R"({"type":"reverb","size":0.8,"mix":0.3})", FxSpec::Reverb{0.8f, 0.5f, 0.3f}, nullptr},
        {R"({"type":"vibrato","hz":5,"depth_ms":3})", FxSpec::Vibrato{5, 3}, nullptr},
        {R"({"type":"chorus","semitones":[]})", FxSpec::Chorus{{}, 0.5f}, nullptr},
        {R"({"type":"chorus","semitones":[-3,0.25,3e0],"mix":1})",
         FxSpec::Chorus{{-3, 0.25f, 3}, 1}, nullptr},
        {R"({"type":"noise","level":0.01})", FxSpec::Noise{0.01f}, nullptr},
        {R"({"type":"gain","db":6})", FxSpec::Gain{6}, nullptr},
        {R"({"db":6.0,"type":"gain"})", FxSpec::Gain{6}, nullptr},
        {R"({"type":"gain","db":6e0})", FxSpec::Gain{6}, nullptr},
        {R"({"type":"gain","db":16777217})", FxSpec::Gain{16777216.0f}, nullptr},
        // positional form
        {R"(["gain",6])", FxSpec::Gain{6}, nullptr},
        {R"(["filter","lowpass",3400])", FxSpec::Filter{FilterKind::lowpass, 3400, 0.707f, 0},
         nullptr},
        {R"(["voice",3,1,false,null,0,1,true])",
         FxSpec::Voice{3, 1, false, std::nullopt, 0, 1, true}, nullptr},
        {R"(["crush",4,3])", FxSpec::Crush{4, 3}, nullptr},
        {R"(["chorus",[1,2]])", FxSpec::Chorus{{1, 2}, 0.5f}, nullptr},
        {R"(["gain",6,1])", std::nullopt,
         "invalid length 3, expected at most 2 elements for `gain`"},
        {R"(["gain"])", std::nullopt, "missing field `db`"},
        {R"([])", std::nullopt, "invalid length 0, expected an effect type and its fields"},
        {R"([6])", std::nullopt, "invalid type: integer `6`, expected an effect type"},
        {R"(["voice",null])", std::nullopt, "invalid type: null, expected f32"},
        // rejects
        {R"(5)", std::nullopt, "invalid type: integer `5`, expected an effect object or array"},
        {R"("gain")", std::nullopt,
         "invalid type: string \"gain\", expected an effect object or array"},
        {R"({"db":6})", std::nullopt, "missing field `type`"},
        {R"({"type":6})", std::nullopt, "invalid type: integer `6`, expected an effect type"},
        {R"({"type":"Gain","db":6})", std::nullopt,
         "unknown variant `Gain`, expected one of `pitch`, `voice`, `wah`, `reverse`, `beeps`, "
         "`crackle`, `ring`, `filter`, `drive`, `crush`, `echo`, `reverb`, `vibrato`, `chorus`, "
         "`noise`, `gain`"},
        {R"({"type":"gain"})", std::nullopt, "missing field `db`"},
        {R"({"type":"gain","db":6,"mix":1})", std::nullopt, "unknown field `mix`, expected `db`"},
        {R"({"type":"ring","hz":6,"db":1})", std::nullopt,
         "unknown field `db`, expected `hz` or `mix`"},
        {R"({"type":"wah","hz":1,"kind":"peak"})", std::nullopt,
         "unknown field `kind`, expected one of `hz`, `low`, `high`, `q`"},
        {R"({"type":"gain","db":"6"})", std::nullopt, "invalid type: string \"6\", expected f32"},
        {R"({"type":"gain","db":null})", std::nullopt, "invalid type: null, expected f32"},
        {R"({"type":"voice","pitch":null})", std::nullopt, "invalid type: null, expected f32"},
        {R"({"type":"voice","whisper":1})", std::nullopt,
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"voice","buzz":true})", std::nullopt,
         "invalid type: boolean `true`, expected f32"},
        {R"({"type":"crush","bits":8.0})", std::nullopt,
         "invalid type: floating point `8.0`, expected u32"},
        {R"({"type":"crush","bits":8e0})", std::nullopt,
         "invalid type: floating point `8.0`, expected u32"},
        {R"({"type":"crush","bits":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u32"},
        {R"({"type":"crush","bits":4294967296})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"crush","bits":8,"hold":null})", std::nullopt,
         "invalid type: null, expected u32"},
        {R"({"type":"filter","kind":"notch","hz":1})", std::nullopt,
         "unknown variant `notch`, expected one of `lowpass`, `highpass`, `bandpass`, `peak`, "
         "`lowshelf`, `highshelf`"},
        {R"({"type":"filter","kind":"Lowpass","hz":1})", std::nullopt,
         "unknown variant `Lowpass`, expected one of `lowpass`, `highpass`, `bandpass`, `peak`, "
         "`lowshelf`, `highshelf`"},
        {R"({"type":"filter","kind":2,"hz":1})", std::nullopt,
         "invalid type: integer `2`, expected a filter kind"},
        {R"({"type":"filter","hz":1})", std::nullopt, "missing field `kind`"},
        {R"({"type":"chorus","semitones":3})", std::nullopt,
         "invalid type: integer `3`, expected a sequence"},
        {R"({"type":"chorus","semitones":[1,"2"]})", std::nullopt,
         "invalid type: string \"2\", expected f32"},
        {R"({"type":"echo","ms":1,"mix":1})", std::nullopt, "missing field `feedback`"},
    };
    return r;
}

TEST(FxSpecReader, TableOfFormsDefaultsAndRejects) {
    for (const auto& row : rows()) {
        // Names the failing row in the output. An ASSERT leaves the whole test, so rows after such
        // a failure are not run.
        SCOPED_TRACE(row.text);
        auto parsed = fx::read_spec(lenient(row.text));
        auto texted = fx::spec_from_text(row.text);
        // Both results are asserted before they are dereferenced, as reading the value of a failed
        // result is not allowed.
        if (row.spec) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, *row.spec);
            ASSERT_TRUE(texted.has_value()) << texted.error();
            EXPECT_EQ(*texted, *row.spec);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), row.error);
            // The same fault from text, with where it is.
            ASSERT_FALSE(texted.has_value());
            // Searching backwards from index 0 can match at the start alone, so this is a "starts
            // with" check. The column is left open because it differs from row to row; the line is
            // 1 since no row's text holds a line break.
            EXPECT_EQ(texted.error().rfind(std::string(row.error) + " at line 1 column ", 0), 0u)
                << texted.error();
        }
    }
}

TEST(FxSpecReader, TextErrorsSayWhere) {
    // An unknown field is reported at the closing quote of its key: in this text "mix" fills
    // columns 23 to 27.
    EXPECT_EQ(fx::spec_from_text(R"({"type":"gain","db":6,"mix":1})").error(),
              "unknown field `mix`, expected `db` at line 1 column 27");
    // A missing field is known to be missing once the object ends, so the position is that of the
    // closing brace, the 15th character.
    EXPECT_EQ(fx::spec_from_text(R"({"type":"gain"})").error(),
              "missing field `db` at line 1 column 15");
    // Columns start again on each line and count the indentation. On the third line the value -1
    // fills columns 29 and 30, and the error names its last character.
    EXPECT_EQ(
        fx::list_from_text("[\n  [\"gain\", 6],\n  {\"type\": \"crush\", \"bits\": -1}\n]").error(),
        "invalid value: integer `-1`, expected u32 at line 3 column 30");
}

TEST(FxSpecReader, RepeatedKeysRejectedFromTextLastWinsWhenParsed) {
    const char* text = R"({"type":"gain","db":6,"db":7})";
    // The position is the closing quote of the second "db", which fills columns 23 to 26, and not
    // that of the first.
    EXPECT_EQ(fx::spec_from_text(text).error(), "duplicate field `db` at line 1 column 26");
    // A parsed value has kept the later 7 and no trace of the 6, so there is nothing left to
    // refuse.
    EXPECT_EQ(*fx::read_spec(lenient(text)), FxSpec(FxSpec::Gain{7}));
    // The type itself may be repeated. The last one decides which fields are allowed, and here
    // that is gain, for which db is right.
    const char* types = R"({"type":"noise","type":"gain","db":1})";
    EXPECT_EQ(fx::spec_from_text(types).error(), "duplicate field `type` at line 1 column 22");
    EXPECT_EQ(*fx::read_spec(lenient(types)), FxSpec(FxSpec::Gain{1}));
    // A repeat deep inside a larger document is found too.
    EXPECT_EQ(fx::parse_text("{\"effects\": [{\"a\": 1, \"a\": 2}]}").error(),
              "duplicate field `a` at line 1 column 25");
}

// Texts nested past the bound are refused with their line, and the position table (which walks
// the text once per level) never follows one to its bottom, whatever value it is given.
TEST(FxSpecReader, DeeplyNestedTextsAreRefusedAndNeverWalkedToTheBottom) {
    for (std::size_t depth : support::DEEP_DEPTHS) {
        const std::string deep = "{\"effects\":\n" + support::nested(depth, false) + "}";
        // The same column is expected for each depth: reading stops at the bound, not at the end
        // of the text, however much deeper it goes.
        EXPECT_EQ(fx::parse_text(deep).error(), "nested too deeply at line 2, column 128") << depth;
        EXPECT_EQ(fx::list_from_text(deep).error(), "nested too deeply at line 2, column 128");
        // Nothing is asserted about these two tables. Building them has to finish although the
        // empty object and the empty array don't match the deeply nested text they are paired
        // with.
        fx::TextPositions where(deep, Json::object());
        fx::TextPositions from_array(deep, Json::array());
    }
    // At the bound the positions still name the line of a wrong effect.
    const std::string at_bound = support::nested(126, false, "\n[[\"gain\"]]");
    auto doc = fx::parse_text(at_bound);
    ASSERT_TRUE(doc) << doc.error();
    // Walks down through the first element of each array until it reaches the innermost list. The
    // pointer leads into doc, so doc must stay alive and unchanged while it is used.
    const Json* list = &*doc;
    for (int i = 0; i < 126; ++i)
        list = &(*list)[0];
    // The table is built from the whole text and the whole document, though the list read next is
    // a node deep inside it.
    fx::TextPositions where(at_bound, *doc);
    auto read = fx::read_list(*list, where);
    ASSERT_FALSE(read);
    // The effect lacks its db, so reading fails. Only the line is checked, and it must be that of
    // the list, not that of the outer brackets.
    EXPECT_NE(read.error().find(" at line 2 column "), std::string::npos) << read.error();
}

TEST(FxSpecReader, FloatsBeyondRangeBecomeInfinite) {
    // 1e39 fits a double but lies above the largest float, about 3.4e38. It is accepted and
    // narrows to infinity, so code that uses a decoded value can meet one.
    auto s = fx::spec_from_text(R"({"type":"gain","db":1e39})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(std::get<FxSpec::Gain>(s->kind).db, std::numeric_limits<float>::infinity());
    // The sign has to survive the narrowing, so this must give negative infinity.
    s = fx::spec_from_text(R"({"type":"gain","db":-1e39})");
    EXPECT_EQ(std::get<FxSpec::Gain>(s->kind).db, -std::numeric_limits<float>::infinity());
}

TEST(FxSpecReader, ListsFailWhole) {
    auto ok =
        fx::list_from_text(R"([{"type":"gain","db":6},["noise",0.1],{"type":"ring","hz":3}])");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 3u);
    // The first two effects are fine, yet no part of the list is returned. Column 53 is the
    // closing brace of the third effect, which starts at column 39.
    auto bad = fx::list_from_text(R"([{"type":"gain","db":6},["noise",0.1],{"type":"ring"}])");
    EXPECT_EQ(bad.error(), "missing field `hz` at line 1 column 53");
    EXPECT_TRUE(fx::list_from_text("[]")->empty());
    // Without a text there is no position to give, so the message ends after what was expected. A
    // missing list (null) is an error here, unlike in read_optional_list.
    EXPECT_EQ(fx::read_list(Json::object()).error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(fx::read_list(Json(nullptr)).error(), "invalid type: null, expected a sequence");
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // there was a list. Null succeeds with no list inside, while a faulty list, as in the last of
    // these calls, fails in the outer layer.
    EXPECT_FALSE(fx::read_optional_list(Json(nullptr))->has_value());
    EXPECT_EQ(fx::read_optional_list(Json::parse("[[\"gain\",1]]"))->value().size(), 1u);
    EXPECT_FALSE(fx::read_optional_list(Json::parse("[[\"gain\"]]")).has_value());
    // decode_list reports by exception the same kind of fault that read_list returns as an error.
    EXPECT_THROW(fx::decode_list(Json::parse("[[\"gain\"]]")), platform::json::DecodeError);
}

// Each effect holds its own lines, so the sizes that decide a chain's memory are bounded.
TEST(FxSpecReader, ListsAndChorusesHaveALimit) {
    // Joins n copies of an effect with commas. The comma goes before each copy but the first, so n
    // = 0 gives "[]".
    auto list_of = [](std::size_t n, const char* effect) {
        std::string t = "[";
        for (std::size_t i = 0; i < n; ++i)
            t += std::string(i ? "," : "") + effect;
        return t + "]";
    };
    // Exactly 32 effects are still accepted. An echo costs at most 8, so the list stays at or
    // under 256 and can't run into the cost budget of 480 first.
    EXPECT_EQ(fx::list_from_text(list_of(32, R"(["echo",2000,0.5,0.5])"))->size(), 32u);
    // Thirty-three gains cost at most 264, again under the budget, so it is the count that gets
    // this list refused. The error stands at the closing bracket, whose column equals the length
    // of the text.
    auto many = list_of(33, R"(["gain",1])");
    EXPECT_EQ(fx::list_from_text(many).error(),
              "invalid length 33, expected at most 32 effects at line 1 column " +
                  std::to_string(many.size()));
    // The message gives the full length, not the point where the limit was passed.
    EXPECT_EQ(fx::read_list(Json::parse(list_of(10000, R"(["echo",2000,0.5,0.5])"))).error(),
              "invalid length 10000, expected at most 32 effects");
    EXPECT_FALSE(fx::read_optional_list(Json::parse(many)).has_value());

    auto eight = fx::spec_from_text(R"(["chorus",[-12,-7,-5,-3,3,5,7,12]])");
    ASSERT_TRUE(eight.has_value()) << eight.error();
    EXPECT_EQ(std::get<FxSpec::Chorus>(eight->kind).semitones.size(), 8u);
    // Column 48 is the closing bracket of the semitones array, which opens at column 30, and not
    // the end of the effect.
    EXPECT_EQ(fx::spec_from_text(R"({"type":"chorus","semitones":[1,2,3,4,5,6,7,8,9]})").error(),
              "invalid length 9, expected at most 8 voices at line 1 column 48");
    EXPECT_EQ(fx::read_spec(Json::parse(R"(["chorus",[1,2,3,4,5,6,7,8,9],0.5])")).error(),
              "invalid length 9, expected at most 8 voices");
}

// A list's processor time is bounded too: its cost (the voice model and every pitch shifter
// weigh most) may not pass the budget, whichever way the effects are spread.
TEST(FxSpecReader, ListsHaveACostBudget) {
    // The tail is pasted in as raw text and may hold several effects with their own commas. A
    // comma goes before it only when copies of the first effect come before it.
    auto list_of = [](std::size_t n, const char* effect, const char* tail = "") {
        std::string t = "[";
        for (std::size_t i = 0; i < n; ++i)
            t += std::string(i ? "," : "") + effect;
        if (*tail) t += std::string(n ? "," : "") + tail;
        return t + "]";
    };
    const char* chorus8 = R"(["chorus",[-12,-7,-5,-3,3,5,7,12]])";
    // A cost is never negative, so -1 can't be mistaken for a real one.
    constexpr int REFUSED = -1;
    // The sums behind the table: a voice is 80 and a pitch 10, so six voices give 480, exactly the
    // budget and still accepted, and seven give 560. A chorus costs 10 for each of its voices plus
    // 2, so eight voices make 82. Five of those and a six-voice one give 5 * 82 + 62 = 472, which
    // passes, while five and a voice effect give 410 + 80 = 490, which doesn't. The refused lists
    // have at most 32 effects, so the length limit is not what stops them.
    struct Case {
        const char* name;
        std::string list;
        int cost;
    } cases[] = {
        {"six voice models", list_of(6, R"({"type":"voice","buzz":110})"), 480},
        {"seven voice models", list_of(7, R"({"type":"voice"})"), REFUSED},
        {"forty-six pitch shifters", list_of(5, chorus8, R"(["chorus",[1,2,3,4,5,6]])"),
         5 * 82 + 62},
        {"the largest list of the old caps", list_of(32, chorus8), REFUSED},
        {"five eight-voice choruses and a voice", list_of(5, chorus8, R"({"type":"voice"})"),
         REFUSED},
        {"thirty-two pitch effects", list_of(32, R"(["pitch",5])"), 320},
        {"thirty pitch effects and two voices",
         list_of(30, R"(["pitch",5])", R"({"type":"voice"},{"type":"voice"})"), 460},
        {"twenty-four pitch effects and four voices",
         list_of(24, R"(["pitch",5])",
                 R"({"type":"voice"},{"type":"voice"},{"type":"voice"},{"type":"voice"})"),
         REFUSED},
        {"thirty-two reverbs", list_of(32, R"(["reverb",1,0.5,0.5])"), 256},
        {"an empty list", "[]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fx::list_from_text(c.list);
        if (c.cost != REFUSED) {
            ASSERT_TRUE(r.has_value()) << r.error();
            // The exact cost is compared, not just the acceptance, so a changed weight shows up
            // even where the list still fits.
            EXPECT_EQ(fx::cost(*r), uint32_t(c.cost));
            EXPECT_LE(fx::cost(*r), fx::COST_BUDGET);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        // The computed cost follows this prefix and is left open here; one full message is
        // compared after the loop.
        EXPECT_EQ(r.error().rfind("invalid value: effects costing ", 0), 0u) << r.error();
        // Read from text the refusal says where the list ends; from a value it cannot.
        EXPECT_NE(r.error().find(", expected at most 480 ("), std::string::npos) << r.error();
        // The whole list has to be added up before it can be refused, so the position is its
        // closing bracket, the last character of the text.
        EXPECT_NE(r.error().find(" at line 1 column " + std::to_string(c.list.size())),
                  std::string::npos)
            << r.error();
        // The same list as a parsed value must be refused as well, but with no line in the
        // message.
        auto v = fx::read_list(Json::parse(c.list));
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().find(" at line "), std::string::npos) << v.error();
        EXPECT_THROW(fx::decode_list(Json::parse(c.list)), platform::json::DecodeError);
    }
    // The full wording, for 7 * 80 = 560. It spells out the weights, so it has to change along
    // with them.
    EXPECT_EQ(fx::read_list(Json::parse(list_of(7, R"({"type":"voice"})"))).error(),
              "invalid value: effects costing 560, expected at most 480 (a voice costs 80, a "
              "pitch 10, each chorus voice 10, any other effect 4 to 8)");
}

TEST(FxSpecEquality, ByValue) {
    // Dereferences without a check, so the texts given to it must be valid lists.
    auto list = [](const char* t) { return *fx::list_from_text(t); };
    // An integer and a float spelling of a number decode to the same float, and the object and
    // positional forms to the same effect. Equality sees the decoded values and not how they were
    // written.
    EXPECT_EQ(list(R"([{"type":"gain","db":6}])"), list(R"([{"type":"gain","db":6.0}])"));
    EXPECT_EQ(list(R"([{"type":"gain","db":6}])"), list(R"([["gain",6]])"));
    EXPECT_NE(list(R"([{"type":"gain","db":6}])"),
              list(R"([{"type":"gain","db":6},{"type":"gain","db":0}])"));
    EXPECT_NE(list(R"([["noise",1]])"), list(R"([["beeps",1]])"));  // same fields, other kind
    EXPECT_EQ(list(R"([["gain",0]])"), list(R"([["gain",-0.0]])")); // 0 equals -0
    EXPECT_NE(list(R"([["crush",8]])"), list(R"([["crush",8,2]])"));
    EXPECT_NE(list(R"([["filter","lowpass",100]])"), list(R"([["filter","highpass",100]])"));
    EXPECT_EQ(list(R"([{"type":"voice"}])"), list(R"([{"type":"voice","buzz":null}])"));
    // An absent buzz and a buzz of 0 are different settings, while null, in the check before this
    // one, counts as absent.
    EXPECT_NE(list(R"([{"type":"voice"}])"), list(R"([{"type":"voice","buzz":0}])"));
    EXPECT_NE(list(R"([{"type":"voice","buzz":100}])"), list(R"([{"type":"voice","buzz":101}])"));
    EXPECT_NE(list(R"([["chorus",[1,2]]])"), list(R"([["chorus",[1,2,3]]])"));
    // The order of the chorus voices counts, even when the same set of pitches results.
    EXPECT_NE(list(R"([["chorus",[1,2]]])"), list(R"([["chorus",[2,1]]])"));
    // A NaN made in code equals nothing, itself included.
    FxSpec nan = FxSpec::Gain{std::nanf("")};
    // Both sides are the same object, so equality must compare the fields and can't take a
    // shortcut through the address.
    EXPECT_NE(nan, nan);
    // Infinity does equal itself. This matters because numbers beyond the float range decode to
    // infinity, and two such specs should still compare equal.
    EXPECT_EQ(FxSpec(FxSpec::Gain{std::numeric_limits<float>::infinity()}),
              FxSpec(FxSpec::Gain{std::numeric_limits<float>::infinity()}));
}

} // namespace
