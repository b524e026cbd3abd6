// The real shell under Xvfb: the main window, a page from an asset table, command calls with
// JSON and raw bytes, both error shapes, events in order, the origin checks, navigations that
// leave the application only when the user clicked, no browser menu, the exit paths and second
// launches.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "frontend/assets.hpp"
#include "frontend/config.hpp"
#include "platform/shell/rendering.hpp"
#include "platform/shell/shell.hpp"
#include "tests/support/xvfb.hpp"

namespace fs = std::filesystem;
namespace shell = platform::shell;
using shell::Answer;
using shell::Json;

namespace {

// The scenario the fixture page's app chunk imports inside the shell. It reports everything it
// saw with one `report` call.
constexpr const char* kScenario = R"JS(
const shell = window.__BRINDLECAST__;
const out = {};
if (shell.metadata.currentWindow.label === "speakbox") {
  // The second window hears what is sent to it or to all, never what is aimed at main.
  const got = [];
  let finish;
  const done = new Promise((r) => (finish = r));
  await shell.invoke("plugin:event|listen", { event: "only_here", handler: shell.transformCallback((e) => got.push(e.payload)) });
  await shell.invoke("plugin:event|listen", { event: "sb_done", handler: shell.transformCallback(() => finish()) });
  await shell.invoke("speakbox_ready", {});
  await done;
  await shell.invoke("report_speakbox", { got });
} else {
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, "0")).join("");
const listen = (event, fn, target) =>
  shell.invoke("plugin:event|listen", { event, target, handler: shell.transformCallback(fn) });
try {
  out.label = shell.metadata.currentWindow.label;
  out.size = [window.innerWidth, window.innerHeight];
  out.booted = document.documentElement.dataset.booted;
  out.secure = window.isSecureContext;
  out.version = await settle(shell.invoke("plugin:app|version"));
  out.json = await settle(shell.invoke("echo_json", { text: "h\u00e9llo \u0000 end", n: 5, list: [1, 2.5] }));
  const raw = await settle(shell.invoke("echo_raw", new Uint8Array([0, 1, 0, 255, 10, 0]),
                                        { headers: { "Sound-Id": "clip-7", "x-seq": "3" } }));
  out.raw = raw.ok instanceof ArrayBuffer ? { ok: hex(raw.ok) } : { wrong: raw };
  out.emptyRaw = await settle(shell.invoke("echo_raw", new ArrayBuffer(0), { headers: {} }))
    .then((r) => (r.ok instanceof ArrayBuffer ? { ok: r.ok.byteLength } : { wrong: r }));
  out.failText = await settle(shell.invoke("fail_text", {}));
  out.failRecord = await settle(shell.invoke("fail_record", {}));
  out.unknown = await settle(shell.invoke("no_such_command", {}));
  out.refused = await settle(shell.invoke("plugin:dialog|open", {}));
  out.later = await settle(shell.invoke("answer_later"));
  out.silent = await settle(shell.invoke("never_answers", {}));
  // Bodies nested past the bound are refused before they reach a command, and the bridge goes on.
  out.deep = [];
  for (const n of [129, 1000000]) {
    const r = await fetch("brindlecast://localhost/ipc/echo_json", {
      method: "POST", headers: { "content-type": "application/json" },
      body: "[".repeat(n) + "]".repeat(n), cache: "no-store" });
    out.deep.push([r.status, await r.text()]);
  }
  out.afterDeep = await settle(shell.invoke("echo_json", { still: "here" }));

  // Events: every tick in the order sent; none for a listener aimed at another window; none
  // after unlisten (the "done" event that follows tick -1 proves it would have come).
  const ticks = [];
  const other = [];
  let all;
  const got = new Promise((r) => (all = r));
  const id = await listen("tick", (e) => { ticks.push(e.payload); if (ticks.length === 100) all(); });
  await listen("tick", (e) => other.push(e.payload), "speakbox");
  await shell.invoke("send_ticks", {});
  await got;
  await shell.invoke("plugin:event|unlisten", { event: "tick", eventId: id });
  let finish;
  const done = new Promise((r) => (finish = r));
  await listen("done", (e) => finish(e.payload));
  await shell.invoke("send_after_unlisten", {});
  out.done = await done;
  out.ticks = ticks;
  out.other = other;

  // The page's own emit reaches its listeners through the back end.
  let echo;
  const echoed = new Promise((r) => (echo = r));
  await listen("page_event", (e) => echo(e));
  await shell.invoke("plugin:event|emit", { event: "page_event", payload: { a: 1 } });
  out.pageEvent = await echoed;

  // A frame with an opaque origin must not reach a command.
  out.frame = await new Promise((resolve) => {
    addEventListener("message", (e) => resolve(e.data), { once: true });
    const f = document.createElement("iframe");
    f.sandbox = "allow-scripts";
    f.srcdoc = "<script>fetch('brindlecast://localhost/ipc/foreign_probe', {method: 'POST', body: '{}'})" +
      ".then((r) => 'status ' + r.status, (e) => 'failed').then((v) => parent.postMessage(v, '*'));<\/script>";
    document.body.append(f);
  });

  // What the user did not ask for never opens outside: a foreign frame, a script's click and
  // a script's navigation are refused.
  const foreign = document.createElement("iframe");
  foreign.src = "http://127.0.0.1:9/foreign-frame";
  document.body.append(foreign);
  const scripted = document.createElement("a");
  scripted.href = "https://example.net/scripted";
  document.body.append(scripted);
  scripted.click();
  location.href = "https://example.net/redirected";
  await shell.invoke("plugin:app|version");
  // A link the user clicks opens in the browser. Each covers the window while the test clicks.
  for (const href of ["https://example.com/open?a=1&b=$(id)",
                      "http://example.org/away;touch /tmp/brindlecast-should-not-exist"]) {
    const a = document.createElement("a");
    a.href = href;
    a.style.cssText = "position: fixed; inset: 0; z-index: 99; display: block";
    document.body.append(a);
    const clicked = new Promise((r) => a.addEventListener("click", r, { once: true }));
    shell.invoke("click_window", {});
    await clicked;
    a.remove();
  }
} catch (e) {
  out.exception = String((e && e.stack) || e);
}
await shell.invoke("report", out);
}
)JS";

