// The text templates of recipes: the small subset of Liquid that recipes use,
// rendered so that a parameter's value is always data and never code.
//
// A template is text with output tags "{{ expression | filter: arg, ... }}".
// The expression is a variable name (letters, digits, "_" and "-", so
// "storage-dir" is one name), a quoted string or a number; a variable that is
// not set renders as empty text. Filters: "default" (the argument when the
// value is missing, null, false or empty) and "keep_comment" (the prefix
// argument put before every line of the value but the first). Any tag
// "{% ... %}", any other filter and any malformed output tag fail the render.
//
// Where an output lands decides its form:
//  - in the recipe's header (the first run of comment lines, found in the
//    template text by the same rule the header reader uses), a value is one
//    YAML scalar written as JSON: a string in double quotes with every line
//    break and control character escaped, a number, true or false, a list or
//    map in JSON's flow form. Inside a double-quoted YAML string of the
//    template the value is escaped the same way without the quotes of its
//    own. A multi-line value therefore stays one scalar on one line, and no
//    value can add keys to the header (a host, a dependency).
//  - everywhere else (the shell body), a value is exactly one single-quoted
//    shell word ("'" written as "'\''"), so that "$(...)", ";", quotes and
//    line breaks in it stay text. An output inside a quoted string, a
//    comment or a here-document of the shell text fails the render: a
//    single-quoted word would not be one word there. Recipes write outputs
//    in unquoted word positions (PKG={{ package }}, then "$PKG"). The
//    same holds inside backquotes, $(...), $((...)) and ${...}, after an
//    unquoted "\" or "$", and in a here-document's delimiter; where the
//    shells differ in reading the template's text, every later output fails.
//    Above the header, a value with a line break fails too.
//    Since bash reads a variable's value again as an arithmetic expression or
//    a variable name in places no reader of the template can see ((( N )),
//    ${!N}, read, declare, printf -v, ...), a value that holds an array
//    subscript ("name[" after a name character) or a compound assignment
//    ("=(") with a "$" or a backquote after it fails wherever it stands in
//    the body, and inside "[ ]" of a word a value with "$" or a backquote
//    fails.
//
// "keep_comment" exists for headers that carry a multi-line value in a YAML
// literal block; since header values are already one scalar, it leaves a
// header value as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::robot_provisioning_engine {

// A rendered template: the text, and for each of its bytes whether it came
// from a parameter's value (a quoted word or a header scalar) rather than
// from the template itself. Line structure, function names and "sudo "
// prefixes are only ever read from the template's own bytes.
struct Rendered {
  std::string text;
  std::vector<bool> fromValue;  // one flag per byte of text
  // The rendered lines that are the template's own header lines, each ended
  // by "\n": the recipe's header is read from these alone, so that no value
  // in the body can stand for a header line.
  std::string header;
};

// Renders the template with the variables of an object (anything else is
// read as no variables).
Result<Rendered> RenderRecipeTemplate(std::string_view tmpl, const nlohmann::json& vars);

// One shell word that the shell reads back as exactly text.
std::string ShellQuote(std::string_view text);

// The lines of a header among the lines of a text, by the header rule: lines
// beginning with "#!" are skipped wherever they stand; the first line that
// begins with "#" starts the header, the prefix grows by that line's run of
// tabs (when the character after "#" is a tab) or spaces; the header goes on
// while lines begin with the prefix.
struct HeaderLines {
  std::vector<bool> inHeader;        // one flag per line
  std::vector<std::string> stripped;  // the header's lines without the prefix, in order
};
HeaderLines FindHeaderLines(const std::vector<std::string_view>& lines);

// The lines of text, split at "\n" (a final "\n" ends the last line).
std::vector<std::string_view> SplitLines(std::string_view text);

// The longest line the header reader and the sudo rewrite accept.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

}  // namespace tarvo::robot_provisioning_engine
