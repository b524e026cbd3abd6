/*
 * A background thread connects to the sound server, follows its device changes and passes each new
 * Presence to the owner's callback. When the connection fails or breaks, it reports an empty
 * Presence, pauses for the retry time and connects again. The stop flag and the pointer to the
 * live connection are shared under one mutex, so the destructor can interrupt either wait.
 * watch_on_start() builds the process's single watch on top of this.
 */
#include "desktop/virtual_mic_watch.hpp"

#include <atomic>
#include <optional>

#include "desktop/pulse_client.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/runtime/runtime.hpp"

namespace desktop::virtual_mic {

namespace {

// The longest single wait for a change; the destructor cuts it short anyway.
constexpr auto kHeartbeat = std::chrono::seconds(30);

bool listed(const std::vector<ServerDevice>& list, std::string_view name) {
    for (const auto& d : list)
        if (d.name == name) return true;
    return false;
}

// What the connection shows now; none when it failed.
std::optional<Presence> read(Pulse& p) {
    auto sinks = p.sinks();
    if (!sinks) return std::nullopt;
    auto sources = p.sources();
    if (!sources) return std::nullopt;
    return Presence{true, listed(*sinks, SINK_NAME), listed(*sources, SOURCE_NAME)};
}

} // namespace

struct Watch::Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    Pulse* live = nullptr; // the connection being waited on, for wake()
};

Watch::Watch(Changed changed, std::chrono::milliseconds retry)
    : shared_(std::make_shared<Shared>()), changed_(std::move(changed)), retry_(retry) {
    // Started last, because run() uses the other members at once.
    thread_ = platform::runtime::spawn_named("vm-watch", [this] { run(); });
}

Watch::~Watch() {
    {
        std::lock_guard lk(shared_->mu);
        shared_->stop = true;
        // Waking under the lock keeps run() from clearing `live` and dropping the connection
        // meanwhile.
        if (shared_->live) shared_->live->wake();
    }
    shared_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watch::run() {
    std::optional<Presence> told;
    auto tell = [&](const Presence& now) {
        if (told == now) return;
        told = now;
        platform::runtime::guarded([&] { changed_(now); });
    };
    auto stopping = [&] {
        std::lock_guard lk(shared_->mu);
        return shared_->stop;
    };
    while (!stopping()) {
        auto p = Pulse::connect();
        if (p && p->follow_devices()) {
            {
                std::lock_guard lk(shared_->mu);
                shared_->live = &*p;
            }
            // Read after following starts, so that nothing that happens in between is missed.
            for (auto now = read(*p); now && !stopping();) {
                tell(*now);
                auto r = p->next_change(kHeartbeat);
                if (!r) break;
                // Without a change the old reading goes round again and tell() drops it; a failed
                // read ends the loop.
                if (*r) now = read(*p);
            }
            std::lock_guard lk(shared_->mu);
            shared_->live = nullptr;
        }
        if (stopping()) break;
        // Repeated failed attempts are told once, since tell() skips equal values.
        tell(Presence{});
        std::unique_lock lk(shared_->mu);
        shared_->cv.wait_for(lk, retry_, [&] { return shared_->stop; });
    }
}

void watch_on_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives with the process.
        static Watch* watch =
            new Watch([last = std::optional<Presence>()](const Presence& now) mutable {
                // The first reading sends nothing, nor does a change in `reachable` alone.
                bool devices_changed =
                    last && (last->sink != now.sink || last->source != now.source);
                last = now;
                if (devices_changed) platform::ipc::emit("virtual_mic_changed", nullptr);
            });
        (void)watch;
    });
}

} // namespace desktop::virtual_mic
