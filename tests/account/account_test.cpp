/*
 * Checks how the service settings are put together and how an account is kept on disk. Settings
 * come from a JSON text, with environment variables laid over it, so those tests first put the
 * environment into a known state. The account tests each work in a temporary folder and look at
 * both sides: what the object reports, and the exact bytes, mode and presence of its file. The
 * environment, the file mask and the working folder belong to the whole process, so tests that
 * change them undo or clear the change at the end.
 */
#include "account/account.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using account::Account;
using account::ServiceConfig;
using account::Stored;

namespace {

// Serves both to clear the environment and to check the README. A variable missing here could leak
// from the surrounding shell into the cases below.
const char* OVERRIDES[] = {"BRINDLECAST_FIREBASE_API_KEY",
                           "BRINDLECAST_API_BASE",
                           "BRINDLECAST_AUTH_HOST",
                           "BRINDLECAST_GOOGLE_CLIENT_ID",
                           "BRINDLECAST_GOOGLE_CLIENT_SECRET",
                           "BRINDLECAST_WEB_BASE",
                           "BRINDLECAST_TELEMETRY_KEY",
                           "BRINDLECAST_IDENTITY_ACCOUNT_HOST",
                           "BRINDLECAST_IDENTITY_TOKEN_HOST",
                           "BRINDLECAST_GOOGLE_AUTH_URL",
                           "BRINDLECAST_GOOGLE_TOKEN_URL"};

// Exactly the given overrides are set for one case.
struct EnvScope {
    explicit EnvScope(const std::map<std::string, std::string>& vars) {
        // Clears all of them before setting any, so a case that gives no variables sees only its
        // compiled text.
        for (const char* v : OVERRIDES)
            ::unsetenv(v);
        for (const auto& [k, v] : vars)
            ::setenv(k.c_str(), v.c_str(), 1);
    }
    // Leaves the variables unset; values from before the scope are not put back.
    ~EnvScope() {
        for (const char* v : OVERRIDES)
            ::unsetenv(v);
    }
};

using support::read_file;
using support::TempDir;
using support::write_file;

// The permission bits of a file. 0xFFFF lies outside the 0777 mask, so a missing file can't pass
// for any expected mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 0777;
}

std::string fields(const ServiceConfig& c) {
    return c.firebaseApiKey + "|" + c.apiBase + "|" + c.authHost + "|" + c.googleClientId + "|" +
           c.googleClientSecret + "|" + c.webBase + "|" + c.telemetryKey + "|" +
           c.identityAccountHost + "|" + c.identityTokenHost + "|" + c.googleAuthUrl + "|" +
           c.googleTokenUrl;
}

// A complete text that the cases vary. googleAuthUrl ends in a slash on purpose: the expected
// value has none, which shows that compiled values are trimmed as overrides are. authHost keeps
// its slashes.
const std::string FULL = R"({
  "firebaseApiKey": "fk",
  "apiBase": "https://svc.example/api",
  "authHost": "https://",
  "googleClientId": "gid",
  "googleClientSecret": "gs",
  "webBase": "https://web.example",
  "telemetryKey": "tk",
  "identityAccountHost": "acct.example",
  "identityTokenHost": "tok.example",
  "googleAuthUrl": "https://g.example/",
  "googleTokenUrl": "https://gt.example"
})";

} // namespace

