/*
 * Runs work on named threads and on two pools, and sends what escapes that work to one report
 * function. A job given to spawn_task or spawn_blocking is queued by Pool::push and run by a
 * detached worker inside guarded; spawn_named wraps its body the same way. guarded calls
 * report_panic while the exception is still being handled, which lets it look up the throw site
 * before it prints and calls the hook.
 */
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <vector>

namespace platform::runtime {

namespace {

std::mutex hook_mu;
PanicHook hook;
thread_local std::string tl_name = "unnamed";

// A pool whose threads live for the process. `fixed` pools start all their threads at once;
// the growable pool starts a new thread whenever a job finds every thread busy.
class Pool {
public:
    Pool(std::string name, unsigned fixed) : name_(std::move(name)), fixed_(fixed) {}

    void push(std::function<void()> fn) {
        std::unique_lock lk(mu_);
        jobs_.push_back(std::move(fn));
        if (fixed_) {
            // Does its work on the first push, not in the constructor; later pushes find threads_
            // equal to fixed_.
            while (threads_ < fixed_)
                start_locked();
        } else if (idle_ == 0) {
            start_locked();
        }
        cv_.notify_one();
    }

private:
    // The caller holds mu_. The detached thread keeps this and its loop has no exit, so the Pool
    // must never be destroyed.
    void start_locked() {
        ++threads_;
        std::thread([this] {
            set_thread_name(name_);
            for (;;) {
                // Declared outside the locked block so the job runs with mu_ released and may push
                // to its own pool.
                std::function<void()> job;
                {
                    std::unique_lock lk(mu_);
                    ++idle_;
                    cv_.wait(lk, [&] { return !jobs_.empty(); });
                    --idle_;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                guarded(job);
            }
        }).detach();
    }

    std::string name_;
    // Thread count of a fixed pool; 0 makes the pool growable.
    unsigned fixed_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
};

Pool& tasks() {
    // hardware_concurrency may return 0, which would select the growable mode; max turns 0 or 1
    // into 2 and leaves 8 as 8. The pool is never deleted because its workers keep using it.
    static Pool* p = new Pool("async-task", std::max(2u, std::thread::hardware_concurrency()));
    return *p;
}
Pool& blockers() {
    static Pool* p = new Pool("blocking", 0);
    return *p;
}

// Call only from a catch block: a bare throw with no exception in hand ends in std::terminate.
std::string describe_current() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

void set_panic_hook(PanicHook h) {
    std::lock_guard lk(hook_mu);
    hook = std::move(h);
}

std::source_location panic_location(std::source_location fallback) {
    if (!std::current_exception()) return fallback;
    try {
        throw;
    } catch (const Panic& p) {
        return p.where();
    } catch (...) {
        return fallback;
    }
}

void report_panic(const std::string& what, std::source_location where) {
    where = panic_location(where);
    PanicHook h;
    {
        std::lock_guard lk(hook_mu);
        // Copied so that the hook runs without hook_mu held and may call set_panic_hook.
        h = hook;
    }
    std::fprintf(stderr, "thread '%s' panicked at %s:%u: %s\n", tl_name.c_str(), where.file_name(),
                 static_cast<unsigned>(where.line()), what.c_str());
    if (h) {
        try {
            h(tl_name, what, where);
        } catch (...) {
        }
    }
}

const std::string& thread_name() { return tl_name; }

void set_thread_name(const std::string& name) {
    tl_name = name;
    // Linux refuses names longer than 15 characters, so the kernel gets a cut copy while tl_name
    // keeps the full text.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        // No location is passed, so an exception other than Panic is reported at this line.
        report_panic(describe_current());
    }
}

std::thread spawn_named(std::string name, std::function<void()> fn, size_t stack_bytes) {
    // name is copied rather than moved because the error text below still needs it.
    auto body = [name, fn = std::move(fn)] {
        set_thread_name(name);
        guarded(fn);
    };
    if (stack_bytes == 0) return std::thread(std::move(body));
    // std::thread has no stack size: start it through pthreads and hand back a joinable
    // std::thread by running the body on it from a trampoline.
    struct Tramp {
        std::function<void()> body;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    // Once pthread_create succeeds the new thread owns t and deletes it after the body; on failure
    // it is deleted here.
    auto* t = new Tramp{std::move(body)};
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            auto* tr = static_cast<Tramp*>(p);
            tr->body();
            delete tr;
            return nullptr;
        },
        t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete t;
        throw std::system_error(rc, std::generic_category(), "cannot start thread " + name);
    }
    // Join it from a std::thread so the caller has one handle type.
    return std::thread([tid] { pthread_join(tid, nullptr); });
}

bool spawn_detached(std::string name, std::function<void()> fn) {
    try {
        spawn_named(std::move(name), std::move(fn)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void spawn_task(std::function<void()> fn) { tasks().push(std::move(fn)); }
void spawn_blocking(std::function<void()> fn) { blockers().push(std::move(fn)); }

} // namespace platform::runtime
