// The asset table: the request algorithm over a small page of our own, the table the program
// carries, and blobs with faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "frontend/assets.hpp"

namespace fs = std::filesystem;
using frontend::AssetTable;
using frontend::Bytes;

namespace {

// The expected side of the comparisons: tests read the plain files here and hold them against what
// the packed table gives back.
const fs::path kFixture = fs::path(BC_SOURCE_DIR) / "tests/fixtures/assets";

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives empty Bytes
// and no error, so a wrong path shows up as a mismatch in the comparing test.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The table the build made from tests/fixtures/assets with the same generator as the program's.
const AssetTable& fixture() {
    // Both statics are built once, on the first call, and the blob comes first because the table
    // is made from it. It lives as long as the table does, so the table may point into it.
    static const Bytes blob = read_file(fs::path(BC_BINARY_DIR) / "generated/fixture_assets.bin");
    static const AssetTable t = AssetTable::from_blob(blob);
    return t;
}

TEST(AssetRequest, EachPathAnswersItsFileAndType) {
    struct Case {
        const char* path;
        const char* file; // under the fixture folder
        const char* type;
    } cases[] = {
        {"/", "index.html", "text/html"},
        {"", "index.html", "text/html"},
        {"/index.html", "index.html", "text/html"},
        {"/index", "index.html", "text/html"},          // "<path>.html"
        {"/about", "about.html", "text/html"},          // "<path>.html"
        {"/docs", "docs/index.html", "text/html"},      // "<path>/index.html"
        {"/docs/", "docs/index.html", "text/html"},     // one trailing "/" dropped
        {"/nowhere/at/all", "index.html", "text/html"}, // the entry page at last
        {"/faces/nobody.webp", "index.html", "text/html"},
        {"/FAVICON.SVG", "index.html", "text/html"}, // keys match case-sensitively
        {"/assets/app-3f9c1a.js", "assets/app-3f9c1a.js", "text/javascript"},
        {"/assets/speakbox-77ab01.js", "assets/speakbox-77ab01.js", "text/javascript"},
        {"/assets/app-3f9c1a.css", "assets/app-3f9c1a.css", "text/css"},
        {"/favicon.svg", "favicon.svg", "image/svg+xml"},
        {"/faces/nova.webp", "faces/nova.webp", "image/webp"},
        {"/faces/nova.webp/", "faces/nova.webp", "image/webp"},
        {"/faces/with%20space%20%26%20%C3%BC.webp", "faces/with space & ü.webp", "image/webp"},
        {"/faces/with%20space%20&%20ü.webp", "faces/with space & ü.webp", "image/webp"},
        {"/faces/%FF.webp", "index.html", "text/html"}, // decodes to U+FFFD: no such file
        {"/lines/nova.mp3", "lines/nova.mp3", "audio/mpeg"},
        {"/assets/fixture-latin-9e1f.woff2", "assets/fixture-latin-9e1f.woff2", "font/woff2"},
        {"/notes.txt", "notes.txt", "text/plain"},
        {"/LICENSE", "LICENSE", "text/html"},                    // no signature, no known extension
        {"/assets/utf16.txt", "assets/utf16.txt", "text/plain"}, // a BOM is no MPEG frame
        {"//about", "index.html", "text/html"},                  // only one leading "/" goes
    };
    // The cases give files without the leading slash while table keys carry one, hence the prefix
    // in the key check. The trace names the path whose check failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto a = frontend::answer_request(fixture(), c.path);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->key, std::string("/") + c.file);
        EXPECT_EQ(a->content_type, c.type);
        // Answers typed text/html pass through UTF-8 replacement, so this equality needs the html
        // files listed above, LICENSE included, to be valid UTF-8. The file with bad bytes has a
        // test of its own.
        EXPECT_EQ(a->bytes, read_file(kFixture / c.file));
    }
}

TEST(AssetRequest, HtmlIsReadAsUtf8WithReplacements) {
    auto a = frontend::answer_request(fixture(), "/broken.html");
    ASSERT_TRUE(a);
    // The bad input after "caf" comes out as EF BF BD, which is U+FFFD, while the valid three-byte
    // euro sign passes unchanged.
    EXPECT_EQ(std::string(a->bytes.begin(), a->bytes.end()),
              "<!doctype html><title>x</title><p>caf\xEF\xBF\xBD \xE2\x82\xAC</p>\n");
}

