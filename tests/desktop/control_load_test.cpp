// The control server under load on loopback: as many event-stream subscribers as it takes and
// thirty seconds of repeated connections (answered requests, relayed requests, connections
// dropped at once, unreadable requests); slow clients trickling their requests; bursts of
// parallel requests; a flood of subscriptions. It keeps answering, every subscriber gets every
// frame, nothing is closed unanswered, and once the clients are gone its threads and
// descriptors are back where they started.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <future>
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
    for (int i = 0; i < 32; ++i) {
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

// Seventy connections that each send one byte of a request a second and come back at once
// when they are cut off, while a token holder asks five times: each of the five is answered.
TEST(ControlLoad, SlowClientsDoNotStarveWholeRequests) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start();
    uint16_t port = s.port();
    std::string token = s.token();
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0}, cut{0};
    std::vector<std::thread> slow;
    const std::string trickle =
        "GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
    for (int k = 0; k < 70; ++k) {
        slow.emplace_back([&] {
            bool counted = false;
            while (!stop) {
                int fd = connect_to(port);
                if (fd < 0) continue;
                if (!counted) connected++;
                counted = true;
                for (size_t i = 0; i < trickle.size() && !stop; ++i) {
                    send_all(fd, trickle.substr(i, 1));
                    // A second between bytes, unless the server answers (and so ends it).
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 1000) == 1) {
                        cut++;
                        break;
                    }
                }
                ::close(fd);
            }
        });
    }
    while (connected < 70)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // every place is long taken
    int answered = 0;
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::string r = get(port, "/v1/state", token);
        took.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (status_line(r) == "HTTP/1.1 200 OK") ++answered;
    }
    stop = true;
    for (auto& t : slow)
        t.join();
    EXPECT_EQ(answered, 5);
    EXPECT_GT(cut.load(), 0) << "slow requests are cut off";
    std::cout << answered << " of 5 answered during the trickle, in";
    for (double t : took)
        std::cout << " " << t << " s";
    std::cout << "; " << cut << " slow connections cut off\n";
}

// Two hundred token holders at once, each waiting for the page: all are answered, however
// many at a time the server works on.
TEST(ControlLoad, TwoHundredParallelRequestsAreAllAnswered) {
    Server s;
    s.write_config(R"({"enabled": true})");
    s.start();
    uint16_t port = s.port();
    std::string token = s.token();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 200; ++i)
        calls.push_back(
            std::async(std::launch::async, [&] { return post(port, "/v1/hold", token, ""); }));
    // The page answers what it holds as it comes, until every one came.
    size_t answered = 0;
    while (answered < 200) {
        ASSERT_TRUE(s.wait_held_for(answered + 1, std::chrono::seconds(30)))
            << answered << " of 200 reached the page";
        auto held = s.held();
        for (; answered < held.size(); ++answered)
            control::reply(held[answered], true, Json(answered));
    }
    size_t ok = 0;
    for (auto& c : calls)
        if (status_line(c.get()) == "HTTP/1.1 200 OK") ++ok;
    EXPECT_EQ(ok, 200u);
    std::cout << ok << " of 200 parallel requests answered\n";
}

// A thousand subscriptions, each kept open: the first 32 are subscribers, every later one is
// answered 503 with the reason; once the subscribers leave, the descriptors are back.
TEST(ControlLoad, SubscriptionsStopAtTheBoundAndDescriptorsReturn) {
    Server s;
    s.write_config(R"({"enabled": true})");
    control::Timing t;
    t.ping_after = std::chrono::milliseconds(200);
    s.start(t);
    uint16_t port = s.port();
    std::string token = s.token();
    ASSERT_EQ(status_line(get(port, "/v1/state", token)), "HTTP/1.1 200 OK");
    size_t fds0 = settle(fd_count, fd_count());

    const std::string subscribe =
        "GET /v1/events HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    std::vector<int> subs;
    size_t refused = 0, other = 0;
    std::string refusal;
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0) << i;
        send_all(fd, subscribe);
        std::string head = read_exact(fd, 17);
        if (head == "HTTP/1.1 200 OK\r\n") {
            EXPECT_EQ(read_exact(fd, 97).substr(84), ": connected\n\n");
            subs.push_back(fd);
            continue;
        }
        std::string rest = head + read_to_end(fd);
        ::close(fd);
        if (status_line(rest) == "HTTP/1.1 503 Service Unavailable") {
            ++refused;
            refusal = body_of(rest);
        } else {
            ++other;
        }
    }
    EXPECT_EQ(subs.size(), 32u);
    EXPECT_EQ(refused, 968u);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(refusal, R"({"error":{"code":"busy","message":"Too many event streams at once )"
                       R"((32); close one first"}})");
    // Each subscriber: our end and the server's.
    size_t held = settle(fd_count, fds0 + 2 * subs.size());
    EXPECT_EQ(held, fds0 + 2 * subs.size());
    for (int fd : subs)
        ::close(fd);
    // Closed subscribers are dropped at the next ping.
    size_t after = settle(fd_count, fds0);
    EXPECT_LE(after, fds0);
    std::cout << subs.size() << " subscribers, " << refused << " refused; descriptors " << fds0
              << " before, " << held << " with the subscribers, " << after << " after\n";
}

} // namespace
