/*
 * Turns Value trees into XML-RPC text and back. Writing appends straight to the caller's string,
 * the emit functions adding the envelope and a recursive visitor the value, so a failure leaves a
 * partial document there. Reading scans the markup for its nesting, lets pugixml build a tree and
 * replays that tree as start, end and text tokens. The envelope parsers and the value reader share
 * one cursor over those tokens, so each must leave it exactly past what it has read. Writer and
 * reader hold values to the same depth bound.
 */
#include "roswire/xmlrpc/codec.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <pugixml.hpp>

#include <fmt/core.h>

#include "corelib/strings/float_text.h"
#include "corelib/strings/integer_text.h"
#include "corelib/strings/strings.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::xmlrpc {
namespace {

// The three document writers begin with it; emitValue leaves it out, so its output can stand
// inside a larger document.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

Error TooDeep() { return Errorf("value nested deeper than {} levels", kMaxDepth); }

// ---- writing ----------------------------------------------------------------

// Whether a code point may stand in an XML document.
bool AllowedInXML(std::uint32_t r) {
  // The gaps are the control characters other than tab, line feed and carriage return, the
  // surrogates 0xD800 to 0xDFFF, and 0xFFFE and 0xFFFF.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Expects a sequence already checked by utf8::SequenceLength, of 2, 3 or 4 bytes, and does no
// checks of its own. The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC.
std::uint32_t DecodeSequence(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Stands in for whatever the document cannot carry, so bad text is altered instead of making the
// write fail.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        // Tab, line feed and carriage return are legal as they are, but XML parsers normalize line
        // ends: a raw carriage return would be read back as a line feed. As character references
        // they survive.
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default:
          if (AllowedInXML(c)) {
            out += static_cast<char>(c);
          } else {
            out += kReplacement;
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8::SequenceLength(text, i);
    // No valid sequence starts here: one byte is replaced and the scan resumes at the very next
    // one, so a stray byte does not swallow the good text after it.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Valid UTF-8 can still encode a code point that XML forbids, such as 0xFFFF; its whole
    // sequence becomes a single replacement.
    if (AllowedInXML(DecodeSequence(text, i, n))) {
      out.append(text.substr(i, n));
    } else {
      out += kReplacement;
    }
    i += n;
  }
}

Status EmitValue(std::string& out, const Value& value, int depth) {
  // The outermost value has depth 0 and a value at kMaxDepth itself is still written. The check
  // comes before any output for this value, but its parents have already written their opening
  // tags.
  if (depth > kMaxDepth) {
    return Fail(TooDeep());
  }
  struct Visitor {
    std::string& out;
    int depth;
    // Nil writes nothing, which leaves an empty value element. The reader takes that as an empty
    // string, so nil does not survive a round trip.
    Status operator()(std::monostate) const { return Ok(); }
    Status operator()(bool b) const {
      out += b ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
      return Ok();
    }
    Status operator()(std::int32_t v) const {
      out += fmt::format("<int>{}</int>", v);
      return Ok();
    }
    Status operator()(std::int64_t v) const {
      out += fmt::format("<int>{}</int>", v);
      return Ok();
    }
    Status operator()(std::uint64_t v) const {
      // No reader takes an integer beyond the signed 64-bit range back.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail("unsigned value {} is too large to write", v);
      }
      out += fmt::format("<int>{}</int>", v);
      return Ok();
    }
    // Widened and written as a double, the one floating type the reader produces, so a float32
    // comes back as a float64.
    Status operator()(float f) const { return (*this)(static_cast<double>(f)); }
    Status operator()(double d) const {
      out += "<double>";
      out += strings::GeneralNumberText(d);
      out += "</double>";
      return Ok();
    }
    Status operator()(const std::string& s) const {
      out += "<string>";
      AppendEscaped(out, s);
      out += "</string>";
      return Ok();
    }
    Status operator()(const Bytes& b) const {
      out += "<base64>";
      out += strings::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      out += "</base64>";
      return Ok();
    }
    Status operator()(const List& list) const {
      out += "<array><data>";
      for (const Value& element : list) {
        out += "<value>";
        // The error goes straight up through the levels above; their closing tags are left
        // unwritten, so a caller must discard the string.
        if (Status s = EmitValue(out, element, depth + 1); !s) {
          return s;
        }
        out += "</value>";
      }
      out += "</data></array>";
      return Ok();
    }
    Status operator()(const Struct& map) const {
      out += "<struct>";
      for (const auto& [name, element] : map) {
        out += "<member><name>";
        // Member names are free text like string values and need the same escaping, or a name
        // holding '<' would break the markup.
        AppendEscaped(out, name);
        out += "</name><value>";
        if (Status s = EmitValue(out, element, depth + 1); !s) {
          return s;
        }
        out += "</value></member>";
      }
      out += "</struct>";
      return Ok();
    }
  };
  return std::visit(Visitor{out, depth}, value.data);
}

// ---- reading ----------------------------------------------------------------

struct Token {
  enum class Kind { kStart, kEnd, kText, kComment, kProcInst, kDirective };
  Kind kind = Kind::kText;
  // Both views point into the parsed document's own memory and hold as long as it lives; the
  // readers copy what they keep.
  std::string_view name;  // local name of an element
  std::string_view text;  // text of a text node
};

// Drops a namespace prefix: "ex:value" is matched as "value", and a name without a colon is
// returned whole.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The nodes of a parsed document as the tokens a streaming reader gives:
// a start and an end for each element, one token for every other node,
// in document order. Walks the tree without recursion.
class Tokens {
 public:
  // Keeps a reference, so the document must outlive the cursor and the tokens it gives.
  explicit Tokens(const pugi::xml_document& doc) : doc_(doc) {}

