// The page's Mixer turns its controls into effect lists; the page's own test checks the exact
// text of each list in this file, and here every one of them must read through the back end's
// strict reader (no unknown key, no wrong type) and run as a chain.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fx/fx.hpp"
#include "platform/json/json.hpp"

namespace pj = platform::json;

namespace {

pj::Json fixture() {
    auto text = pj::read_file(std::string(BC_SOURCE_DIR) + "/tests/fixtures/mixer/lists.json");
    if (!text) throw std::runtime_error(text.error());
    return pj::parse_or_throw(*text);
}

} // namespace

TEST(MixerLists, EveryListReadsAndRuns) {
    pj::Json cases = fixture();
    ASSERT_GE(cases.size(), 14u);
    for (const auto& c : cases) {
        const std::string name = c.at("name").get<std::string>();
        SCOPED_TRACE(name);
        const std::string text = c.at("effects").get<std::string>();
        auto list = fx::list_from_text(text);
        ASSERT_TRUE(list) << list.error() << "\n" << text;
        pj::Json parsed = pj::parse_or_throw(text);
        ASSERT_EQ(list->size(), parsed.size());
        for (size_t i = 0; i < list->size(); ++i)
            EXPECT_EQ((*list)[i].type_name(), parsed[i].at("type").get<std::string>());

        auto chain = fx::FxChain::create(*list);
        std::vector<float> x(48000);
        for (size_t n = 0; n < x.size(); ++n)
            x[n] = float(0.3 * std::sin(2.0 * M_PI * 220.0 * double(n) / 48000.0));
        for (size_t off = 0; off < x.size(); off += 480)
            chain.process(std::span<float>(x).subspan(off, 480));
        float peak = 0;
        for (float v : x) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_GT(peak, 0.01f);
        EXPECT_LE(peak, 1.0f);
    }
}
