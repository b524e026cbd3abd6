// A control server in this test process, with a stand-in for the page that answers relayed
// commands from its own thread, a loader of the shipped voices, captured usage events and
// error lines, and a plain loopback client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/control.hpp"
#include "platform/json/json.hpp"
#include "platform/report/report.hpp"
#include "voice/load.hpp"
#include "voice/voice_file.hpp"

extern char** environ;

namespace control_fixture {

namespace fs = std::filesystem;
using control::Json;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs one scenario of tests/desktop/control_client.py against the server whose control.json
// is in `data`: the client's exit status, or -1.
inline int run_client(const std::string& scenario, const fs::path& data) {
    std::string script = std::string(BC_SOURCE_DIR) + "/tests/desktop/control_client.py";
    std::string d = data.string();
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), script.data(),
                            const_cast<char*>(scenario.c_str()), d.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The shipped voices by id; "natural" has no converter; anything else isn't installed.
inline std::expected<std::optional<voice::Converter>, std::string>
load_shipped(const std::string& id) {
    if (id == "natural") return std::optional<voice::Converter>();
    fs::path dir = fs::path(BC_RESOURCE_DIR) / "voices" / id;
    if (!fs::exists(dir / "voice.json")) return std::unexpected("Voice " + id + " isn't installed");
    auto j = platform::json::parse(read_text(dir / "voice.json"));
    if (!j) return std::unexpected(j.error());
    auto vf = voice::VoiceFile::read(*j);
    auto loaded = voice::load_voice(vf, dir, 1, {}, false);
    if (!loaded) return std::unexpected(loaded.error().text);
    return std::move(loaded->converter);
}

// Connects to 127.0.0.1:port; -1 on failure.
inline int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The system may give this connection a local port of the server's range; once closed it
    // must not keep the server (which reuses addresses too) from binding that port later.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
    }
}

inline std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// One whole exchange: the request's bytes, then everything the server writes until it closes.
inline std::string round_trip(uint16_t port, const std::string& bytes) {
    int fd = connect_to(port);
    if (fd < 0) return "";
    send_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string out = read_to_end(fd);
    ::close(fd);
    return out;
}

inline std::string get(uint16_t port, const std::string& target, const std::string& token = "") {
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
    return round_trip(port, r + "\r\n");
}

inline std::string post(uint16_t port, const std::string& target, const std::string& token,
                        const std::string& body) {
    return round_trip(
        port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

inline std::string body_of(const std::string& response) {
    size_t i = response.find("\r\n\r\n");
    return i == std::string::npos ? "" : response.substr(i + 4);
}
inline std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

class Server {
public:
    struct Tracked {
        std::string event;
        Json props;
    };

    Server() {
        char tmpl[] = "/tmp/bc-control-XXXXXX";
        dir = ::mkdtemp(tmpl);
        platform::report::set_track(
            [this](std::string_view event, Json props) {
                std::lock_guard lk(mu_);
                tracked_.push_back({std::string(event), std::move(props)});
                cv_.notify_all();
            },
            {});
        platform::report::set_log_error(
            [this](std::string_view kind, std::string_view area, std::string_view message) {
                std::lock_guard lk(mu_);
                errors_.push_back(std::string(kind) + " error in " + std::string(area) + ": " +
                                  std::string(message));
            });
        page_ = std::thread([this] { page_loop(); });
    }
    ~Server() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        page_.join();
        platform::report::set_track({}, {});
        platform::report::set_log_error({});
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void write_config(const std::string& text) { std::ofstream(dir / "control.json") << text; }

    // With `emit`, relayed commands go there instead of to the stand-in page.
    void start(control::Timing timing = {}, control::PageEmit emit = {}) {
        level_every_ = timing.level_every;
        control::Host host;
        host.version = "0.1.56";
        host.timing = timing;
        if (emit)
            host.emit_command = std::move(emit);
        else
            host.emit_command = [this](const std::string& event, const Json& payload) {
                if (event != "api_command" || !page_up) return false;
                {
                    std::lock_guard lk(mu_);
                    inbox_.push_back(payload);
                }
                cv_.notify_all();
                return true;
            };
        control::init(std::move(host), dir.string(), load_shipped);
    }

    control::Settings settings() const { return *control::settings(); }
    uint16_t port() const { return settings().port; }
    std::string token() const { return settings().token; }

    std::vector<Tracked> tracked(const std::string& event) {
        std::lock_guard lk(mu_);
        std::vector<Tracked> out;
        for (const auto& t : tracked_)
            if (t.event == event) out.push_back(t);
        return out;
    }
    // The events of that name once there are at least n.
    std::vector<Tracked> wait_tracked(const std::string& event, size_t n) {
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] {
                return std::count_if(tracked_.begin(), tracked_.end(),
                                     [&](const Tracked& t) { return t.event == event; }) >= long(n);
            });
        }
        return tracked(event);
    }
    std::vector<std::string> errors() {
        std::lock_guard lk(mu_);
        return errors_;
    }

    // Runs one scenario of the protocol client against this server.
    int client(const std::string& scenario) { return run_client(scenario, dir); }

    // Relays the page keeps for later instead of answering (the command "hold").
    std::vector<uint64_t> held() {
        std::lock_guard lk(mu_);
        return held_;
    }
    // Waits until the page holds n relays.
    void wait_held(size_t n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return held_.size() >= n; });
    }
    // The same, for at most `limit`: false when fewer came.
    bool wait_held_for(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return held_.size() >= n; });
    }

    fs::path dir;
    std::atomic<bool> page_up{true};

private:
    // The page's side of the relay: every command answered once, from this thread.
    void page_loop() {
        for (;;) {
            Json cmd;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stop_ || !inbox_.empty(); });
                if (stop_) return;
                cmd = std::move(inbox_.front());
                inbox_.pop_front();
            }
            uint64_t id = cmd["id"].get<uint64_t>();
            std::string name = cmd["name"].get<std::string>();
            const Json& args = cmd["args"];
            Json data = Json::object();
            if (name == "hold") {
                {
                    std::lock_guard lk(mu_);
                    held_.push_back(id);
                }
                cv_.notify_all();
                continue;
            }
            if (name == "fail") {
                Json e = Json::object();
                e["code"] = args.value("code", Json(nullptr));
                control::reply(id, false, e);
                continue;
            }
            if (name == "emit.events") {
                Json d = Json::object();
                d["b"] = 1;
                d["a"] = 2;
                control::event("x", d);
                // Pairs of level calls: the first of each pair comes after the bound between
                // level frames has passed, the second follows at once and is held back.
                for (float x : {1.7f, -0.2f, 0.12345f, std::nanf("")}) {
                    std::this_thread::sleep_for(level_every_ + std::chrono::milliseconds(20));
                    control::level(x);
                    control::level(0.5f);
                }
                control::event("done", nullptr);
                control::reply(id, true, nullptr);
                continue;
            }
            if (name == "echo.args") data["args"] = args;
            data["answeredBy"] = "page";
            data["name"] = name;
            control::reply(id, true, data);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Json> inbox_;
    std::vector<uint64_t> held_;
    std::vector<Tracked> tracked_;
    std::vector<std::string> errors_;
    bool stop_ = false;
    std::chrono::milliseconds level_every_{50};
    std::thread page_;
};

} // namespace control_fixture