  // The position is the pair of cur_ and entering_, since an element is visited twice. For an
  // element a holding an empty element b and then the text x, the calls give start a, start b, end
  // b, text x, end a, and then the error "EOF", which repeats on later calls.
  Result<Token> Next() {
    if (!started_) {
      started_ = true;
      cur_ = doc_.first_child();
      entering_ = true;
    } else if (!cur_) {
      return Fail("EOF");
    } else if (entering_ && cur_.type() == pugi::node_element) {
      // An element just started goes down to its first child. Without one the cursor stays where
      // it is and flips entering_, so the same node comes out again as its own end.
      if (pugi::xml_node child = cur_.first_child()) {
        cur_ = child;
      } else {
        entering_ = false;
      }
    } else if (pugi::xml_node next = cur_.next_sibling()) {
      cur_ = next;
      entering_ = true;
    } else {
      // With no sibling left the parent is finished, so it is revisited as an end. Reaching the
      // document node means the root element has been closed; clearing cur_ makes this and later
      // calls report the end.
      cur_ = cur_.parent();
      entering_ = false;
      if (cur_.type() == pugi::node_document) {
        cur_ = pugi::xml_node();
      }
    }
    if (!cur_) {
      return Fail("EOF");
    }
    Token t;
    switch (cur_.type()) {
      case pugi::node_element:
        t.kind = entering_ ? Token::Kind::kStart : Token::Kind::kEnd;
        t.name = LocalName(cur_.name());
        break;
      case pugi::node_pcdata:
      // CDATA counts as ordinary text, so the readers need no case for it.
      case pugi::node_cdata:
        t.kind = Token::Kind::kText;
        t.text = cur_.value();
        break;
      case pugi::node_comment:
        t.kind = Token::Kind::kComment;
        break;
      case pugi::node_pi:
      case pugi::node_declaration:
        t.kind = Token::Kind::kProcInst;
        break;
      default:
        t.kind = Token::Kind::kDirective;
        break;
    }
    return t;
  }

  // Reads through the end of the element opened last.
  Status Skip() {
    // Counts the elements opened since the call; the first end without a start among them is the
    // enclosing element's own. With the cursor inside an int inside a value, one call passes the
    // end of the int and a second the end of the value.
    int depth = 0;
    for (;;) {
      Result<Token> t = Next();
      if (!t) {
        return Fail(t.error());
      }
      if (t->kind == Token::Kind::kStart) {
        ++depth;
      } else if (t->kind == Token::Kind::kEnd) {
        if (depth == 0) {
          return Ok();
        }
        --depth;
      }
    }
  }

  // The next start tag, passing over everything else.
  Result<Token> NextTag() {
    for (;;) {
      Result<Token> t = Next();
      if (!t || t->kind == Token::Kind::kStart) {
        return t;
      }
    }
  }

  // End tags and text are passed over too: after a method name's text this steps past the end of
  // methodName to reach params. The tag is consumed even when the name differs, so another name
  // cannot be tried on it afterwards; parseResponse uses NextTag where two names are possible.
  Status ExpectNextTag(std::string_view name) {
    Result<Token> t = NextTag();
    if (!t) {
      return Fail(t.error());
    }
    if (t->name != name) {
      return Fail("Element name mismatch");
    }
    return Ok();
  }

