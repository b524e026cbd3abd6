// The real program's page links to the avatar app at its own address (a stand-in on
// ws://localhost:8001 here, speaking the plug-in interface, in a network of the test's own):
// at start it asks for a token, signs in with it, reads the model, and moves the mouth with the
// sent voice's level.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"

namespace {

using platform::json::Json;

// A one-client WebSocket server for text frames, answering plug-in requests.
class FakeAvatarApp {
public:
    // Binds to loopback and starts the accepting thread. If bind or listen fails, the descriptor
    // is closed and fd_ goes back to -1, which ok() reports and which keeps the destructor from
    // shutting down or closing it again; no thread has been started then.
    explicit FakeAvatarApp(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { accept_loop(); });
    }
    // Each blocking call has to be woken before its thread can be joined: shutdown on the
    // listening socket makes accept fail, and shutdown on the client sockets makes their recv
    // return 0 or less, so serve() leaves its loop.
    ~FakeAvatarApp() {
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard lk(mu_);
            for (int c : clients_)
                ::shutdown(c, SHUT_RDWR);
        }
        // The accepting thread is joined first because it is the one that appends to conns_; after
        // that the vector no longer grows and can be walked without the lock.
        if (thread_.joinable()) thread_.join();
        for (auto& t : conns_)
            t.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Hands out a copy taken under the lock, so the test can walk it while serve() goes on
    // appending.
    std::vector<Json> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            // A negative result ends the loop whatever the error was; the destructor's shutdown
            // arrives here too.
            if (c < 0) return;
            std::lock_guard lk(mu_);
            clients_.push_back(c);
            conns_.emplace_back([this, c] { serve(c); });
        }
    }

    // The WebSocket handshake proves itself by the client's key joined to a fixed GUID, hashed
    // with SHA-1 and written in base64. The digest's 20 bytes become 28 characters plus a
    // terminating zero, which fits in out; n leaves the zero out.
    static std::string accept_key(const std::string& key) {
        std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
        unsigned char out[64];
        int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
        return std::string(reinterpret_cast<char*>(out), size_t(n));
    }

    // Writes one unmasked frame, as a server must. 0x81 marks a final frame of text. A length
    // below 126 sits in the second byte; a longer one is announced by 126 and follows in two
    // bytes, high byte first, so 300 is sent as 126, 0x01, 0x2c.
    static void send_text(int c, const std::string& text) {
        std::string f;
        f += char(0x81);
        if (text.size() < 126) {
            f += char(text.size());
        } else {
            f += char(126);
            f += char((text.size() >> 8) & 0xff);
            f += char(text.size() & 0xff);
        }
        f += text;
        (void)::send(c, f.data(), f.size(), MSG_NOSIGNAL);
    }

    // Builds the reply by turning the last "Request" in the type into "Response" and echoing
    // requestID, by which the caller can pair the two. A type with no branch of its own, such as
    // InjectParameterDataRequest, still gets a reply, with an empty data object.
    Json answer(const Json& msg) {
        std::string type = msg.value("messageType", std::string());
        Json data = Json::object();
        std::string out = type;
        if (auto p = out.rfind("Request"); p != std::string::npos)
            out = out.substr(0, p) + "Response";
        if (type == "AuthenticationTokenRequest") {
            data["authenticationToken"] = "tok-9";
        } else if (type == "AuthenticationRequest") {
            // Signing in succeeds with the token handed out above and no other; a request lacking
            // data or the token is answered with false instead of throwing.
            auto d = msg.find("data");
            data["authenticated"] =
                d != msg.end() && d->value("authenticationToken", std::string()) == "tok-9";
        } else if (type == "CurrentModelRequest") {
            data["modelLoaded"] = true;
            data["modelName"] = "Mira";
        } else if (type == "HotkeysInCurrentModelRequest") {
            data["availableHotkeys"] = Json::array();
        }
        Json r = Json::object();
        r["apiName"] = "VTubeStudioPublicAPI";
        r["apiVersion"] = "1.0";
        r["requestID"] = msg.value("requestID", std::string());
        r["messageType"] = out;
        r["data"] = data;
        return r;
    }

    // Runs on a thread of its own for each client: first the HTTP upgrade, then frames until the
    // peer closes or recv fails. buf carries bytes over between reads, since one recv may bring
    // part of a frame or several at once.
    void serve(int c) {
        std::string buf;
        char tmp[4096];
        while (buf.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, size_t(n));
        }
        std::string head = buf.substr(0, buf.find("\r\n\r\n"));
        // Drops the headers and the four bytes of the blank line; whatever came after them stays
        // in buf as the start of the first frame.
        buf.erase(0, head.size() + 4);
        std::string key;
        for (size_t at = 0; at < head.size();) {
            size_t end = head.find("\r\n", at);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(at, end - at);
            // Header names are matched without regard to case, but the key is cut from the
            // untouched line, since base64 tells upper from lower case. 18 is the length of
            // "sec-websocket-key:".
            std::string lower = line;
            for (auto& ch : lower)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
            if (lower.starts_with("sec-websocket-key:")) {
                key = line.substr(18);
                while (!key.empty() && key.front() == ' ')
                    key.erase(0, 1);
            }
            // Steps over the line break. After the last line this lands beyond head.size(), which
            // ends the loop.
            at = end + 2;
        }
        std::string reply =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept_key(key) + "\r\n\r\n";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        for (;;) {
            // One frame: the page's frames are masked and short.
            while (buf.size() >= 2) {
                // The mask drops the top bit of the second byte, which flags masking and is no
                // part of the length. at is where the four mask bytes begin: 2, or 4 when a
                // two-byte length follows.
                size_t len = uint8_t(buf[1]) & 0x7f, at = 2;
                if (len == 126) {
                    if (buf.size() < 4) break;
                    len = (size_t(uint8_t(buf[2])) << 8) | uint8_t(buf[3]);
                    at = 4;
                } else if (len == 127) {
                    return;
                }
                // Waits for the whole frame before touching it. A five-byte text needs 2 + 4 + 5 =
                // 11 bytes; with fewer, the loop is left and recv fetches more.
                if (buf.size() < at + 4 + len) break;
                int opcode = uint8_t(buf[0]) & 0x0f;
                std::string payload = buf.substr(at + 4, len);
                // Undoes the mask, whose four bytes repeat over the payload: byte 5 is combined
                // with mask byte 1. This must come before the erase below, which takes the mask
                // out of buf.
                for (size_t i = 0; i < payload.size(); ++i)
                    payload[i] = char(payload[i] ^ buf[at + (i & 3)]);
                buf.erase(0, at + 4 + len);
                // Opcode 8 is a close and ends the connection; 1 is text. Other kinds, such as
                // pings, are dropped unanswered, already removed from buf.
                if (opcode == 8) return;
                if (opcode != 1) continue;
                auto msg = platform::json::parse(payload);
                if (!msg || !msg->is_object()) continue;
                {
                    // Recorded before the answer goes out, so a request is already in the list by
                    // the time the page can react to its response. The inner scope frees the lock
                    // before sending.
                    std::lock_guard lk(mu_);
                    requests_.push_back(*msg);
                }
                send_text(c, platform::json::dump(answer(*msg)));
            }
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, size_t(n));
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards the client list and the recorded requests, which the accepting thread, the serving
    // threads and the test's thread share.
    mutable std::mutex mu_;
    std::vector<int> clients_;
    std::vector<std::thread> conns_;
    std::vector<Json> requests_;
};

