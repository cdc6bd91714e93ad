#pragma once
// URI references (RFC 3986 syntax) and form-urlencoded queries.
//
//   Result<URL> u = url::Parse("demo://user@gw1:8080/a/b%20c?x=1&y=2#top");
//   u->Scheme    // "demo"
//   u->Host      // "gw1:8080" (host and port as written)
//   u->Path      // "/a/b c" (percent-escapes decoded)
//   u->RawQuery  // "x=1&y=2"
//   url::ParseQuery(u->RawQuery)  // {"x": ["1"], "y": ["2"]}
//
// The parser takes untrusted text: every malformed input gives an error, and
// it never reads outside the text. It follows the RFC's grammar for the
// structure (scheme, authority, host, port, percent-escapes, the colon rule of
// relative references) and is lenient where text is commonly written loosely:
// path, query and fragment may hold any byte except the control characters
// (0x00-0x1F, 0x7F), and a registered host name may hold non-ASCII bytes.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::url {

// The user information of an authority ("user" or "user:password"), both
// percent-decoded.
struct Userinfo {
  std::string Username = {};
  std::optional<std::string> Password = {};

  bool operator==(const Userinfo&) const = default;
};

struct URL {
  // Without its ":"; empty when the text is a relative reference. Kept as
  // written (letter case included).
  std::string Scheme = {};
  // The text after "scheme:" (up to "?" or "#") when it does not begin with
  // "/"; raw, not decoded. When Opaque is set, Path is empty.
  std::string Opaque = {};
  // Present when the authority has a "@".
  std::optional<Userinfo> User = {};
  // The authority's host and optional ":port" as written ("gw1", "gw1:8080",
  // "[::1]:443"); empty when there is no authority.
  std::string Host = {};
  // Percent-decoded path.
  std::string Path = {};
  // The query without its "?", not decoded.
  std::string RawQuery = {};
  // Percent-decoded fragment, without its "#".
  std::string Fragment = {};

  // Host without the port and without the brackets of an IP literal.
  std::string Hostname() const;
  // The port digits of Host; empty when there is none.
  std::string Port() const;

  bool operator==(const URL&) const = default;
};

// Parses a URI reference: an absolute URI or a relative reference.
Result<URL> Parse(std::string_view text);

// Splits "host:port", "[v6]:port" into host (brackets removed) and port. The
// port must be present (the text must end in ":" and digits, or ":"); the
// host may be empty. Errors: a missing port, too many colons outside
// brackets, unbalanced brackets, a port that is not decimal digits.
struct HostPort {
  std::string Host = {};
  std::string Port = {};

  bool operator==(const HostPort&) const = default;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

// The query-component escape: letters, digits and "-", "_", ".", "~" kept, a
// space becomes "+", every other byte "%" and two upper-case hexadecimal
// digits.
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape: "+" is a space, %XX a byte; fails on a "%" not
// followed by two hexadecimal digits.
Result<std::string> QueryUnescape(std::string_view s);

// The escape of a path segment: ASCII letters and digits and the bytes of
// keep stay as they are, every other byte becomes "%" and two upper-case
// hexadecimal digits. Each caller names the bytes its peer takes unescaped
// ("-._~" for RFC 3986's unreserved set).
std::string PathSegmentEscape(std::string_view s, std::string_view keep);
// The inverse for path text: %XX is a byte and "+" stays "+"; fails on a "%"
// not followed by two hexadecimal digits.
Result<std::string> PathUnescape(std::string_view s);

// Query parameters: key to values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>>;

// Decodes a form-urlencoded query: pairs separated by "&", each split at its
// first "=" (a pair without "=" has an empty value), key and value unescaped
// by QueryUnescape. Empty pairs, pairs containing ";" and pairs that do not
// decode are dropped.
Values ParseQuery(std::string_view raw_query);

// Encodes values: keys in ascending byte order, each key's values in order as
// key=value, joined with "&", keys and values escaped by QueryEscape. A key
// with no values gives no pair.
std::string EncodeQuery(const Values& values);

}  // namespace tarvo::url
