/*
 * Expands the directives of a template in one pass from left to right, copying other bytes
 * unchanged. A malformed directive never stops the call: it leaves a marker in the text.
 * FormatTemplate runs FillTemplate and uses its argument_used flag to decide whether to append the
 * argument.
 */
#include "corelib/strings/format_template.h"

#include <cstddef>
#include <utility>

namespace tarvo::strings {

FilledTemplate FillTemplate(std::string_view tmpl, std::string_view arg) {
  FilledTemplate out;
  // Index of the next argument a plain directive takes: 1 is the only one.
  int next = 1;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (c != '%') {
      out.text.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i == tmpl.size()) {
      out.text += "%!(NOVERB)";
      break;
    }
    if (tmpl[i] == '%') {
      out.text.push_back('%');
      ++i;
      continue;
    }
    // next turns from 1 to 2 once the argument is taken, so the second directive of "%s%s" is
    // MISSING. "[1]" sets the index back to 1, which lets the argument be used again.
    int index = next;
    bool bad_index = false;
    if (tmpl[i] == '[') {
      const std::size_t close = tmpl.find(']', i);
      if (close == std::string_view::npos) {
        bad_index = true;
        i = tmpl.size() - 1;  // the last byte stands as the verb
      } else {
        bad_index = tmpl.substr(i, close - i + 1) != "[1]";
        index = 1;
        i = close + 1;
      }
      // "%[1]" at the end of the template has an index but no verb.
      if (i == tmpl.size()) {
        out.text += "%!(NOVERB)";
        break;
      }
    }
    const char verb = tmpl[i];
    ++i;
    if (bad_index) {
      out.text += "%!";
      out.text.push_back(verb);
      out.text += "(BADINDEX)";
      continue;
    }
    if (index != 1) {
      out.text += "%!";
      out.text.push_back(verb);
      out.text += "(MISSING)";
      continue;
    }
    out.argument_used = true;
    next = 2;
    if (verb == 's') {
      out.text += arg;
    } else {
      out.text += "%!";
      out.text.push_back(verb);
      out.text += "(string=";
      out.text += arg;
      out.text += ")";
    }
  }
  return out;
}

std::string FormatTemplate(std::string_view tmpl, std::string_view arg) {
  FilledTemplate filled = FillTemplate(tmpl, arg);
  // MISSING and BADINDEX directives do not take the argument, so "%[2]s" gives its marker and then
  // the EXTRA one.
  if (!filled.argument_used) {
    filled.text += "%!(EXTRA string=";
    filled.text += arg;
    filled.text += ")";
  }
  // A member of a local variable is not moved on return by itself; without std::move the text
  // would be copied.
  return std::move(filled.text);
}

}  // namespace tarvo::strings
