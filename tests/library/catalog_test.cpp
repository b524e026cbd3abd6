/*
 * Checks that catalogue voice records survive being read, written and read again, and that faulty
 * ones are refused with the right message. Texts are parsed into a JSON value first and the record
 * is read from that, so a fault can come from either stage. The tests pin the written form byte by
 * byte, in its compact and its indented shape, and then feed the indented one to voice::VoiceFile,
 * the reader of installed voices. The last part covers that reader on its own, including how it
 * passes the effects on to the effect reader.
 */
#include "library/catalog.hpp"
#include "voice/voice_file.hpp"

#include <gtest/gtest.h>

using namespace library;
namespace pj = platform::json;

namespace {

// Failures at either stage come out as exceptions, so a faulty text fails a calling test that
// doesn't catch them.
CatalogVoice voice_of(const std::string& text) {
    return CatalogVoice::read(pj::parse_or_throw(text));
}

// Returns the message of a DecodeError, or an empty string when the record reads without fault. An
// exception of another type is not caught here and reaches the caller.
std::string read_error(const std::string& text) {
    try {
        voice_of(text);
    } catch (const pj::DecodeError& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(CatalogRecords, RoundTripKeepsUnknownKeysSortedAfterFiles) {
    // The known fields are written in a fixed order, with null for the absent category and sample.
    // The unknown keys follow the files in sorted order, and objects nested in them are sorted
    // too: b before z, c before y. Arrays keep their order. An unknown key inside a file entry,
    // here "encrypted", is not kept.
    auto v = voice_of(
        R"({"id":"a","name":"A","description":"d","color":"#112233","files":[{"name":"f","size":1,"sha256":"ab","encrypted":true}],"picture":"3","community":true,"private":true,"neural":{"z":1,"b":[2.5,{"y":0,"c":1}]}})");
    EXPECT_EQ(
        v.compact(),
        R"({"id":"a","name":"A","description":"d","color":"#112233","category":null,"sample":null,"files":[{"name":"f","size":1,"sha256":"ab"}],"community":true,"neural":{"b":[2.5,{"c":1,"y":0}],"z":1},"picture":"3","private":true})");
    // The flag comes from the "private" key, which is written back among the sorted extra keys.
    EXPECT_TRUE(v.is_private());
    // Written again, it reads back to an equal record that writes the same bytes.
    auto again = voice_of(v.compact());
    // The first text had no category and the written one has null, so the two must count as the
    // same for the records to be equal.
    EXPECT_TRUE(same_voice(v, again));
    EXPECT_EQ(again.compact(), v.compact());
}

TEST(CatalogRecords, IndentedFormOfVoiceJson) {
    // The genre comes first in the input but is written between category and sample, so the output
    // follows the writer's order and not the order of reading. An empty array or object stays on
    // one line.
    auto v = voice_of(
        R"({"genre":"Cool","id":"a","name":"A","description":"d","color":"#112233","category":"AI","sample":"s.wav","files":[],"meta":{}})");
    EXPECT_EQ(v.indented(), "{\n"
                            "  \"id\": \"a\",\n"
                            "  \"name\": \"A\",\n"
                            "  \"description\": \"d\",\n"
                            "  \"color\": \"#112233\",\n"
                            "  \"category\": \"AI\",\n"
                            "  \"genre\": \"Cool\",\n"
                            "  \"sample\": \"s.wav\",\n"
                            "  \"files\": [],\n"
                            "  \"meta\": {}\n"
                            "}");
    // The description reader of installed voices reads what the install writes.
    auto vf = voice::VoiceFile::deserialize(v.indented());
    ASSERT_TRUE(vf) << vf.error();
    EXPECT_EQ(vf->sample, "s.wav");
    // The installed description has no "effects" key, so the optional stays empty and the voice is
    // not an effect voice.
    EXPECT_FALSE(vf->effects);
}

TEST(CatalogRecords, OptionalTextsAbsentOrNull) {
    // Null and absent read alike, but they are not written alike: category and sample are written
    // as null, while an empty genre is left out altogether.
    auto v = voice_of(
        R"({"id":"a","name":"A","description":"d","color":"#1","sample":null,"genre":null,"files":[]})");
    EXPECT_FALSE(v.sample);
    EXPECT_FALSE(v.genre);
    EXPECT_EQ(
        v.compact(),
        R"({"id":"a","name":"A","description":"d","color":"#1","category":null,"sample":null,"files":[]})");
    EXPECT_EQ(write_voice_list({}), "[]");
}

TEST(CatalogRecords, ReadingFailures) {
    // The second field is the start of the expected message, so a row may leave out the rest of
    // the wording.
    struct Case {
        const char* text;
        const char* starts;
    } cases[] = {
        {R"({"id":"a","name":"A","name":"B","description":"d","color":"c","files":[]})",
         "duplicate field `name`"},
        {R"({"name":"A","description":"d","color":"c","files":[]})", "missing field `id`"},
        {R"({"id":"a","name":"A","description":"d","color":"c"})", "missing field `files`"},
        {R"({"id":"a","name":"A","description":"d","color":"c","files":[{"name":"f","size":1}]})",
         "missing field `sha256`"},
        {R"({"id":"a","name":5,"description":"d","color":"c","files":[]})",
         "invalid type: integer `5`"},
        {R"({"id":"a","name":"A","description":"d","color":"c","files":"x"})",
         "invalid type: string"},
        {R"({"id":"a","name":"A","description":"d","color":"c","files":[{"name":"f","size":-1,"sha256":"x"}]})",
         "invalid value: integer `-1`"},
        {R"("just text")", "invalid type: string \"just text\", expected struct CatalogVoice"},
        {R"(["a","A"])", "invalid type: sequence, expected struct CatalogVoice"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::string err;
        // If the parser refuses the text, its message is used; otherwise the record reader's is. A
        // row therefore doesn't say which stage has to find the fault.
        auto parsed = pj::parse(text);
        if (!parsed)
            err = parsed.error();
        else
            err = read_error(text);
        // If a text reads without fault, err is empty, the search finds nothing and the row fails,
        // so no separate check for success is needed.
        EXPECT_EQ(err.rfind(c.starts, 0), 0u) << text << " gave: " << err;
    }
    // One bad record fails the list and the catalogue holding it.
    std::string bad =
        R"({"id":"b","name":"B","description":"d","color":"c","files":[{"name":"f","size":1}]})";
    std::string good = R"({"id":"a","name":"A","description":"d","color":"c","files":[]})";
    // The bad record lacks the sha256 of its file and comes after a good one, so a reader that
    // returned the records read so far would be caught.
    EXPECT_FALSE(read_voice_list("[" + good + "," + bad + "]"));
    EXPECT_FALSE(read_catalog(R"({"version":1,"voices":[)" + good + "," + bad + "]}"));
}

TEST(CatalogRecords, CatalogueAndFileForms) {
    // A missing version counts as 0 and an unknown key is ignored, whereas "voices" is required. A
    // version of null is refused, so it is not the same as a missing one.
    auto no_version = read_catalog(R"({"voices":[],"other":1})");
    ASSERT_TRUE(no_version);
    EXPECT_EQ(no_version->version, 0u);
    auto no_voices = read_catalog(R"({"version":2})");
    ASSERT_FALSE(no_voices);
    EXPECT_EQ(no_voices.error(), "missing field `voices`");
    EXPECT_FALSE(read_catalog(R"({"version":null,"voices":[]})"));
    // A catalogue and a file entry may also be arrays, with their fields in order: version and
    // voices, and name, size and sha256. Arrays that are too short fail, as [3] and ["f",1] show.
    auto arr = read_catalog(
        R"([3,[{"id":"a","name":"A","description":"d","color":"c","files":[["f",1,"ab"]]}]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->version, 3u);
    EXPECT_EQ(arr->voices.at(0).files.at(0).sha256, "ab");
    EXPECT_FALSE(read_catalog(R"([3])"));
    EXPECT_FALSE(read_catalog(
        R"({"version":1,"voices":[{"id":"a","name":"A","description":"d","color":"c","files":[["f",1]]}]})"));
    // The catalogue compiled into the program goes through the same reader, so a mistake in its
    // text shows up here.
    auto builtin = read_catalog(BUILTIN_CATALOG);
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->version, 1u);
}

TEST(CatalogRecords, EqualityIgnoresKeyOrderButNotNumberKinds) {
    // The number 18446744073709551615 is 2^64 - 1, the same 64 bits as -1, so comparing the raw
    // bits would wrongly call the two equal. An integer 1 and a float 1.0 differ as well, and so
    // do a null member and a missing one.
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {R"({"x":1,"y":[1,2]})", R"({"y":[1,2],"x":1})", true},
        {R"({"x":1})", R"({"x":1.0})", false},
        {R"({"x":1.5})", R"({"x":1.5})", true},
        {R"([1,2])", R"([2,1])", false},
        {R"({"x":-1})", R"({"x":18446744073709551615})", false},
        {R"({"x":{"a":null}})", R"({"x":{}})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_equal(pj::parse_or_throw(c.a), pj::parse_or_throw(c.b)), c.equal)
            << c.a << " vs " << c.b;
}

TEST(VoiceFileReader, FieldsAndFailures) {
    // The files here are plain numbers, which would be no valid entries in a catalogue, yet the
    // description still reads. Keys such as "neural" can be reached through raw.
    auto fx = voice::VoiceFile::deserialize(
        R"({"id":"robot","name":"Robot","description":"d","color":"#000000","effects":[{"type":"gain","db":3}],"files":[1,2],"neural":{"k":1}})");
    ASSERT_TRUE(fx) << fx.error();
    ASSERT_TRUE(fx->effects);
    EXPECT_EQ(fx->effects->size(), 1u);
    EXPECT_EQ(fx->raw["neural"]["k"], 1);
    auto empty = voice::VoiceFile::deserialize(
        R"({"id":"x","name":"X","description":"d","color":"c","effects":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->effects); // an effect voice even with no effects
    // Null counts as no effects at all, unlike the empty list before it, which still makes the
    // optional hold a value.
    auto null_fx = voice::VoiceFile::deserialize(
        R"({"id":"x","name":"X","description":"d","color":"c","effects":null})");
    ASSERT_TRUE(null_fx);
    EXPECT_FALSE(null_fx->effects);
    EXPECT_EQ(voice::VoiceFile::deserialize(R"({"id":"x","description":"d","color":"c"})").error(),
              "missing field `name`");
    EXPECT_FALSE(voice::VoiceFile::deserialize(
        R"({"id":"x","name":"X","description":"d","color":"c","effects":"loud"})"));
    EXPECT_FALSE(voice::VoiceFile::deserialize(
        R"({"id":"x","name":"X","description":"d","color":"c","effects":[1]})"));
    // The effects are read by the effect reader, strictly: from text with the position.
    EXPECT_EQ(voice::VoiceFile::deserialize(
                  R"({"id":"x","name":"X","description":"d","color":"c","effects":[["gain"]]})")
                  .error(),
              "missing field `db` at line 1 column 70");
    // The column counts from the start of the whole description and not from the effects list.
    // Here the inner array opens at column 63 and closes at 74, where the error is placed.
    EXPECT_EQ(voice::VoiceFile::deserialize(
                  R"({"id":"x","name":"X","description":"d","color":"c","effects":[["gain",1,2]]})")
                  .error(),
              "invalid length 3, expected at most 2 elements for `gain` at line 1 column 74");
    // Reading from a parsed value reports by exception and has no text to point into, so the
    // message is compared whole and must end without a position.
    try {
        voice::VoiceFile::read(pj::parse_or_throw(
            R"({"id":"x","name":"X","description":"d","color":"c","effects":[{"type":"gain","mix":1}]})"));
        // Reached only if read returns, which would mean that the unknown field was let through.
        ADD_FAILURE() << "read an effect with an unknown field";
    } catch (const pj::DecodeError& e) {
        EXPECT_STREQ(e.what(), "unknown field `mix`, expected `db`");
    }
}
