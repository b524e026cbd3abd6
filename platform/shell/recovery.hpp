// When a window's page goes away: its web process ended (a crash, the memory limit, a kill) or
// the page could not load. The shell logs why and loads the page again, which finds the running
// engine as after any reload; a page that keeps ending gets a plain page that says so and offers
// a reload instead of a loop.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace platform::shell::detail {

// At most `tries` automatic reloads within `window`; later ends within it get the plain page.
class RestartBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit RestartBudget(int tries = 3, Clock::duration window = std::chrono::seconds(60))
        : tries_(tries), window_(window) {}
    // Whether an end at `now` may reload; counts it either way.
    bool take(Clock::time_point now);

private:
    int tries_;
    Clock::duration window_;
    std::deque<Clock::time_point> ends_;
};

// A self-contained page (no script but its button's, no outside file) with a headline, the
// reason (escaped) and a Reload button that loads `page` again.
std::string error_page(std::string_view headline, std::string_view reason, std::string_view page);

} // namespace platform::shell::detail
