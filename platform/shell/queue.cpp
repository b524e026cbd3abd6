// The main-thread queue: any thread hands work to GTK's main loop, which runs it in order.
#include <deque>
#include <functional>
#include <mutex>

#include "platform/shell/state.hpp"

namespace platform::shell {

namespace detail {

namespace {
std::mutex queue_mu;
std::deque<std::function<void()>> queue;
bool drain_scheduled = false;

} // namespace

gboolean drain_queue(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lk(queue_mu);
        batch.swap(queue);
        drain_scheduled = false;
    }
    for (auto& fn : batch)
        guard_void(fn);
    return G_SOURCE_REMOVE;
}

void post(std::function<void()> fn) {
    std::lock_guard lk(queue_mu);
    queue.push_back(std::move(fn));
    if (!drain_scheduled) {
        drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
    }
}

bool on_main_thread() { return S().app && std::this_thread::get_id() == S().main_thread; }

} // namespace detail

void invoke_on_main(std::function<void()> fn) { detail::post(std::move(fn)); }

} // namespace platform::shell
