/*
 * Cuts one value at a time out of JSON text and decodes the escapes in member names. ReadValue()
 * picks the kind of value from its first character, then finds its end itself or through
 * StringEnd() and Container(). ObjectEach() and ArrayEach() call it in a loop and check the
 * punctuation between values. The position is passed by reference and moves past a value only on
 * success. Tokens are views into the caller's text, which must outlive them.
 */
#include "roswire/ros/json_walk.h"

#include <cstdint>
#include <vector>

namespace tarvo::ros::jsonwalk {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDelimiter(char c) { return c == ',' || c == '}' || c == ']' || IsSpace(c); }

// The position just after the closing quote of the string whose opening
// quote is at text[pos], or npos.
std::size_t StringEnd(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // An escaped character cannot close the string, so \" is stepped over. A backslash at the
      // very end moves i past the text, and the string counts as unclosed.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The object or array that starts at text[pos], closed by its matching
// bracket; strings inside are skipped whole.
Result<Token> Container(std::string_view text, std::size_t& pos) {
  const char open = text[pos];
  // The closing brackets still owed, innermost last: after {[ it holds } and then ]. Only the
  // balance is checked here; commas and colons inside matter when the raw text is itself walked.
  std::vector<char> closers;
  std::size_t i = pos;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = StringEnd(text, i);
      if (end == std::string_view::npos) {
        break;
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      // closers cannot be empty here: text[pos] is an opening bracket, and the function returns as
      // soon as the last one is matched.
      if (c != closers.back()) {
        return Failure(kMalformedJSON);
      }
      closers.pop_back();
      if (closers.empty()) {
        const Token token{text.substr(pos, i + 1 - pos), open == '{' ? Type::kObject : Type::kArray};
        pos = i + 1;
        return token;
      }
    }
    ++i;
  }
  return Failure(open == '{' ? kObjectError : kArrayError);
}

}  // namespace

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool HexDigits(std::string_view s, std::size_t at, std::size_t n, std::uint32_t& out) {
  // Bounds are tested in this order so that the subtraction cannot wrap below zero.
  if (at > s.size() || n > s.size() - at) {
    return false;
  }
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[at + k];
    int v = -1;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    }
    if (v < 0) {
      return false;
    }
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  return true;
}

void SkipSpace(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && IsSpace(text[pos])) {
    ++pos;
  }
}

Result<Token> ReadValue(std::string_view text, std::size_t& pos) {
  SkipSpace(text, pos);
  if (pos >= text.size()) {
    return Failure(kMalformedJSON);
  }
  const char c = text[pos];
  if (c == '"') {
    const std::size_t end = StringEnd(text, pos);
    if (end == std::string_view::npos) {
      return Failure(kStringError);
    }
    // end is one past the closing quote, so for "ab" at 0 it is 4, and the length without quotes
    // is 4 - 0 - 2 = 2.
    const Token token{text.substr(pos + 1, end - pos - 2), Type::kString};
    pos = end;
    return token;
  }
  if (c == '{' || c == '[') {
    return Container(text, pos);
  }
  for (const auto& [word, type] : {std::pair{std::string_view("true"), Type::kBoolean},
                                   std::pair{std::string_view("false"), Type::kBoolean},
                                   std::pair{std::string_view("null"), Type::kNull}}) {
    if (c == word[0]) {
      // What follows the word is not examined: truex yields true, and the walk then fails on the x
      // where it needs a comma or closing bracket.
      if (text.substr(pos, word.size()) != word) {
        return Failure(kUnknownType);
      }
      const Token token{text.substr(pos, word.size()), type};
      pos += word.size();
      return token;
    }
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t end = pos;
    while (end < text.size() && !IsDelimiter(text[end])) {
      ++end;
    }
    // A number must be followed by a delimiter: [12] yields 12, but a text of just 12 fails. The
    // characters are not checked to form a valid number.
    if (end >= text.size()) {
      return Failure(kMalformedValue);
    }
    const Token token{text.substr(pos, end - pos), Type::kNumber};
    pos = end;
    return token;
  }
  return Failure(kUnknownType);
}

Result<std::string> DecodeName(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) {
    return std::string(raw);
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (++i >= raw.size()) {
      return Failure(kBadEscape);
    }
    switch (raw[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!HexDigits(raw, i + 1, 4, cp)) {
          return Failure(kBadEscape);
        }
        // Leaves i on the last hex digit; the loop's own increment steps past it.
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' && HexDigits(raw, i + 3, 4, low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            // An unpaired half becomes the replacement character. i is not moved, so whatever
            // follows is decoded on its own.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default: return Failure(kBadEscape);
    }
  }
  return out;
}

}  // namespace tarvo::ros::jsonwalk
