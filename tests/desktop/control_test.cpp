// The control server in this process, driven over real loopback sockets: its settings file and
// port choice, switching off and new tokens, the relay's waits and ids, the request reader's
// refusals, and the protocol client's scenarios (discovery, refusals, relay, event stream,
// audio socket). Each case runs in a process of its own, since the server is made once.
#include <gtest/gtest.h>

#include <poll.h>

#include <sys/stat.h>

#include <cmath>
#include <future>
#include <regex>

#include "desktop/control_http.hpp"
#include "desktop/control_server.hpp"
#include "tests/desktop/control_fixture.hpp"
#include "tests/support/deep.hpp"
#include "tests/support/full_disk.hpp"

namespace {

using namespace control_fixture;

control::Timing quick() {
    control::Timing t;
    t.relay_wait = std::chrono::milliseconds(1500);
    t.ping_after = std::chrono::milliseconds(300);
    return t;
}

// A listener on one of the server's ports, held by the test. The ports lie in the range the
// system hands out to outgoing connections, so another program's connection may hold one for
// a moment: binding is tried again for a while.
struct Taken {
    int fd = -1;
    explicit Taken(uint16_t port) {
        for (int i = 0; i < 100 && fd < 0; ++i) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Earlier cases leave closed connections on these ports behind.
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::listen(fd, 1) != 0) {
                ::close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~Taken() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(ControlFile, ReadingTakesOnlyWholeValidFiles) {
    using control::Config;
    struct Case {
        const char* text;
        Config want;
    } cases[] = {
        {R"({"enabled": true})", {true, false, 0, ""}},
        {R"({"enabled":false,"audio":true,"port":59131,"token":"abc","other":[1]})",
         {false, true, 59131, "abc"}},
        {" \n{\"enabled\": true, \"port\": 65535}\n ", {true, false, 65535, ""}},
        {R"({"audio": true, "token": "old"})", {}},    // no "enabled"
        {R"({"enabled": true, "enabled": true})", {}}, // a key twice
        {R"({"enabled": true, "port": 65536})", {}},   // out of range
        {R"({"enabled": true, "port": -1})", {}},
        {R"({"enabled": true, "port": 80.5})", {}},
        {R"({"enabled": "yes"})", {}},
        {R"({"enabled": true, "token": 5})", {}},
        {R"({"enabled": true} x)", {}}, // trailing text
        {R"([true])", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(control::parse_config(c.text), c.want) << c.text;

    EXPECT_EQ(
        control::config_text({true, false, 59129, "t"}),
        "{\n  \"enabled\": true,\n  \"audio\": false,\n  \"port\": 59129,\n  \"token\": \"t\"\n}");
    std::string a = control::make_token(), b = control::make_token();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"
                                               "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
        << a;
    EXPECT_NE(a, b);
}

TEST(ControlServer, BeforeStartUpEveryCallIsEmpty) {
    EXPECT_FALSE(control::settings());
    EXPECT_FALSE(control::set(true, true));
    EXPECT_FALSE(control::reset_token());
    control::reply(1, true, nullptr);
    EXPECT_TRUE(control::event("x", nullptr));
    control::level(0.5f);
}

TEST(ControlServer, WithoutAFileItStaysOff) {
    Server s;
    s.start();
    auto st = s.settings();
    EXPECT_FALSE(st.enabled);
    EXPECT_FALSE(st.audio);
    EXPECT_EQ(st.port, 0);
    EXPECT_EQ(st.token, "");
    EXPECT_FALSE(st.listening);
    EXPECT_FALSE(st.error);
    EXPECT_EQ(st.file, (s.dir / "control.json").string());
    EXPECT_FALSE(fs::exists(s.dir / "control.json"));
}

TEST(ControlServer, AnEnabledFileBindsTheFirstPortAndSavesAPrivateToken) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start();
    auto st = s.settings();
    ASSERT_TRUE(st.listening);
    EXPECT_EQ(st.port, 59129);
    EXPECT_EQ(st.token.size(), 64u);
    EXPECT_EQ(read_text(s.dir / "control.json"),
              control::config_text({true, false, 59129, st.token}));
    struct stat info {};
    ASSERT_EQ(::stat((s.dir / "control.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    // The temporary the file was written through is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 1);

    std::string info_answer = get(st.port, "/v1");
    EXPECT_EQ(info_answer,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Content-Length: 69\r\nConnection: close\r\n\r\n"
              R"({"app":"Brindlecast","audio":false,"enabled":true,"version":"0.1.56"})");
}

TEST(ControlServer, TakenPortsAreSkippedAndAllTakenIsReported) {
    Taken preferred(59131), first(59129);
    if (preferred.fd < 0 || first.fd < 0) GTEST_SKIP() << "another program holds a port";
    {
        Server s;
        s.write_config(R"({"enabled": true, "port": 59131})");
        s.start();
        // The next candidate in order, unless another program holds that one for a moment.
        uint16_t port = s.port();
        EXPECT_TRUE(port >= 59130 && port <= 59138 && port != 59131) << port;
        EXPECT_EQ(control::parse_config(read_text(s.dir / "control.json")).port, port);
    }
}

TEST(ControlServer, NoFreePortLeavesItNotListeningWithTheError) {
    std::vector<std::unique_ptr<Taken>> all;
    for (uint16_t p = 59129; p <= 59138; ++p) {
        all.push_back(std::make_unique<Taken>(p));
        if (all.back()->fd < 0) GTEST_SKIP() << "another program holds port " << p;
    }
    Server s;
    s.write_config(R"({"enabled": true, "port": 8080, "token": "keep"})");
    Taken web(8080);
    s.start();
    auto st = s.settings();
    EXPECT_FALSE(st.listening);
    EXPECT_EQ(st.error, "Ports 59129\u201359138 are all in use");
    EXPECT_EQ(s.errors(), std::vector<std::string>{"background error in api_listen: no free port"});
    // Freed ports are tried again on the next switch-on.
    all.clear();
    auto again = control::set(true, false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->listening);
    EXPECT_EQ(again->error, std::nullopt);
    EXPECT_EQ(again->token, "keep");
}

TEST(ControlServer, SwitchingOffClosesStreamsAndKeepsTheSocket) {
    Server s;
    s.write_config(R"({"enabled": true, "audio": true})");
    s.start();
    uint16_t port = s.port();
    std::string token = s.token();
    int stream = connect_to(port);
    send_all(stream, "GET /v1/events HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    std::string head(114, '\0');
    ASSERT_EQ(::recv(stream, head.data(), head.size(), MSG_WAITALL), 114);

    auto st = control::set(false, true);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->listening);
    EXPECT_EQ(read_to_end(stream), "") << "the stream ends";
    ::close(stream);
    EXPECT_EQ(body_of(get(port, "/v1")),
              R"({"app":"Brindlecast","audio":true,"enabled":false,"version":"0.1.56"})");
    EXPECT_EQ(
        body_of(get(port, "/v1/state", token)),
        R"({"error":{"code":"disabled","message":"Control from other apps is off in Brindlecast Settings"}})");
    EXPECT_EQ(control::parse_config(read_text(s.dir / "control.json")),
              (control::Config{false, true, port, token}));

    // Switching on twice binds nothing new; every call is a usage event.
    control::set(true, false);
    control::set(true, false);
    EXPECT_EQ(s.port(), port);
    auto events = s.tracked("api_settings");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(platform::json::dump(events[0].props), R"({"audio":true,"enabled":false})");
    EXPECT_EQ(
        body_of(get(port, "/v1/audio?voice=natural", token)),
        R"({"error":{"code":"audio_disabled","message":"Using voices from other apps is off in Brindlecast Settings"}})");
}

// Reads one WebSocket frame's opcode and payload (server frames are not masked).
std::pair<int, std::string> ws_frame(int fd) {
    unsigned char h[2];
    if (::recv(fd, h, 2, MSG_WAITALL) != 2) return {-1, ""};
    uint64_t n = h[1] & 0x7F;
    if (n == 126) {
        unsigned char e[2];
        ::recv(fd, e, 2, MSG_WAITALL);
        n = uint64_t(e[0]) << 8 | e[1];
    } else if (n == 127) {
        unsigned char e[8];
        ::recv(fd, e, 8, MSG_WAITALL);
        n = 0;
        for (unsigned char c : e)
            n = n << 8 | c;
    }
    std::string payload(n, '\0');
    if (n && ::recv(fd, payload.data(), n, MSG_WAITALL) != ssize_t(n)) return {-1, ""};
    return {h[0] & 0x0F, payload};
}

int open_audio(uint16_t port, const std::string& token) {
    int fd = connect_to(port);
    send_all(fd, "GET /v1/audio?voice=natural HTTP/1.1\r\nAuthorization: Bearer " + token +
                     "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
        head.push_back(c);
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                    "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    auto [op, ready] = ws_frame(fd);
    EXPECT_EQ(op, 1);
    EXPECT_EQ(
        ready,
        R"({"channels":1,"format":"f32le","latency_ms":0.0,"rate":48000,"type":"ready","voice":"natural"})");
    return fd;
}

// Waits (bounded) until every audio session the server ran has ended on its side.
bool sessions_ended() {
    auto c = control::instance();
    for (int i = 0; i < 10000 && c->audio_sessions.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c->audio_sessions.load() == 0;
}

// A client frame: final, masked (the mask is fixed; it only has to be there).
void ws_send(int fd, int opcode, const std::string& payload) {
    std::string f;
    f.push_back(char(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126) {
        f.push_back(char(0x80 | n));
    } else if (n < 65536) {
        f.push_back(char(0x80 | 126));
        f.push_back(char(n >> 8));
        f.push_back(char(n & 0xFF));
    } else {
        f.push_back(char(0x80 | 127));
        for (int k = 7; k >= 0; --k)
            f.push_back(char((uint64_t(n) >> (8 * k)) & 0xFF));
    }
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i)
        f.push_back(char(payload[i] ^ mask[i % 4]));
    send_all(fd, f);
}

// Opens an audio session and answers the server's first words: the HTTP answer's status line
// when it refused, else the first WebSocket message's text.
std::string first_words(uint16_t port, const std::string& token, const std::string& query,
                        bool with_key = true) {
    int fd = connect_to(port);
    send_all(fd, "GET /v1/audio" + query + " HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n" +
                     (with_key ? "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" : "") + "\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
        head.push_back(c);
    std::string out;
    if (!head.starts_with("HTTP/1.1 101 ")) {
        out = head.substr(0, head.find("\r\n")) + " " + read_to_end(fd);
    } else {
        out = ws_frame(fd).second;
        // An error is followed by a close frame; a ready session waits for audio.
        if (out.find(R"("type":"error")") != std::string::npos) {
            auto [op, rest] = ws_frame(fd);
            if (op == 8) out += " +close" + std::to_string(rest.size());
        }
    }
    ::close(fd);
    return out;
}

TEST(ControlAudio, SessionStartsFollowTheQueryAndTheVoice) {
    Server s;
    s.write_config(R"({"enabled": true, "audio": true})");
    s.start();
    uint16_t port = s.port();
    std::string token = s.token();
    auto ready = [](const std::string& rate, const std::string& voice, const std::string& ms) {
        return R"({"channels":1,"format":"f32le","latency_ms":)" + ms + R"(,"rate":)" + rate +
               R"(,"type":"ready","voice":")" + voice + "\"}";
    };
    auto error = [](const std::string& code, const std::string& message) {
        return R"({"code":")" + code + R"(","message":")" + message +
               R"(","type":"error"} +close0)";
    };
    struct Case {
        std::string query, want;
        bool key = true;
    } cases[] = {
        {"?voice=natural",
         "HTTP/1.1 400 Bad Request "
         R"({"error":{"code":"bad_request","message":"Expected a WebSocket upgrade"}})",
         false},
        {"?voice=natural&rate=abc", ready("48000", "natural", "0.0")},
        {"?voice=natural&rate=", ready("48000", "natural", "0.0")},
        {"?voice=natural&rate=%2B16000", ready("16000", "natural", "0.0")},
        {"?voice=natural&rate=8000", ready("8000", "natural", "0.0")},
        {"?voice=natural&rate=192000", ready("192000", "natural", "0.0")},
        {"?voice=megaphone", ready("48000", "megaphone", "5.3333335")},
        {"?voice=natural&rate=7999", error("bad_args", "rate must be 8000\u2013192000")},
        {"?voice=natural&rate=192001", error("bad_args", "rate must be 8000\u2013192000")},
        {"?rate=1", error("bad_args", "Add ?voice=<id> (see POST /v1/voice.list)")},
        {"?voice=nobody", error("not_downloaded", "Voice nobody isn't installed")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_words(port, token, c.query, c.key), c.want) << c.query;
        ASSERT_TRUE(sessions_ended()) << c.query;
    }
    // None of them is still counted: two sessions open.
    int a = open_audio(port, token), b = open_audio(port, token);
    EXPECT_EQ(first_words(port, token, "?voice=natural"),
              "HTTP/1.1 409 Conflict "
              R"({"error":{"code":"busy","message":"Too many audio sessions at once"}})");
    ::close(a);
    ::close(b);
}

// A client that sent a bad frame and then falls silent never answers the close: its session
// must not wait for that answer, or two such clients hold both slots until the idle limit.
TEST(ControlAudio, ABadFrameEndsTheSessionAtOnce) {
    Server s;
    s.write_config(R"({"enabled": true, "audio": true})");
    s.start(); // the idle limit stays at its 120 s
    uint16_t port = s.port();
    std::string token = s.token();
    std::vector<int> silent;
    for (int k = 0; k < 2; ++k) {
        int fd = open_audio(port, token);
        ws_send(fd, 2, std::string(6, '\0'));
        EXPECT_EQ(ws_frame(fd),
                  std::make_pair(1, std::string(R"({"code":"bad_args","message":"Binary frames )"
                                                R"(are mono float32 little-endian samples",)"
                                                R"("type":"error"})")));
        EXPECT_EQ(ws_frame(fd), std::make_pair(8, std::string()));
        silent.push_back(fd); // neither answers the close nor closes
    }
    ASSERT_TRUE(sessions_ended()) << "the silent clients still hold their slots";
    EXPECT_TRUE(s.tracked("api_audio_session").empty()) << "failed sessions send no usage event";
    for (int fd : silent)
        EXPECT_EQ(read_to_end(fd), "") << "the server closed its side";
    int third = open_audio(port, token);
    ws_send(third, 2, std::string(4800 * 4, '\0'));
    EXPECT_EQ(ws_frame(third).first, 2) << "the third session converts";
    ::close(third);
    for (int fd : silent)
        ::close(fd);
}

TEST(ControlAudio, AnIdleSessionEndsAndReportsItsSeconds) {
    Server s;
    s.write_config(R"({"enabled": true, "audio": true})");
    control::Timing t;
    t.audio_idle = std::chrono::milliseconds(2000);
    s.start(t);
    int fd = connect_to(s.port());
    send_all(fd, "GET /v1/audio?voice=natural&rate=8000 HTTP/1.1\r\nAuthorization: Bearer " +
                     s.token() + "\r\nSec-WebSocket-Key: x\r\n\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
        head.push_back(c);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101 "));
    ws_frame(fd); // ready
    // 12.34 s at 8 kHz in one message, a message without samples, then nothing.
    std::string block(98720 * 4, '\0');
    ws_send(fd, 2, block);
    auto [op, echoed] = ws_frame(fd);
    EXPECT_EQ(op, 2);
    ws_send(fd, 2, "");
    // Silence from the client: the session ends (no answer to the empty message came first).
    std::string rest = read_to_end(fd);
    ::close(fd);
    size_t echoed_total = echoed.size();
    EXPECT_EQ(rest.find('\x82'), std::string::npos) << "nothing answers the empty message";
    EXPECT_GT(echoed_total, 0u);
    auto sessions = s.wait_tracked("api_audio_session", 1);
    EXPECT_EQ(platform::json::dump(sessions[0].props["seconds"]), "12.3");
    EXPECT_EQ(sessions[0].props["voice"], "natural");
    EXPECT_TRUE(sessions[0].props["wall_seconds"].is_number_unsigned());

    // A message above the 16 MiB bound ends a session too.
    fd = open_audio(s.port(), s.token());
    std::string huge = {char(0x82), char(0x80 | 127), 0, 0, 0, 0, 1, 0x10, 0, 0, 1, 2, 3, 4};
    send_all(fd, huge);
    EXPECT_EQ(ws_frame(fd).first, 8) << "a close frame";
    ::close(fd);
}

TEST(ControlServer, ConnectionsAndRequestsAreBounded) {
    Server s;
    s.write_config(R"({"enabled": true})");
    control::Timing t;
    t.request_deadline = std::chrono::milliseconds(300);
    s.start(t);
    uint16_t port = s.port();
    // A request that never completes is answered 400 once its deadline passes.
    int slow = connect_to(port);
    send_all(slow, "GET /v1 HTTP/1.1\r\n");
    EXPECT_EQ(status_line(read_to_end(slow)), "HTTP/1.1 400 Bad Request");
    ::close(slow);
}

// Every place for unfinished requests taken: a new caller waits in the backlog until the
// oldest has had its grace; that one is answered 503 with the reason, and the caller's whole
// request is served. No connection is closed unanswered.
TEST(ControlServer, AtTheCapTheOldestUnfinishedRequestMakesRoom) {
    Server s;
    s.write_config(R"({"enabled": true})");
    control::Timing t;
    t.oldest_grace = std::chrono::milliseconds(200);
    s.start(t);
    uint16_t port = s.port();
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i)
        idle.push_back(connect_to(port));
    EXPECT_EQ(status_line(get(port, "/v1")), "HTTP/1.1 200 OK");
    // Accepted in order: the first is the oldest.
    std::string oldest = read_to_end(idle[0]);
    EXPECT_EQ(status_line(oldest), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_of(oldest), R"({"error":{"code":"busy","message":"Too many unfinished )"
                               R"(requests at once; this one waited longest"}})");
    ::close(idle[0]);
    // Each other one, once it ends, still gets its answer.
    for (size_t i = 1; i < idle.size(); ++i) {
        ::shutdown(idle[i], SHUT_WR);
        EXPECT_EQ(status_line(read_to_end(idle[i])), "HTTP/1.1 400 Bad Request") << i;
        ::close(idle[i]);
    }
}

// A request head that trickles in is cut at its own deadline, even while every byte comes
// well within the read time-out.
TEST(ControlServer, ARequestHeadHasADeadlineOfItsOwn) {
    Server s;
    s.write_config(R"({"enabled": true})");
    control::Timing t;
    t.head_deadline = std::chrono::milliseconds(300);
    s.start(t);
    int fd = connect_to(s.port());
    // About 2.5 s of bytes, 20 ms apart, and no end of the head.
    std::string head = "GET /v1 HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    bool cut = false;
    for (size_t i = 0; i < head.size() && !cut; ++i) {
        send_all(fd, head.substr(i, 1));
        pollfd p{fd, POLLIN, 0};
        cut = ::poll(&p, 1, 20) == 1;
    }
    EXPECT_TRUE(cut) << "answered while the bytes still came";
    EXPECT_EQ(status_line(read_to_end(fd)), "HTTP/1.1 400 Bad Request");
    ::close(fd);
}

TEST(ControlServer, ANewTokenEndsStreamsAndAudioSessions) {
    Server s;
    s.write_config(R"({"enabled": true, "audio": true})");
    s.start();
    uint16_t port = s.port();
    std::string old = s.token();
    int audio = open_audio(port, old);

    auto st = control::reset_token();
    ASSERT_TRUE(st);
    EXPECT_NE(st->token, old);
    EXPECT_EQ(st->token.size(), 64u);
    EXPECT_EQ(control::parse_config(read_text(s.dir / "control.json")).token, st->token);
    // The running session ends without waiting for its idle limit.
    for (;;) {
        auto [op, payload] = ws_frame(audio);
        if (op < 0 || op == 8) break;
    }
    ::close(audio);
    ASSERT_TRUE(sessions_ended());
    EXPECT_EQ(status_line(get(port, "/v1/state", old)), "HTTP/1.1 401 Unauthorized");
    // Its slot is free again: two sessions open with the new token.
    int a = open_audio(port, st->token), b = open_audio(port, st->token);
    ::close(a);
    ::close(b);

    // Switching audio off ends sessions too.
    ASSERT_TRUE(sessions_ended());
    int c = open_audio(port, st->token);
    control::set(true, false);
    for (;;) {
        auto [op, payload] = ws_frame(c);
        if (op < 0 || op == 8) break;
    }
    ::close(c);
}

TEST(ControlServer, RelayTimesOutAndIdsFollowOneAnother) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start(quick());
    uint16_t port = s.port();
    std::string token = s.token();

