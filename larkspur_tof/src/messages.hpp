// The two sentences that the whole system shares, each worded once.
#pragma once

#include <string_view>

namespace larkspur_tof {

// Stands before ": " and the rendering of an error that was met where a
// successful result was required.
inline constexpr std::string_view error_result_sentence =
    "An error result was met where success was required";

// Reports a value that had to be present and was absent.
inline constexpr std::string_view absent_value_sentence = "A required value was absent";

}  // namespace larkspur_tof