 private:
  const pugi::xml_document& doc_;
  pugi::xml_node cur_;
  // For an element, whether the cursor stands at its start or at its end; other nodes have one
  // visit and leave it true.
  bool entering_ = true;
  bool started_ = false;
};

// Elements nested deeper than this are refused before the document is
// parsed: a value nests three elements a level (value, array, data or
// struct, member, value), so this leaves room for every value the reader
// takes while a hostile document of a million levels costs no tree.
constexpr int kMaxElementDepth = 4 * kMaxDepth + 16;

// A scan of the markup for its element nesting: comments, CDATA sections,
// processing instructions and declarations are passed over, quoted
// attribute values too, and a self-closed element does not nest.
Status CheckNesting(std::string_view doc) {
  // Counts nesting and nothing more: whether the tags match is left to the parser, which runs
  // after this.
  int depth = 0;
  // Gives the position just past the terminator, or the end of the document when the terminator is
  // absent, which ends the scan.
  const auto skip_to = [&](std::size_t from, std::string_view end) {
    const std::size_t at = doc.find(end, from);
    return at == std::string_view::npos ? doc.size() : at + end.size();
  };
  for (std::size_t i = doc.find('<'); i < doc.size(); i = doc.find('<', i)) {
    const std::string_view rest = doc.substr(i);
    // The longer openers are tested first, because a comment and a CDATA section also begin with
    // the two characters of a declaration. Tag-like text inside them must not count.
    if (rest.starts_with("<!--")) {
      i = skip_to(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_to(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_to(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      i = skip_to(i + 2, ">");
    } else if (rest.starts_with("</")) {
      --depth;
      i = skip_to(i + 2, ">");
    } else {
      std::size_t j = i + 1;
      char quote = 0;
      for (; j < doc.size(); ++j) {
        const char c = doc[j];
        // Inside quotes only the same quote character ends the value, so a '>' in an attribute
        // does not end the tag and an apostrophe within double quotes is plain text.
        if (quote != 0) {
          quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // A '/' right before the '>' marks a self-closed element, which adds no depth. A tag that
      // runs to the end of the document without closing counts as an opened one.
      if (j >= doc.size() || doc[j - 1] != '/') {
        if (++depth > kMaxElementDepth) {
          return Fail("XML nested deeper than {} elements", kMaxElementDepth);
        }
      }
      i = j + 1;
    }
    if (i == std::string_view::npos || i >= doc.size()) {
      break;
    }
  }
  return Ok();
}

// Parses the whole document with every node kept.
Status Load(pugi::xml_document& doc, std::string_view document) {
  if (Status s = CheckNesting(document); !s) {
    return s;
  }
  // Whitespace-only text is kept because a string element holding a single space must read as that
  // space; by default pugixml would drop the node. Comments and processing instructions are kept
  // so that the readers can refuse them where a value is expected.
  constexpr unsigned kFlags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                              pugi::parse_declaration | pugi::parse_doctype;
  // The encoding is fixed so that pugixml does not guess it from the first bytes.
  const pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), kFlags, pugi::encoding_utf8);
  if (!parsed) {
    return Fail("XML syntax error at byte {}: {}", parsed.offset, parsed.description());
  }
  return Ok();
}

Error SyntaxError(std::string_view text) { return Errorf("parsing \"{}\": invalid syntax", text); }
Error RangeError(std::string_view text) { return Errorf("parsing \"{}\": value out of range", text); }

// A signed integer of the given width. With prefixed, the base follows the
// text's prefix (0x, 0o or a lone leading 0, 0b; otherwise decimal) and
// underscores may separate digits; without, the text is decimal.
Result<std::int64_t> ParseInteger(std::string_view text, bool prefixed, int bits) {
  std::string_view s = text;
  if (s.empty()) {
    return Fail(SyntaxError(text));
  }
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return Fail(SyntaxError(text));
  }
  // The sign is already off, so "-0x10" is seen here as "0x10" and comes out as -16.
  const unsigned base = prefixed ? static_cast<unsigned>(strings::TakeBasePrefix(s)) : 10;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char raw : s) {
    const char c = strings::ToLower(raw);
    // Underscores are passed over while the number is built, and their placement is judged once at
    // the end against the original text.
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    }
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      // Letters count from 10 up to 35 whatever the base, and the comparison below refuses those
      // too large: 'f' is 15, fine in base 16 and a syntax error in base 10.
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return Fail(SyntaxError(text));
    }
    if (d >= base) {
      return Fail(SyntaxError(text));
    }
    // Tested before the multiplication, since unsigned arithmetic would wrap silently: n * base +
    // d fits exactly when n is at most (max - d) / base.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      return Fail(RangeError(text));
    }
    n = n * base + d;
  }
  if (underscores && !strings::UnderscoresBetweenDigits(text)) {
    return Fail(SyntaxError(text));
  }
  // For 32 bits this is 2147483648. A positive number must stay below it while a negative one may
  // equal it, so "-2147483648" passes and "2147483648" is out of range.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!negative && n >= cutoff) || (negative && n > cutoff)) {
    return Fail(RangeError(text));
  }
  // Negated while still unsigned, because the lowest value of a 64-bit width has no positive
  // signed counterpart to negate.
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

