// Texts as double-quoted literals with backslash escapes, for reports that
// show text exactly, control and non-printable characters included.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::strings {

// The text as a double-quoted string with backslash escapes: \" \\, the short
// escapes \a \b \f \n \r \t \v, \x for other control bytes and for bytes that
// are not valid UTF-8, \u for other non-printable characters (\U above
// U+FFFF).
std::string QuoteText(std::string_view text);

}  // namespace tarvo::strings
