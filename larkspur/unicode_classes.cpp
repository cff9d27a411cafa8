#include "unicode_classes.hpp"

#include <algorithm>
#include <iterator>

#include "unicode_classes_table.hpp"

namespace larkspur {

GeneralCategory general_category(char32_t c) {
    if (c > 0x10FFFF) return GeneralCategory::Cn;
    const auto& runs = unicode_table::category_runs;
    // The last run that starts at or before c; the first starts at U+0000.
    const auto after = std::upper_bound(std::begin(runs), std::end(runs), c,
                                        [](char32_t code_point, const auto& run) { return code_point < run.first; });
    return std::prev(after)->category;
}

bool is_grapheme_extend(char32_t c) {
    const auto& bounds = unicode_table::grapheme_extend_bounds;
    // Bounds alternate between the start of a run and the start of the gap
    // after it, so an odd number of bounds at or before c puts it in a run.
    const auto crossed = std::upper_bound(std::begin(bounds), std::end(bounds), c) - std::begin(bounds);
    return crossed % 2 == 1;
}

const char* unicode_classes_version() { return unicode_table::unicode_version; }

}  // namespace larkspur
