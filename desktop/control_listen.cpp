// The listener's one thread: it accepts connections, reads every request as its bytes arrive,
// and hands each whole request to a connection thread of its own. A client that is slow to
// send its request therefore costs a buffer, never a thread, and cannot keep a well-behaved
// client's complete request from being answered:
// - a request head must come within its own short deadline, the whole request within a
//   longer one, and no read may wait more than the read time-out;
// - at most `max_reading` connections are read at once; a caller beyond them waits in the
//   listen backlog until the oldest unfinished request has had its grace, which is then
//   answered 503 and closed to make room;
// - at most `max_connections` requests are answered at once; whole requests beyond them wait
//   in order, and once `max_waiting` of them wait, callers wait in the backlog.
// No connection is closed without an answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <list>
#include <thread>

#include "desktop/control_server.hpp"
#include "platform/runtime/runtime.hpp"

namespace control {

namespace {

using std::chrono::milliseconds;

// How long an answered connection that we refused is still read from, so that closing it does
// not reset it and throw our answer away before the client reads it.
constexpr milliseconds kDrainFor{200};
constexpr size_t kMaxDraining = 64;

void set_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

struct Reading {
    int fd;
    Clock::time_point since, last_byte;
    RequestParser parser;
    short revents = 0; // of the last poll; 0 for one added since
};

struct Draining {
    int fd;
    Clock::time_point until;
    size_t taken = 0;
    short revents = 0;
};

class Listener {
public:
    Listener(std::shared_ptr<Control> c, int listener) : c_(std::move(c)), listener_(listener) {
        c_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            auto now = Clock::now();
            expire(now);
            dispatch();
            const Limits& lim = c_->host.limits;
            bool room = waiting_.size() < lim.max_waiting && Clock::now() >= accept_pause_;
            bool may_evict = !reading_.empty() && now - reading_.front().since >= grace();
            bool accept = room && (reading_.size() < lim.max_reading || may_evict);

            fds.clear();
            fds.push_back({c_->wake_fd, POLLIN, 0});
            fds.push_back({accept ? listener_ : -1, POLLIN, 0});
            for (const auto& r : reading_)
                fds.push_back({r.fd, POLLIN, 0});
            for (const auto& d : draining_)
                fds.push_back({d.fd, POLLIN, 0});
            int r = ::poll(fds.data(), fds.size(), timeout_ms(now, room));
            if (r < 0) continue;

            if (fds[0].revents & POLLIN) {
                uint64_t n;
                (void)!::read(c_->wake_fd, &n, sizeof n);
            }
            size_t k = 2;
            for (auto& conn : reading_)
                conn.revents = fds[k++].revents;
            for (auto& d : draining_)
                d.revents = fds[k++].revents;
            // The connections' turn first, so that a request completed in this round frees its
            // place before a new caller needs one. Refusing one may add to draining_.
            for (auto it = reading_.begin(); it != reading_.end();)
                it = it->revents ? read_from(it) : std::next(it);
            for (auto it = draining_.begin(); it != draining_.end();)
                it = it->revents ? drain(it) : std::next(it);
            if (fds[1].revents & POLLIN) take_caller();
        }
    }

private:
    milliseconds grace() const { return c_->host.timing.oldest_grace; }

    // The moment a reading connection runs out of time.
    Clock::time_point deadline_of(const Reading& r) const {
        const Timing& t = c_->host.timing;
        auto d = std::min(r.since + t.request_deadline, r.last_byte + t.read_timeout);
        if (!r.parser.head_done()) d = std::min(d, r.since + t.head_deadline);
        return d;
    }

    int timeout_ms(Clock::time_point now, bool room) const {
        std::optional<Clock::time_point> next;
        auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
        for (const auto& r : reading_)
            sooner(deadline_of(r));
        for (const auto& d : draining_)
            sooner(d.until);
        // When every reading place is taken, a caller may get in once the oldest has had its
        // grace.
        if (room && reading_.size() >= c_->host.limits.max_reading &&
            reading_.front().since + grace() > now)
            sooner(reading_.front().since + grace());
        if (!room && accept_pause_ > now) sooner(accept_pause_);
        if (!next) return -1;
        auto ms = std::chrono::ceil<milliseconds>(*next - now).count();
        return int(std::clamp<long long>(ms, 0, 60000));
    }

