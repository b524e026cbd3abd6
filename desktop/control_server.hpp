// The server record shared by the listener, the event thread, the connection threads and the
// commands. Only the control files include this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/control.hpp"
#include "desktop/control_http.hpp"

namespace control {

using Clock = std::chrono::steady_clock;

struct RelayError {
    std::string code, message;
};
using RelayResult = std::variant<Json, RelayError>;

struct Sse {
    int fd = -1;
    bool levels = false;
};

// Where one relayed command's answer arrives.
struct ReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<RelayResult> result;
};

struct Control : std::enable_shared_from_this<Control> {
    Host host;
    std::string config_file;

    std::mutex config_mu;
    Config config;

    std::mutex pending_mu;
    std::map<uint64_t, std::shared_ptr<ReplySlot>> pending;
    std::atomic<uint64_t> next_id{1};

    std::mutex error_mu;
    std::optional<std::string> listen_error;

    std::mutex clients_mu;
    std::vector<Sse> clients;

    std::mutex level_mu;
    Clock::time_point last_level = Clock::now();

    std::mutex out_mu;
    std::condition_variable out_cv;
    std::deque<std::pair<std::string, bool>> outbox;

    std::mutex seen_mu;
    std::set<std::string> seen;

    std::atomic<uint64_t> audio_sessions{0};
    ConverterLoader converter_loader;
    std::atomic<bool> listening{false};

    // Requests being answered, each on its own thread; bounded by host.limits.
    std::atomic<size_t> working{0};
    // Rung by an answering thread when it ends, so that a waiting request can start.
    int wake_fd = -1;
    // The sockets of running audio sessions, shut down when access is withdrawn.
    std::mutex audio_mu;
    std::set<int> audio_fds;

    void start_listening();
    std::expected<void, std::string> save();
    // Checks and routes one whole request read by the listener; closes the connection unless
    // a route keeps it.
    void route(int fd, Request req);
    RelayResult relay(const std::string& name, const Json& args);
    void answer(int fd, const RelayResult& r);
    void track_once(const std::string& name, const std::string& client);
    void write_all_sse(const std::string& frame, bool level_only);
    void queue(std::string frame, bool level_only);
    void drop_clients();
    void end_audio_sessions();
    void audio(int fd, const Request& req, const std::map<std::string, std::string>& query);
    void events_loop();
};

// The listener's thread: accepts, reads and dispatches every connection (control_listen).
void serve(std::shared_ptr<Control> c, int listener);

// The record, or null before init.
std::shared_ptr<Control> instance();

// Writes all bytes (no SIGPIPE); false on any failure.
bool write_all(int fd, std::string_view bytes);
void respond(int fd, unsigned status, const Json& body);
void send_error(int fd, unsigned status, std::string_view code, std::string_view message);

} // namespace control