// Reads in binary mode, so zero bytes and line ends come through unchanged. A file that cannot be
// opened gives an empty string and no error, so the caller has to check what it got.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

frontend::Bytes fixture_blob() {
    std::string s = slurp(fs::path(BC_BINARY_DIR) / "generated/fixture_assets.bin");
    return frontend::Bytes(s.begin(), s.end());
}

// A private home, X server and session bus for one test, and an xdg-open that reports to the
// test instead of starting a browser.
class ShellWindow : public ::testing::Test {
protected:
    // The environment is set here, before a test starts the shell, and programs the test launches
    // inherit it. The process id in the folder name keeps test processes that run side by side
    // apart. Tests in one process share the name, which is why leftovers are removed first.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("bc-shell-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            setenv(v, (root_ / v).c_str(), 1);
        setenv("HOME", root_.c_str(), 1);
        fifo_ = root_ / "opened";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        std::ofstream(root_ / "bin/xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (root_ / "open.").string()
            << "$$\"\necho $$ > \"" << fifo_.string() << "\"\n";
        fs::permissions(root_ / "bin/xdg-open", fs::perms::owner_all);
        // The test's folder goes in front, so a lookup of xdg-open by name finds the script above
        // before an installed one.
        setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
        support::webkit_test_environment();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Reads the argument lists of xdg-open runs until `count` arrived, then calls done.
    std::thread watch_opens(size_t count, std::function<void(std::vector<std::string>)> done) {
        // `done` runs on this new thread, so a callback that touches the test's state has to pass
        // the work to the main thread. The thread uses root_ and fifo_ and must be joined before
        // the fixture goes away.
        return std::thread([this, count, done] {
            std::vector<std::string> opened;
            while (opened.size() < count) {
                // Opening a FIFO for reading waits until a writer opens it, and the inner loop
                // ends when the last writer has closed it. The outer loop therefore opens it again
                // for the next run.
                std::ifstream in(fifo_);
                std::string pid;
                while (std::getline(in, pid)) {
                    // The word end_watch sends. Process ids are digits only, so it cannot be taken
                    // for one; whatever was collected so far is handed over.
                    if (pid == "end") return done(opened);
                    std::ifstream args(root_ / ("open." + pid));
                    std::string all, line;
                    while (std::getline(args, line))
                        all += (all.empty() ? "" : "\n") + line;
                    // One entry per run, with its arguments joined by line breaks. An address that
                    // had been split into several arguments would show up as an entry with a line
                    // break in it.
                    opened.push_back(all);
                }
            }
            done(opened);
        });
    }
    // Lets watch_opens return when fewer runs came than it waits for, so that joining its thread
    // does not hang.
    void end_watch() {
        // With O_NONBLOCK, opening a FIFO that nobody reads fails at once instead of waiting. That
        // is the normal case here, when the watcher has its count and has returned.
        int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            [[maybe_unused]] auto n = write(fd, "end\n", 4);
            close(fd);
        }
    }

