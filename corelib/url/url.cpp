/*
 * Splits URL text into its parts, checks the characters of each part, and converts between plain
 * text and percent-escaped text. Parse cuts the text from the outside in: fragment, scheme, query,
 * then authority and path; this order decides which part a delimiter belongs to. Parts are
 * separated before they are decoded, so an escaped delimiter is data and does not split anything.
 * The authority goes through its own checks for user information, IP literals, names and ports,
 * and the host is stored as written for the accessors to split later. The query helpers work
 * separately on the raw query text.
 */
#include "corelib/url/url.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::url {
namespace {

constexpr std::string_view kParseError = "invalid URI reference";

// These tests compare ASCII ranges directly, so the locale plays no part. They take unsigned char,
// and callers cast first, so bytes above 0x7F arrive as 128 to 255 and not as negative numbers.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The argument must already have passed IsHex; another character would fall through to the last
// line and give a meaningless number. 'b' gives 11.
int HexValue(unsigned char c) {
  if (IsDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}
// Shared by the parser's checks and QueryEscape, so adding a character here changes both what is
// accepted and what is left unescaped.
bool IsUnreserved(unsigned char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
bool IsSchemeChar(unsigned char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }
// Covers the codes below the space and DEL. The space itself is not a control character and is
// left to the checks of each part.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

Error ParseError(std::string_view reason) { return Errorf("{}: {}", kParseError, reason); }

// True when s[i] starts a valid "%XX" escape.
bool IsEscapeAt(std::string_view s, std::size_t i) {
  // The length test comes first and keeps the two reads inside the text: for "%4" at i = 0, 2 < 2
  // is false.
  return i + 2 < s.size() && s[i] == '%' && IsHex(static_cast<unsigned char>(s[i + 1])) &&
         IsHex(static_cast<unsigned char>(s[i + 2]));
}

// Decodes %XX escapes; with plus_is_space, "+" becomes a space.
Result<std::string> Unescape(std::string_view s, bool plus_is_space, std::string_view where) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (!IsEscapeAt(s, i)) {
        return Fail(ParseError(fmt::format("invalid percent-escape in {}", where)));
      }
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The output is not scanned again, so "%2541"
      // becomes "%41" and no further.
      out.push_back(static_cast<char>(HexValue(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      HexValue(static_cast<unsigned char>(s[i + 2]))));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool IsIPv4(std::string_view s) {
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    // Stops after three digits, which keeps value at 999 or less. A fourth digit is then met where
    // a dot or the end is required, and fails there.
    while (i < s.size() && IsDigit(static_cast<unsigned char>(s[i])) && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    // Refuses a missing number, one above 255, and a leading zero: "0" passes, "01" does not.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) {
      return false;
    }
    ++octets;
    if (octets == 4) {
      return i == s.size();
    }
    if (i >= s.size() || s[i] != '.') {
      return false;
    }
    ++i;
  }
}

// The IPv6address rule: eight 16-bit groups of one to four hexadecimal digits,
// the last two of which may be written as an IPv4 address, with at most one
// "::" standing for one or more groups of zeros.
bool IsIPv6(std::string_view s) {
  // The second search starts one character later, so ":::" counts as two overlapping gaps and is
  // refused.
  const std::size_t gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  // Counts the groups of one side of the gap; -1 when malformed.
  auto count_groups = [](std::string_view part, bool may_end_in_ipv4) -> int {
    // A side of the gap may be empty, as on the left of "::1". Without a gap this makes an empty
    // address count 0 groups, which is not 8.
    if (part.empty()) {
      return 0;
    }
    int groups = 0;
    std::size_t i = 0;
    while (true) {
      std::size_t end = part.find(':', i);
      const std::string_view group = part.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (end == std::string_view::npos && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
        return IsIPv4(group) ? groups + 2 : -1;
      }
      // An empty group comes from a colon at the start or end of a side, as in "1:"; there i
      // equals the length, for which substr still gives an empty view.
      if (group.empty() || group.size() > 4) {
        return -1;
      }
      for (char c : group) {
        if (!IsHex(static_cast<unsigned char>(c))) {
          return -1;
        }
      }
      ++groups;
      if (end == std::string_view::npos) {
        return groups;
      }
      i = end + 1;
    }
  };
  if (gap == std::string_view::npos) {
    return count_groups(s, true) == 8;
  }
  // An IPv4 tail must end the whole address, so it is not allowed before the gap.
  const int left = count_groups(s.substr(0, gap), false);
  const int right = count_groups(s.substr(gap + 2), true);
  // At most 7 written groups, so that the gap stands for at least one of the eight.
  return left >= 0 && right >= 0 && left + right <= 7;
}

// The contents of an IP literal: IPv6address [ "%25" zone ] or IPvFuture.
bool IsIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    std::size_t i = 1;
    while (i < s.size() && IsHex(static_cast<unsigned char>(s[i]))) {
      ++i;
    }
    // After the "v" there must be at least one hexadecimal digit, a dot and at least one more
    // character, as in "v1.x".
    if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) {
      return false;
    }
    for (++i; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') {
        return false;
      }
    }
    return true;
  }
  const std::size_t zone = s.find('%');
  if (zone == std::string_view::npos) {
    return IsIPv6(s);
  }
  // "fe80::1%25eth0" splits at the percent sign: the address before it, the escaped percent sign
  // itself, then a zone that may not be empty.
  if (!IsIPv6(s.substr(0, zone)) || s.substr(zone, 3) != "%25" || zone + 3 == s.size()) {
    return false;
  }
  for (std::size_t i = zone + 3; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (!IsEscapeAt(s, i)) {
        return false;
      }
      i += 2;
    } else if (!IsUnreserved(c)) {
      return false;
    }
  }
  return true;
}

