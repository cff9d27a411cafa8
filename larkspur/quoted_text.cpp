#include "quoted_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "unicode_classes.hpp"
#include "utf8_reading.hpp"

namespace larkspur {

using larkspur_tof::for_each_code_point;

namespace {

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
        case GeneralCategory::Zp: return false;
        case GeneralCategory::Zs: return c == U' ';
        default: return true;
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
    while (count > 0)
        out += hex[--count];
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

}  // namespace larkspur
