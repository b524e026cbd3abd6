// The updater against a loopback HTTPS server with a CA made for the test, and minisign keys
// made with Debian's minisign: the manifest check, the signed download with its progress, the
// installs and the two commands with what they report.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/updater.hpp"
#include "desktop/updater_minisign.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/report/report.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace {

namespace up = desktop::updater;
namespace fs = std::filesystem;
using Json = platform::ipc::Json;
using support::TempDir;

// ASSERT_EQ needs a function that returns void, so the run is wrapped here. A failure message
// names the program but not its arguments.
void sh(const std::vector<std::string>& argv) {
    ASSERT_EQ(support::run_program(argv), 0) << argv[0];
}

// One request as the server saw it.
struct Seen {
    std::string path;
    std::string accept;
};

// The answer the script gives: whole response bytes, sent as they are, then the connection
// closes (so a body without a length ends with the connection).
using Script = std::function<std::string(const std::string& path)>;

// Builds the bytes of one whole response. With with_length false there is no Content-Length, and
// the client learns where the body ends only from the connection closing.
std::string reply(int status, const std::string& body, bool with_length = true,
                  const std::string& type = "application/json") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                       "\r\nConnection: close\r\n";
    if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

// A loopback HTTPS/1.1 server, one request per connection.
class TlsServer {
public:
    // Loads the certificate and key, opens the listening socket, and starts the thread last,
    // because loop() uses both ctx_ and fd_. Connections made before the first accept wait in the
    // listen queue, so the server can be used as soon as the constructor returns.
    TlsServer(const std::string& cert, const std::string& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("server certificate");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes the kernel pick a free one, so
        // tests running side by side don't collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen");
        // Reads back the port the kernel chose; url() needs it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters. The flag is set first, shutdown then wakes a blocked accept4, and join
    // waits for a request still being served. Only after that are the socket closed and the
    // context freed, since the thread uses both until it ends.
    ~TlsServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    // Replaces the answer for later requests. serve() works on its own copy, so a request already
    // being answered keeps the script it began with. A script that captures locals by reference
    // may only be called while they live.
    void script(Script s) {
        std::lock_guard lk(mu_);
        script_ = std::move(s);
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy, so a test can walk the list while the server thread goes on adding to it.
    std::vector<Seen> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    // Serves connections one after another on this single thread. A client that holds its
    // connection open delays the next one, and also the destructor's join.
    void loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // This is the usual way out: the destructor's shutdown makes accept4 fail.
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // A failed handshake, such as with a client that rejects the certificate, is dropped
            // here and leaves no entry in seen_.
            if (SSL_accept(ssl) == 1) serve(ssl);
            SSL_free(ssl);
            ::close(c);
        }
    }
    void serve(SSL* ssl) {
        std::string in;
        char buf[4096];
        // Reads up to the blank line that ends the headers, which may take several reads. A
        // request body isn't looked at, which is enough for GET.
        while (in.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            // The client left before its headers were complete, so nothing is recorded or
            // answered.
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        Seen s;
        // The path lies between the first two spaces of the request line. In "GET /pkg.deb
        // HTTP/1.1" they are at 3 and 12, so 8 characters are taken from position 4.
        auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
        s.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
        // The pattern is 10 characters long with its leading line break, hence the 10. The search
        // for the end of the value starts at + 2, past that same line break, or it would find
        // itself. The match is case-sensitive, and without the header accept stays empty.
        if (auto at = in.find("\r\nAccept: "); at != std::string::npos)
            s.accept = in.substr(at + 10, in.find("\r\n", at + 2) - at - 10);
        // The script is copied under the lock but called outside it, so a script may itself use
        // seen() or script() without a deadlock. The request is recorded before the answer goes
        // out, so a client that has its answer can rely on finding the request in seen().
        Script script;
        {
            std::lock_guard lk(mu_);
            seen_.push_back(s);
            script = script_;
        }
        // Before a test sets a script, each request gets a 404.
        std::string out = script ? script(s.path) : reply(404, "");
        // In pieces, so that a long body reaches the client as several reads.
        for (size_t off = 0; off < out.size(); off += 16384) {
            // The last piece is shorter: a response with a 700000-byte body goes out as 42 full
            // pieces and one remainder. A failed write means the client hung up, and the rest is
            // dropped.
            size_t n = std::min<size_t>(16384, out.size() - off);
            if (SSL_write(ssl, out.data() + off, static_cast<int>(n)) <= 0) return;
        }
        // Sends the TLS closing message, which lets the client tell a finished body from a cut
        // connection. That matters for replies without a Content-Length.
        SSL_shutdown(ssl);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    // Written by the thread that destroys the server and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards script_ and seen_, which the test and the server thread share. It is mutable so that
    // the const seen() can lock it.
    mutable std::mutex mu_;
    Script script_;
    std::vector<Seen> seen_;
};

// Keys, the CA and the server of one test.
struct Updater : ::testing::Test {
    // Declared first and so destroyed last: the keys and certificates stay on disk until the
    // server is gone.
    TempDir dir{"bc_updater"};
    std::string ca, pub_b64, other_pub_b64;
    std::unique_ptr<TlsServer> server;
    std::vector<std::string> log; // usage events and slot calls, in order
    // Payloads of update_progress alone, in the order they were emitted; the emitter in SetUp
    // drops other events.
    std::vector<Json> progress;
    // Held by each callback while it adds to log or progress. The tests read both without it,
    // after the updater's call has returned.
    std::mutex mu;

    // Each step needs the ones before it: the CA signs the server certificate, the server loads
    // that certificate, and settings() needs the server's port and the public key. The hooks are
    // set after that, so that what the updater does lands in log and progress instead of on the
    // machine.
    void SetUp() override {
        auto p = [&](const char* n) { return (dir / n).string(); };
        sh({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj",
            "/CN=updater test CA"});
        // The client connects by IP address, and an address is matched against an IP entry in
        // subjectAltName, so the extension file has to supply one.
        support::write_file(dir / "ext", "subjectAltName=IP:127.0.0.1\n");
        sh({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=127.0.0.1"});
        sh({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey",
            p("ca.key"), "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile",
            p("ext")});
        ca = p("ca.pem");
        server = std::make_unique<TlsServer>(p("srv.pem"), p("srv.key"));
        // -W makes a key without a password, otherwise minisign would stop to ask for one, here
        // and at each signing.
        sh({"minisign", "-G", "-W", "-p", p("k.pub"), "-s", p("k.sec")});
        // A second, unrelated pair, for signatures that are well formed but made with a key the
        // updater isn't set up with.
        sh({"minisign", "-G", "-W", "-p", p("o.pub"), "-s", p("o.sec")});
        // The whole two-line key file is encoded, comment line included, not just the key on its
        // second line.
        pub_b64 = b64(support::read_file(dir / "k.pub"));
        other_pub_b64 = b64(support::read_file(dir / "o.pub"));

        // The two callbacks write different prefixes, so a test can see whether an event went the
        // ordinary way or the blocking one.
        platform::report::set_track(
            [this](std::string_view e, Json props) {
                std::lock_guard lk(mu);
                log.push_back("track " + std::string(e) + " " + props.dump());
            },
            [this](std::string_view e, Json props) {
                std::lock_guard lk(mu);
                log.push_back("blocking " + std::string(e) + " " + props.dump());
            });
        platform::ipc::set_emitter([this](const std::string& e, const Json& payload) {
            std::lock_guard lk(mu);
            if (e == "update_progress") progress.push_back(payload);
        });
        up::set_stop_engine([this] { note("stop"); });
        // Only notes the program, so the test process isn't replaced when an install succeeds.
        up::set_restart([this](const std::string& program) {
            note("restart " + program);
            return std::string();
        });
        // Has to come after the server and the keys, which settings() reads. The two variables are
        // then cleared because is_flatpak and package_kind look at them, and a value from the
        // machine running the test would change the results.
        up::set_settings(settings());
        ::unsetenv("FLATPAK_ID");
        ::unsetenv("APPIMAGE");
    }
    // The hooks belong to the process, not to the fixture, and capture this or a test's locals.
    // They are taken out here so that nothing calls into a finished test.
    void TearDown() override {
        platform::report::set_track({}, {});
        platform::ipc::set_emitter({});
        up::set_stop_engine({});
        up::set_restart({});
        up::set_installer({});
        up::set_settings(std::nullopt);
        // The found update is process-wide too. Left in place, it would give the next test
        // something to install.
        std::lock_guard lk(up::pending()->mu);
        up::pending()->update.reset();
    }

    // Takes mu itself, so it must not be called with mu held.
    void note(const std::string& s) {
        std::lock_guard lk(mu);
        log.push_back(s);
    }
    static std::string b64(const std::string& bytes) {
        // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
        // NUL, hence the + 1. For 5 bytes that is 4 * 2 + 1 = 9 characters of room.
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
        // The returned length leaves out the NUL, so this cuts it off; 5 bytes end up as 8
        // characters.
        out.resize(static_cast<size_t>(n));
        return out;
    }
    // A fresh copy each time, which tests alter before use. The marker path is only named here:
    // until a test writes that file, the copy counts as not installed from a package.
    up::Settings settings() const {
        up::Settings s;
        s.endpoint = server->url("/downloads/update.json");
        s.pubkey = pub_b64;
        s.current = "0.1.56";
        s.ca_file = ca;
        s.marker = (dir / "packaged-as").string();
        s.program = "/usr/bin/brindlecast";
        return s;
    }
    // The .minisig text of `data` signed with key `which` ("k" or "o").
    std::string sign(const std::string& data, const std::string& which = "k", bool legacy = false,
                     const std::string& comment = "timestamp:1 file:pkg") {
        // Each call overwrites the same pkg and pkg.minisig, so the signature is returned as text
        // and stays valid for the caller after the next call.
        support::write_file(dir / "pkg", data);
        std::vector<std::string> argv{"minisign", "-S",
                                      "-s",       (dir / (which + ".sec")).string(),
                                      "-m",       (dir / "pkg").string(),
                                      "-x",       (dir / "pkg.minisig").string(),
                                      "-t",       comment};
        // The legacy kind signs the data itself, while the default signs a hash of it. The
        // verifier has to accept both.
        if (legacy) argv.push_back("-l");
        EXPECT_EQ(support::run_program(argv), 0);
        return support::read_file(dir / "pkg.minisig");
    }
    // Builds a manifest with one entry under platforms, whose signature is the .minisig text in
    // Base64 once more. The url carries the server's port, so a manifest is good only for the
    // server of its own test.
    std::string manifest(const std::string& version, const std::string& sig,
                         const std::string& extra = "") {
        Json m = Json::object();
        m["version"] = version;
        m["platforms"]["linux-x86_64"] = {{"url", server->url("/pkg.deb")},
                                          {"signature", b64(sig)}};
        std::string s = m.dump();
        // Puts extra raw members before the closing brace and supplies the comma itself:
        // "notes":"New" turns {...} into {...,"notes":"New"}. Pass extra without a leading comma.
        if (!extra.empty()) s.insert(s.size() - 1, "," + extra);
        return s;
    }
    // Serves the manifest and the package at /pkg.deb.
    void serve(const std::string& manifest_text, const std::string& package,
               bool with_length = true) {
        // Captures by value, because callers pass temporaries and the script runs later on the
        // server thread.
        server->script([=](const std::string& path) {
            if (path == "/downloads/update.json") return reply(200, manifest_text);
            if (path == "/pkg.deb")
                return reply(200, package, with_length, "application/octet-stream");
            return reply(404, "");
        });
    }
    // Gives the error text of a refused answer. If the answer was a success, the failure is
    // recorded and an empty string returned, so the caller's own comparison fails too instead of
    // throwing.
    std::string error_of(const platform::ipc::Answer& a) {
        EXPECT_FALSE(a.ok);
        return a.ok ? std::string() : std::get<Json>(a.value).get<std::string>();
    }
    // Unlike error_of, it reads the value in both cases; after a failure the caller gets the error
    // text as Json.
    Json json_of(const platform::ipc::Answer& a) {
        EXPECT_TRUE(a.ok) << (a.ok ? "" : std::get<Json>(a.value).dump());
        return std::get<Json>(a.value);
    }
};

// --- Versions ------------------------------------------------------------------------------------

TEST(UpdaterVersion, SemanticOrder) {
    // want is the sign of a compared with b. Parts compare as numbers, so 0.10.0 is above 0.9.9
    // and beta.11 above beta.2, and leading v's are ignored. Build metadata counts: 1.0.0+2 is
    // above 1.0.0, although SemVer's precedence leaves it out.
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"0.1.57", "0.1.56", 1},
        {"0.1.56", "0.1.56", 0},
        {"v9.0.0", "9.0.0", 0},
        {"vv1.0.0", "1.0.0", 0},
        {"0.1.57-beta.1", "0.1.56", 1},
        {"0.1.56-rc.1", "0.1.56", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"0.10.0", "0.9.9", 1},
        {"1.0.0+2", "1.0.0", 1},
    };
    for (auto& c : cases) {
        auto a = up::parse_version(c.a), b = up::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        int got = up::compare(*a, *b);
        // Reduces the result to -1, 0 or 1, since compare promises a sign and not a size.
        EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
        // With the arguments swapped the sign has to flip, which also covers the opposite of each
        // case without listing it.
        EXPECT_EQ(-((got > 0) - (got < 0)), (up::compare(*b, *a) > 0) - (up::compare(*b, *a) < 0));
    }
    // These include missing or empty parts and numbers with a leading zero, both in the core
    // (01.2.3) and in the pre-release (1.2.3-01).
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                            "1.2.3-a..b", "-1.2.3"})
        EXPECT_FALSE(up::parse_version(bad)) << bad;
}

