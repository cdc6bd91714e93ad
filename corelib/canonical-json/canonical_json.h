// The one writer of canonical JSON text.
//
// Every text whose exact bytes matter (hashes, stored files, text that peers
// compare) is written here, so that equal trees always give equal bytes:
//  - the members of every object sorted by name in byte order, arrays in order;
//  - strings with the short escapes \" \\ \b \f \n \r \t, other control
//    characters as \u00XX, "<", ">" and "&" as \u003c \u003e \u0026, U+2028
//    and U+2029 as \u2028 and \u2029, and every byte that is not part of a
//    valid UTF-8 sequence as \ufffd (names and values alike);
//  - integers in decimal; doubles in the shortest form that reads back to the
//    same double, plain decimal when the magnitude is 0 or in [1e-6, 1e21) and
//    exponent form otherwise ("1e-7", "1e+21", "-1.5e+300");
//  - compact, or indented: every member and element on a line of its own, one
//    indent unit per level, ": " after names, {} and [] for empty containers,
//    no newline at the end.
// NaN, infinities and binary values have no JSON form and are errors, and
// so is a tree nested deeper than Options::maxDepth (arrays and objects each
// count one level): the writer recurses once per level, so the bound keeps
// any tree, however it was built, from overflowing the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::canonical_json {

// The deepest nesting the writer accepts by default; readers of untrusted
// text use the same bound (NestingDepth) before they parse.
inline constexpr std::size_t kMaxDepth = 512;

struct Options {
  // The text of one indentation level; empty writes compact text.
  std::string indent;
  // Trees nested deeper fail to encode. At most kMaxDepth: a larger value is
  // taken as kMaxDepth, so that no caller can make the writer recurse deeper.
  std::size_t maxDepth = kMaxDepth;

  static Options Compact() { return {}; }
  static Options Indented(std::string unit) { return Options{std::move(unit)}; }
};

// The canonical text of the value; fails for values without a JSON form and
// for trees nested deeper than options.maxDepth.
Result<std::string> Encode(const nlohmann::json& value, const Options& options = {});

// The text of one valid JSON value with the white space between its tokens
// removed and everything else (member order, escapes, number forms) as
// written; a leading byte order mark is dropped. Not a canonical form: give
// it text already known to be valid JSON.
std::string Compact(std::string_view json_text);

// The compact text of the value as the JSON library writes it, for texts whose
// exact bytes nobody hashes or compares (log fields, request bodies, messages
// for people): members sorted by name, or in insertion order for an
// ordered_json. It never fails: every byte of a string that is not part of a
// valid UTF-8 sequence is written as U+FFFD (the character itself), NaN and
// infinities as null, binary values in the library's own object form.
std::string LenientDump(const nlohmann::json& value);
std::string LenientDump(const nlohmann::ordered_json& value);

// Appends s as a JSON string with the escapes above, for writers that build
// their text themselves and must quote strings as this writer does.
void AppendQuoted(std::string& out, std::string_view s);

// The text with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD (the character itself, not an escape): what a JSON reader gives
// back for a string that Encode wrote.
std::string ToValidUtf8(std::string_view s);

// The deepest nesting of arrays and objects in JSON text, or a value above
// limit as soon as the text goes deeper than limit, without reading further.
// Brackets inside strings do not count. Readers of untrusted text check it
// before parsing: every tree walk (copying, merging, writing) recurses once
// per level, so a tree nested a hundred thousand levels deep overflows the
// stack long before it exhausts memory.
std::size_t NestingDepth(std::string_view text, std::size_t limit);

// The number of values in JSON text (each array, object, string, number,
// true, false and null counts one; the names of object members do not), or
// a number above limit as soon as the text holds more than limit, without
// reading further. Text that is not JSON is counted as far as it goes.
std::size_t ValueCount(std::string_view text, std::size_t limit);

// Bounds of a reader beyond the nesting depth. A byte cap alone does not
// bound the tree: a few megabytes of "[0,0,0,..." parse into millions of
// values of several times their text's size each.
struct ReadLimits {
  // The most values (as ValueCount counts them) the text may hold.
  std::size_t maxValues = 0;
};

// The most of a JSON parser's message that an error keeps: the JSON library
// quotes the token it had read when it failed, which for text cut inside a
// string is all of the string so far.
inline constexpr std::size_t kMaxErrorTextBytes = 512;

// A parser's message as errors carry it: its first kMaxErrorTextBytes (not
// cut inside a UTF-8 sequence), and when it is longer, "... (<n> bytes)"
// after them. For every reader of JSON from outside that keeps the JSON
// library's own message.
std::string BoundedErrorText(std::string_view message);

// The reader of JSON text from outside the agent (peers, the platform, the
// network, files others write): fails with "JSON nested deeper than 512
// levels" before parsing text that goes deeper than kMaxDepth, and with the
// parser's message (BoundedErrorText) for text that is not one JSON value.
Result<nlohmann::json> Parse(std::string_view text);
// The same, and before parsing fails with "JSON holds more than <n> values"
// for text with more values than limits.maxValues: the reader of answers
// whose size alone is bounded (device answers).
Result<nlohmann::json> Parse(std::string_view text, const ReadLimits& limits);
// The same, keeping the members of objects in the order of the text.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// The same reader for code that tests the outcome with is_discarded(), in
// place of the JSON library's parse(text, nullptr, false): the value, or a
// discarded value for text that is not one JSON value or nests deeper than
// kMaxDepth. The ordered form keeps the members in the order of the text.
nlohmann::json ParseOrDiscarded(std::string_view text);
nlohmann::ordered_json ParseOrderedOrDiscarded(std::string_view text);

}  // namespace tarvo::canonical_json
