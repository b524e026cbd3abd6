/*
 * Runs the Google sign-in flow against a fake identity server and a scripted browser on the
 * loopback interface. google_sign_in hands a link to an opener, and the browser side calls back on
 * the port in redirect_uri with the state from that link. The flow then trades the code for a
 * Google token at the token endpoint and passes that token to signInWithIdp. The tests pin the
 * requests sent, the pages the browser sees, the error sentences and what is stored. Browser work
 * runs on threads, which are joined before their answers are read.
 */
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "account/account.hpp"
#include "tests/account/identity_fake.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using account::Account;
using support::HttpRequest;
using support::HttpResponse;

namespace {

// Must equal the start of the listener's page byte for byte, since answer() builds whole responses
// from it and they are compared as text.
const std::string PAGE_HEAD =
    "<!doctype html><meta charset=utf-8><title>Brindlecast</title><body style=\"font:16px "
    "system-ui;background:#07080d;color:#f5f6fa;display:grid;place-items:center;height:90vh;"
    "margin:0\"><p>";

// Returns the first value with this name, decoded by parse_query, or an empty string if there is
// none. A link without "?" is parsed from its start, because npos + 1 wraps to 0.
std::string param(const std::string& link, const std::string& name) {
    auto q = account::parse_query(link.substr(link.find('?') + 1));
    for (const auto& [k, v] : q)
        if (k == name) return v;
    return {};
}

// One raw request to the sign-in listener; the whole answer as sent.
std::string browse(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // Ends up in the list of answers, so a refused connection shows as a mismatch in the
        // test's comparison.
        return "connect failed";
    }
    (void)!::write(fd, request.data(), request.size());
    std::string got;
    char buf[4096];
    ssize_t n;
    // Reads until the listener closes the connection, which its "Connection: close" header
    // announces; the length header is not used to stop.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
}