TEST(AssetRequest, DecodingAndKeys) {
    struct Case {
        const char* in;
        const char* out;
    } decode[] = {
        {"a%20b", "a b"},
        {"%C3%BC", "\xC3\xBC"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%C3", "\xEF\xBF\xBD"},                               // a cut sequence
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate is no text
        {"%zz%2", "%zz%2"},                                    // broken escapes stay as written
        {"100%", "100%"},
    };
    // Replacement goes by bad byte where no sequence can start: the three bytes of %ED%A0%80 give
    // three U+FFFD, while the lone lead byte of %C3 gives one.
    for (const auto& c : decode)
        EXPECT_EQ(frontend::percent_decode(c.in), c.out) << c.in;
    // This is only the first key tried, so "/a/b/" gives "/a/b" with no ".html" added; those
    // fallbacks belong to answer_request. One trailing slash goes, which is why "/a//" still ends
    // in one.
    EXPECT_EQ(frontend::request_key("/"), "/index.html");
    EXPECT_EQ(frontend::request_key(""), "/index.html");
    EXPECT_EQ(frontend::request_key("/a/b/"), "/a/b");
    EXPECT_EQ(frontend::request_key("/a//"), "/a/");
}

// Every value of a table decompresses to its file, and the hashes are those of its scripts.
void expect_whole(const AssetTable& t, const fs::path* folder) {
    // An ASSERT here leaves only this helper; the calling test runs on with its own checks.
    ASSERT_TRUE(t.valid());
    std::vector<std::string> expected_hashes;
    for (const auto& key : t.keys()) {
        SCOPED_TRACE(key);
        auto bytes = t.get(key);
        ASSERT_TRUE(bytes.has_value());
        // A null folder skips the comparison with the disk and still checks decompression and
        // hashes.
        if (folder) {
            // The leading slash has to go: joining a path with an absolute one would drop the
            // folder.
            EXPECT_EQ(*bytes, read_file(*folder / key.substr(1)));
        }
        // Hashes are gathered in the order of keys(), and the final comparison is by position, so
        // script_hashes() must follow that same order.
        if (frontend::is_script_key(key)) {
            expected_hashes.push_back(frontend::script_hash(*bytes));
        }
    }
    EXPECT_EQ(t.script_hashes(), expected_hashes);
}

TEST(AssetTable, FixtureHoldsEveryFileWholeWithScriptHashes) {
    size_t files = 0;
    // The helper walks only the table's own keys and cannot notice a file that was never packed.
    // Counting the files on disk closes that gap.
    for (const auto& e : fs::recursive_directory_iterator(kFixture))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(fixture().size(), files);
    expect_whole(fixture(), &kFixture);
    EXPECT_EQ(fixture().script_hashes().size(), 3u); // the app, speak box and demo chunks
}

TEST(AssetTable, ProgramTableIsWhole) {
    const AssetTable& t = frontend::assets();
    // An empty table would pass the walk below without checking anything.
    ASSERT_GT(t.size(), 0u);
    // The comparison only holds against the folder the table was packed from, and that depends on
    // which page the build used.
    fs::path dist =
        fs::path(BC_SOURCE_DIR) /
        (frontend::assets_are_placeholder() ? "tools/placeholder-page" : "frontend/web/dist");
    expect_whole(t, &dist);
    auto entry = frontend::answer_request(t, "/");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->content_type, "text/html");
}

// The single quotes belong to the value, as in a Content-Security-Policy source expression.
TEST(AssetTable, ScriptHashIsBase64Sha256) {
    // SHA-256 of "abc".
    EXPECT_EQ(frontend::script_hash(text("abc")),
              "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetTable, BrokenValuesCountAsMissing) {
    Bytes page = text("<p>entry</p>");
    Bytes script = text("export {}");
    // The third field is the length after decompression. The script is 9 bytes, so "/short.js"
    // claims 14 and decodes to 9.
    std::vector<frontend::BlobFile> files = {
        {"/index.html", frontend::brotli_compress(page), uint32_t(page.size())},
        {"/assets/app.js", text("not brotli at all"), 9},                              // corrupt
        {"/short.js", frontend::brotli_compress(script), uint32_t(script.size() + 5)}, // size lies
        {"/assets/ok.js", frontend::brotli_compress(script), uint32_t(script.size())},
    };
    // Building does not check the values, so the faults appear only when a value is fetched.
    Bytes blob = frontend::build_blob(files, {});
    AssetTable t = AssetTable::from_blob(blob);
    EXPECT_FALSE(t.get("/assets/app.js"));
    EXPECT_FALSE(t.get("/short.js"));
    // The same compressed bytes as "/short.js" but with the true length, so the length alone
    // decides between the two.
    EXPECT_EQ(t.get("/assets/ok.js"), script);
    // A broken value falls through to the entry page, like a missing one.
    auto a = frontend::answer_request(t, "/assets/app.js");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->key, "/index.html");
}

TEST(AssetTable, PerfectHashFindsEveryKeyOfALargeTable) {
    std::vector<frontend::BlobFile> files;
    for (int i = 0; i < 3000; ++i) {
        std::string key = "/faces/voice-" + std::to_string(i) + ".webp";
        // Each value is its own key's text, so a lookup that lands on another entry fails the
        // comparison instead of passing as a hit.
        Bytes raw = text(key);
        files.push_back({key, frontend::brotli_compress(raw, 1), uint32_t(raw.size())});
    }
    Bytes blob = frontend::build_blob(files, {});
    AssetTable t = AssetTable::from_blob(blob);
    ASSERT_EQ(t.size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
        std::string key = "/faces/voice-" + std::to_string(i) + ".webp";
        ASSERT_EQ(t.get(key), text(key)) << key;
    }
    // The first number past the end: a key that was never added must be reported as absent, even
    // though it resembles the stored ones.
    EXPECT_FALSE(t.stored("/faces/voice-3000.webp"));
    // Two equal keys can never get separate slots in a perfect hash, so the builder throws.
    EXPECT_THROW(frontend::build_blob({files[0], files[0]}, {}), std::runtime_error);
}

TEST(AssetTable, DamagedBlobsGiveEmptyTables) {
    Bytes page = text("x");
    Bytes blob =
        frontend::build_blob({{"/index.html", frontend::brotli_compress(page), 1}}, {"'sha256-x'"});
    // The whole blob must load first; otherwise the failures below would say nothing about the
    // damage.
    EXPECT_TRUE(AssetTable::from_blob(blob).valid());
    for (size_t cut : {size_t(0), size_t(10), size_t(30)}) {
        AssetTable t = AssetTable::from_blob(std::span(blob).first(cut));
        EXPECT_FALSE(t.valid());
        // Without a table there is no entry page to fall back on, so even "/" gets no answer.
        EXPECT_FALSE(frontend::answer_request(t, "/"));
    }
    Bytes wrong = blob;
    // The length stays right and only the first byte differs, so the content of the header is
    // checked as well as its size.
    wrong[0] = 'X';
    EXPECT_FALSE(AssetTable::from_blob(wrong).valid());
}

} // namespace
