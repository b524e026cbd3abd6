/*
 * Answers a request from the first source that has something for its path: a scripted response,
 * then the catalogue, the account's voices or a stored file, then the signing callback, and last a
 * 404. The setters and push() change that state under mu_, and handle() reads it under the same
 * lock. Scripted and signing callbacks run with mu_ released.
 */
#include "tests/support/voice_service.hpp"

namespace support {

// server_ is declared last in the class, so the mutex, the maps and this default sign_ exist
// before the handler that uses them is handed over, and they outlive the server on destruction.
VoiceService::VoiceService()
    : sign_([](const HttpRequest&) { return HttpResponse::text(404, "no signing here"); }),
      server_([this](const HttpRequest& r) { return handle(r); }) {}

void VoiceService::set_catalog(std::string body) {
    std::lock_guard lk(mu_);
    catalog_ = std::move(body);
}

void VoiceService::set_mine(HttpResponse r) {
    std::lock_guard lk(mu_);
    mine_ = std::move(r);
}

void VoiceService::set_sign(std::function<HttpResponse(const HttpRequest&)> fn) {
    std::lock_guard lk(mu_);
    sign_ = std::move(fn);
}

void VoiceService::put_file(const std::string& path, std::string bytes) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(bytes);
}

void VoiceService::push(const std::string& path, HttpResponse r) {
    push(path, [r](const HttpRequest&) { return r; });
}

void VoiceService::push(const std::string& path,
                        std::function<HttpResponse(const HttpRequest&)> fn) {
    std::lock_guard lk(mu_);
    queued_[path].push_back(std::move(fn));
}

std::vector<HttpRequest> VoiceService::requests_to(const std::string& path) const {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

HttpResponse VoiceService::serve(const HttpRequest& req, const std::string& bytes) {
    std::string range = req.header("range");
    // A missing header gives an empty string, which fails the prefix test, so back() is not
    // reached. Other forms, such as "bytes=0-99", get the whole body with 200.
    if (range.rfind("bytes=", 0) == 0 && range.back() == '-') {
        // Drops the six characters of "bytes=" and the final dash: "bytes=100-" has 10 characters,
        // so 3 are kept and from is 100. For a 300-byte file the reply says "bytes 100-299/300".
        size_t from = std::stoul(range.substr(6, range.size() - 7));
        if (from >= bytes.size()) return HttpResponse::text(416, "");
        HttpResponse r;
        r.status = 206;
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(bytes.size() - 1) + "/" +
                                                    std::to_string(bytes.size()));
        r.body = bytes.substr(from);
        return r;
    }
    HttpResponse r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = bytes;
    return r;
}

HttpResponse VoiceService::handle(const HttpRequest& req) {
    std::function<HttpResponse(const HttpRequest&)> sign, queued;
    {
        // The entry is taken off the queue under the lock but called after it, so a callback may
        // itself use push() or a setter without deadlocking on mu_.
        std::lock_guard lk(mu_);
        auto q = queued_.find(req.path);
        if (q != queued_.end() && !q->second.empty()) {
            queued = std::move(q->second.front());
            q->second.pop_front();
        }
    }
    if (queued) return queued(req);
    {
        std::lock_guard lk(mu_);
        if (req.path == "/v/catalog-v2.json") return HttpResponse::json(200, catalog_);
        if (req.path == "/v/my/voices") return mine_;
        auto f = files_.find(req.path);
        if (f != files_.end()) return serve(req, f->second);
        sign = sign_;
    }
    if (req.path == "/v/sign" && req.method == "POST") return sign(req);
    return HttpResponse::text(404, "not here");
}

} // namespace support