// --- Signatures ----------------------------------------------------------------------------------

TEST_F(Updater, SignaturesOfBothKindsAndWhatTheyRefuse) {
    auto key = desktop::updater::minisign::parse_public_key(pub_b64);
    // Calling error() in the message is fine here: gtest evaluates what is streamed only when the
    // check fails.
    ASSERT_TRUE(key) << key.error();
    std::string data = "a package\n";
    std::string prehashed = sign(data), legacy = sign(data, "k", true);
    std::string other = sign(data, "o");
    std::string comment_changed = prehashed;
    // The replacement has the same length and touches only the comment. The signature over the
    // data still holds, so only the separate check of the trusted comment can catch it.
    comment_changed.replace(comment_changed.find("file:pkg"), 8, "file:pkh");

    struct Case {
        const char* name;
        std::string data, sig;
        const char* error; // nullptr: accepted
    } cases[] = {
        {"prehashed", data, b64(prehashed), nullptr},
        {"legacy", data, b64(legacy), nullptr},
        {"the .minisig text itself", data, prehashed, nullptr},
        {"one byte changed", "a packagf\n", b64(prehashed), "doesn't match"},
        {"legacy, one byte changed", "a packagf\n", b64(legacy), "doesn't match"},
        {"another key", data, b64(other), "another key"},
        {"trusted comment changed", data, b64(comment_changed), "trusted comment"},
        {"not Base64", data, "%%%", "Base64"},
        {"empty", data, "", "minisign signature"},
    };
    for (auto& c : cases) {
        // The signature may come as Base64 or as the .minisig text itself. On success verify
        // returns the trusted comment, which is the one sign() passes with -t.
        auto r = desktop::updater::minisign::verify(*key, c.data, c.sig);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
            if (r) {
                EXPECT_EQ(*r, "timestamp:1 file:pkg") << c.name;
            }
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
    // The key as configured is Base64 of the two-line file, 152 characters for minisign's keys.
    EXPECT_EQ(pub_b64.size(), 152u);
    EXPECT_FALSE(desktop::updater::minisign::parse_public_key(""));
    // The layout of the file is right, but its key line holds only four characters, so the length
    // of the key has to be checked as well.
    EXPECT_FALSE(desktop::updater::minisign::parse_public_key(b64("untrusted comment: x\nRWQ=\n")));
}

// --- The check -----------------------------------------------------------------------------------

TEST_F(Updater, CheckReadsTheManifest) {
    // No real signature: check() passes it on without verifying it. That happens at install, once
    // there is a package to verify.
    std::string sig = b64("sig");
    // The flat form of the manifest, with url and signature beside version instead of under
    // platforms. Here extra brings its own leading comma, unlike in manifest().
    auto entry = [&](const std::string& v, const std::string& extra = "") {
        return "{\"version\":\"" + v + "\",\"url\":\"" + server->url("/p") + "\",\"signature\":\"" +
               sig + "\"" + extra + "}";
    };
    // The date is the one written in pub_date, not converted to UTC: 23:30 on May 1 at -05:00 is
    // already May 2 in UTC, but May 1 is wanted. Notes are kept with their spaces unless they are
    // entirely blank, and 30 February is refused although its form is right.
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* want; // UpdateInfo JSON, "null", or the start of an error
    } cases[] = {
        {"no content", 204, "", "null"},
        {"same version", 200, entry("0.1.56"), "null"},
        {"older", 200, entry("0.1.9"), "null"},
        {"pre-release of the running version", 200, entry("0.1.56-rc.1"), "null"},
        {"newer, nothing else", 200, entry("0.1.57"),
         R"({"version":"0.1.57","current":"0.1.56","notes":null,"date":null})"},
        {"v prefix", 200,
         entry("v9.0.0", R"(,"notes":"  Faster.\n","pub_date":"2024-05-01T23:30:00-05:00")"),
         R"({"version":"9.0.0","current":"0.1.56","notes":"  Faster.\n","date":"2024-05-01"})"},
        {"blank notes", 200,
         entry("1.0.0", R"(,"notes":" \n\t ","pub_date":"2024-12-31T00:00:00.5Z")"),
         R"({"version":"1.0.0","current":"0.1.56","notes":null,"date":"2024-12-31"})"},
        {"server error", 500, "oops", "the update server answered 500"},
        {"not JSON", 200, "<html>", "the update manifest isn't JSON"},
        {"no version", 200, "{\"url\":\"https://x/\",\"signature\":\"s\"}",
         "the update manifest has no version"},
        {"bad version", 200, entry("1.0"), "the update manifest's version 1.0"},
        {"bad date", 200, entry("1.0.0", R"(,"pub_date":"2024-02-30T00:00:00Z")"),
         "the update manifest's pub_date"},
        {"no package", 200, "{\"version\":\"1.0.0\"}", "the update manifest has no package"},
        {"no entry for us", 200,
         R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":"s"}}})",
         "the update manifest has no package for linux-x86_64"},
    };
    for (auto& c : cases) {
        // Capturing c by reference works because the script is replaced in each round and called
        // only while check() runs.
        server->script([&](const std::string&) { return reply(c.status, c.body); });
        auto r = up::check(settings(), up::Kind::None);
        std::string want = c.want;
        // Nothing newer is a success with an empty optional inside, which is different from an
        // error.
        if (want == "null") {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_FALSE(*r) << c.name;
        } else if (want.front() == '{') {
            ASSERT_TRUE(r && *r) << c.name << ": " << (r ? "null" : r.error());
            EXPECT_EQ(up::update_info(**r).dump(), want) << c.name;
            EXPECT_EQ((*r)->url, server->url("/p"));
        } else {
            ASSERT_FALSE(r) << c.name;
            // Only the start is compared, so an error may add details after it.
            EXPECT_TRUE(r.error().starts_with(want)) << c.name << ": " << r.error();
        }
    }
    // Looks at the requests of all cases together: a check fetches the manifest and leaves the
    // package alone.
    for (auto& s : server->seen()) {
        EXPECT_EQ(s.path, "/downloads/update.json");
        EXPECT_EQ(s.accept, "application/json");
    }
}

