/*
 * Runs the program on a virtual display with folders of its own, and drives its page over the
 * WebDriver protocol. The constructor prepares display, folders and environment, then
 * start_session forks a driver, waits until it answers and opens a session, whose id is part of
 * the path of the later commands. Those commands go through call, which throws on failure, while
 * starting and reattaching leave their failure in error_. The destructor takes things down in
 * turn: session, process group, display, folder.
 */
#include "tests/support/program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"

extern char** environ;

namespace support {

namespace fs = std::filesystem;
namespace pj = platform::json;
using pj::Json;

namespace {

// A port nobody listens on at this moment, for the driver to take.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    // Binding to port 0 makes the kernel pick the port. If either call fails the result stays -1,
    // which start_session reports.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Gathers six bits from each character and gives out a byte whenever eight are held. For "TWFu", T
// (19) and W (22) make 12 bits, of which the top eight are 77, 'M'; the four left over begin the
// next byte.
std::vector<unsigned char> base64(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<unsigned char> out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        int v = value(c);
        // The '=' padding and line breaks have no value and are passed over.
        if (v < 0) continue;
        bits = (bits << 6) | unsigned(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Bits already given out remain above the new byte, and the mask drops them.
            out.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// The fixed key under which the WebDriver standard returns an element's id; click reads it.
const char* const kElement = "element-6066-11e4-a52e-4f735466cecf";

} // namespace

ProgramWindow::ProgramWindow(Options options) {
    webkit_test_environment(options.rendering);
    x_ = std::make_unique<Xvfb>(true, options.screen_width, options.screen_height);
    if (!x_->ok()) {
        fail("Xvfb: " + x_->error());
        return;
    }

    char tmpl[] = "/tmp/bc-program-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        fail("mkdtemp failed");
        return;
    }
    root_ = tmpl;
    for (const char* d : {"home", "run", "data", "config", "cache"})
        fs::create_directories(root_ / d);
    // The XDG rules want the runtime folder open to its owner alone.
    fs::permissions(root_ / "run", fs::perms::owner_all);

    // No service is reachable: a closed port answers at once.
    const std::string nowhere = "http://127.0.0.1:9";
    std::map<std::string, std::string> env = {
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"BRINDLECAST_API_BASE", nowhere},
        {"BRINDLECAST_VOICES_URL", nowhere},
        {"BRINDLECAST_WEB_BASE", nowhere + "/"},
        {"BRINDLECAST_AUTH_HOST", nowhere},
        {"BRINDLECAST_AUTOMATION", "1"},
    };
    // Applied last, so a test can replace any default above, for example to point a service at its
    // own HttpServer.
    for (auto& [k, v] : options.env)
        env[k] = v;

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // An inherited variable is dropped when env sets the same name, since a name listed twice
        // would leave it unclear which value is read.
        if (!env.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env)
        env_text.push_back(k + "=" + v);

    // Kept in the object because reattach starts another driver with the same environment.
    env_text_ = std::move(env_text);
    Json options_json = Json::object();
    options_json["binary"] = BC_PROGRAM;
    options_json["args"] = Json::array();
    // With no target, the driver launches the binary itself when the session is created.
    start_session({}, options_json);
}

void ProgramWindow::start_session(const std::string& target, const Json& browser_options) {
    int port = free_port();
    if (port <= 0) {
        fail("no free port");
        return;
    }
    base_ = "http://127.0.0.1:" + std::to_string(port);
    std::string log = (root_ / "output.log").string();
    std::vector<std::string> argv = {"WebKitWebDriver", "--port=" + std::to_string(port)};
    if (!target.empty()) argv.push_back("--target=" + target);

    // The first driver leads a group that the program joins; a later one joins that group, so
    // that it all ends with the test.
    const pid_t group = driver_;
    pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork failed");
        return;
    }
    // Both child and parent set the process group, so it is in place whichever runs first. The
    // death signal ends the driver if the test dies without running the destructor.
    if (pid == 0) {
        ::setpgid(0, group > 0 ? group : 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Opened for appending, as a later driver writes to the same log as the first.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // These pointers refer to the strings in argv and env_text_, which stay untouched until
        // exec replaces the process.
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env_text_)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, group > 0 ? group : pid);
    if (group > 0)
        later_drivers_.push_back(pid);
    else
        driver_ = pid;

