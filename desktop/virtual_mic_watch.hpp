// Follows the sound server for the virtual microphone's two devices: whenever the sink or the
// source leaves or comes back, and whenever the server goes away or can be reached again, the
// owner hears what there is now. Meant as the one place that knows when the devices need
// attention (telling the page, making them again after a server restart).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace desktop::virtual_mic {

// What the server has of the virtual microphone.
struct Presence {
    bool reachable = false; // a connection to the sound server is open
    bool sink = false;      // "brindlecast_output"
    bool source = false;    // "brindlecast_mic"
    bool operator==(const Presence&) const = default;
};

class Watch {
public:
    // Called on the watch's own thread with the presence each time it differs from the one
    // told before (the first reading is told too). It may block: the watch waits for it, and
    // what changed meanwhile is read afresh afterwards.
    using Changed = std::function<void(const Presence& now)>;

    // Starts following at once; `retry` is the pause before trying to reach a server that
    // could not be reached.
    explicit Watch(Changed changed,
                   std::chrono::milliseconds retry = std::chrono::milliseconds(1000));
    // Stops following and waits for the thread (and a call in progress) to end.
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    void run();
    struct Shared;
    std::shared_ptr<Shared> shared_;
    Changed changed_;
    std::chrono::milliseconds retry_;
    std::thread thread_;
};

// The program's watch, started once (later calls do nothing): the page hears
// virtual_mic_changed whenever either device leaves or comes back.
void watch_on_start();

} // namespace desktop::virtual_mic