bool EqualsFold(std::string_view a, std::string_view b) { return strings::EqualFold(a, b); }

// A 64-bit float: decimal or hexadecimal (with a binary exponent) text,
// optionally signed, or the words nan, inf and infinity in any case.
Result<double> ParseFloat(std::string_view text) {
  // The grammar is checked by hand before strtod converts, because strtod is more lenient: it
  // skips leading spaces, for one, while " 1" ends here with no mantissa digits and is refused.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualsFold(s, "inf") || EqualsFold(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Equal sizes mean that no sign was removed, so "nan" is accepted while "+nan" goes on and fails
  // for want of digits.
  if (EqualsFold(s, "nan") && s.size() == text.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Moves the position over a run of digits and returns its length, so a caller can tell that
  // there was none.
  const auto digits = [](std::string_view t, std::size_t& i, bool hex) {
    const std::size_t start = i;
    while (i < t.size()) {
      const char c = strings::ToLower(t[i]);
      if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
        ++i;
      } else {
        break;
      }
    }
    return i - start;
  };
  std::size_t i = 0;
  const bool hex = s.size() >= 2 && s[0] == '0' && strings::ToLower(s[1]) == 'x';
  if (hex) {
    i = 2;
  }
  // Digits on both sides of the point are added up, so "5." and ".5" pass while a lone "." is
  // refused.
  std::size_t mantissa = digits(s, i, hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits(s, i, hex);
  }
  if (mantissa == 0) {
    return Fail(SyntaxError(text));
  }
  const char exponent_mark = hex ? 'p' : 'e';
  if (i < s.size() && strings::ToLower(s[i]) == exponent_mark) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    // Exponent digits are decimal even after a hexadecimal mantissa: "0x1.8p3" is 1.5 times 2^3,
    // or 12.
    if (digits(s, i, false) == 0) {
      return Fail(SyntaxError(text));
    }
  } else if (hex) {
    return Fail(SyntaxError(text));  // a hexadecimal mantissa needs its exponent
  }
  if (i != s.size()) {
    return Fail(SyntaxError(text));
  }
  // strtod needs a terminating null, which a string_view does not promise. It gets the original
  // text, so it applies the sign itself.
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) {
    return Fail(SyntaxError(text));
  }
  // Spelled-out infinities returned earlier, so an infinite result here means overflow, as with
  // "1e999". A number too small to represent, such as "1e-999", is not an error.
  if (std::isinf(value)) {
    return Fail(RangeError(text));
  }
  return value;
}

Result<Bytes> DecodeBase64(std::string_view text) {
  // Line breaks inside the text are passed over, as encoders that wrap
  // their lines write them.
  std::string compact;
  // "QUJD", a line break and "REVG" become "QUJDREVG", which decodes to ABCDEF. Spaces and other
  // characters are left for the decoder to judge.
  compact.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      compact += c;
    }
  }
  Result<std::string> decoded = strings::Base64Decode(compact);
  if (!decoded) {
    return Fail(decoded.error());
  }
  return Bytes(decoded->begin(), decoded->end());
}

// Works on the caller's cursor. On success Read, Typed, Array and Map all leave it just past the
// end of the value element; on failure its position means nothing and the whole parse has to be
// given up.
class ValueReader {
 public:
  explicit ValueReader(Tokens& tokens) : t_(tokens) {}

