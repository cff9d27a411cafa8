/*
 * Checks two text functions through tables of input and expected output. quote_text wraps text in
 * double quotes and escapes what would be invisible or ambiguous in a message, while to_valid_utf8
 * turns ill-formed bytes into U+FFFD and leaves valid text alone. Both suites share TextCase,
 * whose label names the test and also stands for the case in GoogleTest's output, so labels must
 * be unique within a suite and made of letters, digits and underscores.
 */
#include "quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur_tof {
namespace {

using namespace std::string_literals;

struct TextCase {
    const char* label;
    std::string input;
    std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class QuoteTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(QuoteTextTest, QuotesAndEscapes) {
    EXPECT_EQ(quote_text(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTextTest,
    ::testing::Values(
        TextCase{"empty", "", R"("")"},
        TextCase{"plain_ascii", "/data/run 7/depth.tiff", R"("/data/run 7/depth.tiff")"},
        TextCase{"backslash", R"(a\b)", R"("a\\b")"},
        TextCase{"double_quote", R"(say "hi")", R"("say \"hi\"")"},
        TextCase{"tab", "a\tb", R"("a\tb")"},
        TextCase{"carriage_return", "a\rb", R"("a\rb")"},
        TextCase{"line_feed", "a\nb", R"("a\nb")"},
        TextCase{"nul", "a\0b"s, R"("a\0b")"},
        TextCase{"single_quote_unchanged", "it's", R"("it's")"},
        TextCase{"latin_letter_unchanged", "caf\u00e9", "\"caf\u00e9\""},
        TextCase{"cjk_unchanged", "\u65e5\u672c", "\"\u65e5\u672c\""},
        TextCase{"combining_acute", "e\u0301", R"("e\u{301}")"},
        TextCase{"zero_width_space_format", "a\u200bb", R"("a\u{200b}b")"},
        TextCase{"bell_control", "\a", R"("\u{7}")"},
        TextCase{"delete_control", "\x7f", R"("\u{7f}")"},
        TextCase{"no_break_space_separator", "a\u00a0b", R"("a\u{a0}b")"},
        TextCase{"line_separator", "\u2028", R"("\u{2028}")"},
        TextCase{"private_use", "\ue000", R"("\u{e000}")"},
        TextCase{"unassigned_plane_two_tail", "\U0002fffe", R"("\u{2fffe}")"},
        TextCase{"plain_space_unchanged", " ", R"(" ")"},
        TextCase{"invalid_byte_as_replacement", "a\xff" "b", "\"a\uFFFDb\""},
        TextCase{"message_ending_in_line_feed", "failed\n", R"("failed\n")"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

class ValidUtf8Test : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValidUtf8Test, ReplacesEachIllFormedSubpart) {
    EXPECT_EQ(to_valid_utf8(GetParam().input), GetParam().expected);
}

// One replacement covers the longest start of a sequence that could still have become valid: E6 97
// before an ASCII letter gives one. In ED A0 80 the second byte can never follow ED, so each of
// the three bytes gets its own. Literals are split after some hex escapes because a following a or
// b would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidUtf8Test,
    ::testing::Values(
        TextCase{"valid_unchanged", "caf\u00e9 \u65e5\u672c \U0001f600\n", "caf\u00e9 \u65e5\u672c \U0001f600\n"},
        TextCase{"stray_byte", "a\xff" "b", "a\uFFFDb"},
        TextCase{"truncated_sequence_is_one_replacement", "\xe6\x97" "b", "\uFFFDb"},
        TextCase{"truncated_at_end", "a\xe6\x97", "a\uFFFD"},
        TextCase{"overlong_encoding", "\xc0\xaf", "\uFFFD\uFFFD"},
        TextCase{"encoded_surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        TextCase{"beyond_unicode", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        TextCase{"bounds_of_each_length_unchanged", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80"
                                                    "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                 "\x7f\u0080\u07ff\u0800\ud7ff\ue000\U00010000\U0010ffff"},
        TextCase{"truncated_four_byte_then_ascii", "\xf0\x9f\x98" "a", "\uFFFD" "a"},
        TextCase{"lone_continuation_bytes", "\x80\xbf", "\uFFFD\uFFFD"},
        TextCase{"lead_byte_cut_by_a_lead_byte", "\xe6\xe6\x97\xa5", "\uFFFD\u65e5"},
        TextCase{"bytes_never_in_utf8", "\xc1\xf5\xfe", "\uFFFD\uFFFD\uFFFD"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace larkspur_tof
