// Calling commands over the dispatcher and recording what a session sends, for the session
// tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/events.hpp"
#include "app/lib.hpp"
#include "app/usage.hpp"
#include "platform/json/json.hpp"

namespace session_support {

namespace pj = platform::json;

// One command call through the dispatcher, waiting for its one answer.
inline app::Answer call(const std::string& name, const std::string& args = "{}") {
    app::Request r;
    r.name = name;
    r.args = pj::parse_or_throw(args);
    r.window = "main";
    auto done = std::make_shared<std::promise<app::Answer>>();
    auto answer = done->get_future();
    bool known = app::invoke_handler(std::move(r), [done](app::Answer a) { done->set_value(a); });
    if (!known) return app::Answer::error("unknown command " + name);
    return answer.get();
}
inline pj::Json value(const app::Answer& a) { return std::get<pj::Json>(a.value); }
inline std::string text(const app::Answer& a) {
    if (!std::holds_alternative<pj::Json>(a.value)) return "<bytes>";
    return (a.ok ? "" : "error: ") + pj::dump(value(a));
}

// Everything sent under one name, with a wait for a condition on the list.
class Log {
public:
    void add(const std::string& name, pj::Json payload) {
        {
            std::lock_guard lk(mu_);
            got_.emplace_back(name, std::move(payload));
        }
        cv_.notify_all();
    }
    std::vector<pj::Json> of(const std::string& name) {
        std::lock_guard lk(mu_);
        std::vector<pj::Json> out;
        for (const auto& [n, p] : got_)
            if (n == name) out.push_back(p);
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& [n, p] : got_)
            out.push_back(n);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        got_.clear();
    }
    // Waits (at most 20 s, for real audio or threads to deliver) until pred holds.
    bool wait_until(const std::function<bool()>& pred) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
            lk.unlock();
            bool ok = pred();
            lk.lock();
            return ok;
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, pj::Json>> got_;
};

// Front-end events into one log, usage events into another (none reach telemetry).
struct Recorders {
    Log events, usage;
    void install(bool usage_too = true) {
        app::install_reporting();
        app::events::set_emitter(
            [this](const std::string& e, const pj::Json& p) { events.add(e, p); });
        if (usage_too) {
            auto rec = [this](std::string_view e, pj::Json p) {
                usage.add(std::string(e), std::move(p));
            };
            app::usage::set_senders(rec, rec);
        }
    }
    ~Recorders() {
        app::events::set_emitter({});
        app::usage::set_senders({}, {});
    }
};

} // namespace session_support