    // Two relays held by the page, then answered in reverse order: each gets its own answer.
    auto first = std::async(std::launch::async, [&] { return post(port, "/v1/hold", token, ""); });
    s.wait_held(1);
    auto second = std::async(std::launch::async, [&] { return post(port, "/v1/hold", token, ""); });
    s.wait_held(2);
    auto held = s.held();
    EXPECT_EQ(held, (std::vector<uint64_t>{1, 2}));
    // Nobody answers within the wait: 504, and a late answer changes nothing.
    std::string timed_out = first.get();
    EXPECT_EQ(status_line(timed_out), "HTTP/1.1 504 Gateway Timeout");
    EXPECT_EQ(body_of(timed_out),
              R"({"error":{"code":"timeout","message":"The app didn't answer in time"}})");
    EXPECT_EQ(status_line(second.get()), "HTTP/1.1 504 Gateway Timeout");
    control::reply(held[0], true, "late");

    // Answered relays: ok true with null, ok false with partial or mistyped fields.
    auto answer = [&](const std::string& code_json) {
        return post(port, "/v1/fail", token, R"({"code":)" + code_json + "}");
    };
    EXPECT_EQ(body_of(answer(R"("busy")")), R"({"error":{"code":"busy","message":""}})");
    EXPECT_EQ(status_line(answer(R"("busy")")), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(body_of(answer("5")), R"({"error":{"code":"failed","message":""}})");
    EXPECT_EQ(body_of(post(port, "/v1/state.x", token, " {\n}\n")),
              R"({"answeredBy":"page","name":"state.x"})");

    // Without a page to send to, the answer is at once 503.
    s.page_up = false;
    EXPECT_EQ(body_of(get(port, "/v1/state", token)),
              R"({"error":{"code":"unavailable","message":"The app window isn't ready"}})");
    auto commands = s.tracked("api_command");
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(platform::json::dump(commands[0].props), R"({"client":"","name":"hold"})");
    EXPECT_EQ(commands.size(), 4u) << "hold, fail, state.x, state: each once";
}

// The page that took the commands goes away (a reload): each waiting one is answered 503 at
// once, not after the relay's wait; later commands reach the new page.
TEST(ControlServer, RelaysToAPageThatWentAwayAreAnsweredAtOnce) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start(); // the relay waits its full 10 s
    uint16_t port = s.port();
    std::string token = s.token();
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(
            std::async(std::launch::async, [&] { return post(port, "/v1/hold", token, ""); }));
    ASSERT_TRUE(s.wait_held_for(3, std::chrono::seconds(10)));
    control::page_gone();
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "still waiting for the page that went away";
        std::string r = w.get();
        EXPECT_EQ(status_line(r), "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(body_of(r), R"({"error":{"code":"unavailable","message":"The app window )"
                              R"(reloaded before it answered"}})");
    }
    control::reply(s.held()[0], true, "late"); // the old page's answer changes nothing
    EXPECT_EQ(body_of(post(port, "/v1/x", token, "")), R"({"answeredBy":"page","name":"x"})");
}

TEST(ControlServer, DeeplyNestedBodiesAreRefusedAndTheServerGoesOn) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start(quick());
    uint16_t port = s.port();
    std::string token = s.token();
    // 129 levels and 500,000 (a megabyte, just under the body cap).
    for (std::size_t depth : {std::size_t{129}, std::size_t{500000}}) {
        std::string body = "{\"a\":" + support::nested(depth - 1, false) + "}";
        ASSERT_LE(body.size(), control::kMaxBody);
        std::string got = post(port, "/v1/state.x", token, body);
        EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request") << depth;
    }
    EXPECT_EQ(body_of(post(port, "/v1/state.x", token, "{}")),
              R"({"answeredBy":"page","name":"state.x"})");
}

TEST(ControlServer, EventNamesWithLineBreaksAreRefused) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start();
    platform::ipc::Commands table;
    control::register_commands(table);
    platform::ipc::Request req;
    req.name = "api_event";
    req.args = Json::parse(R"({"name":"x\ndata: forged","data":1})");
    auto a = table.lookup("api_event")->body(req);
    EXPECT_FALSE(a.ok);
    req.args = Json::parse(R"({"name":"x","data":1})");
    EXPECT_TRUE(table.lookup("api_event")->body(req).ok);
    req.name = "api_settings";
    req.args = Json::object();
    auto settings = table.lookup("api_settings")->body(req);
    EXPECT_EQ(std::get<Json>(settings.value)["port"], 59129);
}

