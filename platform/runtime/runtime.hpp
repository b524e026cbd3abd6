// The async runtime: a small fixed pool for tasks and a growable pool for blocking work,
// named threads, and the one place where an exception escaping a thread is reported.
#pragma once

#include <functional>
#include <future>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform::runtime {

// An exception that knows where it was thrown. Others carry no location, so their reports name
// the place that caught them.
class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& what,
                   std::source_location where = std::source_location::current())
        : std::runtime_error(what), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// Called with (thread name, what, where) when an exception escapes a task, a pool job or a named
// thread. Set once at start-up by the error log; until then escapes go to standard error.
using PanicHook = std::function<void(const std::string& thread, const std::string& what,
                                     const std::source_location& where)>;
void set_panic_hook(PanicHook hook);
// Reports an escaped exception through the hook; never throws. where is the throw site of a
// Panic being handled, else the caller's line.
void report_panic(const std::string& what,
                  std::source_location where = std::source_location::current());
// The throw site of the Panic being handled, else fallback.
std::source_location panic_location(std::source_location fallback);

// The calling thread's name ("main", "audio-control", ...); "unnamed" when none was set.
const std::string& thread_name();
void set_thread_name(const std::string& name);

// Runs fn and reports anything it throws; the thread goes on.
void guarded(const std::function<void()>& fn);

// Starts a named thread (the kernel name is cut to 15 characters) whose escapes are reported.
// stack_bytes 0 keeps the default stack size.
std::thread spawn_named(std::string name, std::function<void()> fn, size_t stack_bytes = 0);
// Starts a detached named thread. Returns false (and runs nothing) when the thread cannot be
// created, so a caller on a real-time path can drop its work instead of ending the process.
bool spawn_detached(std::string name, std::function<void()> fn);

// A task on the async runtime (a fixed pool of as many threads as cores).
void spawn_task(std::function<void()> fn);
// Blocking work on the growable pool; the future carries the result or the exception.
void spawn_blocking(std::function<void()> fn);

template <class F> auto blocking(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
}

} // namespace platform::runtime
