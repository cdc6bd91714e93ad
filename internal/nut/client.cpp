/*
 * Talks to a upsd server over TCP in lines of text: it connects on demand, logs in if asked to,
 * sends a LIST command and parses the lines between the BEGIN and END marks. listUPS and listVars
 * both go through ensureConn and then exchangeList, which use writeLine and readLine for the
 * transfer. The stream and the line reader's buffer are shared state that belongs together, so
 * dropConn clears both. A connection is kept for the next call only while the position in the
 * reply stream is known.
 */
#include "internal/nut/client.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "corelib/core/clock.h"
#include "corelib/devio/net.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::nut {

// ProtocolError puts this kind on the server's ERR replies, which sets them apart from transport
// failures.
const ErrorKind ErrProtocol("upsd protocol error");

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One character of UTF-8 text: its code point and its length in bytes. A
// byte that does not start a valid sequence is U+FFFD of length 1.
struct Char {
  char32_t cp;
  std::size_t size;
};

// i must be inside s. The returned size is at least 1 even for a broken byte, so loops that
// advance by it come to an end.
Char DecodeAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    return {c, 1};
  }
  const std::size_t n = utf8::SequenceLength(s, i);
  if (n == 0) {
    return {kReplacement, 1};
  }
  // The mask leaves the payload of the lead byte, and each further byte adds six bits: E2 82 AC
  // goes 0x2, 0x82, 0x20AC.
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, n};
}

// The limits are the largest values that fit one, two and three bytes. U+00E9 becomes C3 A9; the
// replacement character takes three bytes, so text can grow when broken bytes are rewritten.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// White space as Unicode has it (the Latin-1 spaces and the space
// separators), which the reply recognisers split at.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The words of the line split at runs of white space.
std::vector<std::string_view> Fields(std::string_view line) {
  // The words are views into line, so the text behind it must outlive them.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size();) {
    const Char c = DecodeAt(line, i);
    if (IsSpace(c.cp)) {
      if (in_word) {
        words.push_back(line.substr(start, i - start));
        in_word = false;
      }
    } else if (!in_word) {
      start = i;
      in_word = true;
    }
    i += c.size;
  }
  if (in_word) {
    words.push_back(line.substr(start));
  }
  return words;
}

// The line without the white space around it.
std::string_view TrimSpace(std::string_view line) {
  const auto words = Fields(line);
  if (words.empty()) {
    return {};
  }
  // Both words point into the same line, so the span between them keeps the inner white space
  // untouched.
  const char* begin = words.front().data();
  const char* end = words.back().data() + words.back().size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Words after the third are not compared, so "BEGIN LIST VAR myups" matches the kind VAR whichever
// UPS it names.
bool ListMark(std::string_view line, std::string_view mark, std::string_view kind) {
  const auto words = Fields(line);
  return words.size() >= 3 && words[0] == mark && words[1] == "LIST" && words[2] == kind;
}

// The C.UTF-8 character classes, made once and never installed as the
// process's locale.
locale_t UTF8Locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// ASCII is decided without the locale. If the locale could not be made, everything beyond ASCII
// counts as unprintable, and quoteText escapes it.
bool IsPrint(char32_t cp) {
  if (cp < 0x80) {
    return cp >= 0x20 && cp < 0x7F;
  }
  const locale_t locale = UTF8Locale();
  return locale != static_cast<locale_t>(nullptr) && ::iswprint_l(static_cast<wint_t>(cp), locale) != 0;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Error ProtocolError(std::string_view code) {
  if (code.empty()) {
    return Error(ErrProtocol);
  }
  return Error(ErrProtocol, fmt::format("upsd protocol error: {}", code));
}

// Splits at blanks and tabs outside double quotes, in one pass over three flags. An unclosed quote
// or a dangling escape yields no words at all, the same as an empty line; the list parsers then
// skip the line because they check the word count.
std::vector<std::string> tokenizeLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool escaped = false;
  bool started = false;
  for (std::size_t i = 0; i < line.size();) {
    const Char c = DecodeAt(line, i);
    i += c.size;
    // This has to be the first branch: an escaped quote would otherwise close the quoted part.
    // Inside quotes, a\"b gives a"b.
    if (escaped) {
      AppendUTF8(word, c.cp);
      escaped = false;
      started = true;
    } else if (quoted && c.cp == '\\') {
      escaped = true;
      started = true;
    } else if (c.cp == '"') {
      // A quote starts a word even if nothing follows, so "" yields an empty word. It does not end
      // one: a"b c"d is the single word ab cd.
      quoted = !quoted;
      started = true;
    } else if (quoted || (c.cp != ' ' && c.cp != '\t')) {
      AppendUTF8(word, c.cp);
      started = true;
    } else if (started) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      word.clear();
      started = false;
    }
  }
  if (quoted || escaped) {
    return {};
  }
  if (started) {
    words.push_back(std::move(word));
  }
  return words;
}