  // Reads one value, right after its <value> start tag, through the end of
  // that value element.
  Result<Value> Read(int depth) {
    // The same rule as in EmitValue, with the outermost value at depth 0, so whatever nesting the
    // writer accepts is accepted here.
    if (depth > kMaxDepth) {
      return Fail(TooDeep());
    }
    for (;;) {
      Result<Token> tok = t_.Next();
      if (!tok) {
        return Fail(tok.error());
      }
      switch (tok->kind) {
        case Token::Kind::kEnd:
          return Value(std::string());
        case Token::Kind::kText:
          // Blank text is often just indentation before a typed element, so the loop goes on. If
          // the element ends next, a value holding nothing but spaces reads as an empty string.
          if (strings::Trim(tok->text).empty()) {
            continue;
          }
          // Text without a type element is a string and is returned untrimmed. Whatever follows it
          // inside the value element is skipped unread.
          if (Status s = t_.Skip(); !s) {
            return Fail(s.error());
          }
          return Value(std::string(tok->text));
        case Token::Kind::kStart:
          return Typed(tok->name, depth);
        default:
          return Fail("Invalid data type");
      }
    }
  }

 private:
  // The next token as text, or the error named after the element.
  Result<std::string_view> Text(std::string_view element) {
    Result<Token> tok = t_.Next();
    if (!tok) {
      return Fail(tok.error());
    }
    // An element with nothing in it gives its end token here, so an empty int or boolean is
    // refused instead of read as zero.
    if (tok->kind != Token::Kind::kText) {
      return Fail("{}: Not a CharData", element);
    }
    return tok->text;
  }

  // Reads through the end of the scalar element and of its value element.
  Result<Value> Close(Value v) {
    // Two ends are due: the first call passes the rest of the scalar element, the second its value
    // element.
    if (Status s = t_.Skip(); !s) {
      return Fail(s.error());
    }
    if (Status s = t_.Skip(); !s) {
      return Fail(s.error());
    }
    return v;
  }

  Result<Value> Typed(std::string_view name, int depth) {
    if (name == "int" || name == "i4") {
      Result<std::string_view> text = Text("int");
      if (!text) {
        return Fail(text.error());
      }
      // Prefixes count, so "0x10" is 16 and "010" is 8, while " 5" is a syntax error since blanks
      // are not trimmed. The 32-bit bound makes the cast below lossless; the writer puts wider
      // integers under this same tag, and those are out of range here.
      Result<std::int64_t> n = ParseInteger(*text, true, 32);
      if (!n) {
        return Fail(n.error());
      }
      return Close(Value(static_cast<std::int32_t>(*n)));
    }
    if (name == "boolean") {
      Result<std::string_view> text = Text("boolean");
      if (!text) {
        return Fail(text.error());
      }
      // Four bits admit -8 to 7, which is enough to parse 0 and 1; "7" passes this step and is
      // turned down by the next check. The word "true" is a syntax error.
      Result<std::int64_t> n = ParseInteger(*text, false, 4);
      if (!n) {
        return Fail(n.error());
      }
      if (*n != 0 && *n != 1) {
        return Fail("Parse error");
      }
      return Close(Value(*n == 1));
    }
    if (name == "double") {
      Result<std::string_view> text = Text("double");
      if (!text) {
        return Fail(text.error());
      }
      Result<double> d = ParseFloat(*text);
      if (!d) {
        return Fail(d.error());
      }
      return Close(Value(*d));
    }
    if (name == "string") {
      // Does not go through Text, because an empty string is legal and appears as an immediate end
      // token.
      Result<Token> tok = t_.Next();
      if (!tok) {
        return Fail(tok.error());
      }
      if (tok->kind == Token::Kind::kText) {
        return Close(Value(std::string(tok->text)));
      }
      if (tok->kind == Token::Kind::kEnd) {
        // The string element is closed already; only its value remains.
        if (Status s = t_.Skip(); !s) {
          return Fail(s.error());
        }
        return Value(std::string());
      }
      return Fail("string: parse error");
    }
    if (name == "base64") {
      Result<std::string_view> text = Text("base64");
      if (!text) {
        return Fail(text.error());
      }
      Result<Bytes> bytes = DecodeBase64(*text);
      if (!bytes) {
        return Fail(bytes.error());
      }
      return Close(Value(std::move(*bytes)));
    }
    if (name == "array") {
      return Array(depth);
    }
    if (name == "struct") {
      return Map(depth);
    }
    if (name == "dateTime.iso8601") {
      return Fail("Not supported1");
    }
    return Fail("Not supported: t.Name.Local = {}", name);
  }

