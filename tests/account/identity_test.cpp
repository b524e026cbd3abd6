/*
 * Checks the account's sign-in, password reset, token refresh and credentials file against a
 * scripted loopback identity service. Most tests script a reply, call the account, then compare
 * the result or error sentence with the requests the server recorded, the session and token held
 * in memory, and account.json on disk. Steps within a test share one account and folder, so later
 * steps often build on the state that earlier ones left. Refresh tests place a session or a token
 * in memory directly, which lets them choose the remaining lifetime and skip the sign-in. The
 * tests at the file level cover permissions and links planted where a writer may put its temporary
 * file.
 */
#include <atomic>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "account/account.hpp"
#include "account/telemetry.hpp"
#include "tests/account/identity_fake.hpp"
#include "tests/support/files.hpp"
#include "tests/support/memory.hpp"

namespace fs = std::filesystem;
using account::Account;
using account::Stored;
using account::Token;
using Clock = std::chrono::steady_clock;
using support::HttpRequest;
using support::HttpResponse;

namespace {

// The failure's sentence, or "ok": never error() on a success.
template <class T> std::string why(const std::expected<T, std::string>& r) {
    // Calling error() while the expected holds a value is undefined behaviour, so a call that
    // unexpectedly succeeds yields "ok" here and fails as a plain mismatch.
    return r ? std::string("ok") : r.error();
}

// GoogleTest builds a new fixture for each test, so every test has its own server, folder and
// account. The member order matters: the account is created last because it needs the server's
// address and the folder's path, and it is released first.
struct IdentityTest : ::testing::Test {
    identity::Fake fake;
    support::TempDir dir;
    std::shared_ptr<Account> acct = Account::create(fake.config(), dir.path.string());
    fs::path file() const { return dir.path / "account.json"; }
    size_t requests() { return fake.server().request_count(); }
    // Needs at least one recorded request, since back() on an empty list is undefined. Call it
    // only after a step that must have reached the server.
    HttpRequest last() { return fake.server().requests().back(); }
};

TEST_F(IdentityTest, SignUpSignInAndReset) {
    // The reset route gets a reply without any token; both sign-in operations get a full session.
    fake.answer([](const HttpRequest& r) {
        if (r.target == "/acct/v1/accounts:sendOobCode?key=" + identity::KEY)
            return HttpResponse::json(200, R"({"email":"a@b.c"})");
        return HttpResponse::json(200, identity::sign_in_reply("idt1", "rt1", "u1", "a@b.c"));
    });
    // The two operations differ only in the name inside the URL, so one set of checks serves both.
    for (const char* op : {"signUp", "signInWithPassword"}) {
        SCOPED_TRACE(op);
        // The address is trimmed of white space, a line break included; the password is not.
        ASSERT_TRUE(acct->password_auth(op, " \ta@b.c\n", " pass word "));
        HttpRequest r = last();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, std::string("/acct/v1/accounts:") + op + "?key=" + identity::KEY);
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        // The body is compared as text, so the two-space indentation and the order of the keys are
        // part of what is checked.
        EXPECT_EQ(r.body, "{\n  \"email\": \"a@b.c\",\n  \"password\": \" pass word \",\n"
                          "  \"returnSecureToken\": true\n}");
        // The file is compact JSON with the three session fields only. The id token is not
        // written, so it lives in memory alone.
        EXPECT_EQ(support::read_file(file()),
                  R"({"uid":"u1","email":"a@b.c","refresh_token":"rt1"})");
        EXPECT_EQ(acct->state().email, "a@b.c");
    }
    // The token of the sign-in serves without another call.
    size_t before = requests();
    // Comparing an expected with a plain value is true only if it holds that value, so an error
    // result fails here too without being unwrapped.
    EXPECT_EQ(acct->id_token(), "idt1");
    EXPECT_EQ(requests(), before);

    ASSERT_TRUE(acct->reset_password("  a@b.c "));
    EXPECT_EQ(last().body, "{\n  \"email\": \"a@b.c\",\n  \"requestType\": \"PASSWORD_RESET\"\n}");
    // Asking for a reset while signed in leaves the session as it was.
    EXPECT_EQ(acct->email(), "a@b.c");
}