// Message types in order of arrival, with an empty string for a message that has none.
std::vector<std::string> types(const FakeAvatarApp& app) {
    std::vector<std::string> out;
    for (const auto& r : app.requests())
        out.push_back(r.value("messageType", std::string()));
    return out;
}

// Moves this thread, and every process and thread it starts from now on, into a network of its
// own with only loopback up, so that the avatar app's fixed port is free whatever else runs on
// the machine. Empty on success, else why not.
std::string own_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the right to, a user namespace of our own grants it.
        uid_t uid = ::geteuid();
        // Both ids are read before entering the user namespace, because inside it they show as the
        // overflow id until the maps are written.
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("no network namespace: ") + std::strerror(errno);
        auto write = [](const char* path, const std::string& text) {
            int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
            ::close(fd);
        };
        // The kernel refuses a gid_map from an unprivileged process until setgroups is denied, so
        // this comes first. Each map line then maps one id to itself, such as "1000 1000 1".
        write("/proc/self/setgroups", "deny");
        write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags and adds IFF_UP to them, so the others are kept. The chain stops at
    // the first failure, leaving errno from that call.
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    // Saved at once, since close may overwrite errno before the message is made.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return up ? "" : std::string("loopback stays down: ") + std::strerror(err);
}

TEST(VtsWindow, ThePagesLinkSignsInAndMovesTheMouthWithTheVoice) {
    // Has to precede anything that starts a thread or process: those inherit the namespace of the
    // thread that creates them, and the kernel refuses a new user namespace to a process that
    // already has several threads.
    ASSERT_EQ(own_network(), "");
    FakeAvatarApp avatar(8001);
    ASSERT_TRUE(avatar.ok()) << "port 8001 is taken inside the test's own network";

    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.speakers_and_mic();
    // The user speaks in bursts: a tone for half of every second.
    support::Player voice("mouth", 48000, [n = uint64_t(0)]() mutable {
        // n lives on between calls and counts samples. At 48000 a second, samples 0 to 23999 carry
        // a 300 Hz tone, 150 whole cycles, and 24000 to 47999 are silent.
        uint64_t i = n++;
        return (i % 48000) < 24000
                   ? float(0.5 * std::sin(2.0 * M_PI * 300.0 * double(i % 48000) / 48000.0))
                   : 0.0f;
    });
    ASSERT_EQ(voice.error(), "");

    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    // The link was on when the program last closed; the virtual microphone's offer and
    // Auto-mute are other tests' matters.
    app.run("localStorage.setItem('vtsOn', 'true');"
            "localStorage.setItem('vmAutoAsked', '1');"
            "localStorage.setItem('settings', JSON.stringify({ outputId: 'pulseaudio:spk',"
            " outputPicked: true, gate: { enabled: false } }));");
    // The values above were put into the storage of a page already running; the reload starts it
    // afresh with them in place.
    app.reload();
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"));

    // Polls for up to 15 seconds (300 times 50 ms). Running out of time is not reported here but
    // by the size check below, which also protects the begin() + 4 that follows.
    for (int i = 0; i < 300 && types(avatar).size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto seen = types(avatar);
    ASSERT_GE(seen.size(), 4u) << app.output();
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"AuthenticationTokenRequest", "AuthenticationRequest",
                                        "CurrentModelRequest", "HotkeysInCurrentModelRequest"}));
    auto first = avatar.requests().front();
    EXPECT_EQ(first["data"]["pluginName"], Json("Brindlecast"));
    EXPECT_EQ(first["data"]["pluginDeveloper"], Json("Brindlecast"));
    // The page stores the token as JSON, so the quotes are part of the stored string.
    EXPECT_EQ(app.run("return localStorage.getItem('vtsToken');"), Json("\"tok-9\""));

    // No mouth while the voice is off.
    auto mouths = [&] {
        // Gathers the mouth values sent so far, in order, and on each call also checks that the
        // first parameter is the mouth's. at() throws on a missing field, which fails the test.
        std::vector<double> v;
        for (const auto& r : avatar.requests())
            if (r.value("messageType", std::string()) == "InjectParameterDataRequest") {
                EXPECT_EQ(r.at("data").at("parameterValues").at(0).at("id"), Json("MouthOpen"));
                v.push_back(r.at("data").at("parameterValues").at(0).at("value").get<double>());
            }
        return v;
    };
    EXPECT_TRUE(mouths().empty());

    app.click(".card[data-voice=chipmunk] .pick");
    ASSERT_TRUE(app.wait_until("document.querySelector('.voice-name').textContent === 'Chipmunk'"));
    app.click(".voice-name");
    app.press(" ");
    ASSERT_TRUE(
        app.wait_until("document.querySelector('.power').getAttribute('aria-pressed') === 'true'"))
        << app.output();

    // Two seconds of bursts: the mouth opens and shuts again.
    for (int i = 0; i < 600; ++i) {
        // shut counts after an open value has been seen, so 0.0, 0.5, 0.01 sets it at the third
        // value while the leading 0.0 does not. The wait ends early once 60 values show both, or
        // gives up after 30 seconds.
        auto v = mouths();
        bool open = false, shut = false;
        for (double m : v) {
            open = open || m > 0.3;
            shut = shut || (open && m < 0.05);
        }
        if (v.size() >= 60 && open && shut) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto v = mouths();
    ASSERT_GE(v.size(), 60u) << app.output();
    double top = 0;
    for (double m : v) {
        EXPECT_GE(m, 0.0);
        EXPECT_LE(m, 1.0);
        // A value with three decimals survives the round trip exactly: 0.437 becomes 437 and 437 /
        // 1000 is the same double again. One with more digits, such as 0.4371, comes back changed.
        EXPECT_EQ(std::round(m * 1000) / 1000, m) << "three decimals";
        top = std::max(top, m);
    }
    EXPECT_GT(top, 0.3);
    // ...and between bursts it closes again.
    bool open = false, shut = false;
    // Worked out again over the final list, because the polling loop may also have ended by
    // running out of time.
    for (double m : v) {
        open = open || m > 0.3;
        shut = shut || (open && m < 0.05);
    }
    EXPECT_TRUE(shut);
}

} // namespace