  Result<Value> Array(int depth) {
    if (Status s = t_.ExpectNextTag("data"); !s) {
      return Fail(s.error());
    }
    List list;
    // Read consumes each nested value through its end, so the array end seen here is this array's
    // own. Other tokens are passed over, among them indentation and the end of data; an empty data
    // element gives an empty list.
    for (;;) {
      Result<Token> tok = t_.Next();
      if (!tok) {
        return Fail(tok.error());
      }
      if (tok->kind == Token::Kind::kStart && tok->name == "value") {
        Result<Value> element = Read(depth + 1);
        if (!element) {
          return Fail(element.error());
        }
        list.push_back(std::move(*element));
      } else if (tok->kind == Token::Kind::kEnd && tok->name == "array") {
        break;
      }
    }
    // The array's end is already read, so one more end, that of the enclosing value, remains.
    if (Status s = t_.Skip(); !s) {
      return Fail(s.error());
    }
    return Value(std::move(list));
  }

  Result<Value> Map(int depth) {
    Struct map;
    std::string name;
    Value current;
    for (;;) {
      Result<Token> tok = t_.Next();
      if (!tok) {
        return Fail(tok.error());
      }
      if (tok->kind == Token::Kind::kStart && tok->name == "name") {
        Result<Token> text = t_.Next();
        if (!text) {
          return Fail(text.error());
        }
        // An empty name element gives an end token and is refused, so a member cannot be named by
        // the empty string this way.
        if (text->kind != Token::Kind::kText) {
          return Fail("struct: member name is not text");
        }
        name = std::string(text->text);
      } else if (tok->kind == Token::Kind::kStart && tok->name == "value") {
        Result<Value> v = Read(depth + 1);
        if (!v) {
          return Fail(v.error());
        }
        current = std::move(*v);
      } else if (tok->kind == Token::Kind::kEnd && tok->name == "member") {
        // Stored at the end of the member, so its name and value may come in either order. When a
        // name occurs twice the later member wins.
        map.insert_or_assign(name, current);
      } else if (tok->kind == Token::Kind::kEnd && tok->name == "struct") {
        break;
      }
    }
    if (Status s = t_.Skip(); !s) {
      return Fail(s.error());
    }
    return Value(std::move(map));
  }

  Tokens& t_;
};

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

// Starts the depth count at 0, so each argument of a request gets the full nesting allowance.
Status emitValue(std::string& out, const Value& value) { return EmitValue(out, value, 0); }

// With no arguments the params element is still written, empty, because parseRequest insists on
// finding one. A failing argument leaves the earlier ones in the string.
Status emitRequest(std::string& out, std::string_view method, const List& args) {
  out += kDeclaration;
  out += "<methodCall><methodName>";
  AppendEscaped(out, method);
  out += "</methodName><params>";
  for (const Value& arg : args) {
    out += "<param><value>";
    if (Status s = emitValue(out, arg); !s) {
      return s;
    }
    out += "</value></param>";
  }
  out += "</params></methodCall>";
  return Ok();
}

Status emitResponse(std::string& out, const Value& result) {
  out += kDeclaration;
  out += "<methodResponse><params><param><value>";
  if (Status s = emitValue(out, result); !s) {
    return s;
  }
  out += "</value></param></params></methodResponse>";
  return Ok();
}

Status emitFault(std::string& out, std::int32_t code, std::string_view text) {
  out += kDeclaration;
  out += "<methodResponse><fault><value>";
  // Built as an ordinary struct so that it goes through the common writer, which escapes the text.
  Struct fault;
  fault.emplace("faultCode", code);
  fault.emplace("faultString", text);
  if (Status s = emitValue(out, Value(std::move(fault))); !s) {
    return s;
  }
  out += "</value></fault></methodResponse>";
  return Ok();
}