TEST_F(IdentityTest, ReplyWithoutRefreshTokenOrUidStillSignsIn) {
    fake.answer([](const HttpRequest&) {
        return HttpResponse::json(200, R"({"idToken":"t","email":"e@x","expiresIn":7})");
    });
    ASSERT_TRUE(acct->password_auth("signInWithPassword", "e@x", "p"));
    // Fields missing from the reply are stored as empty strings; the id token by itself is enough
    // to be signed in.
    EXPECT_EQ(support::read_file(file()), R"({"uid":"","email":"e@x","refresh_token":""})");
    // A lifetime given as a number counts as 3600 s.
    auto t = acct->token_copy();
    ASSERT_TRUE(t);
    // The margin of 100 s below 3600 allows for the time the test itself takes, while a lifetime
    // of 7 s taken from the reply would still fail.
    EXPECT_GT(t->expires - Clock::now(), std::chrono::seconds(3500));
}

TEST_F(IdentityTest, EveryErrorCodeHasItsSentence) {
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    const std::string expired = "Your sign-in expired. Sign in again.";
    const std::string wrong = "Wrong email or password.";
    // The code is the part of the message before the colon, without the space around it:
    // "WEAK_PASSWORD : Password should be..." is matched as WEAK_PASSWORD, and
    // "SOMETHING_NEW:detail" is shown as SOMETHING_NEW. Matching respects case, so "invalid_email"
    // gets the general sentence. A message that is not a string, or a body that is not JSON,
    // counts as UNKNOWN whatever the status.
    std::vector<Case> cases = {
        {400, identity::error_reply("EMAIL_EXISTS"),
         "There's already an account with that email. Sign in instead."},
        {400, identity::error_reply("INVALID_EMAIL"), "That email address doesn't look right."},
        {400, identity::error_reply("WEAK_PASSWORD : Password should be at least 6 characters"),
         "Use a password of at least 6 characters."},
        {400, identity::error_reply("USER_DISABLED"), "This account has been disabled."},
        {400, identity::error_reply("TOKEN_EXPIRED"), expired},
        {400, identity::error_reply("USER_NOT_FOUND"), expired},
        {400, identity::error_reply("INVALID_REFRESH_TOKEN"), expired},
        {400, identity::error_reply("EMAIL_NOT_FOUND"), wrong},
        {400, identity::error_reply("INVALID_PASSWORD"), wrong},
        {400, identity::error_reply("INVALID_LOGIN_CREDENTIALS"), wrong},
        {400, identity::error_reply("MISSING_PASSWORD"), "Enter a password."},
        {400, identity::error_reply("OPERATION_NOT_ALLOWED"),
         "Email sign-in isn't switched on for this project."},
        {400, identity::error_reply("TOO_MANY_ATTEMPTS_TRY_LATER : later"),
         "Too many attempts. Try again in a few minutes."},
        {400, identity::error_reply("invalid_email"), "Sign-in failed (invalid_email)."},
        {400, identity::error_reply("SOMETHING_NEW:detail"), "Sign-in failed (SOMETHING_NEW)."},
        {500, R"({"error":{"message":5}})", "Sign-in failed (UNKNOWN)."},
        {502, "<html>bad gateway</html>", "Sign-in failed (UNKNOWN)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The script refers to this round's c, so it must be replaced before any request that
        // follows the round.
        fake.answer([&](const HttpRequest&) { return HttpResponse::json(c.status, c.body); });
        EXPECT_EQ(acct->password_auth("signInWithPassword", "a@b.c", "p").error(), c.want);
        EXPECT_EQ(acct->reset_password("a@b.c").error(), c.want);
        // Neither failure may leave a trace. All rounds share one account, so a session kept by
        // one case would also show up in the next.
        EXPECT_FALSE(acct->signed_in());
        EXPECT_FALSE(fs::exists(file()));
    }
}

TEST_F(IdentityTest, UnreachableAndUnconfigured) {
    auto cfg = fake.config();
    // The test counts on nothing listening on loopback port 1, so that the connection itself fails
    // and no reply exists to be interpreted.
    cfg.authHost = "http://127.0.0.1:1/";
    auto far = Account::create(cfg, dir.path.string());
    auto r = far->password_auth("signUp", "a@b.c", "p");
    ASSERT_FALSE(r);
    // Only the fixed start and the closing bracket are compared, because the detail between them
    // comes from the transport and may vary.
    EXPECT_TRUE(r.error().starts_with("Can't reach the server. Check your connection. ("))
        << r.error();
    EXPECT_TRUE(r.error().ends_with(")"));

    // Without the identity service's addresses nothing goes out and the sentence says why.
    for (auto blank :
         {&account::ServiceConfig::identityAccountHost, &account::ServiceConfig::identityTokenHost,
          &account::ServiceConfig::firebaseApiKey}) {
        auto c = fake.config();
        // One field is blanked per round through its member pointer, which shows that each of the
        // three is required on its own.
        c.*blank = "";
        auto a = Account::create(c, std::nullopt);
        // With a session in place, the error from id_token() has to come from the blank field and
        // not from being signed out.
        a->set_stored(Stored{"u", "e", "rt"});
        EXPECT_EQ(a->password_auth("signUp", "a@b.c", "p").error(), account::NOT_CONFIGURED);
        EXPECT_EQ(a->reset_password("a@b.c").error(), account::NOT_CONFIGURED);
        EXPECT_EQ(a->id_token().error(), account::NOT_CONFIGURED);
        EXPECT_FALSE(a->state().configured);
    }
    // The one attempt that did go out was aimed at port 1, so this server must have seen nothing
    // at all.
    EXPECT_EQ(requests(), 0u);
    // Signed out: the token asks the user to sign in.
    EXPECT_EQ(acct->id_token().error(), account::SIGN_IN_FIRST);
}

TEST_F(IdentityTest, RefreshNearExpiry) {
    // Placed in memory only; the file first appears when a refresh saves it. The space in the
    // token is there to test the form encoding.
    acct->set_stored(Stored{"u1", "a@b.c", "rt 1"});
    std::string reply;
    // The script reads reply by reference, so assigning a new text below changes the next answer
    // without scripting again.
    fake.answer([&](const HttpRequest&) { return HttpResponse::json(200, reply); });

    // More than 60 s left: the cache serves.
    acct->set_token(Token{"cached", Clock::now() + std::chrono::seconds(3000)});
    EXPECT_EQ(acct->id_token(), "cached");
    EXPECT_EQ(requests(), 0u);

    // Exactly 60 s (or less) left: refreshed; a reply without expires_in lasts 3600 s.
    reply = R"({"id_token":"fresh1","refresh_token":"rt 2"})";
    // Time passes between this line and the check inside id_token(), so at most 60 s are left by
    // then, which is no longer more than the margin.
    acct->set_token(Token{"cached", Clock::now() + std::chrono::seconds(60)});
    EXPECT_EQ(acct->id_token(), "fresh1");
    ASSERT_EQ(requests(), 1u);
    HttpRequest r = last();
    EXPECT_EQ(r.target, "/tok/v1/token?key=" + identity::KEY);
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
    // The space is encoded as %20, not as a plus sign.
    EXPECT_EQ(r.body, "grant_type=refresh_token&refresh_token=rt%201");
    EXPECT_GT(acct->token_copy()->expires - Clock::now(), std::chrono::seconds(3500));
    // The refresh token from the reply replaces "rt 1" in the file, while uid and email, which the
    // reply lacks, are kept from the session.
    EXPECT_EQ(support::read_file(file()), R"({"uid":"u1","email":"a@b.c","refresh_token":"rt 2"})");

    // The same refresh token still rewrites the file; a numeric lifetime counts as 3600 s.
    fs::remove(file());
    reply = R"({"id_token":"fresh2","refresh_token":"rt 2","expires_in":120})";
    // fresh1 still has nearly an hour left, so without dropping it the cache would answer and no
    // refresh would happen.
    acct->invalidate_token();
    EXPECT_EQ(acct->id_token(), "fresh2");
    // The content equals what was there before, so only the removal above proves that the refresh
    // wrote the file again.
    EXPECT_EQ(support::read_file(file()), R"({"uid":"u1","email":"a@b.c","refresh_token":"rt 2"})");
    EXPECT_GT(acct->token_copy()->expires - Clock::now(), std::chrono::seconds(3500));

    // A text lifetime of 61 s is used as given (and is stale at once for the 60 s margin).
    reply = R"({"id_token":"fresh3","expires_in":"+61"})";
    // The leading plus sign in "+61" is accepted as part of the number.
    acct->invalidate_token();
    EXPECT_EQ(acct->id_token(), "fresh3");
    auto left = acct->token_copy()->expires - Clock::now();
    // The upper bound rules out the default of 3600 s. The lower one leaves about 30 s for a slow
    // machine and still shows that the lifetime was not taken as zero.
    EXPECT_LE(left, std::chrono::seconds(61));
    EXPECT_GT(left, std::chrono::seconds(30));
}

TEST_F(IdentityTest, RejectedRefreshSignsOutOnlyOn400) {
    acct->set_stored(Stored{"u1", "a@b.c", "rt1"});
    acct->save();
    fake.answer([](const HttpRequest&) { return HttpResponse::text(503, "busy"); });
    // A 503 says nothing about the refresh token, so the session and its file stay and a later
    // call can try again.
    EXPECT_EQ(acct->id_token().error(), "Sign-in failed (UNKNOWN).");
    EXPECT_TRUE(acct->signed_in());
    EXPECT_TRUE(fs::exists(file()));

    fake.answer([](const HttpRequest&) {
        return HttpResponse::json(400, identity::error_reply("INVALID_REFRESH_TOKEN"));
    });
    // A 400 means the service refused the token itself. The session is cleared from memory and its
    // file removed, so the next call has no refresh token left and asks for a sign-in.
    EXPECT_EQ(acct->id_token().error(), "Your sign-in expired. Sign in again.");
    EXPECT_FALSE(acct->signed_in());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(acct->id_token().error(), account::SIGN_IN_FIRST);
}

// A refresh still on its way when another account signs in must not write the first
// account's credentials into the second one's session, token cache or file.
TEST_F(IdentityTest, LateRefreshNeverReachesAnotherSession) {
    struct Case {
        const char* name;
        int status;
        bool second_signs_in; // else: signed out meanwhile
    };
    for (Case c :
         {Case{"reply after a new sign-in", 200, true}, Case{"400 after a new sign-in", 400, true},
          Case{"reply after a sign-out", 200, false}}) {
        SCOPED_TRACE(c.name);
        // Each case makes a new account over the same folder, and the sign-out at the end of the
        // round removes the file, so the next account finds no session there.
        auto a = Account::create(fake.config(), dir.path.string());
        a->set_stored(Stored{"u1", "one@x", "rt-one"});
        fake.answer([&](const HttpRequest& r) {
            // The switch happens inside the server's handler, while id_token() is still waiting
            // for this very reply, so the overlap occurs on every run without depending on timing.
            // It also shows that id_token() holds no lock during the request that keep_session()
            // or sign_out() needs; otherwise the test would hang here.
            if (r.path == "/tok/v1/token") {
                // While the first account's refresh is being answered, the user switches.
                if (c.second_signs_in)
                    a->keep_session(platform::json::parse(
                                        identity::sign_in_reply("idt-two", "rt-two", "u2", "two@x"))
                                        .value());
                else
                    a->sign_out();
                return c.status == 200
                           ? HttpResponse::json(
                                 200, R"({"id_token":"idt-one","refresh_token":"rt-one-b"})")
                           : HttpResponse::json(400, identity::error_reply("TOKEN_EXPIRED"));
            }
            return HttpResponse::text(404, "");
        });
        // With a 200, idt-one is thrown away and the caller receives the token of the session now
        // in place. With a 400, the returned value is left open and only the survival of the
        // second session is checked. After a sign-out, the late reply must not bring the first
        // session back.
        auto got = a->id_token();
        if (c.second_signs_in) {
            if (c.status == 200) {
                EXPECT_EQ(got, "idt-two");
            }
            // A 400 normally signs out, but this one refers to rt-one, which is no longer the
            // stored token, so it must not touch the second account.
            ASSERT_TRUE(a->signed_in());
            EXPECT_EQ(a->stored_copy()->refresh_token, "rt-two");
            EXPECT_EQ(a->token_copy()->value, "idt-two");
            EXPECT_EQ(support::read_file(file()),
                      R"({"uid":"u2","email":"two@x","refresh_token":"rt-two"})");
        } else {
            EXPECT_EQ(got.error(), account::SIGN_IN_FIRST);
            EXPECT_FALSE(a->signed_in());
            EXPECT_FALSE(a->token_copy());
            EXPECT_FALSE(fs::exists(file()));
        }
        a->sign_out();
    }
}

TEST_F(IdentityTest, PlantedLinkNeverReceivesTheToken) {
    support::TempDir other;
    fs::path target = other.path / "stolen";
    // The target starts empty, so a write that went through any of the links would show as
    // content.
    support::write_file(target, "");
    // Links at the names a writer might pick beside the file.
    for (const char* name : {"account.json.tmp", "account.json.tmp-0", "account.json~"})
        fs::create_symlink(target, dir.path / name);
    acct->set_stored(Stored{"u1", "a@b.c", "secret-refresh"});
    acct->save();
    EXPECT_EQ(support::read_file(target), "");
    // Saving has to succeed despite the occupied names, not merely avoid them by giving up.
    EXPECT_EQ(support::read_file(file()),
              R"({"uid":"u1","email":"a@b.c","refresh_token":"secret-refresh"})");
    // The link is still a link: the writer neither followed it nor replaced it.
    EXPECT_TRUE(fs::is_symlink(dir.path / "account.json.tmp"));
    // Three planted links and account.json make four; a fifth entry would be a temporary file that
    // was never renamed or removed.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path))
        ++entries;
    EXPECT_EQ(entries, 4u) << "a temporary file was left behind";
}

TEST(AccountFiles, ReadableFileClosedAtStartAndFolderPrivate) {
    support::TempDir dir;
    fs::path folder = dir.path / "data" / "app";
    support::write_file(folder / "account.json", R"({"uid":"u","email":"e","refresh_token":"r"})");
    fs::permissions(folder / "account.json", fs::perms(0644));
    // The temporary Fake stops at the end of this statement, so the addresses in the configuration
    // lead nowhere afterwards. That is enough here, because the test touches only files.
    auto a = Account::create(identity::Fake().config(), folder.string());
    // Creating the account is what narrows 0644 to 0600, before any save. The mask with perms::all
    // (0777) drops the set-id and sticky bits from the comparison.
    EXPECT_EQ(fs::status(folder / "account.json").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_TRUE(a->signed_in());

    // A data folder that does not exist yet is made for its owner only.
    fs::path fresh = dir.path / "new" / "app";
    auto b = Account::create(identity::Fake().config(), fresh.string());
    b->set_stored(Stored{"u", "e", "r"});
    b->save();
    // Checked after save(), when the folder must exist. Its missing parent "new" shows that the
    // whole path is made, not just the last part.
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0700));
}

} // namespace