// With a deb entry and a plain one on offer, the deb kind takes its own. There is no AppImage
// entry, so that kind falls back to linux-x86_64.
TEST_F(Updater, CheckPrefersThePackageKindThenThePlatform) {
    std::string m = R"({"version":"1.0.0","platforms":{
        "linux-x86_64":{"url":"https://h/plain","signature":"a"},
        "linux-x86_64-deb":{"url":"https://h/deb","signature":"b"}}})";
    server->script([&](const std::string&) { return reply(200, m); });
    auto deb = up::check(settings(), up::Kind::Deb);
    auto image = up::check(settings(), up::Kind::AppImage);
    ASSERT_TRUE(deb && *deb && image && *image);
    EXPECT_EQ((*deb)->url, "https://h/deb");
    EXPECT_EQ((*image)->url, "https://h/plain");
}

TEST_F(Updater, CheckTrustsOnlyVerifiedCertificates) {
    server->script([&](const std::string&) { return reply(204, ""); });
    auto s = settings();
    // The server and its answer stay good, so the missing CA is the only reason left for the check
    // to fail.
    s.ca_file.clear(); // the system's anchors do not know the test CA
    auto r = up::check(s, up::Kind::None);
    ASSERT_FALSE(r);
    s.endpoint = "http://127.0.0.1:1/downloads/update.json";
    r = up::check(s, up::Kind::None);
    ASSERT_FALSE(r);
    // The message has to name https, so a mere failure to connect to that port wouldn't pass.
    EXPECT_NE(r.error().find("https"), std::string::npos);
}

