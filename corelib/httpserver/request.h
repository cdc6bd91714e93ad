// The request head and body framing of a small HTTP/1.1 server, apart from
// any socket so that it can be tested and fuzzed on its own. A head is parsed
// from the bytes received so far: incomplete, whole, or refused with the
// status to answer. The two dialects the servers of this tree speak differ
// in a few rules (see HeadRules). The body's length is judged apart
// (ContentLength), since a server may check other things (its names, a
// token) first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::httpserver {

struct HeadRules {
  std::size_t max_head_bytes = 16 * 1024;
  // Lines may end with a bare "\n" as well as "\r\n".
  bool bare_line_feeds = false;
  // Empty lines before the request line are skipped.
  bool skip_leading_empty_lines = false;
  // The target must begin with "/".
  bool origin_form_only = false;
  // Control characters in the target and in header values are refused.
  bool refuse_control_characters = true;
  // Several Content-Length fields are accepted when they all agree.
  bool allow_equal_lengths = false;
  // The status for a version other than HTTP/1.0 and HTTP/1.1.
  int unsupported_version_status = 400;
};

// The lenient dialect many simple clients speak: bare line feeds and leading
// empty lines taken, a path-only target, control characters let through,
// agreeing Content-Length fields accepted, 505 for another version.
constexpr HeadRules LenientHeadRules(std::size_t max_head_bytes) {
  return HeadRules{.max_head_bytes = max_head_bytes,
                   .bare_line_feeds = true,
                   .skip_leading_empty_lines = true,
                   .origin_form_only = true,
                   .refuse_control_characters = false,
                   .allow_equal_lengths = true,
                   .unsupported_version_status = 505};
}

// Why a head was refused; the status goes with it.
enum class Fault {
  kNone,
  kHeadTooLarge,       // 431
  kMalformedLine,      // 400
  kBadVersion,         // HeadRules::unsupported_version_status
  kMalformedHeader,    // 400
  kMalformedLength,    // 400
};

struct Head {
  std::string method;
  std::string target;
  std::string version;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes of the input the head took, the empty line included.
  std::size_t size = 0;

  // Values of a header (name in any case).
  std::vector<std::string_view> Values(std::string_view name) const;
  // The first value of a header, or "".
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const { return !Values(name).empty(); }
};

// The body length a head announces, nullopt when it announces none. A length
// that is not 1 to 18 digits, or several Content-Length fields (unless
// allow_equal_lengths and they all agree), set malformed.
std::optional<std::uint64_t> ContentLength(const Head& head, bool allow_equal_lengths, bool& malformed);

struct HeadParse {
  enum class State { kIncomplete, kDone, kRefused } state = State::kIncomplete;
  Fault fault = Fault::kNone;
  int status = 0;  // the answer to a refused head
  Head head;
};

// Parses the head at the start of input.
HeadParse ParseHead(std::string_view input, const HeadRules& rules);

// How a head frames its body, for a server that takes chunked bodies.
enum class Framing {
  kNone,                 // no body
  kLength,               // Content-Length bytes
  kChunked,              // Transfer-Encoding: chunked
  kMalformedLength,      // see ContentLength
  kLengthAndEncoding,    // both a length and a transfer encoding: a request smuggling form
  kUnsupportedEncoding,  // a transfer encoding other than chunked alone
};
struct BodyFrame {
  Framing framing = Framing::kNone;
  std::uint64_t length = 0;
};
// The length is judged first, then its company, then the encoding (the
// first Transfer-Encoding value, in any case).
BodyFrame FrameOf(const Head& head, bool allow_equal_lengths);

// An incremental decoder of a chunked body: Feed it the bytes that follow
// the head (all of them each time, growing); it keeps its place.
class ChunkedDecoder {
 public:
  enum class State { kIncomplete, kDone, kRefused };
  explicit ChunkedDecoder(std::size_t max_body) : max_body_(max_body) {}

  // Decodes what input holds beyond what earlier calls took. kRefused sets
  // status(): 400 for a malformed chunk, 413 past the limit, 431 for too
  // many trailer fields, -1 (close without an answer) for a size or trailer
  // line longer than 1 KiB.
  State Feed(std::string_view input);
  const std::string& body() const { return body_; }
  // Bytes of input taken, the last line end included.
  std::size_t used() const { return at_; }
  int status() const { return status_; }

 private:
  static constexpr std::size_t kMaxLine = 1024;
  static constexpr std::size_t kMaxTrailers = 32;
  enum class Step { kSize, kData, kTrailers };
  const std::size_t max_body_;
  Step step_ = Step::kSize;
  std::size_t at_ = 0;
  std::size_t chunk_ = 0;
  std::size_t trailers_ = 0;
  int status_ = 0;
  std::string body_;
};

// Lower-case ASCII.
std::string Lower(std::string_view text);
// An RFC 9110 token: one or more of the characters a method or field name may hold.
bool IsToken(std::string_view text);

}  // namespace tarvo::httpserver