// Only the word after ERR is kept as the code; further words on the line are dropped. A bare ERR
// gives the error without a code.
std::optional<Error> parseErr(std::string_view line) {
  const auto words = Fields(line);
  if (words.empty() || words[0] != "ERR") {
    return std::nullopt;
  }
  return ProtocolError(words.size() > 1 ? words[1] : std::string_view());
}

bool isListHeader(std::string_view line, std::string_view kind) { return ListMark(line, "BEGIN", kind); }

bool isListFooter(std::string_view line, std::string_view kind) { return ListMark(line, "END", kind); }

// listVars puts the name unquoted into its command, so a blank, quote or line break in it would
// change what the server reads.
bool validUPSName(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\n\"") == std::string_view::npos;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Char c = DecodeAt(text, i);
    // The size tells a broken byte from a real U+FFFD in the text, which is three bytes long. The
    // broken byte is shown by its own value, so 0xFF comes out as \xff.
    const bool invalid = c.cp == kReplacement && c.size == 1;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (c.cp == '"' || c.cp == '\\') {
      out += '\\';
      out += static_cast<char>(c.cp);
    } else if (IsPrint(c.cp)) {
      out.append(text.substr(i, c.size));
    } else {
      switch (c.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c.cp < 0x20 || c.cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c.cp));
          } else if (c.cp < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c.cp));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c.cp));
          }
      }
    }
    i += c.size;
  }
  out += '"';
  return out;
}

// Writes a word so that tokenizeLine's rules read it back: a b"c becomes "a b\"c". Going byte by
// byte is enough, because the bytes of a multi-byte UTF-8 character are never a quote or
// backslash.
std::string quoteWord(std::string_view word) {
  if (word.find_first_of(" \t\"\\") == std::string_view::npos) {
    return std::string(word);
  }
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// Keeps the second word of lines such as UPS myups "Rack". Names that validUPSName refuses are
// left out, so each name returned is one that listVars accepts.
std::vector<std::string> parseUPSList(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    auto words = tokenizeLine(line);
    if (words.size() >= 2 && words[0] == "UPS" && validUPSName(words[1])) {
      names.push_back(std::move(words[1]));
    }
  }
  return names;
}

// The line VAR myups battery.charge "100" gives battery.charge the value 100. The UPS name is not
// compared, and a variable listed twice keeps its last value.
std::map<std::string, std::string> parseVarList(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> vars;
  for (const auto& line : lines) {
    auto words = tokenizeLine(line);
    if (words.size() >= 4 && words[0] == "VAR") {
      vars.insert_or_assign(std::move(words[2]), std::move(words[3]));
    }
  }
  return vars;
}

// Gives the earlier of the time-out and the context's end. The context's end is carried over as
// time left, because it is read from a different clock: with a time-out of 5 s and 2 s left the
// result is now + 2 s. An end already past gives a deadline before now.
devio::Deadline lineDeadline(const Context& ctx, std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  devio::Deadline deadline = now + timeout;
  if (const auto end = ctx.deadline()) {
    const auto left = *end - SteadyClock::now();
    if (now + left < deadline) {
      deadline = now + left;
    }
  }
  return deadline;
}

