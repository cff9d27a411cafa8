// Prints the character classes of every code point as the library's table
// gives them, for check_unicode_classes.py to hold against Python's Unicode
// data: the Unicode version on the first line, then one line for each run of
// code points with the same classes, "<first code point, hex> <general
// category> <1 if Grapheme_Extend, else 0>".
#include <cstdio>

#include "unicode_classes.hpp"

namespace {

// In the order of GeneralCategory.
constexpr const char* category_names[] = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
};

}  // namespace

int main() {
    std::printf("%s\n", larkspur::unicode_classes_version());
    const char* previous_category = nullptr;
    bool previous_extend = false;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const char* category = category_names[static_cast<int>(larkspur::general_category(c))];
        const bool extend = larkspur::is_grapheme_extend(c);
        if (category != previous_category || extend != previous_extend) {
            std::printf("%X %s %d\n", static_cast<unsigned>(c), category, extend ? 1 : 0);
            previous_category = category;
            previous_extend = extend;
        }
    }
    return 0;
}
