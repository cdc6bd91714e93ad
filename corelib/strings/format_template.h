// Schema templates from settings, filled with one text argument (a topic's
// URI) the way the agent's older components always wrote them. A template is
// read as data, never handed to printf or fmt as a format, so a "%n" or a
// run of "%d" cannot reach memory.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::strings {

// One template filled with the argument, and whether any directive took it.
struct FilledTemplate {
  std::string text;
  bool argument_used = false;
};

// "%s" and "%[1]s" give the argument and "%%" gives "%". Any other verb
// letter v gives "%!v(string=<arg>)" (and takes the argument too). A
// directive that comes after the argument was taken gives "%!v(MISSING)",
// an index other than [1] gives "%!v(BADINDEX)", and a "%" at the very end
// gives "%!(NOVERB)". Flags, widths and precisions are not read: the byte
// after "%" (or after "[1]") is the verb.
FilledTemplate FillTemplate(std::string_view tmpl, std::string_view arg);

// FillTemplate's text, with "%!(EXTRA string=<arg>)" appended when no
// directive took the argument.
std::string FormatTemplate(std::string_view tmpl, std::string_view arg);

}  // namespace tarvo::strings
