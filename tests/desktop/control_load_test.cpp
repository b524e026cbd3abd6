// The control server under load on loopback: fifty event-stream subscribers and thirty seconds
// of repeated connections (answered requests, relayed requests, connections dropped at once,
// unreadable requests). It keeps answering, every subscriber gets every frame, and once the
// clients are gone its threads and descriptors are back where they started.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/desktop/control_fixture.hpp"

namespace {

using namespace control_fixture;

size_t thread_count() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

size_t fd_count() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

// Waits (bounded) until f() gives the wanted value, and answers the last value seen.
// Waits until the count is back at most at `want` (a thread that ended meanwhile, such as a
// short usage-event thread of start-up, may leave it below).
template <class F> size_t settle(F f, size_t want) {
    size_t v = f();
    for (int i = 0; i < 400 && v > want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        v = f();
    }
    return v;
}

std::string read_exact(int fd, size_t n) {
    std::string s(n, '\0');
    ssize_t got = ::recv(fd, s.data(), n, MSG_WAITALL);
    return got == ssize_t(n) ? s : "";
}

TEST(ControlLoad, ManySubscribersAndRepeatedConnections) {
    Server s;
    s.write_config(R"({"enabled": true})");
    control::Timing t;
    t.ping_after = std::chrono::milliseconds(200);
    s.start(t);
    uint16_t port = s.port();
    std::string token = s.token();
    // One exchange first, so that lazily made helper threads are in the baseline.
    ASSERT_EQ(status_line(get(port, "/v1/state", token)), "HTTP/1.1 200 OK");
    size_t threads0 = settle(thread_count, thread_count());
    size_t fds0 = fd_count();

    std::vector<int> subs;
    for (int i = 0; i < 50; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /v1/events?level=" + std::string(i % 2 ? "1" : "0") +
                         " HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
        ASSERT_EQ(read_exact(fd, 114).substr(101), ": connected\n\n");
        subs.push_back(fd);
    }
    control::event("tick", 1);
    const std::string frame = "event: tick\ndata: 1\n\n";
    for (int fd : subs) {
        // Pings may come before the frame.
        std::string got;
        do
            got = read_exact(fd, 8);
        while (got == ": ping\n\n");
        ASSERT_EQ(got + read_exact(fd, frame.size() - 8), frame);
    }

    std::atomic<bool> stop{false};
    std::atomic<size_t> answered{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 8; ++k) {
        clients.emplace_back([&, k] {
            for (size_t n = 0; !stop; ++n) {
                std::string r;
                switch ((n + size_t(k)) % 4) {
                case 0:
                    r = get(port, "/v1");
                    break;
                case 1:
                    r = get(port, "/v1/state", token);
                    break;
                case 2: {
                    int fd = connect_to(port);
                    if (fd >= 0) ::close(fd);
                    continue;
                }
                case 3:
                    r = round_trip(port, "GARBAGE\r\n\r\n");
                    break;
                }
                bool ok = (n + size_t(k)) % 4 == 3 ? r.starts_with("HTTP/1.1 400 ")
                                                   : r.starts_with("HTTP/1.1 200 OK");
                (ok ? answered : wrong)++;
            }
        });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        control::level(0.5f);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(answered.load(), 1000u);

    for (int fd : subs)
        ::close(fd);
    // Closed subscribers are dropped at the next ping; connection threads have ended.
    EXPECT_LE(settle(fd_count, fds0), fds0);
    EXPECT_LE(settle(thread_count, threads0), threads0);
    EXPECT_EQ(status_line(get(port, "/v1/state", token)), "HTTP/1.1 200 OK");
    std::cout << "answered " << answered << " requests in 30 s\n";
}

} // namespace