TEST_F(Updater, CheckCommandKeepsAndDropsTheUpdate) {
    std::string sig = sign("x");
    serve(manifest("0.2.0", sig, R"("notes":"New")"), "x");
    auto info = json_of(up::check_update(true));
    EXPECT_EQ(info.dump(), R"({"version":"0.2.0","current":"0.1.56","notes":"New","date":null})");
    EXPECT_EQ(log, std::vector<std::string>{
                       R"(track update_available {"manual":true,"version":"0.2.0"})"});
    {
        // Locked only for these reads, and released at the end of the block before the next
        // check_update, which may change the update.
        std::lock_guard lk(up::pending()->mu);
        ASSERT_TRUE(up::pending()->update);
        EXPECT_EQ(up::pending()->update->version, "0.2.0");
    }
    // A failed check keeps what was found.
    server->script([](const std::string&) { return reply(503, ""); });
    // The answer is now a 503. An update found earlier can still be installed after a passing
    // network failure.
    EXPECT_TRUE(error_of(up::check_update(false)).starts_with("Couldn't check for updates: "));
    EXPECT_TRUE(up::pending()->update);
    // Finding nothing drops it, so there is nothing to install.
    serve(manifest("0.1.56", sig), "x");
    EXPECT_TRUE(json_of(up::check_update(false)).is_null());
    EXPECT_FALSE(up::pending()->update);
    EXPECT_EQ(error_of(up::install_update()), "No update to install. Check again.");
    // The one entry is the update_available from the first check. A stopped voice would have added
    // "stop".
    EXPECT_EQ(log.size(), 1u); // no more usage events, and the voice was not stopped
}

