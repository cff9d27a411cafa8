#include "quoted_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "unicode_classes.hpp"
#include "utf8_reading.hpp"

namespace larkspur_tof {

namespace {

constexpr char32_t replacement_character = 0xFFFD;
constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// Calls `visit` with every code point of `bytes` and its valid UTF-8 text; an
// ill-formed sequence is visited as U+FFFD, once for each maximal ill-formed
// subpart, the replacement practice that Unicode recommends.
template <typename Visit>
void for_each_code_point(std::string_view bytes, Visit&& visit) {
    std::size_t index = 0;
    while (index < bytes.size()) {
        const std::size_t start = index;
        const std::optional<char32_t> c = next_code_point(bytes, index);
        if (!c) {
            visit(replacement_character, replacement_utf8);
        } else {
            visit(*c, bytes.substr(start, index - start));
        }
    }
}

// Separators other than the plain space count as non-printable: they would
// pass for ordinary blanks, or break the line, in a diagnostic.
bool is_printable(char32_t c) {
    switch (general_category(c)) {
        case GeneralCategory::Cn:  // unassigned
        case GeneralCategory::Cc:
        case GeneralCategory::Cf:
        case GeneralCategory::Cs:
        case GeneralCategory::Co:
        case GeneralCategory::Zl:
        case GeneralCategory::Zp:
            return false;
        case GeneralCategory::Zs:
            return c == U' ';
        default:
            return true;
    }
}

// A combining character shown on its own would attach to the quote or the
// character before it, so it is spelled out.
bool is_combining(char32_t c) { return is_grapheme_extend(c); }

void append_code_point_escape(std::string& out, char32_t c) {
    static constexpr char digits[] = "0123456789abcdef";
    char hex[8];
    std::size_t count = 0;
    auto value = static_cast<std::uint32_t>(c);
    do {
        hex[count++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    out += "\\u{";
    while (count > 0) out += hex[--count];
    out += '}';
}

}  // namespace

std::string quote_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for_each_code_point(utf8, [&out](char32_t c, std::string_view encoded) {
        switch (c) {
            case U'\\': out += "\\\\"; return;
            case U'"': out += "\\\""; return;
            case U'\t': out += "\\t"; return;
            case U'\r': out += "\\r"; return;
            case U'\n': out += "\\n"; return;
            case U'\0': out += "\\0"; return;
            default: break;
        }
        if (!is_printable(c) || is_combining(c)) {
            append_code_point_escape(out, c);
        } else {
            out += encoded;
        }
    });
    out += '"';
    return out;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&out](char32_t, std::string_view encoded) { out += encoded; });
    return out;
}

}  // namespace larkspur_tof
