/*
 * Reads answers from a stream byte by byte, parses whole lines as numbers, and flushes what it
 * writes so that a prompt is visible before the next read waits.
 */
#include "internal/setup/prompt/prompt.h"

#include <charconv>

namespace tarvo::prompt {

std::optional<std::string> ReadLine(std::istream& in) {
  std::string line;
  bool any = false;
  bool too_long = false;
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    any = true;
    if (c == '\n') {
      break;
    }
    // This lets in kMaxLine + 1 bytes, which leaves room for a carriage return that is dropped
    // below; the size test after the loop refuses other lines of that length.
    if (line.size() > kMaxLine) {
      too_long = true;  // keep reading to the end of the line, keep nothing
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (!any || too_long || line.size() > kMaxLine) {
    return std::nullopt;
  }
  return line;
}

std::optional<long long> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    // from_chars accepts a minus but no plus, so the plus is removed by hand. Without the next
    // test, +-1 would then parse as -1.
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  if (text.empty() || text == "-") {
    return std::nullopt;
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

void Line(std::ostream& out, std::string_view text) {
  out << text << '\n';
  out.flush();
}

void Ask(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
}

}  // namespace tarvo::prompt
