// The character classes of Unicode that quoted text needs, from a table
// generated from the Unicode data (tools/make_unicode_classes.py).
#pragma once

#include <cstdint>

namespace larkspur {

// Unicode's general categories, by their short names.
enum class GeneralCategory : std::uint8_t {
    Lu,
    Ll,
    Lt,
    Lm,
    Lo,
    Mn,
    Mc,
    Me,
    Nd,
    Nl,
    No,
    Pc,
    Pd,
    Ps,
    Pe,
    Pi,
    Pf,
    Po,
    Sm,
    Sc,
    Sk,
    So,
    Zs,
    Zl,
    Zp,
    Cc,
    Cf,
    Cs,
    Co,
    Cn,
};

// Cn (unassigned) for anything past U+10FFFF.
GeneralCategory general_category(char32_t c);

// The Grapheme_Extend property: the characters that join the one before
// them in a grapheme cluster (Mn, Me and a few others).
bool is_grapheme_extend(char32_t c);

// The version of the Unicode data that the table was generated from.
const char* unicode_classes_version();

}  // namespace larkspur