    // The FIFO lies inside root_, so TearDown removes it with everything else.
    fs::path root_, fifo_;
};

// Quits after `seconds` so that a broken page fails the test instead of hanging it.
void watchdog(std::atomic<bool>& fired, unsigned seconds = 120) {
    // The timer fires from the main loop, so it has an effect only while the shell runs. `fired`
    // must outlive that loop. Tests check it separately, because a quit from here can look like a
    // normal end by its exit status.
    g_timeout_add_seconds(
        seconds,
        +[](gpointer p) -> gboolean {
            static_cast<std::atomic<bool>*>(p)->store(true);
            shell::quit();
            return G_SOURCE_REMOVE;
        },
        &fired);
}

// Returns a borrowed pointer that the caller must not free, or nullptr when no window has the
// title. If several have it, the last one in the list wins. Call it on the main thread, like other
// GTK functions.
GtkWindow* toplevel_titled(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        // The title is null for a window that was never given one, hence the test before the
        // comparison.
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && std::string(t) == title) found = GTK_WINDOW(l->data);
    }
    // Frees the list only; the windows in it still belong to GTK.
    g_list_free(all);
    return found;
}

// The script in kScenario drives this test: it calls commands that `handler` answers, collects the
// results and sends them back with `report`. Both windows run the same script and branch on their
// label. The loop ends when both reports and the two browser launches are in, and the expectations
// are checked after that.
TEST_F(ShellWindow, PageCallsCommandsAndHearsEventsInOrder) {
    support::Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();

    const frontend::Bytes blob = fixture_blob();
    const frontend::AssetTable table = frontend::AssetTable::from_blob(blob);
    ASSERT_TRUE(table.valid());

    shell::Config config = frontend::app_config();
    // Adds the scenario as one more file next to the fixture's own assets. Other paths go to the
    // asset table, and a path it does not know gives nullopt.
    config.serve_page = [&](std::string_view path) -> std::optional<shell::PageFile> {
        if (path == "/scenario.js") {
            std::string s = kScenario;
            frontend::Bytes b(s.begin(), s.end());
            return shell::PageFile{b, frontend::content_type("/scenario.js", b)};
        }
        auto a = frontend::answer_request(table, path);
        if (!a) return std::nullopt;
        return shell::PageFile{std::move(a->bytes), std::move(a->content_type)};
    };

    std::vector<shell::Request> calls; // main thread only
    // Empty until the window in question has reported, so an empty one after the run means that
    // its script did not get to its end.
    std::optional<Json> report, speakbox_report;
    std::vector<std::string> opened;
    bool opens_done = false;
    std::atomic<bool> timed_out{false};
    // Filled in by the `report` command while the window still exists. They stay at zero if the
    // window or its hints cannot be read, and the checks below then fail.
    std::pair<int, int> window_size{0, 0}, min_size{0, 0};
    bool has_icon = false;
    std::string screenshot = std::string(BC_BINARY_DIR) + "/shell_window.png";
    bool screenshot_ok = false;
    bool menu_shown = false;
    // The two reports and the browser launches can finish in any order, so each of them calls this
    // and the last one quits. It runs on the main thread only, so the flags need no lock.
    auto maybe_quit = [&] {
        if (report && speakbox_report && opens_done) shell::quit();
    };

    // Two, for the two links the script has clicked. The callback comes on the watcher's thread;
    // the result is copied into a call on the main thread, where `opened` and `opens_done` are
    // used.
    std::thread watcher = watch_opens(2, [&](std::vector<std::string> got) {
        shell::invoke_on_main([&, got] {
            opened = got;
            opens_done = true;
            maybe_quit();
        });
    });

    // Returns true when it has taken the command, even if the answer comes later or never. False
    // means the name is unknown, which the page must see as "Command no_such_command not found". A
    // responder can be copied into a thread and used from there.
    auto handler = [&](shell::Request req, shell::Responder respond) -> bool {
        calls.push_back(req);
        const std::string& n = req.name;
        // The arguments are dereferenced without a check: the script sends this command with a
        // JSON body only.
        if (n == "echo_json")
            respond(Answer::json(*req.args));
        else if (n == "echo_raw")
            respond(Answer::bytes(shell::Bytes(req.body->rbegin(), req.body->rend())));
        else if (n == "fail_text")
            respond(Answer::error("The voice isn't on"));
        else if (n == "fail_record")
            respond(Answer::error_record("busy", "Another download runs"));
        else if (n == "answer_later")
            std::thread([respond] { respond(Answer::json("from a thread")); }).detach();
        else if (n == "never_answers") { /* the responder is dropped unanswered */
        } else if (n == "send_ticks")
            std::thread([respond] {
                // Odd numbers go to all windows and even ones to main alone, so the page gets 1 to
                // 100 in order only if both ways of sending keep one common order. They are sent
                // from a thread, so the order must also survive the change of thread.
                for (int i = 1; i <= 100; ++i) {
                    if (i % 2)
                        shell::emit("tick", i);
                    else
                        shell::emit_to("main", "tick", i);
                    // Negative, so that a tick for the other window that strayed into main would
                    // stand out in the list.
                    shell::emit_to("speakbox", "tick", -i);
                }
                respond(Answer::null());
            }).detach();
        else if (n == "send_after_unlisten")
            std::thread([respond] {
                // Sent before "done" on purpose: a listener that was still registered would have
                // added -1 to the ticks by the time "done" arrives.
                shell::emit("tick", -1);
                shell::emit("done", "after");
                respond(Answer::null());
            }).detach();
        else if (n == "click_window") {
            // A real pointer click in the middle of the main window, through the X server.
            int x0 = 0, y0 = 0, w = 0, h = 0;
            if (GtkWindow* win = toplevel_titled("Brindlecast")) {
                // Gives the window's position on the screen, which xdotool needs. A 1040 by 700
                // window at 0,0 is clicked at 520,350.
                gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(win)), &x0, &y0);
                gtk_window_get_size(win, &w, &h);
            }
            std::string cx = std::to_string(x0 + w / 2), cy = std::to_string(y0 + h / 2);
            // The position is read above, on the main thread, because GTK must not be used from
            // this one. The clicking runs here so that the main loop stays free to deal with the
            // very events it causes.
            std::thread([respond, cx, cy] {
                // The right button first: with a browser menu, the left click would land on
                // the menu and the link would never open.
                // No --sync: it waits for a motion that never comes when the pointer is there
                // already; the server takes the motion before the buttons in any case.
                support::run_program({"xdotool", "mousemove", cx, cy, "click", "3", "click", "1"});
                respond(Answer::null());
            }).detach();
        } else if (n == "report") {
            report = *req.args;
            // GTK shows a menu in a popup window of its own, which is listed among the top-level
            // windows. A visible one at this point would be a browser menu left open by the right
            // clicks.
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next)
                if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
                    gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
                    GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(l->data))))
                    menu_shown = true;
            g_list_free(all);
            if (GtkWindow* w = toplevel_titled("Brindlecast")) {
                gtk_window_get_size(w, &window_size.first, &window_size.second);
                // What the window manager is told: the smallest size.
                GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
                // The flags tell which fields the window has set. Without PMinSize the minimum
                // fields mean nothing, so min_size is then left at zero.
                XSizeHints hints{};
                long supplied = 0;
                if (XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &hints,
                                      &supplied) &&
                    (hints.flags & PMinSize))
                    min_size = {hints.min_width, hints.min_height};
            }
            // The list belongs to the caller but the images do not, so only the list is freed
            // below.
            GList* icons = gtk_window_get_default_icon_list();
            for (GList* l = icons; l; l = l->next)
                if (gdk_pixbuf_get_width(GDK_PIXBUF(l->data)) == 32 &&
                    gdk_pixbuf_get_height(GDK_PIXBUF(l->data)) == 32 &&
                    gdk_pixbuf_get_has_alpha(GDK_PIXBUF(l->data)))
                    has_icon = true;
            g_list_free(icons);
            // Taken before the quit, while the window is still on the screen.
            screenshot_ok = x.screenshot(screenshot);
            respond(Answer::null());
            maybe_quit();
        } else if (n == "speakbox_ready") {
            std::thread([respond] {
                // The box must end up with 1 and 3: one sent to it and one sent to all. The 2 is
                // aimed at main and must be missing.
                shell::emit_to("speakbox", "only_here", 1);
                shell::emit_to("main", "only_here", 2);
                shell::emit("only_here", 3);
                // Comes last, so by the time the box hears it the earlier events have been
                // delivered and its list is complete.
                shell::emit_to("speakbox", "sb_done", nullptr);
                respond(Answer::null());
            }).detach();
        } else if (n == "report_speakbox") {
            speakbox_report = *req.args;
            respond(Answer::null());
            maybe_quit();
        } else if (n == "foreign_probe")
            respond(Answer::json("reached"));
        else
            return false;
        return true;
    };

    shell::Hooks hooks;
    // Runs inside shell::run. The hooks and the handler capture locals of this test by reference,
    // which holds because run returns before they go out of scope.
    hooks.setup = [&] {
        watchdog(timed_out);
        // This window loads the scenario too and takes its "speakbox" branch, so it must exist or
        // maybe_quit would wait for its report until the watchdog fires.
        shell::WindowSpec box;
        box.label = "speakbox";
        box.title = "Speak box";
        box.width = 560;
        box.height = 150;
        box.decorations = false;
        EXPECT_TRUE(shell::create_window(box));
        EXPECT_FALSE(shell::create_window(box)); // one window per label
    };
    char arg0[] = "brindlecast";
    char* argv[] = {arg0, nullptr};
    int status = shell::run(config, handler, hooks, 1, argv);
    // This and the join come before the first ASSERT that follows. A failed ASSERT returns from
    // the test, and destroying a thread that was not joined ends the whole process. After a
    // timeout the watcher may still be waiting for launches, hence the end word.
    end_watch();
    watcher.join();

    EXPECT_EQ(status, 0);
    ASSERT_FALSE(timed_out) << "the page did not finish";
    // An ASSERT, because the next line dereferences it.
    ASSERT_TRUE(report);
    const Json& r = *report;
    // Prints the whole report with every failure below, which shows how far the script got.
    SCOPED_TRACE(r.dump(2));
    // The script sets this key only in its catch block, so its presence means that the steps after
    // the failing one did not run.
    EXPECT_FALSE(r.contains("exception"));
    EXPECT_EQ(r["label"], "main");
    EXPECT_EQ(r["booted"], "yes"); // the module script was served as a script
    EXPECT_EQ(r["secure"], true);
    // The page's inner size must equal the size GTK reports for the window, so nothing but the
    // page takes up room in it.
    EXPECT_EQ(r["size"], Json::parse("[1040, 700]"));
    EXPECT_EQ(window_size, std::make_pair(1040, 700));
    EXPECT_EQ(min_size, std::make_pair(760, 600));
    EXPECT_TRUE(has_icon);
    EXPECT_EQ(r["version"], Json::parse(R"({"ok": "0.1.56"})"));
    EXPECT_EQ(r["json"]["ok"],
              Json::parse(R"({"text": "h\u00e9llo \u0000 end", "n": 5, "list": [1, 2.5]})"));
    EXPECT_EQ(r["raw"], Json::parse(R"({"ok": "000aff000100"})"));
    EXPECT_EQ(r["emptyRaw"], Json::parse(R"({"ok": 0})"));
    EXPECT_EQ(r["failText"], Json::parse(R"({"err": "The voice isn't on"})"));
    EXPECT_EQ(r["failRecord"],
              Json::parse(R"({"err": {"code": "busy", "message": "Another download runs"}})"));
    EXPECT_EQ(r["unknown"], Json::parse(R"({"err": "Command no_such_command not found"})"));
    EXPECT_EQ(r["refused"], Json::parse(R"({"err": "not allowed"})"));
    EXPECT_EQ(r["later"], Json::parse(R"({"ok": "from a thread"})"));
    // The handler took this command and let its responder go unused. The page must then get an
    // error, not a promise that stays open for ever.
    EXPECT_EQ(r["silent"], Json::parse(R"({"err": "Command never_answers did not answer"})"));
    ASSERT_EQ(r["deep"].size(), 2u);
    // Each entry is a status and a text. Bodies of 129 and of 1000000 brackets must fail at the
    // same place, column 129: the parser stops at the first bracket past 128 levels and does not
    // read the rest.
    for (const auto& d : r["deep"]) {
        EXPECT_NE(d[0], 200);
        EXPECT_NE(d[1].get<std::string>().find("nested too deeply at line 1, column 129"),
                  std::string::npos)
            << d[1];
    }
    EXPECT_EQ(r["afterDeep"], Json::parse(R"({"ok": {"still": "here"}})"));
    Json expected_ticks = Json::array();
    for (int i = 1; i <= 100; ++i)
        expected_ticks.push_back(i);
    EXPECT_EQ(r["ticks"], expected_ticks);
    // The listener was registered in main but aimed at "speakbox", so it must hear neither the
    // ticks for main nor those for all.
    EXPECT_EQ(r["other"], Json::array());
    EXPECT_EQ(r["done"], "after");
    EXPECT_EQ(r["pageEvent"]["event"], "page_event");
    EXPECT_EQ(r["pageEvent"]["payload"], Json::parse(R"({"a": 1})"));
    // Both a failed fetch and an error status are fine. Only 200 would mean that the command
    // answered the frame.
    EXPECT_NE(r["frame"], "status 200");
    ASSERT_TRUE(speakbox_report);
    EXPECT_EQ((*speakbox_report)["got"], Json::parse("[1, 3]"));

    // What reached the handler: the raw call's bytes and lower-case headers as sent, the window
    // label, and nothing from the foreign frame.
    bool saw_raw = false;
    for (const auto& c : calls) {
        EXPECT_NE(c.name, "foreign_probe");
        bool from_box = c.name == "speakbox_ready" || c.name == "report_speakbox";
        EXPECT_EQ(c.window, from_box ? "speakbox" : "main") << c.name;
        // The script calls echo_raw twice; the call with an empty body is passed over here.
        if (c.name == "echo_raw" && c.body && !c.body->empty()) {
            saw_raw = true;
            EXPECT_FALSE(c.args);
            EXPECT_EQ(*c.body, (shell::Bytes{0, 1, 0, 255, 10, 0}));
            // The page sent this header as "Sound-Id", and it must arrive under its lower-case
            // name.
            EXPECT_EQ(c.headers.at("sound-id"), "clip-7");
            EXPECT_EQ(c.headers.at("x-seq"), "3");
        }
    }
    EXPECT_TRUE(saw_raw);

    // A set, because the two launches may report in either order. The scripted link and the
    // redirect would show up here as extra or wrong addresses.
    std::set<std::string> opened_set(opened.begin(), opened.end());
    EXPECT_EQ(opened_set,
              (std::set<std::string>{
                  "https://example.com/open?a=1&b=$(id)",
                  "http://example.org/away;touch%20/tmp/brindlecast-should-not-exist"}));
    // The second link carries a shell command after its semicolon. If the address had been run
    // through a shell, this file would exist.
    EXPECT_FALSE(fs::exists("/tmp/brindlecast-should-not-exist"));
    EXPECT_FALSE(menu_shown);
    EXPECT_TRUE(screenshot_ok);
}

// This process is the first instance, and its setup starts the real program as the second. The
// child's exit and the forwarded arguments can come in either order, so the loop quits once both
// are there.
TEST_F(ShellWindow, SecondLaunchForwardsItsArgumentsAndExits) {
    support::Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    std::atomic<bool> timed_out{false};
    std::optional<std::vector<std::string>> forwarded;
    std::optional<int> second_status;
    int setups = 0;
    auto maybe_quit = [&] {
        if (forwarded && second_status) shell::quit();
    };
    shell::Hooks hooks;
    hooks.setup = [&] {
        // Counted to show that the second launch does not run setup again in the first instance.
        ++setups;
        watchdog(timed_out);
        // The program itself, launched a second time.
        gchar* args[] = {const_cast<gchar*>(BC_PROGRAM), const_cast<gchar*>("--speak-box=no"),
                         const_cast<gchar*>("two words"), nullptr};
        GPid pid;
        GError* err = nullptr;
        // G_SPAWN_DO_NOT_REAP_CHILD leaves the child's exit status for the watch below; without it
        // GLib would collect the child itself. A failed ASSERT here leaves only the setup hook,
        // and the watchdog then ends the run.
        ASSERT_TRUE(g_spawn_async(nullptr, args, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, &err))
            << (err ? err->message : "");
        g_child_watch_add(
            pid,
            +[](GPid, gint status, gpointer p) {
                auto* f = static_cast<std::function<void(int)>*>(p);
                (*f)(status);
            },
            new std::function<void(int)>([&](int status) {
                // A child killed by a signal has no exit code. It is recorded as -1, so it cannot
                // pass for a clean 0.
                second_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                maybe_quit();
            }));
    };
    hooks.on_second_instance = [&](std::vector<std::string> argv) {
        // The list begins with the program's path, and "two words" must still be one argument.
        forwarded = argv;
        maybe_quit();
    };
    char arg0[] = "brindlecast";
    char* argv[] = {arg0, nullptr};
    int status = shell::run(
        frontend::app_config(), [](auto, auto) { return false; }, hooks, 1, argv);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(second_status, 0);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(*forwarded, (std::vector<std::string>{BC_PROGRAM, "--speak-box=no", "two words"}));
}

// Each case starts the shell in a child process, triggers one way of ending it and reports through
// the exit code whether the run was complete.
TEST_F(ShellWindow, ExitPathsRunTheExitHook) {
    struct Case {
        const char* name;
        std::function<void()> trigger; // called in setup
        bool session_bus;
    } cases[] = {
        {"closing the main window",
         [] {
             // Posted to the main loop, so the window is asked to close the way a user would close
             // it, not destroyed directly.
             shell::invoke_on_main([] {
                 if (GtkWindow* w = toplevel_titled("Brindlecast")) gtk_window_close(w);
             });
         },
         true},
        {"SIGTERM", [] { kill(getpid(), SIGTERM); }, true},
        {"SIGINT", [] { kill(getpid(), SIGINT); }, true},
        {"quit() without a session bus", [] { shell::quit(); }, false},
    };
    // Each case needs a process of its own: one application per process.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The child inherits the folders and environment made by SetUp. It has to leave through
        // _exit: returning would let it carry on with the test and remove the folder its parent
        // still uses.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            {
                // Lives in a block of its own because _exit runs no destructors: the X server has
                // to be shut down before that call.
                support::Xvfb x(c.session_bus);
                if (!x.ok()) _exit(10);
                bool setup_ran = false, exited = false, window_existed = false;
                shell::Hooks hooks;
                hooks.setup = [&] {
                    setup_ran = true;
                    // The trigger comes before the window check is posted. The check must still
                    // run before the loop ends, or the child leaves with 14.
                    c.trigger();
                    shell::invoke_on_main([&] {
                        window_existed =
                            shell::window_visible("main") || toplevel_titled("Brindlecast");
                    });
                };
                hooks.on_exit = [&] { exited = true; };
                char arg0[] = "brindlecast";
                char* argv[] = {arg0, nullptr};
                int status = shell::run(
                    frontend::app_config(), [](auto, auto) { return false; }, hooks, 1, argv);
                // The first thing that went wrong decides the code: 11 for a bad status, 12 if
                // setup did not run, 13 for no exit hook, 14 for no window. Code 10 above means
                // the X server did not start.
                code = status != 0 ? 11 : !setup_ran ? 12 : !exited ? 13 : !window_existed ? 14 : 0;
            }
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // False when a signal killed the child, which is what an unhandled SIGTERM or SIGINT would
        // do.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(ShellWindow, FailedSetupEndsWithStatus101) {
    support::Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    shell::Hooks hooks;
    // The exception must not leave shell::run, which has to turn it into the exit status checked
    // below.
    hooks.setup = [] { throw std::runtime_error("no data folder"); };
    char arg0[] = "brindlecast";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(shell::run(
                  frontend::app_config(), [](auto, auto) { return false; }, hooks, 1, argv),
              101);
}

