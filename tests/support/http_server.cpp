/*
 * Serves HTTP/1.1 on a loopback port, with one thread that accepts and one for each connection. A
 * connection thread reads a request, logs it, runs the handler and writes the response with the
 * delays and cuts it asks for, then loops so that the client can reuse the connection. The mutex
 * guards the handler and the log, which tests reach from their own threads. The destructor ends
 * the accepting thread first, so that no connection is added while it ends the others.
 */
#include "tests/support/http_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

namespace {

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE, which would by default end the test process.
bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

HttpServer::HttpServer(HttpHandler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so servers can run side by side; getsockname
    // reads the choice back below.
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once this thread has ended, nothing adds to conns_ or conn_fds_.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lk(mu_);
        // The shutdown wakes threads that are blocked in recv or send, so that the joins below can
        // finish.
        for (int fd : conn_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock: a thread still in a request takes mu_ to log it, and would wait
    // forever.
    for (auto& t : conns_)
        if (t.joinable()) t.join();
}

void HttpServer::set_handler(HttpHandler h) {
    // Takes effect from the next request, on open connections too, because serve copies the
    // handler for each request. A call already under way keeps its copy.
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

size_t HttpServer::request_count() const {
    std::lock_guard lk(mu_);
    return log_.size();
}

void HttpServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms limit lets the loop look at stopping_ again when nobody connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        conn_fds_.push_back(fd);
        conns_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    // Lives across requests: bytes received past the end of one request are the start of the next.
    std::string buf;
    char tmp[65536];
    for (;;) {
        // Read one request head.
        size_t head_end;
        // The whole buffer is searched after each read, so a blank line split between two reads is
        // still found.
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buf.append(tmp, static_cast<size_t>(n));
        }
        HttpRequest req;
        std::string head = buf.substr(0, head_end);
        buf.erase(0, head_end + 4);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The target lies between the first and the last space. "GET /a?b=1 HTTP/1.1" has them at
        // 3 and 10, which gives the six characters "/a?b=1", then path "/a" and query "b=1".
        size_t s1 = first.find(' '), s2 = first.rfind(' ');
        req.method = first.substr(0, s1);
        req.target = first.substr(s1 + 1, s2 - s1 - 1);
        size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        // A head with no header lines has no line break, so the loop below is skipped.
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            size_t c = line.find(':');
            if (c == std::string::npos) continue;
            std::string name = line.substr(0, c);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            std::string value = line.substr(c + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // When a name is sent twice the last value stays here, while header_order lists both.
            req.headers[name] = value;
            req.header_order.push_back(name);
        }
        size_t want = 0;
        if (auto cl = req.header("content-length"); !cl.empty()) want = std::stoul(cl);
        while (buf.size() < want) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buf.append(tmp, static_cast<size_t>(n));
        }
        req.body = buf.substr(0, want);
        buf.erase(0, want);

        HttpHandler h;
        {
            // Logged before the handler runs, so a client that has its answer finds its request
            // counted. The handler runs on a copy outside the lock, so it may call requests() or
            // set_handler() itself; connections can run it at the same time.
            std::lock_guard lk(mu_);
            log_.push_back(req);
            h = handler_;
        }
        HttpResponse resp = h ? h(req) : HttpResponse::text(404, "no handler");
        if (resp.drop) {
            ::close(fd);
            return;
        }
        if (resp.delay_head.count() > 0) std::this_thread::sleep_for(resp.delay_head);
        std::string out =
            "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
        bool has_len = false;
        for (const auto& [k, v] : resp.headers) {
            out += k + ": " + v + "\r\n";
            std::string lk = k;
            std::transform(lk.begin(), lk.end(), lk.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            if (lk == "content-length") has_len = true;
        }
        // The length covers the whole body even when truncate_at cuts it: a body of 100 with
        // truncate_at 40 announces 100 and sends 40. A Content-Length from the handler is left as
        // given.
        if (!has_len)
            out += "Content-Length: " + std::to_string(resp.body.size() + resp.filler) + "\r\n";
        out += "\r\n";
        if (!send_all(fd, out.data(), out.size())) {
            ::close(fd);
            return;
        }
        // A HEAD answer ends with its headers, and the connection stays open.
        if (req.method == "HEAD") continue;
        size_t limit = resp.truncate_at >= 0 ? std::min<size_t>(resp.truncate_at, resp.body.size())
                                             : resp.body.size();
        if (resp.trickle.count() > 0) {
            bool sent = true;
            // Looks at stopping_ before each byte, so a long trickle doesn't hold up the
            // destructor. This path ends before the pause and the filler are considered.
            for (size_t i = 0; i < limit && sent && !stopping_; ++i) {
                sent = send_all(fd, resp.body.data() + i, 1);
                std::this_thread::sleep_for(resp.trickle);
            }
            ::close(fd);
            return;
        }
        // With a body of 100, truncate_at 80 and pause_at 30, 30 bytes go out, then the pause,
        // then 50 more. A pause_at at or past the limit makes no pause.
        size_t first_part = resp.pause_at >= 0 ? std::min<size_t>(resp.pause_at, limit) : limit;
        if (!send_all(fd, resp.body.data(), first_part)) {
            ::close(fd);
            return;
        }
        if (first_part < limit) {
            std::this_thread::sleep_for(resp.pause_for);
            if (!send_all(fd, resp.body.data() + first_part, limit - first_part)) {
                ::close(fd);
                return;
            }
        }
        if (resp.filler > 0) {
            const std::string piece(64 * 1024, 'x');
            uint64_t left = resp.filler;
            while (left > 0) {
                // A filler of 150000 goes out as 65536, 65536 and 18928 bytes.
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
                // A client that stopped reading closes the connection: so does this side.
                if (!send_all(fd, piece.data(), n)) {
                    ::close(fd);
                    return;
                }
                left -= n;
            }
        }
        // The close is what shows the client that no more will come. Without truncate_at the loop
        // goes on to the next request.
        if (resp.truncate_at >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            return;
        }
    }
}

} // namespace support