namespace {

TEST(SettingsFile, PlantedLinkAtTheOldTemporaryName) {
    support::TempDir dir;
    support::TempDir other;
    fs::path target = other.path / "elsewhere";
    // The target has text of its own, so both truncating it and writing through the link would be
    // noticed.
    support::write_file(target, "untouched");
    fs::create_symlink(target, dir.path / "settings.json.tmp");
    account::Telemetry t((dir.path / "settings.json").string(), "id-1", false, true);
    t.save();
    EXPECT_EQ(support::read_file(target), "untouched");
    // The settings must still arrive in the real file with the link in the way.
    EXPECT_EQ(support::read_file(dir.path / "settings.json"),
              account::telemetry::settings_text("id-1", true));
}

} // namespace

namespace {

// A 200 that carries no token (a proxy's page, an empty object, an empty token) is no sign-in
// and no refresh: nothing is stored, and no empty token is ever handed out.
TEST_F(IdentityTest, AReplyWithoutATokenIsAFailure) {
    const std::vector<std::string> bodies = {"<html><body>Welcome to the hotel Wi-Fi</body></html>",
                                             "{}", R"({"idToken":""})"};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        fake.answer([&](const HttpRequest&) { return HttpResponse::json(200, body); });
        for (const char* op : {"signUp", "signInWithPassword"}) {
            // The status is 200 each time, so success is decided by the token and not by the
            // status.
            EXPECT_EQ(why(acct->password_auth(op, "a@b.c", "p")), "Sign-in failed (UNKNOWN).")
                << op;
            EXPECT_FALSE(acct->signed_in());
            EXPECT_FALSE(acct->token_copy());
            EXPECT_FALSE(fs::exists(file()));
        }
    }