// On a full disk a change still holds for this run, but its command answers the write's error
// and control.json keeps what it held.
TEST(ControlServer, ChangesThatCannotBeSavedAnswerTheirError) {
    Server s;
    support::FullDisk disk(s.dir);
    if (!disk.ok()) GTEST_SKIP() << disk.error();
    s.write_config(R"({"enabled": true})");
    s.start();
    const std::string before = read_text(s.dir / "control.json");
    disk.fill();
    platform::ipc::Commands table;
    control::register_commands(table);
    struct Case {
        const char* name;
        Json args;
    } cases[] = {
        {"api_set", Json{{"enabled", true}, {"audio", true}}},
        {"api_reset_token", Json::object()},
    };
    for (const auto& c : cases) {
        platform::ipc::Request req;
        req.name = c.name;
        req.args = c.args;
        auto a = table.lookup(c.name)->body(req);
        ASSERT_FALSE(a.ok) << c.name;
        std::string text = std::get<Json>(a.value).get<std::string>();
        EXPECT_NE(text.find("couldn't be saved: cannot write "), std::string::npos) << text;
        EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
        EXPECT_EQ(read_text(s.dir / "control.json"), before) << c.name;
    }
    EXPECT_TRUE(control::settings()->audio) << "the change holds until the program quits";
    disk.empty();
    auto saved = control::set(true, false);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->save_error);
    EXPECT_EQ(control::parse_config(read_text(s.dir / "control.json")),
              (control::Config{true, false, saved->port, saved->token}));
}