// Builds the full response expected from the listener. An empty message means no page at all and a
// Content-Length of 0, as for the 404 answers.
std::string answer(int status, const std::string& message) {
    std::string body = message.empty() ? "" : PAGE_HEAD + message + "</p>";
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The browser as a script: requests sent one after the other once the link is opened.
struct Browser {
    // Sent in this order, each one only after the previous answer has been read to its end.
    std::vector<std::string> targets; // "{S}" is replaced by the flow's state
    // Filled by the thread without a lock, so join th before reading it.
    std::vector<std::string> answers;
    std::string link;
    std::thread th;
    // The returned function captures this object, so the Browser must outlive the sign-in call
    // that uses it.
    account::Opener opener() {
        return [this](const std::string& l) -> std::expected<void, std::string> {
            link = l;
            int port = std::stoi(param(l, "redirect_uri").substr(strlen("http://127.0.0.1:")));
            std::string state = param(l, "state");
            // The requests go out from a thread so that the opener can return while they are still
            // being answered.
            th = std::thread([this, port, state] {
                for (std::string t : targets) {
                    // t is a copy, so targets keeps its placeholders; only the first "{S}" in a
                    // request is replaced.
                    if (auto p = t.find("{S}"); p != std::string::npos) t.replace(p, 3, state);
                    answers.push_back(browse(port, t));
                }
            });
            return {};
        };
    }
    ~Browser() {
        // Destroying a joinable thread ends the program, which would happen when a failed ASSERT
        // leaves the test early.
        if (th.joinable()) th.join();
    }
};

// Built anew for each test, so the account directory and the recorded requests start out empty.
// The reply fields below are what a test changes to make one step of the flow fail.
struct GoogleTest : ::testing::Test {
    identity::Fake fake;
    support::TempDir dir;
    // Members are initialised in declaration order, so fake and dir have to stay above this one.
    std::shared_ptr<Account> acct = Account::create(fake.config(), dir.path.string());
    std::string token_status = "200";
    std::string token_body = R"({"id_token":"google-jwt"})";
    std::string idp_body = identity::sign_in_reply("idt", "rt", "uid", "g@x.org");
    int idp_status = 200;

    void SetUp() override {
        // The handler reads the reply fields at the time of each request, so a test can assign new
        // ones between two flows without installing a new handler.
        fake.answer([this](const HttpRequest& r) {
            if (r.path == "/google/token")
                return HttpResponse::json(std::stoi(token_status), token_body);
            if (r.path == "/acct/v1/accounts:signInWithIdp")
                return HttpResponse::json(idp_status, idp_body);
            if (r.path == "/google/o/oauth2/v2/auth") {
                // The authorization page sends the browser straight back with a code.
                auto q = account::parse_query(r.query);
                std::string redirect, state;
                for (const auto& [k, v] : q) {
                    if (k == "redirect_uri") redirect = v;
                    if (k == "state") state = v;
                }
                HttpResponse back;
                back.status = 302;
                // Sends the state back unchanged, as the listener accepts a code only together
                // with the state from its own link.
                back.headers.emplace_back("Location", redirect + "/?state=" + state + "&code=c0de");
                return back;
            }
            return HttpResponse::text(404, "");
        });
    }
    // Picks the recorded requests whose path matches exactly, in the order they are listed; the
    // query string is not part of the path.
    std::vector<HttpRequest> to(const std::string& path) {
        std::vector<HttpRequest> out;
        for (auto& r : fake.server().requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

const std::string SIGNED_IN =
    "You're signed in. You can close this tab and go back to Brindlecast.";

TEST_F(GoogleTest, DefaultBrowserFollowsTheRedirect) {
    // A stand-in xdg-open that behaves like a browser: it follows the page's redirect.
    support::TempDir bin;
    // With -L, curl goes on from the authorization page to the loopback listener, as a real
    // browser would.
    support::write_file(bin.path / "xdg-open", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
    // The program search through PATH needs the execute bit.
    fs::permissions(bin.path / "xdg-open", fs::perms(0755));
    // The new directory goes in front to shadow an installed xdg-open, and the old path stays
    // behind it so that the script can still find curl.
    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path.string() + ":" + old_path).c_str(), 1);
    // PATH is put back before the first assertion, so a failing test does not leave it changed for
    // the ones after it.
    auto r = acct->google_sign_in(account::open_in_browser);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->email, "g@x.org");
    EXPECT_EQ(support::read_file(dir.path / "account.json"),
              R"({"uid":"uid","email":"g@x.org","refresh_token":"rt"})");

    auto page = to("/google/o/oauth2/v2/auth");
    ASSERT_EQ(page.size(), 1u);
    // param() looks behind a "?", which a bare query does not have.
    std::string link = "x?" + page[0].query;
    std::string redirect = param(link, "redirect_uri");
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(page[0].query.substr(0, page[0].query.find("&state=")),
              "client_id=client%20id&redirect_uri=" + account::enc(redirect) +
                  "&response_type=code&scope=openid%20email%20profile");
    std::string state = param(link, "state");
    std::string challenge = param(link, "code_challenge");
    EXPECT_EQ(state.size(), 32u);
    // A SHA-256 digest is 32 bytes, which makes 43 characters in unpadded base64url.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(page[0].query.ends_with("&code_challenge=" + challenge +
                                        "&code_challenge_method=S256&prompt=select_account"));

    auto token = to("/google/token");
    ASSERT_EQ(token.size(), 1u);
    std::string form = token[0].body;
    EXPECT_EQ(token[0].header("content-type"), "application/x-www-form-urlencoded");
    std::string verifier = param("x?" + form, "code_verifier");
    EXPECT_EQ(verifier.size(), 64u);
    // Ties the two requests together: the verifier sent with the code must hash to the challenge
    // that was in the link.
    EXPECT_EQ(account::code_challenge(verifier), challenge) << "PKCE S256";
    // The client id's space appears as %20 and the "&" in the client secret as %26; unescaped, the
    // "&" would split the form field in two.
    EXPECT_EQ(form, "grant_type=authorization_code&code=c0de&client_id=client%20id"
                    "&client_secret=s%26cret&redirect_uri=" +
                        account::enc(redirect) + "&code_verifier=" + verifier);

    auto idp = to("/acct/v1/accounts:signInWithIdp");
    ASSERT_EQ(idp.size(), 1u);
    EXPECT_EQ(idp[0].query, "key=" + identity::KEY);
    // The redirect address stands here as plain JSON text, whereas in the token form it is
    // percent-encoded.
    EXPECT_EQ(idp[0].body,
              "{\n  \"postBody\": \"id_token=google-jwt&providerId=google.com\",\n"
              "  \"requestUri\": \"" +
                  redirect +
                  "\",\n"
                  "  \"returnIdpCredential\": true,\n  \"returnSecureToken\": true\n}");
}