TEST(ServiceConfig, CompiledTextAndOverrides) {
    // want lists every field in the order of fields(). configured and google are the expected
    // answers of the methods with those names.
    struct Case {
        const char* name;
        std::string compiled;
        std::map<std::string, std::string> env;
        std::string want; // the seven fields joined by "|"
        bool configured, google;
    };
    // Together the rows pin down these rules. Text that can't be read, or one value of the wrong
    // type, discards the whole text: with a numeric apiBase even the good key "fk" is lost. An
    // override that is set but empty still replaces the compiled value, whereas one that isn't
    // UTF-8 is ignored. Accounts need the API key, the API base and both identity hosts; Google
    // also needs its client id and both addresses, and is off whenever accounts are.
    std::vector<Case> cases = {
        {"compiled values",
         FULL,
         {},
         "fk|https://svc.example/api|https://|gid|gs|https://"
         "web.example|tk|acct.example|tok.example|https://g.example|https://gt.example",
         true,
         true},
        {"unreadable text", "{not json", {}, "||https://||||||||", false, false},
        {"a value that is not a string",
         R"({"firebaseApiKey": "fk", "apiBase": 5})",
         {},
         "||https://||||||||",
         false,
         false},
        {"text after the object", FULL + " x", {}, "||https://||||||||", false, false},
        {"missing and unknown keys",
         R"({"apiBase": "https://a/api", "other": 1})",
         {},
         "|https://a/api|https://||||||||",
         false,
         false},
        {"every override",
         "{}",
         {{"BRINDLECAST_FIREBASE_API_KEY", "k2"},
          {"BRINDLECAST_API_BASE", "http://127.0.0.1:9/api"},
          {"BRINDLECAST_AUTH_HOST", "http://127.0.0.1:9/"},
          {"BRINDLECAST_GOOGLE_CLIENT_ID", "id2"},
          {"BRINDLECAST_GOOGLE_CLIENT_SECRET", "s2"},
          {"BRINDLECAST_WEB_BASE", "http://127.0.0.1:8/"},
          {"BRINDLECAST_TELEMETRY_KEY", "t2"},
          {"BRINDLECAST_IDENTITY_ACCOUNT_HOST", "a2"},
          {"BRINDLECAST_IDENTITY_TOKEN_HOST", "t2"},
          {"BRINDLECAST_GOOGLE_AUTH_URL", "http://127.0.0.1:7/g/"},
          {"BRINDLECAST_GOOGLE_TOKEN_URL", "http://127.0.0.1:7/t"}},
         "k2|http://127.0.0.1:9/api|http://127.0.0.1:9/|id2|s2|http://127.0.0.1:8|t2|a2|t2|"
         "http://127.0.0.1:7/g|http://127.0.0.1:7/t",
         true,
         true},
        {"empty auth host becomes https, empty api base stays empty",
         FULL,
         {{"BRINDLECAST_AUTH_HOST", ""}, {"BRINDLECAST_API_BASE", ""}},
         "fk||https://|gid|gs|https://web.example|tk|acct.example|tok.example|https://"
         "g.example|https://gt.example",
         false,
         false},
        {"every trailing slash removed",
         "{}",
         {{"BRINDLECAST_API_BASE", "https://a/api///"},
          {"BRINDLECAST_FIREBASE_API_KEY", "k"},
          {"BRINDLECAST_IDENTITY_ACCOUNT_HOST", "a"},
          {"BRINDLECAST_IDENTITY_TOKEN_HOST", "t"}},
         "k|https://a/api|https://|||||a|t||",
         true,
         false},
        {"without the identity hosts accounts are unavailable",
         FULL,
         {{"BRINDLECAST_IDENTITY_TOKEN_HOST", ""}},
         "fk|https://svc.example/api|https://|gid|gs|https://web.example|tk|acct.example||"
         "https://g.example|https://gt.example",
         false,
         false},
        {"google needs both of its addresses",
         FULL,
         {{"BRINDLECAST_GOOGLE_TOKEN_URL", ""}},
         "fk|https://svc.example/api|https://|gid|gs|https://web.example|tk|acct.example|"
         "tok.example|https://g.example|",
         true,
         false},
        {"only slashes",
         "{}",
         {{"BRINDLECAST_API_BASE", "///"}, {"BRINDLECAST_FIREBASE_API_KEY", "k"}},
         "k||https://||||||||",
         false,
         false},
        {"google needs a client id, not the secret",
         FULL,
         {{"BRINDLECAST_GOOGLE_CLIENT_ID", ""}, {"BRINDLECAST_GOOGLE_CLIENT_SECRET", ""}},
         "fk|https://svc.example/api|https://|||https://"
         "web.example|tk|acct.example|tok.example|https://g.example|https://gt.example",
         true,
         false},
        {"an override that is not utf-8 is skipped",
         FULL,
         {{"BRINDLECAST_FIREBASE_API_KEY", "\xff"}},
         "fk|https://svc.example/api|https://|gid|gs|https://"
         "web.example|tk|acct.example|tok.example|https://g.example|https://gt.example",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before from_text(), which reads the overrides, and is renewed for each row.
        EnvScope env(c.env);
        ServiceConfig cfg = ServiceConfig::from_text(c.compiled);
        EXPECT_EQ(fields(cfg), c.want);
        EXPECT_EQ(cfg.configured(), c.configured);
        EXPECT_EQ(cfg.google(), c.google);
    }
}

TEST(ServiceConfig, LoadReadsTheBuildsText) {
    // The override decides the result, so the last check holds whatever address the build was
    // given. Its trailing slash must be gone.
    EnvScope env(
        std::map<std::string, std::string>{{"BRINDLECAST_API_BASE", "http://127.0.0.1:1/api/"}});
    auto compiled = platform::json::parse(account::compiled_service_text());
    ASSERT_TRUE(compiled);
    // One key for each entry of OVERRIDES; a setting added to the build's text has to change this
    // number too.
    EXPECT_EQ(compiled->size(), 11u);
    EXPECT_EQ(ServiceConfig::load().apiBase, "http://127.0.0.1:1/api");
}

// A build sets each of these or says the feature is not available: the README must name them
// all, as a CMake setting and a run-time variable of one name.
TEST(ServiceConfig, TheReadmeNamesEverySetting) {
    std::string readme = read_file(fs::path(BC_SOURCE_DIR) / "README.md");
    ASSERT_FALSE(readme.empty());
    for (const char* v : OVERRIDES)
        EXPECT_NE(readme.find(std::string("`") + v + "`"), std::string::npos) << v;
}

TEST(Account, ReadingTheFile) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        // An empty string is not the same as nullopt: the account is signed in but has no address
        // to show.
        std::optional<std::string> email; // nullopt: signed out
    };
    // Signed in requires all three values, each a string. Key order, blanks and unknown keys don't
    // matter, but a duplicate key makes the file invalid, even though many parsers would just take
    // the last value.
    std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"valid", R"({"uid":"u1","email":"a@b.c","refresh_token":"rt"})", "a@b.c"},
        {"extra key, any order, blanks",
         R"( {"refresh_token": "rt", "x": [1], "email": "", "uid": "u"} )", ""},
        {"no refresh token", R"({"uid":"u1","email":"a@b.c"})", std::nullopt},
        {"uid a number", R"({"uid":1,"email":"a@b.c","refresh_token":"rt"})", std::nullopt},
        {"duplicate key", R"({"uid":"u","uid":"v","email":"e","refresh_token":"rt"})",
         std::nullopt},
        {"not json", "uid=u1", std::nullopt},
        {"not utf-8", "{\"uid\":\"\xff\",\"email\":\"e\",\"refresh_token\":\"r\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) write_file(dir.path / "account.json", *c.file);
        auto a = Account::create(ServiceConfig{}, dir.path.string());
        EXPECT_EQ(a->signed_in(), c.email.has_value());
        EXPECT_EQ(a->email(), c.email);
        // The file is left as it was.
        if (c.file) {
            // Opening an account only reads: a file it can't use is neither rewritten nor deleted.
            EXPECT_EQ(read_file(dir.path / "account.json"), *c.file);
        }
    }
    // A file that cannot be read is signed out too.
    TempDir dir;
    // A folder with the file's name can't be read as a file by any user. Taking away permissions
    // wouldn't do, since root can read regardless.
    fs::create_directory(dir.path / "account.json");
    EXPECT_FALSE(Account::create(ServiceConfig{}, dir.path.string())->signed_in());
}