// Malformed requests, each read from a byte source in pieces as a socket hands them over.
TEST(ControlRequests, TheReaderRefusesWhatItCannotRead) {
    auto read_from = [](std::string bytes, size_t piece) {
        size_t pos = 0;
        control::ReadFn fn = [&](char* buf, size_t n) -> long {
            size_t take = std::min({n, piece, bytes.size() - pos});
            std::memcpy(buf, bytes.data() + pos, take);
            pos += take;
            return long(take);
        };
        return control::read_request(fn);
    };
    // Header lines and the closing empty line: exactly 65,536 bytes.
    std::string section;
    while (section.size() + 1029 + 2 + 10 <= 65536)
        section += "X: " + std::string(1024, 'v') + "\r\n";
    size_t rest = 65536 - 2 - section.size();
    section += "Y: " + std::string(rest - 5, 'w') + "\r\n\r\n";
    ASSERT_EQ(section.size(), 65536u);
    std::string big_headers = "GET /v1 HTTP/1.1\r\n" + section;
    std::string one_more = big_headers;
    one_more.insert(one_more.size() - 4, "w");

    struct Case {
        std::string what, bytes;
        bool readable;
        std::string body;
    } cases[] = {
        {"plain", "GET /v1 HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
        {"line feeds only", "GET /v1\nA: b\n\n", true, ""},
        {"no line end at all", "GET /v1 HTTP/1.1", false, ""},
        {"no empty line", "GET /v1 HTTP/1.1\r\nA: b\r\n", false, ""},
        {"a header without colon", "GET /v1 HTTP/1.1\r\nHost x\r\n\r\n", false, ""},
        {"one word", "GET\r\n\r\n", false, ""},
        {"invalid UTF-8", "GET /v1\xff HTTP/1.1\r\n\r\n", false, ""},
        {"body longer than its length", "POST /v1/x HTTP/1.1\r\nContent-Length: 3\r\n\r\n{}}xyz",
         true, "{}}"},
        {"body shorter than its length", "POST /v1/x HTTP/1.1\r\nContent-Length: 9\r\n\r\n{}",
         false, ""},
        {"a length with +", "POST /v1/x HTTP/1.1\r\ncontent-LENGTH: +2\r\n\r\n{}", true, "{}"},
        {"a length that isn't a number", "POST /v1/x HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}",
         true, ""},
        {"a length that overflows",
         "POST /v1/x HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n{}", false, ""},
        {"the longest body",
         "POST /v1/x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'a'), true,
         std::string(1048576, 'a')},
        {"one byte more", "POST /v1/x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", false, ""},
        {"the largest header section", big_headers, true, ""},
        {"one header byte more", one_more, false, ""},
        {"a request line of 8 KiB and more", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n\r\n",
         false, ""},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1) << 20, size_t(7)}) {
            if (piece == 7 && c.bytes.size() > 100000) continue;
            auto r = read_from(c.bytes, piece);
            EXPECT_EQ(r.has_value(), c.readable) << c.what << " in pieces of " << piece;
            if (r && c.readable) {
                EXPECT_EQ(r->body, c.body) << c.what;
            }
        }
    }
    auto r =
        read_from("POST  /v1/x?a=1  HTTP/1.1 extra\r\n  Name :  value  \r\nname: 2\r\n\r\n", 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/v1/x?a=1");
    EXPECT_EQ(r->header("NAME"), "value");
    EXPECT_EQ(r->path(), "/v1/x");
}