std::string Client::address() const {
  const std::string port = std::to_string(options_.port);
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port: "::1" with port 3493 becomes "[::1]:3493".
  if (options_.host.find(':') != std::string::npos) {
    return "[" + options_.host + "]:" + port;
  }
  return options_.host + ":" + port;
}

Status Client::ensureConn(const Context& ctx) {
  if (conn_ != nullptr) {
    return Ok();
  }
  // No time-out of the client's own: the caller's context bounds the dial.
  // The stream closes itself when ctx ends, which ends a blocked read or
  // write of this client at once.
  auto dialed = devio::DialTCP(ctx, address(), devio::Family::kAny, std::chrono::milliseconds(0));
  if (!dialed) {
    return Fail(std::move(dialed.error()), "failed to connect to upsd");
  }
  conn_ = std::move(*dialed);
  // Bytes buffered from an earlier stream must not be read as replies of the new one.
  reader_.Reset();
  if (options_.useAuth) {
    if (auto authenticated = authenticate(ctx); !authenticated) {
      // Without this the next call would find conn_ set, return at the top and go on without a
      // login.
      dropConn();
      return authenticated;
    }
  }
  return Ok();
}

Status Client::authenticate(const Context& ctx) {
  if (options_.creds == nullptr) {
    return Fail("auth is enabled but no upsd credentials are available");
  }
  const std::string user = options_.creds->ID();
  const std::string password = options_.creds->Key();
  // A line break would end the command early and start one of the value's
  // choosing; neither value is ever named in the error.
  if (HasLineBreak(user) || HasLineBreak(password)) {
    return Fail("upsd credentials must not contain line breaks");
  }
  if (auto written = writeLine(ctx, "USERNAME " + quoteWord(user)); !written) {
    return written;
  }
  // Each command waits for its OK before the next is sent, so the password does not leave the
  // client if the user name was rejected.
  if (auto ok = expectOK(ctx); !ok) {
    return Fail(std::move(ok.error()), "USERNAME rejected");
  }
  if (auto written = writeLine(ctx, "PASSWORD " + quoteWord(password)); !written) {
    return written;
  }
  if (auto ok = expectOK(ctx); !ok) {
    return Fail(std::move(ok.error()), "PASSWORD rejected");
  }
  return Ok();
}

Status Client::expectOK(const Context& ctx) {
  auto line = readLine(ctx);
  if (!line) {
    return Fail(std::move(line.error()));
  }
  if (auto err = parseErr(*line)) {
    return Fail(std::move(*err));
  }
  if (TrimSpace(*line) != "OK") {
    return Fail("unexpected response: {}", *line);
  }
  return Ok();
}

// Appends the newline itself, so line must not contain one, or the server would see two commands.
// Text and newline go out in a single Write.
Status Client::writeLine(const Context& ctx, std::string_view line) {
  if (conn_ == nullptr) {
    return Fail(Error(devio::ErrClosed), "write failed");
  }
  conn_->SetWriteDeadline(lineDeadline(ctx, options_.timeout));
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  if (auto written = conn_->Write(std::string_view(bytes)); !written) {
    return Fail(std::move(written.error()), "write failed");
  }
  return Ok();
}

// The unread bytes are those from start_ to end_ in buffer_. One read may bring several lines; the
// rest stays buffered for later calls, which then need no read.
Result<std::string> LineReader::Next(const Read& read) {
  std::string line;
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const char* end = buffer_.data() + end_;
    const char* lf = std::find(begin, end, '\n');
    const auto taken = static_cast<std::size_t>(lf - begin);
    // Checked before the append, so line never grows beyond kMaxLine however long the server goes
    // on without a newline.
    if (line.size() + taken > kMaxLine) {
      return Fail("line longer than {} bytes", kMaxLine);
    }
    line.append(begin, taken);
    if (lf != end) {
      start_ += taken + 1;
      break;
    }
    // Everything buffered has been copied into line by now, so the whole buffer can be filled
    // again.
    start_ = end_ = 0;
    auto n = read(std::span<char>(buffer_.data(), buffer_.size()));
    if (!n) {
      return Fail(std::move(n.error()));
    }
    end_ = std::min(*n, buffer_.size());
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
    line.pop_back();
  }
  return line;
}