TEST_F(GoogleTest, StrayRequestsAreTurnedAwayAndTheFlowWaitsOn) {
    Browser b;
    // In turn: another path, no query, a method other than GET, a wrong state, no state, and the
    // right state with neither code nor error. The last one signs in: it has no slash before the
    // query, its empty pairs are skipped, and the first of its two state values is the one that
    // counts.
    b.targets = {"GET /favicon.ico HTTP/1.1\r\n\r\n",
                 "GET / HTTP/1.1\r\n\r\n",
                 "POST /?state={S}&code=x HTTP/1.1\r\n\r\n",
                 "GET /?state=wrong&code=x HTTP/1.1\r\n\r\n",
                 "GET /?code=x HTTP/1.1\r\n\r\n",
                 "GET /?state={S} HTTP/1.1\r\n\r\n",
                 "GET ?&&state={S}&state=other&code=%41b+c& HTTP/1.1\r\nHost: x\r\n\r\n"};
    auto r = acct->google_sign_in(b.opener());
    ASSERT_TRUE(r) << r.error();
    b.th.join();
    const std::string stale =
        "This sign-in link is out of date. Go back to Brindlecast and try again.";
    std::vector<std::string> want = {
        answer(404, ""),
        answer(404, ""),
        answer(404, ""),
        answer(400, stale),
        answer(400, stale),
        answer(400, "Something went wrong. Go back to Brindlecast and try again."),
        answer(200, SIGNED_IN)};
    // One comparison checks status, headers, page and order for all seven requests.
    EXPECT_EQ(b.answers, want);
    // The code as decoded: "%41" is "A" and "+" a space.
    auto token = to("/google/token");
    ASSERT_EQ(token.size(), 1u);
    // The decoded space is encoded again as %20 on its way to the token endpoint, not as the "+"
    // it arrived as.
    EXPECT_TRUE(token[0].body.starts_with("grant_type=authorization_code&code=Ab%20c&"));
}