// A registered name: unreserved, sub-delims and escapes; bytes above 0x7F are
// let through for internationalised names written without punycode.
bool IsRegName(std::string_view s) {
  // An empty name passes, since there is no character to refuse.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (!IsEscapeAt(s, i)) {
        return false;
      }
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c) && c < 0x80) {
      return false;
    }
  }
  return true;
}

// True for empty text, so "host:" with nothing after the colon is accepted. Just the characters
// are checked, not the size of the number.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Checks host [ ":" port ].
Status CheckHostPort(std::string_view hostport) {
  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    // The closing bracket is found before any colon is looked for, because the colons inside
    // belong to the address.
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return Fail(ParseError("missing \"]\" in host"));
    }
    if (!IsIPLiteral(hostport.substr(1, close - 1))) {
      return Fail(ParseError("invalid IP literal in host"));
    }
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return Fail(ParseError("unexpected text after \"]\" in host"));
      }
      port = after.substr(1);
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: in "1:2:3" the port
    // would be "2:3", which is not all digits. Without a colon, substr takes the whole text as the
    // name.
    const std::size_t colon = hostport.find(':');
    if (!IsRegName(hostport.substr(0, colon))) {
      return Fail(ParseError("invalid character in host name"));
    }
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
    }
  }
  if (!AllDigits(port)) {
    return Fail(ParseError("invalid port"));
  }
  return Ok();
}

Status ParseAuthority(std::string_view authority, URL& url) {
  std::string_view hostport = authority;
  // The last "@" ends the user information. An earlier one falls inside it and is refused by the
  // character check below; a literal "@" has to be written "%40".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    for (std::size_t i = 0; i < info.size(); ++i) {
      const auto c = static_cast<unsigned char>(info[i]);
      if (c == '%') {
        if (!IsEscapeAt(info, i)) {
          return Fail(ParseError("invalid percent-escape in user information"));
        }
        i += 2;
      } else if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') {
        return Fail(ParseError("invalid character in user information"));
      }
    }
    Userinfo user;
    // The first colon separates name and password, so "u:p:q" has the password "p:q". The split
    // comes before decoding, which lets a name contain a colon written as "%3A".
    const std::size_t colon = info.find(':');
    auto name = Unescape(info.substr(0, colon), false, "user information");
    if (!name) {
      return Fail(name.error());
    }
    user.Username = std::move(*name);
    // The password is assigned when there is a colon, even if nothing follows it; for "u@h" the
    // field is left as it was.
    if (colon != std::string_view::npos) {
      auto password = Unescape(info.substr(colon + 1), false, "user information");
      if (!password) {
        return Fail(password.error());
      }
      user.Password = std::move(*password);
    }
    url.User = std::move(user);
    hostport = authority.substr(at + 1);
  }
  if (auto st = CheckHostPort(hostport); !st) {
    return st;
  }
  // Stored with brackets, port and escapes as written; Hostname and Port take it apart on each
  // call.
  url.Host = std::string(hostport);
  return Ok();
}

}  // namespace

// Gives the host without brackets or port: "[::1]:80" gives "::1" and "h:80" gives "h". With an
// opening bracket that is not closed, everything after it is returned.
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    const std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

// For a bracketed host the search starts at the closing bracket, so "[::1]:80" gives "80" and not
// a piece of the address. A missing port and an empty one both give an empty string.
std::string URL::Port() const {
  std::string_view h = Host;
  std::size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) {
      return "";
    }
  }
  const std::size_t colon = h.find(':', from);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

