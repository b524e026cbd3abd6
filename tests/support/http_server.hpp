// A loopback HTTP/1.1 server that plays a remote service in tests. Each test scripts it with
// a handler; a response can be delayed, cut short or dropped to show how clients fail.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct HttpRequest {
    std::string method;
    std::string target;                         // path and query as sent
    std::string path;                           // without the query
    std::string query;                          // after '?', or empty
    std::map<std::string, std::string> headers; // names in lower case
    std::vector<std::string> header_order;      // the same names, in the order sent
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay_head{0}; // wait before the status line
    // Send only this many body bytes (with the full Content-Length), then close.
    long truncate_at = -1;
    // Pause after this many body bytes for pause_for, then go on.
    long pause_at = -1;
    std::chrono::milliseconds pause_for{0};
    // Send the body one byte at a time, this long apart, then close.
    std::chrono::milliseconds trickle{0};
    bool drop = false; // close without answering
    // After `body`, this many more bytes of 'x', written in pieces as the client reads, never
    // held whole: a huge reply without a huge server.
    uint64_t filler = 0;

    static HttpResponse json(int status, const std::string& body) {
        HttpResponse r;
        r.status = status;
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body;
        return r;
    }
    static HttpResponse text(int status, const std::string& body) {
        HttpResponse r;
        r.status = status;
        r.headers.emplace_back("Content-Type", "text/plain");
        r.body = body;
        return r;
    }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    explicit HttpServer(HttpHandler handler = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void set_handler(HttpHandler h);
    int port() const { return port_; }
    std::string url() const; // "http://127.0.0.1:<port>"
    // Every request received so far, in order.
    std::vector<HttpRequest> requests() const;
    size_t request_count() const;

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    HttpHandler handler_;
    std::vector<HttpRequest> log_;
    std::thread acceptor_;
    std::vector<std::thread> conns_;
    std::vector<int> conn_fds_;
};

} // namespace support
