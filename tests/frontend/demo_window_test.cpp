// Inside the real program the browser demonstration never loads: an address with ?demo brings
// no demo chunk, and the page keeps talking to the program's own back end.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/program.hpp"

namespace {

TEST(DemoWindow, AnAddressWithDemoLoadsNoDemoInTheProgram) {
    support::ProgramWindow app;
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card[data-voice=chipmunk]')"))
        << app.output();
    // Later than this script's answer, which the unload would otherwise lose.
    app.run("setTimeout(() => (location.search = '?demo=on'), 50);");
    // A check that runs while the old page unloads fails; the next one finds the new page.
    bool moved = false;
    for (int i = 0; i < 5 && !moved; ++i) {
        try {
            moved = app.wait_until(
                "location.search === '?demo=on' && document.readyState === 'complete'"
                " && !!document.querySelector('.card[data-voice=chipmunk]')");
        } catch (const std::runtime_error&) {
        }
    }
    ASSERT_TRUE(moved) << app.output();

    auto scripts = app.run("return performance.getEntriesByType('resource')"
                           ".map((e) => new URL(e.name).pathname)"
                           ".concat([...document.scripts].map((s) => s.src));");
    ASSERT_TRUE(scripts.is_array());
    bool app_chunk = false;
    for (const auto& s : scripts) {
        std::string path = s.get<std::string>();
        EXPECT_EQ(path.find("/assets/demo-"), std::string::npos) << path;
        app_chunk = app_chunk || path.find("/assets/index-") != std::string::npos;
    }
    EXPECT_TRUE(app_chunk) << "the page's own chunk is not among the resources";

    // The program's version and its own voice list, not the demonstration's.
    app.run("window.__bcVersion = null; window.__BRINDLECAST__.invoke('plugin:app|version')"
            ".then((v) => (window.__bcVersion = v));");
    ASSERT_TRUE(app.wait_until("window.__bcVersion !== null"));
    EXPECT_NE(app.run("return window.__bcVersion;"), platform::json::Json("0.1.4"));
    EXPECT_EQ(app.run("return localStorage.getItem('opens');"), platform::json::Json("2"));
}

} // namespace