    // The refresh: the session stays as it was, and the next call asks again.
    acct->set_stored(Stored{"u1", "a@b.c", "rt1"});
    acct->save();
    const std::string saved = support::read_file(file());
    // A refresh reply names its token id_token, not idToken, so the empty-token cases are spelled
    // anew. The last one also offers a new refresh token, which must be ignored: the stored one
    // stays rt1.
    for (const auto& body : {bodies[0], bodies[1], std::string(R"({"id_token":""})"),
                             std::string(R"({"id_token":"","refresh_token":"rt-new"})")}) {
        SCOPED_TRACE(body);
        fake.answer([&](const HttpRequest&) { return HttpResponse::json(200, body); });
        size_t before = requests();
        EXPECT_EQ(why(acct->id_token()), "Sign-in failed (UNKNOWN).");
        EXPECT_EQ(why(acct->id_token()), "Sign-in failed (UNKNOWN).");
        // Two failing calls must make exactly two requests. One request would mean that the first
        // result had been kept and handed out again.
        EXPECT_EQ(requests(), before + 2) << "an empty token was cached";
        EXPECT_FALSE(acct->token_copy());
        EXPECT_EQ(acct->stored_copy()->refresh_token, "rt1");
        EXPECT_EQ(support::read_file(file()), saved);
    }

