// Relayed commands answered by a page in the real shell under Xvfb: the page listens to
// api_command through the bridge and answers with the api_reply command, while the protocol
// client asks for the state and sends commands. A small test page plays the page, so that the
// relay's own paths (arguments echoed, every failure code) can be staged; the program's own
// page is driven in control_bridge_window_test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <glib.h>

#include "frontend/config.hpp"
#include "platform/shell/shell.hpp"
#include "tests/desktop/control_fixture.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace control_fixture;
namespace shell = platform::shell;

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>page</title></head><body><script>
const shell = window.__BRINDLECAST__;
const answer = (e) => {
  const { args, id, name } = e.payload;
  if (name === "fail")
    return shell.invoke("api_reply", { id, ok: false, data: { code: args.code } });
  const data = { answeredBy: "page", name };
  if (name === "echo.args") data.args = args;
  return shell.invoke("api_reply", { id, ok: true, data });
};
shell.invoke("plugin:event|listen", { event: "api_command", handler: shell.transformCallback(answer) })
  .then(() => shell.invoke("page_ready", {}));
</script></body></html>)HTML";

TEST(ControlPage, CommandsAreAnsweredByThePageThroughTheBridge) {
    support::Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    support::webkit_test_environment();

    Server s;
    s.write_config(R"({"enabled": true})");
    s.start({}, [](const std::string& event, const Json& payload) {
        shell::emit_to("main", event, payload);
        return true;
    });
    platform::ipc::Commands table;
    control::register_commands(table);

    shell::Config config = frontend::app_config();
    config.serve_page = [](std::string_view path) -> std::optional<shell::PageFile> {
        if (path != "/" && path != "/index.html") return std::nullopt;
        std::string html = kPage;
        return shell::PageFile{shell::Bytes(html.begin(), html.end()), "text/html"};
    };
    std::atomic<int> client_status{-1};
    std::atomic<bool> timed_out{false};
    std::thread client;
    auto handler = [&](shell::Request req, shell::Responder respond) -> bool {
        if (req.name == "page_ready") {
            respond(shell::Answer::null());
            client = std::thread([&] {
                client_status = s.client("relay");
                shell::invoke_on_main([] { shell::quit(); });
            });
            return true;
        }
        auto cmd = table.lookup(req.name);
        if (!cmd) return false;
        try {
            respond(cmd->body(req));
        } catch (const platform::ipc::ArgError& e) {
            respond(shell::Answer::error(e.what()));
        }
        return true;
    };
    shell::Hooks hooks;
    hooks.setup = [&] {
        g_timeout_add_seconds(
            120,
            +[](gpointer p) -> gboolean {
                static_cast<std::atomic<bool>*>(p)->store(true);
                shell::quit();
                return G_SOURCE_REMOVE;
            },
            &timed_out);
    };
    char arg0[] = "brindlecast";
    char* argv[] = {arg0, nullptr};
    int status = shell::run(config, handler, hooks, 1, argv);
    if (client.joinable()) client.join();
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(timed_out) << "the page never became ready";
    EXPECT_EQ(client_status.load(), 0) << "the protocol client saw a difference";
}

} // namespace
