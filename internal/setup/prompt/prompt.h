// The terminal side of the registration dialogues: lines read from the
// person's input one at a time, numbers typed at a prompt, and the lines and
// prompts written back.
//
//   prompt::Ask(out, colour::Prompt("Code: "));
//   auto line = prompt::ReadLine(in);   // nothing at the end of input
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tarvo::prompt {

// The longest line a dialogue reads.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// One line without its end ("\n", and a "\r" before it); a last line without
// an end counts as a line. Nothing at the end of the input, and nothing for a
// line longer than kMaxLine, whose rest is skipped.
std::optional<std::string> ReadLine(std::istream& in);

// A decimal integer: an optional sign and digits, nothing else (no blanks).
// Nothing for other texts and for numbers beyond 64 bits.
std::optional<long long> ParseDecimal(std::string_view text);

// Writes the text and a line end.
void Line(std::ostream& out, std::string_view text = "");

// Writes the text without a line end and flushes it, before an answer is read.
void Ask(std::ostream& out, std::string_view text);

}  // namespace tarvo::prompt