TEST(ControlRequests, QueriesDecodeAsLocalProgramsWriteThem) {
    auto q = control::parse_query("token=a%2Bb&x=1+2&&flag&x=3&bad=%zz%4&utf=%C3%A9%FF&k%3D=v=w");
    EXPECT_EQ(q["token"], "a+b");
    EXPECT_EQ(q["x"], "3");
    EXPECT_EQ(q[""], "");
    EXPECT_EQ(q["flag"], "");
    EXPECT_EQ(q["bad"], "%zz%4");
    EXPECT_EQ(q["utf"], "\xC3\xA9\xEF\xBF\xBD");
    EXPECT_EQ(q["k="], "v=w");
    EXPECT_TRUE(control::parse_query("").size() == 1);
    for (auto [host, ok] :
         std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                   {"127.0.0.1:59129", true},
                                                   {"LocalHost:1", true},
                                                   {"[::1]:59129", true},
                                                   {"evil.example", false},
                                                   {"127.0.0.1.evil.example", false},
                                                   {"localhost:x", false},
                                                   {"127.0.0.2", false}})
        EXPECT_EQ(control::loopback_host(host), ok) << host;
    EXPECT_TRUE(control::token_matches("abc", "abc"));
    EXPECT_FALSE(control::token_matches("abc", "abcd"));
    EXPECT_FALSE(control::token_matches("", ""));
}