TEST(Account, SavedSecretIsOwnerOnly) {
    TempDir dir;
    fs::path file = dir.path / "nested" / "account.json";
    // With no mask in force, the mode seen below comes from save() itself. Under a mask of 077
    // even a careless save would yield 0600 and the test would prove nothing.
    mode_t old_mask = ::umask(0);
    {
        // The folder "nested" doesn't exist yet, so this also shows that saving creates it.
        auto a = Account::create(ServiceConfig{}, (dir.path / "nested").string());
        a->set_stored(Stored{"u1", "a@b.c", "rt-secret"});
        a->save();
        EXPECT_EQ(read_file(file), R"({"uid":"u1","email":"a@b.c","refresh_token":"rt-secret"})");
        EXPECT_EQ(mode_of(file), 0600u);
    }
    // A world-readable file from before, with an extra key: replaced by an owner-only one.
    write_file(file, R"({"uid":"u1","email":"a@b.c","refresh_token":"old","extra":1})");
    // Merely writing into the existing file would leave it at 0644, so the 0600 expected below
    // shows that saving tightens the mode as well.
    fs::permissions(file, fs::perms(0644));
    {
        auto a = Account::create(ServiceConfig{}, (dir.path / "nested").string());
        ASSERT_TRUE(a->signed_in());
        a->save();
        EXPECT_EQ(mode_of(file), 0600u);
        // The key "extra" is gone: save() writes the three known values and doesn't carry over
        // others.
        EXPECT_EQ(read_file(file), R"({"uid":"u1","email":"a@b.c","refresh_token":"old"})");

        // The round trip: a new account reads back what was saved.
        a->set_stored(Stored{"u2", "x@y.z", "rt2"});
        a->save();
        // A second object has nothing in memory, so what it reports must have come from the disk.
        auto b = Account::create(ServiceConfig{}, (dir.path / "nested").string());
        ASSERT_TRUE(b->stored_copy());
        EXPECT_EQ(b->stored_copy()->uid, "u2");
        EXPECT_EQ(b->stored_copy()->email, "x@y.z");
        EXPECT_EQ(b->stored_copy()->refresh_token, "rt2");

        // Gives the account a token as well, so the sign-out can be seen to clear the stored
        // account, the token and the file.
        b->set_token(account::Token{"idt", std::chrono::steady_clock::now()});
        b->sign_out();
        EXPECT_FALSE(b->signed_in());
        EXPECT_FALSE(b->token_copy());
        EXPECT_FALSE(fs::exists(file));
        b->sign_out(); // no file: quiet
    }
    ::umask(old_mask);
    // The sign-out removed account.json, so the folder must now be empty. Anything found here,
    // such as a temporary file from saving, counts as a failure.
    for (const auto& e : fs::directory_iterator(dir.path / "nested"))
        ADD_FAILURE() << "left behind: " << e.path();
}