TEST_F(Updater, InsideAFlatpakNothingIsAsked) {
    ::setenv("FLATPAK_ID", "", 1);
    EXPECT_TRUE(up::is_flatpak());
    // Null although the settings name a working endpoint; the request count below shows that the
    // server wasn't contacted.
    EXPECT_TRUE(json_of(up::check_update(true)).is_null());
    ::unsetenv("FLATPAK_ID");
    EXPECT_EQ(server->seen().size(), 0u);
    // Passing a path in the test directory keeps the result independent of the machine. The file's
    // presence alone turns the answer to true.
    EXPECT_FALSE(up::is_flatpak((dir / "flatpak-info").string()));
    support::write_file(dir / "flatpak-info", "[Application]\n");
    EXPECT_TRUE(up::is_flatpak((dir / "flatpak-info").string()));
}

// A build without an update address (every build but the maker's) has nothing to look for:
// the page's check at every start answers null, not an error it would report.
TEST_F(Updater, BuildWithoutEndpointFindsNothingAndOneWithoutAKeyRefuses) {
    auto s = settings();
    s.endpoint.clear();
    up::set_settings(s);
    for (bool manual : {false, true}) {
        auto a = up::check_update(manual);
        EXPECT_TRUE(a.ok) << manual;
        EXPECT_TRUE(json_of(a).is_null()) << manual;
    }
    s = settings();
    // This text doesn't parse as a key. The refusal comes before any request is made, which the
    // count of zero at the end confirms.
    s.pubkey = "bm90IGEga2V5";
    up::set_settings(s);
    EXPECT_EQ(error_of(up::check_update(false)), "the update key isn't a minisign public key");
    EXPECT_EQ(server->seen().size(), 0u);
}

