/*
 * Checks that to_valid_utf8 leaves well-formed text unchanged and puts U+FFFD in place of
 * ill-formed bytes. Each table row passes through one parameterized test that compares the whole
 * output, so the number of replacements matters as much as their position. A sequence cut short
 * gives one replacement for the bytes that were valid so far, while bytes that cannot begin or
 * continue a sequence give one each.
 */
#include "utf8_reading.hpp"

#include <gtest/gtest.h>

#include <string>

namespace larkspur_tof {
namespace {

struct TextCase {
    const char* label;
    // Built from a literal, so a NUL byte would end the text early.
    std::string input;
    std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class ValidUtf8Test : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValidUtf8Test, ReplacesEachIllFormedSubpart) { EXPECT_EQ(to_valid_utf8(GetParam().input), GetParam().expected); }

// Literals are split before a letter such as b because a hex escape would take it as another
// digit. In the surrogate case, a0 may not follow ed, so three bytes give three replacements; e6
// 97 is a valid beginning and gives one.
INSTANTIATE_TEST_SUITE_P(Cases, ValidUtf8Test,
                         ::testing::Values(TextCase{"valid_unchanged", "caf\u00e9 \u65e5\u672c \U0001f600\n",
                                                    "caf\u00e9 \u65e5\u672c \U0001f600\n"},
                                           TextCase{"stray_byte",
                                                    "a\xff"
                                                    "b",
                                                    "a\uFFFDb"},
                                           TextCase{"truncated_sequence_is_one_replacement",
                                                    "\xe6\x97"
                                                    "b",
                                                    "\uFFFDb"},
                                           TextCase{"truncated_at_end", "a\xe6\x97", "a\uFFFD"},
                                           TextCase{"overlong_encoding", "\xc0\xaf", "\uFFFD\uFFFD"},
                                           TextCase{"encoded_surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
                                           TextCase{"beyond_unicode", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                                           TextCase{"bounds_of_each_length_unchanged",
                                                    "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80"
                                                    "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                                                    "\x7f\u0080\u07ff\u0800\ud7ff\ue000\U00010000\U0010ffff"},
                                           TextCase{"truncated_four_byte_then_ascii",
                                                    "\xf0\x9f\x98"
                                                    "a",
                                                    "\uFFFD"
                                                    "a"},
                                           TextCase{"lone_continuation_bytes", "\x80\xbf", "\uFFFD\uFFFD"},
                                           TextCase{"lead_byte_cut_by_a_lead_byte", "\xe6\xe6\x97\xa5", "\uFFFD\u65e5"},
                                           TextCase{"bytes_never_in_utf8", "\xc1\xf5\xfe", "\uFFFD\uFFFD\uFFFD"}),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace larkspur_tof