Result<URL> Parse(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(text[i]))) {
      return Fail(ParseError(fmt::format("control character at offset {}", i)));
    }
  }
  URL url;
  std::string_view rest = text;

  // The fragment is cut off first, because "?", ":" and "/" inside it have no meaning for the
  // other parts.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = Unescape(rest.substr(hash + 1), false, "fragment");
    if (!fragment) {
      return Fail(fragment.error());
    }
    url.Fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }

  // scheme ":" when the text starts with ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
  if (!rest.empty() && IsAlpha(static_cast<unsigned char>(rest[0]))) {
    // Stops at the first character a scheme cannot hold. In "a/b:c" that is the slash, so the
    // later colon does not make a scheme and the text is left whole.
    std::size_t i = 1;
    while (i < rest.size() && IsSchemeChar(static_cast<unsigned char>(rest[i]))) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      url.Scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  }

  // The first "?" starts the query and later ones belong to it. The query stays undecoded, because
  // decoding would hide which "&" and "=" are separators; ParseQuery does both steps.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme but no leading slash, as in "mailto:a@b", the rest is kept as it is, neither
  // split nor decoded. The query and fragment have been stored by now, so returning early loses
  // nothing.
  if (!url.Scheme.empty() && !rest.empty() && rest[0] != '/') {
    url.Opaque = std::string(rest);
    return url;
  }

  std::string_view path = rest;
  if (rest.starts_with("//")) {
    const std::string_view after = rest.substr(2);
    const std::size_t slash = after.find('/');
    if (auto st = ParseAuthority(after.substr(0, slash), url); !st) {
      return Fail(st.error());
    }
    path = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  } else if (url.Scheme.empty()) {
    // A relative reference's first segment cannot hold ":", or it would read
    // as a scheme.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(ParseError("first path segment cannot contain a colon"));
    }
  }
  // Decoded last, after the slashes have done their work, so "%2F" cannot end the authority. In
  // the decoded path it looks like any other slash.
  auto decoded = Unescape(path, false, "path");
  if (!decoded) {
    return Fail(decoded.error());
  }
  url.Path = std::move(*decoded);
  return url;
}

// Splits an address that must have a port separator, unlike the host of a URL, where the port may
// be left out. The port text itself may be empty, and the host is checked for brackets and colons
// but not for its other characters.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  HostPort out;
  std::string_view port_part;
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return Fail("address {}: missing \"]\"", hostport);
    }
    const std::string_view host = hostport.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return Fail("address {}: unexpected bracket", hostport);
    }
    const std::string_view after = hostport.substr(close + 1);
    if (after.empty()) {
      return Fail("address {}: missing port", hostport);
    }
    if (after[0] != ':') {
      return Fail("address {}: unexpected text after \"]\"", hostport);
    }
    out.Host = std::string(host);
    port_part = after.substr(1);
  } else {
    // Splitting at the last colon and then refusing another one in the host catches IPv6 addresses
    // without brackets: "::1:80" fails instead of being guessed at.
    const std::size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail("address {}: missing port", hostport);
    }
    const std::string_view host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail("address {}: too many colons", hostport);
    }
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return Fail("address {}: unexpected bracket", hostport);
    }
    out.Host = std::string(host);
    port_part = hostport.substr(colon + 1);
  }
  if (port_part.find_first_of("[]") != std::string_view::npos || !AllDigits(port_part)) {
    return Fail("address {}: invalid port", hostport);
  }
  out.Port = std::string(port_part);
  return out;
}

// Escapes for use as a query key or value: "a b&c" becomes "a+b%26c". A literal plus is written
// "%2B", so QueryUnescape restores the input exactly.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high and low four bits each pick a digit. The unsigned copy matters: a negative char
      // would index outside the table.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true, "query"); }

// Leaves letters, digits and the characters in keep alone and escapes every other byte. Unlike
// QueryEscape, it escapes "-", ".", "_" and "~" too unless keep lists them, and a space becomes
// "%20".
std::string PathSegmentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlpha(c) || IsDigit(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// A plus sign stays a plus here; its meaning as a space belongs to queries.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false, "path"); }

Values ParseQuery(std::string_view raw_query) {
  Values values;
  std::size_t start = 0;
  // start may equal the length, as after the final "&" in "a&"; that gives one empty pair, which
  // is skipped. The last piece sets start to the length plus one and ends the loop.
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) {
      end = raw_query.size();
    }
    const std::string_view pair = raw_query.substr(start, end - start);
    start = end + 1;
    // A piece containing ";" is dropped whole rather than split there.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // Splits at the first "=", so "a=b=c" has the value "b=c"; "a" and "a=" both give an empty
    // value.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A bad escape drops its own pair without an error: "a=%zz&b=1" yields just b.
    if (!key || !value) {
      continue;
    }
    // Repeated keys collect their values in the order of the text.
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

// Keys follow the map's iteration order and values their list order; a key with an empty list
// writes nothing. The "=" is written even for an empty value, so "a" comes back from ParseQuery
// and this function as "a=".
std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const auto& value : list) {
      // Each pair writes at least its "=", so out is empty before the first pair alone and no
      // separator is lost, even when the key is empty.
      if (!out.empty()) {
        out.push_back('&');
      }
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace tarvo::url
