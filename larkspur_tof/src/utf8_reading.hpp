// Reading UTF-8 one code point at a time, as Unicode recommends for text
// that may be ill-formed. Both faces need text that is valid UTF-8, such as
// OpenCV's messages; the module larkspur quotes it too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur_tof {

// The code point of the well-formed sequence at `index`, which then moves past
// it; for an ill-formed sequence nothing, and `index` moves past its maximal
// subpart (the longest start of a well-formed sequence, at least one byte),
// so that each ill-formed subpart can be replaced by one U+FFFD.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& index);

inline constexpr char32_t replacement_character = 0xFFFD;
inline constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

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

// The text with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace larkspur_tof