TEST_F(GoogleTest, FailuresAndTheirSentences) {
    const std::string cancelled_page = "Sign-in was cancelled. You can close this tab.";
    // Each case has two outcomes: want is the error returned to the caller, page is the text shown
    // in the browser.
    struct Case {
        const char* name;
        std::string target;
        std::string token_status, token_body;
        int idp_status;
        std::string idp_body;
        std::string want;
        std::string page;
    };
    const std::string ok_token = R"({"id_token":"google-jwt"})";
    const std::string ok_idp = identity::sign_in_reply("idt", "rt", "uid", "g@x.org");
    const std::string taken =
        "That email already has a Brindlecast account. Sign in with your email and password.";
    // The page depends on the redirect alone: once a code has arrived the browser gets the
    // signed-in text, even if the token or identity step then fails. An error parameter wins over
    // a code beside it, and access_denied becomes plain "cancelled". An identity answer with
    // status 200 but no usable sign-in gives the "already has an account" sentence.
    std::vector<Case> cases = {
        {"refused in the browser", "/?state={S}&error=access_denied", "200", ok_token, 200, ok_idp,
         "cancelled", cancelled_page},
        {"another browser error, a code beside it", "/?state={S}&error=server_error&code=c", "200",
         ok_token, 200, ok_idp, "Google sign-in failed (server_error).", cancelled_page},
        {"token refused", "/?state={S}&code=c", "400", R"({"error":"invalid_grant"})", 200, ok_idp,
         "Google sign-in failed (invalid_grant).", SIGNED_IN},
        {"token answer without a token", "/?state={S}&code=c", "200", R"({})", 200, ok_idp,
         "Google sign-in failed (no token).", SIGNED_IN},
        {"token answer not json", "/?state={S}&code=c", "200", "<html>", 200, ok_idp,
         "Google sign-in failed (no token).", SIGNED_IN},
        {"identity wants confirmation", "/?state={S}&code=c", "200", ok_token, 200,
         R"({"needConfirmation":true,"idToken":"x"})", taken, SIGNED_IN},
        {"identity answer without a token", "/?state={S}&code=c", "200", ok_token, 200, R"({})",
         taken, SIGNED_IN},
        {"identity refuses", "/?state={S}&code=c", "200", ok_token, 400,
         identity::error_reply("USER_DISABLED"), "This account has been disabled.", SIGNED_IN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the flow starts, because the fixture's handler reads these fields while it
        // runs.
        token_status = c.token_status;
        token_body = c.token_body;
        idp_status = c.idp_status;
        idp_body = c.idp_body;
        // A new Browser for each case, since answers would otherwise pile up from one case to the
        // next.
        Browser b;
        b.targets = {"GET " + c.target + " HTTP/1.1\r\n\r\n"};
        auto r = acct->google_sign_in(b.opener());
        b.th.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(b.answers, std::vector<std::string>{answer(200, c.page)});
        EXPECT_FALSE(acct->signed_in()) << "nothing is stored before the identity service agrees";
    }
}

TEST_F(GoogleTest, CancelDeadlineAndConfiguration) {
    // Reports success but sends no request, so only a cancel or the deadline can end the wait.
    auto silent = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    // A cancel that arrives while the flow waits.
    account::GoogleOptions o;
    // Called between polls, which places the cancel inside the wait and not before it.
    o.sleep = [this](std::chrono::milliseconds) { acct->cancel.store(true); };
    EXPECT_EQ(acct->google_sign_in(silent, o).error(), "cancelled");

    // A cancel from before the flow started is cleared by it; the deadline then ends it, on a
    // clock that moves 100 ms for every poll.
    acct->cancel.store(true);
    // The starting point does not matter, because the flow measures its deadline from the same
    // clock.
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    int polls = 0;
    account::GoogleOptions clock;
    clock.now = [&] { return t; };
    // Moves the clock on without really sleeping, so five minutes pass in an instant.
    clock.sleep = [&](std::chrono::milliseconds d) {
        t += d;
        ++polls;
    };
    EXPECT_EQ(acct->google_sign_in(silent, clock).error(), "Google sign-in timed out. Try again.");
    // 300 s at 100 ms a poll is 3000 polls, which lands exactly on the deadline. The flow ends
    // only once the time is past it, hence one more.
    EXPECT_EQ(polls, 3001) << "the deadline is 300 s after the page was opened, tested each poll";

    // An opener that fails, and a link that is no web link.
    auto broken = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No such file or directory"));
    };
    // The opener's own error text is passed on unchanged.
    EXPECT_EQ(acct->google_sign_in(broken).error(), "No such file or directory");
    EXPECT_EQ(account::open_in_browser("file:///etc/passwd").error(), "not a web link");
    EXPECT_EQ(account::open_in_browser("javascript:alert(1)").error(), "not a web link");

    auto cfg = fake.config();
    cfg.googleClientId = "";
    acct->cancel.store(true);
    EXPECT_EQ(Account::create(cfg, std::nullopt)->google_sign_in(silent).error(),
              "Google sign-in isn't available in this build.");
    cfg = fake.config();
    cfg.firebaseApiKey = "";
    auto unconfigured = Account::create(cfg, std::nullopt);
    unconfigured->cancel.store(true);
    EXPECT_EQ(unconfigured->google_sign_in(silent).error(), account::NOT_CONFIGURED);
    EXPECT_TRUE(unconfigured->cancel.load()) << "the flag is left alone when the flow never starts";
    // No flow in this test received a code, so neither the token endpoint nor the identity service
    // was contacted.
    EXPECT_EQ(fake.server().request_count(), 0u);
}