    try {
        // The driver answers its status once it listens.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            platform::http::Request r;
            r.url = base_ + "/status";
            r.connect_timeout = std::chrono::milliseconds(1000);
            // A refused connection is normal until the driver listens, so errors here only lead to
            // another try, 20 ms later.
            if (auto got = platform::http::send(r); got && got->status == 200) break;
            int st = 0;
            // This waitpid has already reaped the process. Clearing driver_ keeps the destructor
            // from signalling or awaiting a pid that may since belong to something else.
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                if (pid == driver_) driver_ = -1;
                fail("WebKitWebDriver ended at once");
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                fail("WebKitWebDriver did not answer");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Json caps = Json::object();
        caps["webkitgtk:browserOptions"] = browser_options;
        Json body = Json::object();
        body["capabilities"] = Json::object();
        body["capabilities"]["alwaysMatch"] = caps;
        Json got = call("POST", "/session", body);
        session_ = got["sessionId"].get<std::string>();
        Json timeouts = Json::object();
        // In milliseconds, and shorter than the 120 s that call waits for a reply, so the driver's
        // own timeout arrives first and wait_until can recognize it.
        timeouts["script"] = 60000;
        call("POST", "/session/" + session_ + "/timeouts", timeouts);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

bool ProgramWindow::reattach() {
    // Both are cleared first, so the result speaks of this attempt alone.
    session_.clear();
    error_.clear();
    // The program's remote inspector, where the first driver reached it.
    std::string target;
    for (pid_t pid : processes()) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string var;
        // Entries in environ end with a zero byte, not a line break. The prefix is 24 characters
        // long, so the address starts at 24.
        while (std::getline(in, var, '\0'))
            if (var.rfind("WEBKIT_INSPECTOR_SERVER=", 0) == 0) target = var.substr(24);
        if (!target.empty()) break;
    }
    if (target.empty()) {
        fail("the program has no inspector address");
        return false;
    }
    start_session(target, Json::object());
    return error_.empty();
}

ProgramWindow::~ProgramWindow() {
    // Asks the driver to close the session while it still runs.
    if (!session_.empty()) {
        try {
            call("DELETE", "/session/" + session_);
        } catch (const std::exception&) {
            // the group ends below in any case
        }
    }
    // A negative pid signals the whole group, so later drivers, which joined it, get the signal
    // here too and only need reaping below.
    if (driver_ > 0) {
        ::kill(-driver_, SIGTERM);
        ::waitpid(driver_, nullptr, 0);
    }
    for (pid_t pid : later_drivers_)
        ::waitpid(pid, nullptr, 0);
    // The display goes after the drivers have been reaped, and the folder last, since it holds
    // their log and the program's data. Setting BC_KEEP_PROGRAM_FOLDER to any value keeps it for a
    // look afterwards.
    x_.reset();
    std::error_code ec;
    if (!root_.empty() && std::getenv("BC_KEEP_PROGRAM_FOLDER") == nullptr)
        fs::remove_all(root_, ec);
}

std::string ProgramWindow::output() const {
    std::ifstream in(root_ / "output.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Adds the log so far, so a failed test shows what the driver printed.
void ProgramWindow::fail(const std::string& why) { error_ = why + "\n" + output(); }

Json ProgramWindow::call(const std::string& method, const std::string& path, const Json& body) {
    platform::http::Request r;
    r.method = method;
    r.url = base_ + path;
    r.headers = {{"Content-Type", "application/json"}};
    // WebDriver expects a JSON object with each POST, so a null body becomes "{}" there; GET and
    // DELETE go without one.
    if (!body.is_null())
        r.body = pj::dump(body);
    else if (method == "POST")
        r.body = "{}";
    // A new session waits for the program to start; a script for its condition.
    r.head_timeout = std::chrono::milliseconds(120000);
    r.read_timeout = std::chrono::milliseconds(120000);
    auto got = platform::http::send(r);
    if (!got) throw std::runtime_error(method + " " + path + ": " + got.error().message);
    auto j = pj::parse(got->body);
    if (!j) throw std::runtime_error(method + " " + path + ": " + got->body);
    // WebDriver wraps results and errors alike in "value", and callers get what is inside.
    Json value = j->contains("value") ? (*j)["value"] : Json();
    if (got->status != 200) {
        std::string what = value.is_object() && value.contains("message")
                               ? value["message"].get<std::string>()
                               : got->body;
        std::string kind = value.is_object() && value.contains("error")
                               ? value["error"].get<std::string>()
                               : std::string("error");
        // The error code must come first: wait_until recognizes a timeout by this prefix.
        throw std::runtime_error(kind + ": " + what);
    }
    return value;
}

Json ProgramWindow::run(const std::string& body, const Json& args) {
    // The text is run as a function body, so it needs a "return" to give a value, and finds args
    // as arguments[0] and on.
    Json req = Json::object();
    req["script"] = body;
    req["args"] = args;
    return call("POST", "/session/" + session_ + "/execute/sync", req);
}

bool ProgramWindow::wait_until(const std::string& expression) {
    Json req = Json::object();
    // The check repeats inside the page, every 20 ms, and calls the driver's callback, the last
    // argument, once it holds. An expression that throws counts as false, so it may name an
    // element that doesn't exist yet.
    req["script"] = "const done = arguments[arguments.length - 1];\n"
                    "const check = () => {\n"
                    "  let v = false;\n"
                    "  try { v = (" +
                    expression +
                    "); } catch (e) {}\n"
                    "  if (v) done(true); else setTimeout(check, 20);\n"
                    "};\n"
                    "check();";
    req["args"] = Json::array();
    try {
        return call("POST", "/session/" + session_ + "/execute/async", req) == Json(true);
    } catch (const std::runtime_error& e) {
        // Running out of time is an answer, false; other failures, such as a lost session, are
        // thrown on.
        if (std::string(e.what()).rfind("script timeout", 0) == 0) return false;
        throw;
    }
}

void ProgramWindow::click(const std::string& css) {
    Json req = Json::object();
    req["using"] = "css selector";
    req["value"] = css;
    // Throws when nothing matches the selector, since the driver answers with an error; it doesn't
    // wait for the element to appear.
    Json el = call("POST", "/session/" + session_ + "/element", req);
    std::string id = el[kElement].get<std::string>();
    call("POST", "/session/" + session_ + "/element/" + id + "/click", Json::object());
}

void ProgramWindow::press(const std::string& key) {
    Json down = Json::object(), up = Json::object();
    down["type"] = "keyDown";
    down["value"] = key;
    up["type"] = "keyUp";
    up["value"] = key;
    Json source = Json::object();
    source["type"] = "key";
    source["id"] = "keyboard";
    // Press and release travel in one request, so the key isn't left held down.
    source["actions"] = Json::array({down, up});
    Json req = Json::object();
    req["actions"] = Json::array({source});
    call("POST", "/session/" + session_ + "/actions", req);
}

std::vector<pid_t> ProgramWindow::processes(const std::string& name) const {
    struct Proc {
        pid_t ppid;
        std::string name;
    };
    std::map<pid_t, Proc> all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string n = e.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, and is then left out.
        if (!std::getline(f, line)) continue;
        // The name may itself hold spaces and brackets, so it runs from the first '(' to the last
        // ')'. "42 (a) b) S 7" gives the name "a) b", state S and parent 7.
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        all[pid_t(std::stoi(n))] = {ppid, line.substr(open + 1, close - open - 1)};
    }
    std::set<pid_t> below{driver_};
    // Each pass adds children of processes already in the set, until a pass adds none. One pass is
    // not enough, because a child can have a lower pid than its parent and so be visited before
    // it.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, p] : all)
            if (below.count(p.ppid) && below.insert(pid).second) grew = true;
    }
    std::vector<pid_t> out;
    // The driver is only the root of the search and isn't listed. An empty name accepts every
    // descendant.
    for (pid_t pid : below)
        if (pid != driver_ && all.count(pid) && (name.empty() || all[pid].name == name))
            out.push_back(pid);
    return out;
}

void ProgramWindow::reload() { call("POST", "/session/" + session_ + "/refresh", Json::object()); }

bool ProgramWindow::screenshot(const fs::path& path) {
    Json png = call("GET", "/session/" + session_ + "/screenshot");
    // The driver sends the PNG as base64 text.
    auto bytes = base64(png.get<std::string>());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

} // namespace support
