// The async runtime: a small fixed pool for tasks and a growable pool for blocking work,
// named threads, and the one place where an exception escaping a thread is reported.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace platform::runtime {

// Called with (thread name, what) when an exception escapes a task, a pool job or a named
// thread. Set once at start-up by the error log; until then escapes go to standard error.
using PanicHook = std::function<void(const std::string& thread, const std::string& what)>;
void set_panic_hook(PanicHook hook);
// Reports an escaped exception through the hook; never throws.
void report_panic(const std::string& what);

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