// --- The install ---------------------------------------------------------------------------------

std::string package_bytes(size_t n) {
    // A fixed pattern that begins 7, 138, 13. As 131 is odd, each run of 256 bytes holds every
    // byte value once, zero included, so code that treats the package as text would show.
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return p;
}

TEST_F(Updater, InstallStopsDownloadsVerifiesInstallsAndRestarts) {
    // Big enough to arrive in more than one read, which the progress checks below need.
    std::string pkg = package_bytes(700000);
    serve(manifest("0.2.0", sign(pkg)), pkg);
    std::string installed;
    up::set_installer(
        [&](up::Kind, const std::string& bytes) -> std::expected<std::string, std::string> {
            note("install");
            installed = bytes;
            return std::string("/usr/bin/brindlecast");
        });
    ASSERT_TRUE(up::check_update(false).ok);
    // Drops the update_available event of the check, so the log holds only what the install does.
    log.clear();
    auto a = up::install_update();
    EXPECT_TRUE(a.ok) << std::get<Json>(a.value).dump();
    EXPECT_EQ(installed, pkg);
    // The order is the point: the voice stops first, the installer runs before success is
    // reported, and the event takes the blocking way because the restart comes right after it.
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "install",
                                             R"(blocking update_installed {"version":"0.2.0"})",
                                             "restart /usr/bin/brindlecast"}));
    // One event per chunk, growing to the whole package, each with the announced length.
    ASSERT_GE(progress.size(), 2u);
    uint64_t last = 0;
    for (auto& p : progress) {
        // The 14 characters are the opening brace, the quoted name and the colon, so this pins
        // downloaded as the first member.
        EXPECT_EQ(p.dump().substr(0, 14), R"({"downloaded":)");
        // Strictly greater, starting from 0, so an event for an empty chunk or a repeated count
        // would fail.
        EXPECT_GT(p["downloaded"].get<uint64_t>(), last);
        last = p["downloaded"].get<uint64_t>();
        EXPECT_EQ(p["total"], pkg.size());
    }
    EXPECT_EQ(last, pkg.size());
    auto seen = server->seen();
    EXPECT_EQ(seen.back().path, "/pkg.deb");
    EXPECT_EQ(seen.back().accept, "application/octet-stream");
    // A successful install uses up the pending update, so a second call has nothing left.
    EXPECT_EQ(error_of(up::install_update()), "No update to install. Check again.");
}

