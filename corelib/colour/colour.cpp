#include "corelib/colour/colour.h"

namespace tarvo::colour {
namespace {

// SGR parameter lists, attributes joined with ";" (bold first).
constexpr std::string_view kBoldBlue = "1;34";
constexpr std::string_view kBoldRed = "1;31";
constexpr std::string_view kBoldGreen = "1;32";
constexpr std::string_view kBoldYellow = "1;33";
constexpr std::string_view kBoldGrey = "1;38;5;252";
constexpr std::string_view kGrey = "38;5;252";

constexpr std::string_view kReset = "\x1b[0m";

std::string Styled(std::string_view attributes, std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(2 + attributes.size() + 1 + prefix.size() + text.size() + kReset.size());
  out.append("\x1b[").append(attributes).append("m");
  out.append(prefix).append(text);
  out.append(kReset);
  return out;
}

}  // namespace

std::string Title(std::string_view text) { return Styled(kBoldBlue, "", text); }
std::string Action(std::string_view text) { return Styled(kBoldBlue, "", text); }
std::string Prompt(std::string_view text) { return Styled(kBoldBlue, "> ", text); }
std::string Error(std::string_view text) { return Styled(kBoldRed, "", text); }
std::string Success(std::string_view text) { return Styled(kBoldGreen, "", text); }
std::string Warning(std::string_view text) { return Styled(kBoldYellow, "", text); }
std::string Result(std::string_view text) { return Styled(kBoldGrey, "", text); }
std::string Link(std::string_view text) { return Styled(kGrey, "", text); }

std::string Unstyled(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // An attribute sequence: digits and ";" up to its final "m". Anything
      // else after the introducer is not one of ours and is kept.
      std::size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
        ++end;
      }
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace tarvo::colour
