// The shell's parts that need no display: per-user folders, the resource folder, managed
// state, and senders that never wait for a main loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/paths/paths.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/recovery.hpp"
#include "platform/shell/rendering.hpp"
#include "platform/shell/shell.hpp"

namespace shell = platform::shell;

namespace {

// Sets or clears environment variables for one scope.
class Env {
public:
    // A null value unsets the variable, while an empty string sets it to empty; the folder tests
    // need both.
    void set(const char* name, const char* value) {
        // Only the first change of a name records the old value. A second one would otherwise save
        // the test's own value, and the destructor would restore that. The text is copied because
        // setenv may invalidate what getenv returned.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // The environment belongs to the whole process, so later tests would see whatever is not put
    // back here.
    ~Env() {
        for (auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }

private:
    // An entry of nullopt means the variable was not set at all, which is restored differently
    // from an empty value.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ShellFolders, FollowXdgThenHomeAndAreNamedByTheAppId) {
    platform::paths::set_app_id("app.brindlecast.desktop");
    // A null pointer leaves the variable unset, and a wanted nullopt means there is no folder to
    // give. With HOME unset and only XDG_DATA_HOME set, the data folder resolves while config and
    // cache have nothing to fall back on.
    struct Case {
        const char* home;
        const char* data;
        const char* config;
        const char* cache;
        std::optional<std::string> want_data, want_config, want_cache;
    } cases[] = {
        {"/home/ann", nullptr, nullptr, nullptr, "/home/ann/.local/share/app.brindlecast.desktop",
         "/home/ann/.config/app.brindlecast.desktop", "/home/ann/.cache/app.brindlecast.desktop"},
        {"/home/ann", "/x/data", "/x/config", "/x/cache", "/x/data/app.brindlecast.desktop",
         "/x/config/app.brindlecast.desktop", "/x/cache/app.brindlecast.desktop"},
        // A relative XDG value is not a folder to use.
        {"/home/ann", "rel/data", "", nullptr, "/home/ann/.local/share/app.brindlecast.desktop",
         "/home/ann/.config/app.brindlecast.desktop", "/home/ann/.cache/app.brindlecast.desktop"},
        {nullptr, "/x/data", nullptr, nullptr, "/x/data/app.brindlecast.desktop", std::nullopt,
         std::nullopt},
        {"", nullptr, nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
        {nullptr, nullptr, nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so one case's variables are undone before the next sets its
        // own.
        Env env;
        env.set("HOME", c.home);
        env.set("XDG_DATA_HOME", c.data);
        env.set("XDG_CONFIG_HOME", c.config);
        env.set("XDG_CACHE_HOME", c.cache);
        SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "(unset)"));
        EXPECT_EQ(platform::paths::data_dir(), c.want_data);
        EXPECT_EQ(platform::paths::config_dir(), c.want_config);
        EXPECT_EQ(platform::paths::cache_dir(), c.want_cache);
    }
    // Resolving creates nothing.
    Env env;
    auto root = std::filesystem::temp_directory_path() / "bc-folders-never-made";
    env.set("HOME", root.c_str());
    ASSERT_TRUE(platform::paths::data_dir());
    // Checking the root is enough: a data folder below it could not be made without it.
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(ShellFolders, ResourceFolderOfTheBuildTreeHoldsTheIcon) {
    std::filesystem::path dir = platform::paths::resource_dir();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "icons/icon-32.rgba")) << dir;
    // 32 × 32 pixels of 4 bytes are 4096, so the file is bare pixels with no header.
    EXPECT_EQ(std::filesystem::file_size(dir / "icons/icon-32.rgba"), 4096u);
}

TEST(ShellManaged, ReachesOneObjectByType) {
    // Types local to this test cannot have been managed by other code, so the first lookup must
    // find nothing.
    struct Downloads {
        int running = 0;
    };
    struct Pending {
        std::string version;
    };
    auto& m = platform::paths::managed();
    EXPECT_EQ(m.get<Downloads>(), nullptr);
    auto d = std::make_shared<Downloads>();
    m.manage(d);
    m.manage(std::make_shared<Pending>(Pending{"0.2.0"}));
    // Comparing the pointers shows that the very same object comes back, not a copy.
    EXPECT_EQ(m.get<Downloads>(), d);
    EXPECT_EQ(m.get<Pending>()->version, "0.2.0");
}

TEST(ShellEvents, SendersNeverWaitForTheMainLoop) {
    // No application runs: every event is queued and the senders go on.
    std::vector<std::thread> senders;
    // Four threads send 1000 rounds of two events each, 8000 in all, with nothing taking them out.
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([t] {
            for (int i = 0; i < 1000; ++i) {
                shell::emit("stats", shell::Json{{"n", i}});
                shell::emit_to("main", "tick", t);
            }
        });
    for (auto& s : senders)
        s.join();
    // Getting here is the check: a sender that waited for a main loop would leave join hanging.
    SUCCEED();
}

TEST(ShellBridge, EventTextsAreScriptSafe) {
    // Payload text cannot end the call early: it arrives as one JSON value.
    std::string s = platform::shell::detail::dispatch_script(
        "ev\"); alert(1); (\"", std::string("main"), "\"</script>\\u2028\"");
    // The event name and the window label are raw text and get quoted and escaped; the payload is
    // JSON text already and goes in unchanged. The leading && makes the script do nothing in a
    // page that lacks the object.
    EXPECT_EQ(s, "window.__BRINDLECAST__&&window.__BRINDLECAST__.dispatch("
                 "\"ev\\\"); alert(1); (\\\"\",\"main\",\"</script>\\u2028\");");
    std::string b = platform::shell::detail::bridge_script("speak\"box", "brindlecast://localhost");
    EXPECT_NE(b.find("const label = \"speak\\\"box\";"), std::string::npos);
}

TEST(ShellRendering, SoftwareGlGoesWithoutCompositingUnlessForced) {
    using platform::shell::detail::Compositing;
    const std::string llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
    // An empty forced value leaves the choice to the renderer's name, and a renderer of nullopt
    // means no GL was found. Forcing wins over both, in either letter case: "ON" gives compositing
    // even with no GL.
    struct Case {
        const char* forced;
        std::optional<std::string> renderer;
        Compositing want;
    } cases[] = {
        {"", llvmpipe, Compositing::off},
        {"", "softpipe", Compositing::off},
        {"", "Mesa DRI swrast", Compositing::off},
        {"", "Software Rasterizer", Compositing::off},
        {"", std::nullopt, Compositing::off}, // no GL at all
        // A GPU keeps WebKit's own policy, also when its driver's name says LLVM.
        {"", "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)",
         Compositing::webkit_default},
        {"", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Compositing::webkit_default},
        {"auto", llvmpipe, Compositing::off},
        {"on", llvmpipe, Compositing::on},
        {"ON", std::nullopt, Compositing::on},
        {"off", "NVIDIA GeForce RTX 3060/PCIe/SSE2", Compositing::off},
        // An unknown value is ignored (and said so): the machine decides.
        {"sideways", llvmpipe, Compositing::off},
        {"sideways", "NVIDIA GeForce RTX 3060/PCIe/SSE2", Compositing::webkit_default},
    };
    for (const auto& c : cases) {
        auto got = platform::shell::detail::choose_compositing(c.forced, c.renderer);
        EXPECT_EQ(got.mode, c.want) << c.forced << " / " << c.renderer.value_or("no GL");
        EXPECT_FALSE(got.why.empty());
        if (std::string(c.forced) == "sideways") {
            EXPECT_NE(got.why.find("sideways"), std::string::npos) << got.why;
        }
        // When nothing is forced, the reason must name the renderer that decided the matter.
        if (c.renderer && std::string(c.forced).empty()) {
            EXPECT_NE(got.why.find(*c.renderer), std::string::npos) << got.why;
        }
    }
}

TEST(ShellRecovery, ReloadsAFewTimesAMinuteThenStops) {
    using namespace std::chrono_literals;
    platform::shell::detail::RestartBudget budget(3, 60s);
    // The clock is read once and each step passes its own offset, so minutes are played through
    // without sleeping.
    const auto t0 = platform::shell::detail::RestartBudget::Clock::now();
    // The steps share one budget and must stay in time order. Refused ends count as well: at 86 s
    // the ends at 30, 59, 85 and 86 s make four, over the limit of three, although the first two
    // of them were refused.
    struct Step {
        std::chrono::seconds at;
        bool reload;
    } steps[] = {
        {0s, true},
        {10s, true},
        {20s, true},
        {30s, false}, // the fourth within a minute
        {59s, false}, // still four or more within the minute (0 s is 59 s old)
        // At 85 s the ends at 0, 10, 20 s are a minute old: 30, 59 and 85 s remain.
        {85s, true},
        {86s, false},
        {200s, true}, // a quiet spell starts afresh
    };
    for (const auto& s : steps)
        EXPECT_EQ(budget.take(t0 + s.at), s.reload) << "at " << s.at.count() << " s";
}

TEST(ShellRecovery, ErrorPageSaysWhyInPlainText) {
    // The reason and the address both carry characters that mean something in HTML, so each has to
    // be escaped for its place, as text or as an attribute value.
    const std::string page = platform::shell::detail::error_page(
        "This window stopped working", "<script>alert(1)</script> & \"it\" 'ended'",
        "brindlecast://localhost/?a=\"1\"&b");
    EXPECT_NE(page.find("<h1>This window stopped working</h1>"), std::string::npos);
    // Each ampersand is escaped just once: one that belongs to an entity written by the escaping
    // must not be escaped again.
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;it&quot; &#39;ended"
                        "&#39;"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // An unescaped double quote in the address would end the data-page attribute early and cut the
    // address short.
    EXPECT_NE(
        page.find("class=\"reload\" data-page=\"brindlecast://localhost/?a=&quot;1&quot;&amp;b\""),
        std::string::npos)
        << page;
    // Nothing outside the page itself: it shows when nothing else loads.
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
}

} // namespace
