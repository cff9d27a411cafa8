// Quoted text must survive a round trip: reading the escapes back gives the
// input (invalid UTF-8 read as U+FFFD), and the quoted form itself is valid
// UTF-8 with no raw character that could hide or break a diagnostic line.
// The UTF-8 reading and the repair of ill-formed bytes are modelled here
// independently of the library; ICU is used only for general categories.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quoted_text.hpp"
#include "utf8_reading.hpp"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The input is dumped as hex because it may hold any bytes. Aborting makes the fuzzing engine
// treat the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view input, std::string_view quoted) {
    std::fprintf(stderr, "quote_text_fuzz: %s\n  input (%zu bytes):", what, input.size());
    for (unsigned char c : input)
        std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n  quoted: %.*s\n", static_cast<int>(quoted.size()), quoted.data());
    std::abort();
}

// Encodes one code point in one to four bytes: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
// It does not check its argument; next_code_point yields no surrogates and unquote rejects them
// before calling.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads one code point at `at` following the table of well-formed UTF-8 byte
// sequences. On an ill-formed sequence returns U+FFFD and advances over its
// maximal subpart (at least one byte): the longest prefix of a well-formed
// sequence that the bytes begin with.
char32_t next_code_point(std::string_view s, std::size_t& at, bool& ill_formed) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    ill_formed = false;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    int trail = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first trailing byte
    char32_t c = 0;
    // Leads C0 and C1 are left out because they could only begin overlong forms of ASCII; they
    // fall to the last branch as single ill-formed bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        c = lead & 0x0F;
        // The narrowed ranges for the first trailing byte keep out overlong forms (E0, F0),
        // surrogates (ED) and values past U+10FFFF (F4).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++at;
        ill_formed = true;
        return kReplacement;
    }
    std::size_t i = at + 1;
    for (int t = 0; t < trail; ++t, ++i) {
        const unsigned char lo = t == 0 ? low : 0x80, hi = t == 0 ? high : 0xBF;
        if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
            // The offending byte is not consumed, since it may start a character of its own. For
            // E2 82 41 the loop stops at index 2: one U+FFFD stands for E2 82, and the next call
            // reads 41 as "A".
            at = i;
            ill_formed = true;
            return kReplacement;
        }
        c = c << 6 | (byte(i) & 0x3F);
    }
    at = i;
    return c;
}

// Each call of next_code_point advances by at least one byte, so the loop ends for any input. The
// flag stays true for empty text.
std::vector<char32_t> code_points(std::string_view s, bool& all_well_formed) {
    std::vector<char32_t> out;
    all_well_formed = true;
    for (std::size_t at = 0; at < s.size();) {
        bool ill = false;
        out.push_back(next_code_point(s, at, ill));
        all_well_formed = all_well_formed && !ill;
    }
    return out;
}

// Decodes and encodes again, so well-formed text comes back unchanged, while 61 FF 62 becomes 61
// EF BF BD 62.
std::string repaired(std::string_view s) {
    bool ignored;
    std::string out;
    for (char32_t c : code_points(s, ignored))
        append_utf8(out, c);
    return out;
}

// Reads the quoted form back; nothing when it is not one the escapes allow.
std::optional<std::string> unquote(std::string_view q, std::vector<char32_t>& escaped_by_number) {
    // The size test keeps a lone quote from counting as both ends and keeps q.size() - 2 from
    // wrapping around.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    const std::string_view body = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') return std::nullopt;  // an unescaped quote would end the text early
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash that ends the body has nothing to escape, as in the three characters quote,
        // backslash, quote.
        if (++i >= body.size()) return std::nullopt;
        // Here continue goes on with the outer loop, so the short escapes are finished at once;
        // only 'u' leaves the switch and reaches the numeric part below.
        switch (body[i]) {
            case '\\': out += '\\'; continue;
            case '"': out += '"'; continue;
            case 't': out += '\t'; continue;
            case 'r': out += '\r'; continue;
            case 'n': out += '\n'; continue;
            case '0': out += '\0'; continue;
            case 'u': break;
            default: return std::nullopt;
        }
        if (++i >= body.size() || body[i] != '{') return std::nullopt;
        std::size_t digits = 0;
        char32_t value = 0;
        for (++i; i < body.size() && body[i] != '}'; ++i, ++digits) {
            const char d = body[i];
            int v;
            if (d >= '0' && d <= '9')
                v = d - '0';
            else if (d >= 'a' && d <= 'f')
                v = d - 'a' + 10;
            else
                return std::nullopt;  // upper case or anything else
            if (digits == 0 && v == 0 && i + 1 < body.size() && body[i + 1] != '}')
                return std::nullopt;  // leading zero
            // Six digits fill at most 24 bits, so the shift below cannot overflow; the range test
            // after the loop does the rest.
            if (digits >= 6) return std::nullopt;
            value = value << 4 | static_cast<char32_t>(v);
        }
        if (i >= body.size() || digits == 0) return std::nullopt;
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        // Kept for the caller, which checks that the numeric form was not used where the character
        // itself or a short escape belongs.
        escaped_by_number.push_back(value);
        append_utf8(out, value);
    }
    return out;
}

// A looser rule than the one in quote_text: private-use and unassigned code points pass here
// although quote_text escapes them. Passing this test alone does not show that the choice of
// escapes is exact.
bool shown_raw_is_acceptable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // C0, DEL, C1
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK: return false;
        default: return true;
    }
}

}  // namespace

// Quotes the input, checks the quoted form by itself, then reads it back and compares it with the
// local model of UTF-8 repair. Last it holds the library's own repair against the same model. Any
// mismatch ends the process through fail.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string quoted = larkspur::quote_text(input);

    bool quoted_well_formed;
    const std::vector<char32_t> shown = code_points(quoted, quoted_well_formed);
    if (!quoted_well_formed) fail("quoted text is not valid UTF-8", input, quoted);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        fail("quoted text is not enclosed in double quotes", input, quoted);
    for (char32_t c : shown)
        if (!shown_raw_is_acceptable(c))
            fail("control, format, separator or combining character shown raw", input, quoted);

    std::vector<char32_t> escaped;
    const std::optional<std::string> back = unquote(quoted, escaped);
    if (!back) fail("quoted text holds a malformed escape or a bare double quote", input, quoted);
    for (char32_t c : escaped) {
        // The range runs from space to tilde, so a numeric escape for the backslash or the double
        // quote is caught here as well.
        if (c >= 0x20 && c <= 0x7E) fail("printable ASCII written as a numeric escape", input, quoted);
        if (c == 0 || c == '\t' || c == '\r' || c == '\n')
            fail("numeric escape where a short one exists", input, quoted);
    }

    bool input_well_formed;
    code_points(input, input_well_formed);
    const std::string expected = repaired(input);
    if (*back != expected) fail("reading the quoted text back does not give the (repaired) input", input, quoted);
    // For well-formed input the repaired text should equal the input, so this check also catches a
    // mistake in the local decoder or encoder that the comparison above would share.
    if (input_well_formed && *back != input) fail("round trip changed valid UTF-8", input, quoted);

    const std::string library_repaired = larkspur_tof::to_valid_utf8(input);
    if (library_repaired != expected) fail("to_valid_utf8 differs from maximal-subpart replacement", input, quoted);
    // Quoting must not depend on whether the repair came first: 61 FF 62 and its repaired form
    // have to give the same quoted text.
    if (larkspur::quote_text(library_repaired) != quoted)
        fail("invalid bytes are not quoted as U+FFFD would be", input, quoted);
    return 0;
}