// Google's code, the verifier and the client secret go to the token endpoint, and Google's
// token to the identity service: a redirect from either hands nothing to the host it names.
TEST_F(GoogleTest, ARedirectTakesNothingToAnotherHost) {
    // Its reply would satisfy both steps, so following a redirect would show up as a completed
    // step as well as in the request count.
    support::HttpServer other([](const HttpRequest&) {
        return HttpResponse::json(200, R"({"id_token":"x","idToken":"x"})");
    });
    struct Case {
        const char* moved; // the path that answers 307
        std::string want;
    };
    // The two requests that carry credentials are redirected one at a time. The error differs
    // because a token answer without a token and an identity answer without a known error code
    // have their own sentences.
    for (const Case& c : {Case{"/google/token", "Google sign-in failed (no token)."},
                          Case{"/acct/v1/accounts:signInWithIdp", "Sign-in failed (UNKNOWN)."}}) {
        SCOPED_TRACE(c.moved);
        fake.answer([&](const HttpRequest& r) {
            if (r.path == c.moved) {
                HttpResponse moved;
                // A 307 asks the client to repeat the same method and body at the new address, so
                // following it would resend the whole POST.
                moved.status = 307;
                // r.target keeps the path and query, so only the host changes.
                moved.headers.emplace_back("Location", other.url() + r.target);
                return moved;
            }
            if (r.path == "/google/token") return HttpResponse::json(200, token_body);
            return HttpResponse::json(200, idp_body);
        });
        Browser b;
        b.targets = {"GET /?state={S}&code=c HTTP/1.1\r\n\r\n"};
        auto r = acct->google_sign_in(b.opener());
        b.th.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_FALSE(acct->signed_in());
    }
    EXPECT_EQ(other.request_count(), 0u);
}

// A local program that sends its request a byte every 3 s holds neither the flow's cancel nor,
// past the request's own deadline, the listener.
struct Trickle {
    // Written by the test's thread in see() and read by the sender. Zero means the link is not
    // known yet.
    std::atomic<int> port{0};
    std::atomic<bool> sending{false};
    std::atomic<bool> done{false};
    std::thread th;
    void start() {
        th = std::thread([this] {
            // Also stops on done, so the destructor does not hang when the flow never opened a
            // link.
            while (port == 0 && !done)
                std::this_thread::yield();
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port.load()));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                const std::string head = "GET /?state=x&code=y HTTP/1.1";
                // 12 of the 29 characters go out, one every 3 s, so the request line stays
                // incomplete for up to 36 s. MSG_NOSIGNAL turns a send to a closed connection into
                // an error where SIGPIPE would end the test program.
                for (size_t i = 0; i < 12 && !done; ++i) {
                    (void)!::send(fd, &head[i], 1, MSG_NOSIGNAL);
                    sending = true;
                    // Waits 30 times 100 ms and looks at done each time, so the thread stops
                    // within about a tenth of a second when told to.
                    for (int w = 0; w < 30 && !done; ++w)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            ::close(fd);
        });
    }
    // Called from the opener with the flow's link. It returns only after the first byte has been
    // sent, so the trickle is connected before anything the opener starts afterwards.
    void see(const std::string& link) {
        port = std::stoi(param(link, "redirect_uri").substr(strlen("http://127.0.0.1:")));
        while (!sending)
            std::this_thread::yield();
    }
    ~Trickle() {
        // Must come before the join, or the destructor would wait for the rest of the trickle.
        done = true;
        if (th.joinable()) th.join();
    }
};

