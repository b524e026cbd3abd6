/*
 * Passes log, usage and failure events to handlers kept in process-wide slots under one mutex.
 * Each call copies the slot's shared pointer while locked, then runs the handler unlocked. Setters
 * swap in a new object, so a call already running keeps its old handler alive until it returns.
 */
#include "platform/report/report.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace platform::report {

namespace {
std::mutex mu;
std::shared_ptr<const LogError> LOG;
std::shared_ptr<const Track> TRACK;
std::shared_ptr<const Track> TRACK_BLOCKING;
std::shared_ptr<const Failure> FAILURE;

template <class T> std::shared_ptr<const T> load(const std::shared_ptr<const T>& slot) {
    // The lock covers only the pointer copy, so a handler may itself report or install another
    // handler without deadlocking on mu.
    std::lock_guard lk(mu);
    return slot;
}
} // namespace

void log_error(std::string_view kind, std::string_view area, std::string_view message) {
    // f is null before the first set_log_error, and *f is empty after an empty function was set;
    // calling an empty std::function would throw.
    if (auto f = load(LOG); f && *f) return (*f)(kind, area, message);
    std::string line =
        std::string(kind) + " error in " + std::string(area) + ": " + std::string(message) + "\n";
    std::fputs(line.c_str(), stderr);
}

void track(std::string_view event, Json props) {
    if (auto f = load(TRACK); f && *f) (*f)(event, std::move(props));
}

void track_blocking(std::string_view event, Json props) {
    if (auto f = load(TRACK_BLOCKING); f && *f) (*f)(event, std::move(props));
}

void report_failure(std::string_view event, std::string_view source, std::string_view error,
                    Json props) {
    if (auto f = load(FAILURE); f && *f) return (*f)(event, source, error, std::move(props));
    std::string line =
        std::string(event) + " (" + std::string(source) + "): " + std::string(error) + "\n";
    std::fputs(line.c_str(), stderr);
}

void set_report_failure(Failure f) {
    auto p = std::make_shared<const Failure>(std::move(f));
    std::lock_guard lk(mu);
    FAILURE = std::move(p);
}

void set_log_error(LogError f) {
    auto p = std::make_shared<const LogError>(std::move(f));
    std::lock_guard lk(mu);
    LOG = std::move(p);
}

void set_track(Track t, Track b) {
    auto pt = std::make_shared<const Track>(std::move(t));
    auto pb = std::make_shared<const Track>(std::move(b));
    // Both slots change under one lock, so no reader gets in between.
    std::lock_guard lk(mu);
    TRACK = std::move(pt);
    TRACK_BLOCKING = std::move(pb);
}

} // namespace platform::report