Result<std::string> Client::readLine(const Context& ctx) {
  if (conn_ == nullptr) {
    return Fail(Error(devio::ErrClosed), "read failed");
  }
  // Set once for the line and not for each read, so a server that trickles single bytes cannot
  // stretch the wait.
  conn_->SetReadDeadline(lineDeadline(ctx, options_.timeout));
  auto line = reader_.Next([this](std::span<char> buffer) { return conn_->Read(buffer); });
  if (!line) {
    return Fail(std::move(line.error()), "read failed");
  }
  return line;
}

// Returns the lines between header and footer, without those two. The connection survives only a
// complete answer, either an ERR line or a list read to its footer. Any other exit drops it,
// because the remaining lines would be taken for the reply to the next command.
Result<std::vector<std::string>> Client::exchangeList(const Context& ctx, const std::string& command,
                                                      std::string_view kind) {
  if (auto written = writeLine(ctx, command); !written) {
    dropConn();
    return Fail(std::move(written.error()));
  }
  auto header = readLine(ctx);
  if (!header) {
    dropConn();
    return Fail(std::move(header.error()));
  }
  if (auto err = parseErr(*header)) {
    return Fail(std::move(*err));  // the server answered: the connection stays
  }
  if (!isListHeader(*header, kind)) {
    dropConn();
    return Fail("unexpected response to {}: {}", command, *header);
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (;;) {
    // Lines already in the buffer are returned without touching the stream, so a cancelled context
    // has to be looked for here.
    if (Status live = ctx.status(); !live) {
      dropConn();
      return Fail(std::move(live.error()), "cancelled while reading the response to {}", command);
    }
    // Together with the byte limit below, this bounds the memory a list without a footer can take.
    if (lines.size() >= kMaxListLines) {
      dropConn();
      return Fail("response to {} exceeded {} lines", command, kMaxListLines);
    }
    auto line = readLine(ctx);
    if (!line) {
      dropConn();
      return Fail(std::move(line.error()));
    }
    // Tested before the line is counted or stored, so the footer adds nothing to the byte total.
    if (isListFooter(*line, kind)) {
      return lines;
    }
    bytes += line->size();
    if (bytes > kMaxListBytes) {
      dropConn();
      return Fail("response to {} exceeded {} bytes", command, kMaxListBytes);
    }
    lines.push_back(std::move(*line));
  }
}

Result<std::vector<std::string>> Client::listUPS(const Context& ctx) {
  if (auto connected = ensureConn(ctx); !connected) {
    return Fail(std::move(connected.error()));
  }
  auto lines = exchangeList(ctx, "LIST UPS", "UPS");
  if (!lines) {
    return Fail(std::move(lines.error()));
  }
  return parseUPSList(*lines);
}

Result<std::map<std::string, std::string>> Client::listVars(const Context& ctx, std::string_view ups) {
  // Checked before connecting, so a bad name costs no network traffic and leaves an open
  // connection alone.
  if (!validUPSName(ups)) {
    return Fail("invalid UPS name: {}", quoteText(ups));
  }
  if (auto connected = ensureConn(ctx); !connected) {
    return Fail(std::move(connected.error()));
  }
  auto lines = exchangeList(ctx, "LIST VAR " + std::string(ups), "VAR");
  if (!lines) {
    return Fail(std::move(lines.error()));
  }
  return parseVarList(*lines);
}

// May be called with no connection open; the reader is reset in either case. The next request then
// dials and logs in again through ensureConn.
void Client::dropConn() {
  if (conn_ != nullptr) {
    (void)conn_->Close();  // closed already when its context ended
    conn_.reset();
  }
  reader_.Reset();
}

}  // namespace tarvo::nut
