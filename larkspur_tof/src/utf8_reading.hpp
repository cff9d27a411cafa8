// Reading UTF-8 one code point at a time, as Unicode recommends for text
// that may be ill-formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace larkspur_tof {

// The code point of the well-formed sequence at `index`, which then moves past
// it; for an ill-formed sequence nothing, and `index` moves past its maximal
// subpart (the longest start of a well-formed sequence, at least one byte),
// so that each ill-formed subpart can be replaced by one U+FFFD.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& index);

}  // namespace larkspur_tof
