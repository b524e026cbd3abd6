// A loopback voices service: the catalogue, the account's voices, the signing endpoint and voice
// files (Range honoured), under a base with a path so that wrong joins show. Each path can be
// scripted with a queue of responses that are served before its normal answer.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/bytes.hpp"
#include "tests/support/http_server.hpp"

namespace support {

class VoiceService {
public:
    VoiceService();

    // "http://127.0.0.1:<port>/v": what the library is given as its base.
    std::string base() const { return server_.url() + "/v"; }
    std::string origin() const { return server_.url(); }
    HttpServer& server() { return server_; }

    // The answer of GET <base>/catalog-v2.json.
    void set_catalog(std::string body);
    // The answer of GET <base>/my/voices.
    void set_mine(HttpResponse r);
    // The answer of POST <base>/sign (404 without JSON, as a service without signing, by default).
    void set_sign(std::function<HttpResponse(const HttpRequest&)> fn);
    // A file served at that path (absolute, e.g. "/v/voice/a.bin"), honouring "Range: bytes=N-".
    void put_file(const std::string& path, std::string bytes);
    // Served once each, before the path's normal answer.
    void push(const std::string& path, HttpResponse r);
    void push(const std::string& path, std::function<HttpResponse(const HttpRequest&)> fn);

    std::vector<HttpRequest> requests() const { return server_.requests(); }
    std::vector<HttpRequest> requests_to(const std::string& path) const;

    // Serves a file body for a request, honouring its Range header.
    static HttpResponse serve(const HttpRequest& req, const std::string& bytes);

private:
    HttpResponse handle(const HttpRequest& req);

    mutable std::mutex mu_;
    std::string catalog_ = R"({"version":1,"voices":[]})";
    HttpResponse mine_ = HttpResponse::json(200, R"({"voices":[]})");
    std::function<HttpResponse(const HttpRequest&)> sign_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::deque<std::function<HttpResponse(const HttpRequest&)>>> queued_;
    HttpServer server_;
};

} // namespace support