TEST_F(Updater, FailedDownloadsAndSignaturesNeverInstall) {
    std::string pkg = package_bytes(100000);
    std::string good = sign(pkg);
    std::string tampered = pkg;
    // Flips one bit and keeps the size, so a length check can't notice it and only the signature
    // can.
    tampered[5000] ^= 1;
    struct Case {
        const char* name;
        std::string sig;
        Script script;
        const char* error;
    } cases[] = {
        {"changed package", good,
         [&](const std::string&) { return reply(200, tampered, true, "application/octet-stream"); },
         "doesn't match"},
        {"wrong key", sign(pkg, "o"),
         [&](const std::string&) { return reply(200, pkg, true, "application/octet-stream"); },
         "another key"},
        {"truncated", good,
         [&](const std::string&) {
             std::string r = reply(200, pkg, true, "application/octet-stream");
             // Cuts the end of the body but leaves the header, so 100000 bytes are announced and
             // 70000 arrive before the connection closes.
             return r.substr(0, r.size() - 30000);
         },
         "bytes"},
        {"not found", good, [&](const std::string&) { return reply(404, "gone"); },
         "Download request failed with status: 404"},
    };
    bool installed = false;
    up::set_installer([&](up::Kind, const std::string&) -> std::expected<std::string, std::string> {
        installed = true;
        return std::string("/x");
    });
    for (auto& c : cases) {
        std::string m = manifest("0.3.0", c.sig);
        // The check needs only the manifest. The script below then takes over and answers /pkg.deb
        // with the failure of this case.
        serve(m, "");
        ASSERT_TRUE(up::check_update(false).ok) << c.name;
        server->script([&](const std::string& path) {
            return path == "/pkg.deb" ? c.script(path) : reply(200, m);
        });
        log.clear();
        std::string e = error_of(up::install_update());
        EXPECT_TRUE(e.starts_with("The update didn't install: ")) << c.name << ": " << e;
        EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
        EXPECT_FALSE(installed) << c.name;
        // The voice has already been stopped when the download fails, and the failure goes out as
        // an ordinary event, not a blocking one.
        EXPECT_EQ(log,
                  (std::vector<std::string>{"stop", R"(track update_failed {"version":"0.3.0"})"}))
            << c.name;
        // A failed install also drops the update, so another try has to begin with a new check.
        EXPECT_FALSE(up::pending()->update) << c.name;
    }
}

TEST_F(Updater, ProgressWithoutAnnouncedLengthHasNoTotal) {
    std::string pkg = package_bytes(50000);
    // The last argument leaves out Content-Length, so the package ends with the connection.
    serve(manifest("0.2.0", sign(pkg)), pkg, false);
    up::set_installer([](up::Kind, const std::string&) -> std::expected<std::string, std::string> {
        return std::string("/x");
    });
    ASSERT_TRUE(up::check_update(false).ok);
    ASSERT_TRUE(up::install_update().ok);
    ASSERT_FALSE(progress.empty());
    // An unknown total is null, not 0 or the bytes so far; downloaded still counts up to the full
    // size.
    for (auto& p : progress)
        EXPECT_TRUE(p["total"].is_null());
    EXPECT_EQ(progress.back()["downloaded"], pkg.size());
}

TEST_F(Updater, ACopyFromNoPackageDoesNotInstall) {
    std::string pkg = "p";
    serve(manifest("0.2.0", sign(pkg)), pkg);
    ASSERT_TRUE(up::check_update(false).ok);
    // No installer hook is set here, so the updater's own one runs. SetUp left no marker file and
    // no APPIMAGE, which makes this a copy from no package.
    std::string e = error_of(up::install_update());
    EXPECT_NE(e.find("wasn't installed from a package"), std::string::npos) << e;
}

// --- Package kinds and the installers ------------------------------------------------------------

TEST_F(Updater, PackageKindFromThePackagesMarkOrAppImage) {
    // nullopt means no marker file at all, while an empty string means a file with nothing in it.
    // The line break after deb is optional, and a mark other than deb counts as none.
    struct Case {
        std::optional<std::string> mark;
        up::Kind kind;
    } cases[] = {
        {std::nullopt, up::Kind::None}, {"deb\n", up::Kind::Deb}, {"deb", up::Kind::Deb},
        {"rpm\n", up::Kind::None},      {"", up::Kind::None},
    };
    auto s = settings();
    for (const auto& c : cases) {
        // Clears the mark of the round before; removing a file that isn't there is no error.
        fs::remove(s.marker);
        if (c.mark) support::write_file(s.marker, *c.mark);
        EXPECT_EQ(up::package_kind(s), c.kind) << c.mark.value_or("(none)");
    }
    // Without a given mark, the one beside the program: a copy elsewhere has none.
    s.marker.clear();
    // The mark is found relative to the program: from <root>/usr/bin/brindlecast to
    // <root>/usr/share/brindlecast/packaged-as. That is how a copy placed elsewhere doesn't pass
    // for the packaged one.
    s.program = (dir / "usr" / "bin" / "brindlecast").string();
    EXPECT_EQ(up::marker_beside(s.program),
              (dir / "usr" / "share" / "brindlecast" / "packaged-as").string());
    EXPECT_EQ(up::package_kind(s), up::Kind::None);
    support::write_file(up::marker_beside(s.program), "deb\n");
    EXPECT_EQ(up::package_kind(s), up::Kind::Deb);
    s.program = "/usr/local/bin/brindlecast";
    EXPECT_EQ(up::package_kind(s), up::Kind::None);
    ::setenv("APPIMAGE", "/tmp/Brindlecast.AppImage", 1);
    // The variable alone decides here, as the program in s has no mark beside it.
    EXPECT_EQ(up::package_kind(s), up::Kind::AppImage);
    ::unsetenv("APPIMAGE");
}