TEST(ControlProtocol, DiscoveryAndRefusals) {
    Server s;
    s.write_config(R"({"enabled": true, "audio": true})");
    s.start();
    ASSERT_EQ(s.client("refusals"), 0);
}

TEST(ControlProtocol, CommandsAnsweredByThePage) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start();
    ASSERT_EQ(s.client("relay"), 0);
}

TEST(ControlProtocol, EventStreamFramesAndLevels) {
    Server s;
    s.write_config(R"({"enabled": true})");
    // A long bound between level frames, so that a level call right after one that passed is
    // always within it, however busy the machine.
    control::Timing t;
    t.level_every = std::chrono::milliseconds(1000);
    s.start(t);
    ASSERT_EQ(s.client("events"), 0);
}

TEST(ControlProtocol, QuietEventStreamsArePinged) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start(quick());
    ASSERT_EQ(s.client("pings"), 0);
}

TEST(ControlProtocol, AudioSocketThroughAnEffectVoice) {
    Server s;
    s.write_config(R"({"enabled": true, "audio": true})");
    s.start();
    ASSERT_EQ(s.client("audio"), 0);
    // The sessions that ended normally are counted; the one ended by a bad frame is not.
    auto sessions = s.wait_tracked("api_audio_session", 2);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].props["voice"], "natural");
}

} // namespace
