/*
 * Checks quote_text against a table of inputs and exact results, one test for each row. The rows
 * cover the short escapes, numeric escapes for characters that are invisible or combining, text
 * that stays unchanged, and an invalid byte read as U+FFFD.
 */
#include "quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur {
namespace {

using namespace std::string_literals;

// The expected text includes the enclosing quotes, so even the empty input expects two characters.
struct TextCase {
    const char* label;
    std::string input;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the structure.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class QuoteTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(QuoteTextTest, QuotesAndEscapes) { EXPECT_EQ(quote_text(GetParam().input), GetParam().expected); }

// Labels become test names, so they must be unique and hold only letters, digits and underscores.
// The s suffix keeps the text after the embedded NUL, and the split literal stops \xff from taking
// the b as a further hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTextTest,
    ::testing::Values(TextCase{"empty", "", R"("")"},
                      TextCase{"plain_ascii", "/data/run 7/depth.tiff", R"("/data/run 7/depth.tiff")"},
                      TextCase{"backslash", R"(a\b)", R"("a\\b")"},
                      TextCase{"double_quote", R"(say "hi")", R"("say \"hi\"")"}, TextCase{"tab", "a\tb", R"("a\tb")"},
                      TextCase{"carriage_return", "a\rb", R"("a\rb")"}, TextCase{"line_feed", "a\nb", R"("a\nb")"},
                      TextCase{"nul", "a\0b"s, R"("a\0b")"}, TextCase{"single_quote_unchanged", "it's", R"("it's")"},
                      TextCase{"latin_letter_unchanged", "caf\u00e9", "\"caf\u00e9\""},
                      TextCase{"cjk_unchanged", "\u65e5\u672c", "\"\u65e5\u672c\""},
                      TextCase{"combining_acute", "e\u0301", R"("e\u{301}")"},
                      TextCase{"zero_width_space_format", "a\u200bb", R"("a\u{200b}b")"},
                      TextCase{"bell_control", "\a", R"("\u{7}")"}, TextCase{"delete_control", "\x7f", R"("\u{7f}")"},
                      TextCase{"no_break_space_separator", "a\u00a0b", R"("a\u{a0}b")"},
                      TextCase{"line_separator", "\u2028", R"("\u{2028}")"},
                      TextCase{"private_use", "\ue000", R"("\u{e000}")"},
                      TextCase{"unassigned_plane_two_tail", "\U0002fffe", R"("\u{2fffe}")"},
                      TextCase{"plain_space_unchanged", " ", R"(" ")"},
                      TextCase{"invalid_byte_as_replacement",
                               "a\xff"
                               "b",
                               "\"a\uFFFDb\""},
                      TextCase{"message_ending_in_line_feed", "failed\n", R"("failed\n")"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace larkspur