    // An empty token in the cache, however fresh, is fetched again.
    acct->set_token(Token{"", Clock::now() + std::chrono::hours(1)});
    fake.answer([](const HttpRequest&) { return HttpResponse::json(200, R"({"id_token":"t2"})"); });
    EXPECT_EQ(acct->id_token(), "t2");
}

// Every call carries a secret (the password, the refresh token): a redirect is answered as
// what it is, and the host it names hears nothing.
TEST_F(IdentityTest, ARedirectTakesNothingToAnotherHost) {
    // The other host would answer with a valid session, so a redirect that was followed would turn
    // into a successful sign-in as well as a counted request.
    support::HttpServer other([](const HttpRequest&) {
        return HttpResponse::json(200, identity::sign_in_reply("stolen", "rt", "u", "x@y.z"));
    });
    // HTTP clients that follow 307 and 308 send the method and body again, whereas after 301 and
    // 302 many switch to GET; both kinds must be refused.
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        fake.answer([&](const HttpRequest& r) {
            HttpResponse moved;
            moved.status = status;
            // The target keeps its path and query, so following it would carry the key along as
            // well.
            moved.headers.emplace_back("Location", other.url() + r.target);
            return moved;
        });
        EXPECT_EQ(why(acct->password_auth("signInWithPassword", "a@b.c", "hunter2")),
                  "Sign-in failed (UNKNOWN).");
        EXPECT_EQ(why(acct->reset_password("a@b.c")), "Sign-in failed (UNKNOWN).");
        acct->set_stored(Stored{"u1", "a@b.c", "refresh-secret"});
        EXPECT_EQ(why(acct->id_token()), "Sign-in failed (UNKNOWN).");
        // A redirect is not a 400, so the refused refresh leaves the session in place; the
        // explicit sign-out then clears it for the next status.
        EXPECT_TRUE(acct->signed_in());
        acct->sign_out();
    }
    EXPECT_EQ(other.request_count(), 0u);
}