TEST(Account, WithoutDataFolderNothingTouchesDisk) {
    TempDir dir;
    fs::path cwd = fs::current_path();
    // Moves into the empty folder so that a write to a relative path would land where the check
    // below sees it.
    fs::current_path(dir.path);
    auto a = Account::create(ServiceConfig{}, std::nullopt);
    EXPECT_FALSE(a->path);
    a->set_stored(Stored{"u", "e@x", "rt"});
    a->save();
    a->sign_out();
    // Stores an account again after the sign-out: without a folder the account still works, but
    // only in memory.
    a->set_stored(Stored{"u", "e@x", "rt"});
    EXPECT_TRUE(a->signed_in());
    EXPECT_TRUE(fs::is_empty(dir.path));
    // The working folder is shared by all tests of the process, so it is set back.
    fs::current_path(cwd);
}

// Compares the dumped text, which fixes the key order as well as the values. The three parts are
// independent where it matters: a stored email is shown even when the service isn't configured,
// and a configured account without a user reports null, not an empty string.
TEST(Account, State) {
    // Clears the overrides, so the two texts used here are the only source of settings.
    EnvScope env({});
    TempDir dir;
    write_file(dir.path / "account.json", R"({"uid":"u","email":"me@x.org","refresh_token":"r"})");
    auto unconfigured = Account::create(ServiceConfig::from_text("{}"), dir.path.string());
    EXPECT_EQ(unconfigured->state().to_json().dump(),
              R"({"configured":false,"google":false,"email":"me@x.org"})");

    ServiceConfig cfg = ServiceConfig::from_text(FULL);
    auto configured = Account::create(cfg, std::nullopt);
    EXPECT_EQ(configured->state().to_json().dump(),
              R"({"configured":true,"google":true,"email":null})");
    // Changes the config after it was built: the google value in the state follows the current
    // fields, not what was true when the text was read.
    cfg.googleClientId.clear();
    EXPECT_EQ(Account::create(cfg, std::nullopt)->state().to_json().dump(),
              R"({"configured":true,"google":false,"email":null})");
}
