// Text in double quotes, with the characters that would hide or break it escaped.
#pragma once

#include <string>
#include <string_view>

namespace larkspur {

// `"` + text + `"`; backslash, double quote, tab, CR, LF and NUL become \\ \" \t \r \n \0;
// other non-printable and combining characters become \u{hex}. Invalid UTF-8
// is read as U+FFFD.
std::string quote_text(std::string_view utf8);

}  // namespace larkspur