Result<ParsedRequest> parseRequest(std::string_view document) {
  // Declared before the cursor and the reader, which refer into it, so that it is destroyed after
  // them.
  pugi::xml_document doc;
  if (Status s = Load(doc, document); !s) {
    return Fail(s.error());
  }
  Tokens t(doc);
  ParsedRequest request;
  if (Status s = t.ExpectNextTag("methodCall"); !s) {
    return Fail(s.error());
  }
  if (Status s = t.ExpectNextTag("methodName"); !s) {
    return Fail(s.error());
  }
  Result<Token> name = t.Next();
  if (!name) {
    return Fail(name.error());
  }
  if (name->kind != Token::Kind::kText) {
    return Fail("Invalid methodName");
  }
  // Taken as it stands, surrounding blanks included, so " add" and "add" are different methods.
  request.method = std::string(name->text);
  if (Status s = t.ExpectNextTag("params"); !s) {
    return Fail(s.error());
  }
  ValueReader values(t);
  for (;;) {
    Result<Token> tok = t.Next();
    if (!tok) {
      return Fail(tok.error());
    }
    // The param elements are not checked: each value element met inside params becomes one
    // argument, in document order.
    if (tok->kind == Token::Kind::kStart && tok->name == "value") {
      Result<Value> arg = values.Read(0);
      if (!arg) {
        return Fail(arg.error());
      }
      request.args.push_back(std::move(*arg));
    } else if (tok->kind == Token::Kind::kEnd && tok->name == "params") {
      break;
    }
  }
  // Reads through the end of methodCall; anything after that is not looked at.
  if (Status s = t.Skip(); !s) {
    return Fail(s.error());
  }
  return request;
}

Result<ParsedResponse> parseResponse(std::string_view document) {
  pugi::xml_document doc;
  if (Status s = Load(doc, document); !s) {
    return Fail(s.error());
  }
  Tokens t(doc);
  if (Status s = t.ExpectNextTag("methodResponse"); !s) {
    return Fail(s.error());
  }
  // Two names are possible here and the choice decides both the path to the value and how many
  // ends follow it.
  Result<Token> tag = t.NextTag();
  if (!tag) {
    return Fail(tag.error());
  }
  ParsedResponse response;
  int closes = 0;  // elements to read through after the value
  if (tag->name == "fault") {
    if (Status s = t.ExpectNextTag("value"); !s) {
      return Fail(s.error());
    }
    closes = 2;  // fault, methodResponse
  } else if (tag->name == "params") {
    if (Status s = t.ExpectNextTag("param"); !s) {
      return Fail(s.error());
    }
    if (Status s = t.ExpectNextTag("value"); !s) {
      return Fail(s.error());
    }
    // Set for params alone; a fault leaves ok at its default, which is how a caller tells the two
    // apart.
    response.ok = true;
    closes = 3;  // param, params, methodResponse
  } else {
    return Fail("Missing end element.");
  }
  ValueReader values(t);
  // A fault's value may be of any kind at this point: nothing here looks for faultCode or
  // faultString, so that is left to the caller.
  Result<Value> value = values.Read(0);
  if (!value) {
    return Fail(value.error());
  }
  response.value = std::move(*value);
  // Starts inside param or fault, just after the value. A second param is passed over while
  // looking for the end of params, so the first one alone gives the result.
  for (int i = 0; i < closes; ++i) {
    if (Status s = t.Skip(); !s) {
      return Fail(s.error());
    }
  }
  return response;
}

std::string_view Value::KindName() const {
  // Indexed by the variant's active alternative, so the names must keep the order in which the
  // alternatives of data are declared. A new type needs its name at the same position.
  static constexpr std::string_view kNames[] = {"nil",     "bool",    "int32",  "int64", "uint64", "float32",
                                                "float64", "string",  "bytes",  "list",  "struct"};
  return kNames[data.index()];
}

// Meant for people to read, not for parsing back: strings are not quoted, so the number 5 and the
// string "5" look alike, and bytes show just their count.
std::string DebugText(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "nil"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(float f) const { return strings::GeneralNumberText(static_cast<double>(f)); }
    std::string operator()(double d) const { return strings::GeneralNumberText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return fmt::format("<{} bytes>", b.size()); }
    std::string operator()(const List& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        // The separator goes before every element but the first. An empty string still takes its
        // place, so a list of 1, "" and 5 prints as "[1  5]" with two spaces.
        out += i == 0 ? "" : " ";
        out += DebugText(list[i]);
      }
      return out + "]";
    }
    std::string operator()(const Struct& map) const {
      std::string out = "{";
      bool first = true;
      for (const auto& [name, v] : map) {
        out += first ? "" : " ";
        first = false;
        out += name + ": " + DebugText(v);
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{}, value.data);
}

}  // namespace tarvo::xmlrpc