// Runs a script in the main window's page and hands its value as text ("" for none or a
// failure) to `done` on the main thread.
void page_text(const char* script, std::function<void(std::string)> done) {
    GtkWindow* win = toplevel_titled("Brindlecast");
    GtkWidget* view = win ? gtk_bin_get_child(GTK_BIN(win)) : nullptr;
    // Without a window or a web view the callback is called at once, before this function returns.
    // Otherwise it is called later from the main loop.
    if (!view || !WEBKIT_IS_WEB_VIEW(view)) return done("");
    // The script finishes after this function has returned, so the callback is kept on the heap.
    // The completion function below takes it over and frees it after the call.
    auto* fn = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr,
        +[](GObject* v, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(std::string)>> fn(
                static_cast<std::function<void(std::string)>*>(p));
            std::string text;
            if (JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), res, nullptr)) {
                // A script whose `?.` finds no element gives undefined, which is no string, so the
                // text stays empty and the caller can simply ask again.
                if (jsc_value_is_string(value)) {
                    gchar* s = jsc_value_to_string(value);
                    text = s;
                    g_free(s);
                }
                g_object_unref(value);
            }
            (*fn)(text);
        },
        fn);
}

// No file is served at first, so the shell shows its own error page. The poll reads the reason
// from it, allows the page to load, presses Reload and quits when the real page has appeared.
TEST_F(ShellWindow, PageThatCannotLoadSaysWhyAndItsReloadBringsThePageBack) {
    support::Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    std::atomic<bool> broken{true};
    shell::Config config = frontend::app_config();
    config.serve_page = [&](std::string_view path) -> std::optional<shell::PageFile> {
        if (broken || path != "/") return std::nullopt;
        std::string html = "<!doctype html><p id=back>back</p>";
        return shell::PageFile{shell::Bytes(html.begin(), html.end()), "text/html"};
    };
    std::atomic<bool> timed_out{false};
    std::string reason, back;
    std::optional<std::string> renderer;
    // Every 100 ms: wait for the plain page, press its Reload once the page can load, then wait
    // for the page.
    std::function<void()> poll = [&] {
        if (reason.empty()) {
            page_text("document.querySelector('.bc-error-page .reason')?.textContent",
                      [&](std::string t) {
                          // Answers come later than the next poll may start, so several can be on
                          // their way. Only the first one with text gets past this line, so Reload
                          // is pressed once.
                          if (t.empty() || !reason.empty()) return;
                          reason = t;
                          // Must change before the click, or the reload would be refused again.
                          broken = false;
                          page_text("document.querySelector('.reload').click(); ''",
                                    [](std::string) {});
                      });
        } else {
            page_text("document.getElementById('back')?.textContent", [&](std::string t) {
                if (!t.empty() && back.empty()) {
                    back = t;
                    shell::quit();
                }
            });
        }
    };
    // Stays 0 if setup never ran, and then there is no timer to remove.
    guint polling = 0;
    shell::Hooks hooks;
    hooks.setup = [&] {
        renderer = shell::detail::gl_renderer();
        watchdog(timed_out);
        polling = g_timeout_add(
            100,
            +[](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_CONTINUE;
            },
            &poll);
    };
    char arg0[] = "brindlecast";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(shell::run(
                  config, [](auto, auto) { return false; }, hooks, 1, argv),
              0);
    // The timer holds a pointer to the local `poll`, so it is removed before that goes out of
    // scope.
    if (polling) g_source_remove(polling);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(reason, "brindlecast://localhost/: not found");
    EXPECT_EQ(back, "back");
    // Xvfb has no GPU: EGL answers with Mesa's software renderer, which means no compositing.
    ASSERT_TRUE(renderer);
    EXPECT_TRUE(shell::detail::software_gl(*renderer)) << *renderer;
}

} // namespace
