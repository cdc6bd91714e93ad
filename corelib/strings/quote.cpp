/*
 * Builds a quoted literal in one pass over the bytes. ASCII is copied or escaped byte by byte; a
 * longer UTF-8 sequence is decoded and checked, then kept whole or written as a code point escape.
 * Bytes that do not form valid UTF-8 are escaped one at a time.
 */
#include "corelib/strings/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace tarvo::strings {

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: kept when it is valid UTF-8 and printable.
    std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    std::uint32_t cp = n == 4 ? c & 0x07 : n == 3 ? c & 0x0f : c & 0x1f;
    // The length test comes first so that the loop below cannot read past the end of text.
    bool valid = n != 0 && c < 0xf5 && !(c == 0xc0 || c == 0xc1) && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      valid = (cc & 0xc0) == 0x80;
      // Each continuation byte adds six bits: e2 82 ac gives 0x2, 0x82, then 0x20ac.
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (valid) {
      // Rejects code points written with more bytes than needed, those above 0x10ffff and the
      // surrogates.
      valid = !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
              !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      // Moves on by a single byte, so a valid character right after a broken lead byte is still
      // recognised.
      ++i;
      continue;
    }
    const bool printable = !(cp >= 0x80 && cp <= 0x9f) && cp != 0xad && cp != 0x2028 && cp != 0x2029 &&
                           cp != 0xfeff && !(cp >= 0xfff9 && cp <= 0xfffb);
    if (printable) {
      out.append(text.substr(i, n));
    } else if (cp <= 0xffff) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace tarvo::strings