// A restart runs the installed program with the arguments this one was started with.
TEST(UpdaterRestart, KeepsTheProgramsArguments) {
    using V = std::vector<std::string>;
    using namespace std::string_literals;
    // Arguments are separated by NULs, and the first is replaced by the installed program. Empty
    // arguments are kept and the last NUL may be missing. The s suffix is needed, since a plain
    // literal would end at the first NUL. A digit from 0 to 7 right after \0 would become part of
    // the escape.
    struct Case {
        std::string cmdline;
        V want;
    } cases[] = {
        {"brindlecast\0"s, V{"/usr/bin/brindlecast"}},
        {"brindlecast\0--speak-box\0"s, V{"/usr/bin/brindlecast", "--speak-box"}},
        {"/old/brindlecast\0a b\0\0--x=1\0"s, V{"/usr/bin/brindlecast", "a b", "", "--x=1"}},
        {"brindlecast\0--speak-box"s, V{"/usr/bin/brindlecast", "--speak-box"}},
        {""s, V{"/usr/bin/brindlecast"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(up::restart_command("/usr/bin/brindlecast", c.cmdline), c.want)
            << ::testing::PrintToString(c.cmdline);
}

TEST_F(Updater, DebInstallRunsThePackageManagerOnTheVerifiedFile) {
    // A stand-in for dpkg and pkexec that records its arguments and the file it was given.
    std::string rec = (dir / "args").string();
    std::string fake = (dir / "fake").string();
    // Writes its own path and its arguments one per line, then copies the file named last, since
    // the installer deletes that file later. FAKE_RC sets the exit status, 0 by default.
    support::write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + rec +
                                  "\nfor a; do last=$a; done\ncp \"$last\" " + rec +
                                  ".pkg\nexit ${FAKE_RC:-0}\n");
    ::chmod(fake.c_str(), 0755);
    // As root the package manager is run directly, giving fake, -i, file. Otherwise pkexec is run
    // with dpkg as its first argument, and as both are the same script its path shows up twice.
    struct Case {
        bool root;
        std::string want_prefix;
    } cases[] = {{true, fake + "\n-i\n"}, {false, fake + "\n" + fake + "\n-i\n"}};
    for (auto& c : cases) {
        up::DebInstall how{
            .dpkg = fake, .pkexec = fake, .as_root = c.root, .program = "/usr/bin/brindlecast"};
        auto r = up::install_deb("deb bytes", how);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "/usr/bin/brindlecast");
        std::string args = support::read_file(rec);
        EXPECT_TRUE(args.starts_with(c.want_prefix)) << args;
        // Read from the script's copy, which shows that the file held the right bytes while the
        // package manager ran.
        EXPECT_EQ(support::read_file(rec + ".pkg"), "deb bytes");
        // The temporary package is gone afterwards.
        std::string file = args.substr(c.want_prefix.size());
        // Removes the line break printf put after the last argument, leaving the bare path.
        file.pop_back();
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
    ::setenv("FAKE_RC", "1", 1);
    // The script inherits FAKE_RC from this process, so it exits with 1 and the installer has to
    // report that status.
    auto r = up::install_deb("x", {.dpkg = fake, .pkexec = fake, .as_root = true, .program = "/p"});
    ::unsetenv("FAKE_RC");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the package manager failed (exit status 1)");
}

TEST_F(Updater, AppImageInstallReplacesTheFile) {
    auto path = (dir / "Brindlecast.AppImage").string();
    support::write_file(path, "old");
    auto r = up::install_appimage("new image", path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(support::read_file(path), "new image");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The new file has to be executable, whatever mode the old one had.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    size_t files = 0;
    // Adds 1 for each name that begins with the AppImage's own, so a leftover with a suffix would
    // make it 2.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path))
        files += e.path().filename().string().starts_with("Brindlecast.AppImage");
    EXPECT_EQ(files, 1u); // no temporary file left beside it
}

} // namespace