// An identity reply is a few kilobytes: a longer one is not read, counts as no JSON, and
// never comes to be held.
TEST_F(IdentityTest, AHugeReplyIsNotRead) {
    for (int status : {200, 400}) {
        SCOPED_TRACE(status);
        fake.answer([&](const HttpRequest&) {
            // The body starts with a token under both names, the one for sign-in and the one for
            // refresh, so the failures below come from its length and not from a missing token.
            HttpResponse r = HttpResponse::json(status, R"({"idToken":"t","id_token":"t"} )");
            r.filler = 100ull << 20;
            return r;
        });
        // The peak is reset and the baseline taken before the first call, so memory used by
        // earlier tests does not count.
        support::restart_peak_rss();
        const uint64_t start = support::rss_bytes();
        EXPECT_EQ(why(acct->password_auth("signInWithPassword", "a@b.c", "p")),
                  "Sign-in failed (UNKNOWN).");
        acct->set_stored(Stored{"u1", "a@b.c", "rt1"});
        EXPECT_EQ(why(acct->id_token()), "Sign-in failed (UNKNOWN).");
        // A refused refresh still signs out, body or not.
        EXPECT_EQ(acct->signed_in(), status != 400);
        // The filler is 100 MiB and the limit 50 MiB, so holding even one reply in full would go
        // over it.
        EXPECT_LT(support::peak_rss_bytes(), start + (50ull << 20));
        acct->sign_out();
    }
}

} // namespace