TEST_F(GoogleTest, ATrickledRequestHoldsNeitherCancelNorTheListener) {
    using Clock = std::chrono::steady_clock;
    {
        // A cancel while the trickle is being read ends the flow at once.
        Trickle t;
        t.start();
        // Holds the moment of the cancel as a raw tick count, since it is written on one thread
        // and read on another; it is turned back into a time point below.
        std::atomic<int64_t> set_at{0};
        std::thread canceller;
        auto r =
            acct->google_sign_in([&](const std::string& l) -> std::expected<void, std::string> {
                t.see(l);
                // Waits half a second on its own thread, so the opener can return and the flow can
                // get to reading the trickle before the cancel arrives.
                canceller = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    set_at = Clock::now().time_since_epoch().count();
                    acct->cancel.store(true);
                });
                return {};
            });
        // Taken before the join, so the time spent joining is not counted against the flow.
        auto ended = Clock::now();
        // Joined ahead of the assertions, because leaving the block with a joinable thread ends
        // the program.
        canceller.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "cancelled");
        // One second is less than the 3 s between two bytes, so a flow that only looked at the
        // flag after the next byte would fail here.
        EXPECT_LT(ended - Clock::time_point(Clock::duration(set_at.load())),
                  std::chrono::seconds(1));
    }
    {
        // Without a cancel the trickle is turned away once its deadline has passed, and the
        // browser's redirect that waited behind it still signs in.
        Trickle t;
        t.start();
        Browser b;
        b.targets = {"GET /?state={S}&code=c0de HTTP/1.1\r\n\r\n"};
        auto started = Clock::now();
        auto r = acct->google_sign_in([&](const std::string& l) {
            // The order matters: the trickle connects first, so the browser's request has to wait
            // behind it.
            t.see(l);
            return b.opener()(l);
        });
        b.th.join();
        ASSERT_TRUE(r) << r.error();
        // The browser must get the normal page even though its connection was queued while the
        // listener was busy.
        EXPECT_EQ(b.answers, std::vector<std::string>{answer(200, SIGNED_IN)});
        // The bound is a multiple of the time allowed for one request, which leaves room for the
        // trickle to use up its share and the sign-in to follow.
        EXPECT_LT(Clock::now() - started, account::REQUEST_BUDGET * 3);
    }
}

TEST(GoogleHelpers, EncodingQueryAndChallenge) {
    // Letters, digits and "-._~" pass unchanged; everything else is escaped byte by byte, so "é"
    // becomes its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(account::enc("aZ09-._~ /&=é"), "aZ09-._~%20%2F%26%3D%C3%A9");
    struct Case {
        std::string in, out;
    };
    // Hex digits count in either case. An incomplete or malformed escape such as "%4" or "%zz1"
    // stays as it is, and a byte that is not valid UTF-8, here %FF, becomes the replacement
    // character U+FFFD, written EF BF BD.
    for (const auto& c : std::vector<Case>{{"a+b", "a b"},
                                           {"%41%4a%4A", "AJJ"},
                                           {"%4", "%4"},
                                           {"%zz1", "%zz1"},
                                           {"100%", "100%"},
                                           {"%C3%A9", "\xC3\xA9"},
                                           {"%FF", "\xEF\xBF\xBD"}}) {
        EXPECT_EQ(account::dec(c.in), c.out) << c.in;
    }
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Empty pieces between "&" are skipped, a name without "=" gets an empty value, and only the
    // first "=" splits, so "c=x=y" gives "x=y". Repeated names are kept in order, which lets a
    // caller choose the first.
    EXPECT_EQ(account::parse_query("&a=1&&b&c=x=y&a=2&"),
              (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"a", "2"}}));
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(account::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

} // namespace
