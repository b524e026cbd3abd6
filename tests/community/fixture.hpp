// A library over a scriptable loopback voices service, with a token the test can take away,
// and a way to run this folder's commands as the page would.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "community/commands.hpp"
#include "library/library.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"

namespace testcom {

using platform::ipc::Answer;
using platform::ipc::Bytes;
using platform::ipc::Json;
using support::HttpRequest;
using support::HttpResponse;

struct Service : ::testing::Test {
    support::TempDir dir{"community"};
    support::HttpServer svc{[](const HttpRequest&) { return HttpResponse::json(200, "{}"); }};
    std::mutex token_mu;
    std::optional<std::string> token = "tok";
    std::shared_ptr<library::Library> lib;

    void SetUp() override {
        library::Options o;
        o.connect_timeout = std::chrono::milliseconds(2000);
        o.head_timeout = std::chrono::milliseconds(5000);
        o.read_timeout = std::chrono::milliseconds(5000);
        lib = std::make_shared<library::Library>(dir / "data", dir / "cache", svc.url(), "iid",
                                                 std::move(o));
        lib->set_auth([this] {
            std::lock_guard lk(token_mu);
            return token;
        });
    }
    void sign_out() {
        std::lock_guard lk(token_mu);
        token.reset();
    }
    // Makes the library the program's (each case runs in its own process).
    void publish() { library::LIBRARY.set(lib); }
    void serve(support::HttpHandler h) { svc.set_handler(std::move(h)); }
};

// Runs one registered command on this thread.
inline Answer run(const platform::ipc::Request& req) {
    platform::ipc::Commands table;
    community::register_commands(table);
    auto c = table.lookup(req.name);
    if (!c) throw std::runtime_error("no command " + req.name);
    return c->body(req);
}
inline Answer run_json(const std::string& name, Json args) {
    platform::ipc::Request req;
    req.name = name;
    req.args = std::move(args);
    return run(req);
}
inline Answer run_raw(const std::string& name, std::map<std::string, std::string> headers,
                      std::string body) {
    platform::ipc::Request req;
    req.name = name;
    req.headers = std::move(headers);
    req.body = Bytes(body.begin(), body.end());
    return run(req);
}

inline const Json& value(const Answer& a) { return std::get<Json>(a.value); }
inline std::string bytes_of(const Answer& a) {
    const auto& b = std::get<Bytes>(a.value);
    return std::string(b.begin(), b.end());
}
// The {code, message} of a failed answer, as "code: message".
inline std::string err(const Answer& a) {
    if (a.ok) return "ok";
    const Json& v = value(a);
    if (!v.is_object()) return v.dump();
    return v.at("code").get<std::string>() + ": " + v.at("message").get<std::string>();
}

} // namespace testcom
