/*
 * Checks UTF-8 validation against a table of good and malformed byte strings, and the reading of
 * an environment variable in four states.
 */
#include "platform/text/text.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace text = platform::text;

TEST(ValidUtf8, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // The second entry gives its length, since a string built from "a\0b" alone would stop at the
    // zero.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii with a nul byte", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"stray continuation byte", "a\x80", false},
        {"sequence cut at the end", "a\xE2\x82", false},
        {"lead byte followed by ascii", "\xC3(", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(EnvUtf8, SetValidOnly) {
    ::unsetenv("BC_TEXT_TEST");
    EXPECT_EQ(text::env_utf8("BC_TEXT_TEST"), std::nullopt);
    ::setenv("BC_TEXT_TEST", "", 1);
    // Set but empty is a value of its own, distinct from unset.
    EXPECT_EQ(text::env_utf8("BC_TEXT_TEST"), "");
    ::setenv("BC_TEXT_TEST", "caf\xC3\xA9", 1);
    EXPECT_EQ(text::env_utf8("BC_TEXT_TEST"), "caf\xC3\xA9");
    ::setenv("BC_TEXT_TEST", "caf\xE9", 1);
    // The byte E9 opens a three-byte sequence that never follows, so a variable that is set still
    // gives nullopt.
    EXPECT_EQ(text::env_utf8("BC_TEXT_TEST"), std::nullopt);
}