    // Answers a connection we will not read further and reads what it still sends, briefly.
    void refuse(int fd, unsigned status, std::string_view code, std::string_view message) {
        // A fresh connection's send buffer is empty: the small answer fits at once.
        std::string bytes = response_bytes(status, error_object(code, message));
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        if (draining_.size() >= kMaxDraining) {
            ::close(draining_.front().fd);
            draining_.pop_front();
        }
        draining_.push_back({fd, Clock::now() + kDrainFor});
    }

    void unreadable(int fd) { refuse(fd, 400, "bad_request", "Couldn't read the request"); }

    void expire(Clock::time_point now) {
        for (auto it = reading_.begin(); it != reading_.end();) {
            if (now >= deadline_of(*it)) {
                unreadable(it->fd);
                it = reading_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = draining_.begin(); it != draining_.end();) {
            if (now >= it->until) {
                ::close(it->fd);
                it = draining_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::list<Reading>::iterator read_from(std::list<Reading>::iterator it) {
        char buf[kReadBuffer];
        for (;;) {
            ssize_t n = ::recv(it->fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::next(it);
            if (n <= 0) {
                // The end of the stream or an error before the request was whole.
                unreadable(it->fd);
                return reading_.erase(it);
            }
            it->last_byte = Clock::now();
            switch (it->parser.feed(std::string_view(buf, size_t(n)))) {
            case RequestParser::Step::More:
                continue;
            case RequestParser::Step::Bad:
                unreadable(it->fd);
                return reading_.erase(it);
            case RequestParser::Step::Done:
                set_blocking(it->fd);
                waiting_.emplace_back(it->fd, it->parser.take());
                return reading_.erase(it);
            }
        }
    }

    std::list<Draining>::iterator drain(std::list<Draining>::iterator it) {
        char sink[8192];
        for (;;) {
            ssize_t n = ::recv(it->fd, sink, sizeof sink, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::next(it);
            it->taken += n > 0 ? size_t(n) : 0;
            if (n <= 0 || it->taken > kMaxBody) {
                ::close(it->fd);
                return draining_.erase(it);
            }
        }
    }

    void take_caller() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory: the caller stays in the backlog a little longer.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                accept_pause_ = Clock::now() + milliseconds(10);
            return;
        }
        if (reading_.size() >= c_->host.limits.max_reading) {
            refuse(reading_.front().fd, 503, "busy",
                   "Too many unfinished requests at once; this one waited longest");
            reading_.pop_front();
        }
        auto now = Clock::now();
        reading_.push_back({fd, now, now, {}, 0});
        // Its request is often there already.
        (void)read_from(std::prev(reading_.end()));
    }

    // Starts whole requests while fewer than the bound are being answered.
    void dispatch() {
        while (!waiting_.empty() && c_->working.load() < c_->host.limits.max_connections) {
            auto [fd, req] = std::move(waiting_.front());
            waiting_.pop_front();
            c_->working.fetch_add(1);
            auto c = c_;
            auto shared = std::make_shared<Request>(std::move(req));
            bool started = platform::runtime::spawn_detached("api-conn", [c, fd, shared] {
                struct Done {
                    Control& c;
                    ~Done() {
                        c.working.fetch_sub(1);
                        uint64_t one = 1;
                        (void)!::write(c.wake_fd, &one, sizeof one);
                    }
                } done{*c};
                c->route(fd, std::move(*shared));
            });
            if (!started) {
                c_->working.fetch_sub(1);
                // Without a thread to answer it, it is refused like an unfinished request.
                refuse(fd, 503, "busy", "The control server can't take more requests now");
            }
        }
    }

    std::shared_ptr<Control> c_;
    int listener_;
    std::list<Reading> reading_; // in the order they were accepted
    std::list<Draining> draining_;
    std::deque<std::pair<int, Request>> waiting_;
    Clock::time_point accept_pause_{};
};

} // namespace

void serve(std::shared_ptr<Control> c, int listener) { Listener(std::move(c), listener).run(); }

} // namespace control
