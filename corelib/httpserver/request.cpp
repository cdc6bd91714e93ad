/*
 * Turns the raw bytes of an HTTP/1.x request into a head, a decision on how its body is framed,
 * and the decoded bytes of a chunked body. ParseHead keeps no state: it is called with everything
 * received so far and starts over each time until the empty line is there. FrameOf then reads the
 * length and encoding headers of the finished head. ChunkedDecoder does keep state between calls,
 * as an offset into its input, so it must be given the same growing buffer each time and not just
 * the new bytes.
 */
#include "corelib/httpserver/request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "corelib/strings/strings.h"

namespace tarvo::httpserver {
namespace {

std::string_view Trim(std::string_view text) { return strings::Trim(text, strings::kSpaceAndTab); }

bool HasControl(std::string_view text, bool tab_allowed) {
  return std::any_of(text.begin(), text.end(), [&](char c) {
    // Without the cast, bytes from 128 up would be negative where char is signed and would count
    // as control characters. 127 is DEL.
    const auto u = static_cast<unsigned char>(c);
    return (u < 32 && !(tab_allowed && c == '\t')) || u == 127;
  });
}

// The next line from at: its text without the line end, and at moved past
// it; nullopt while the line is incomplete.
std::optional<std::string_view> NextLine(std::string_view input, std::size_t& at, bool bare_line_feeds) {
  // In this mode a line ends at a line feed and one carriage return before it is dropped. In the
  // strict mode below, a lone line feed does not end a line and stays in its text.
  if (bare_line_feeds) {
    const auto end = input.find('\n', at);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view line = input.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    at = end + 1;
    return line;
  }
  const auto end = input.find("\r\n", at);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view line = input.substr(at, end - at);
  at = end + 2;
  return line;
}

HeadParse Refused(Fault fault, int status) {
  HeadParse out;
  out.state = HeadParse::State::kRefused;
  out.fault = fault;
  out.status = status;
  return out;
}

}  // namespace

std::string Lower(std::string_view text) { return strings::ToLower(text); }

// The characters HTTP allows in methods and field names. Spaces, colons and control characters are
// not among them, and empty text is refused.
bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The views point into the head's own strings, so they are valid only while the head lives and its
// headers stay unchanged.
std::vector<std::string_view> Head::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (strings::EqualFold(n, name)) {
      out.emplace_back(v);
    }
  }
  return out;
}

// The first match wins, and an empty result means either an absent field or an empty value.
std::string_view Head::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (strings::EqualFold(n, name)) {
      return v;
    }
  }
  return {};
}

// An empty result has two meanings, told apart by malformed: no such header, or one that must not
// be used. Repeats are compared as text, so "5" and "05" conflict even when equal lengths are
// allowed.
std::optional<std::uint64_t> ContentLength(const Head& head, bool allow_equal_lengths, bool& malformed) {
  malformed = false;
  const auto values = head.Values("Content-Length");
  if (values.empty()) {
    return std::nullopt;
  }
  const std::string_view text = values.front();
  std::uint64_t length = 0;
  // Eighteen digits stay below 10^18 and fit in 64 bits, so the conversion cannot overflow. The
  // digit check also rules out signs, spaces and lists such as "5, 5".
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
      std::from_chars(text.data(), text.data() + text.size(), length).ptr != text.data() + text.size() ||
      (values.size() > 1 && !allow_equal_lengths) ||
      std::any_of(values.begin(), values.end(), [&](std::string_view v) { return v != text; })) {
    malformed = true;
    return std::nullopt;
  }
  return length;
}

BodyFrame FrameOf(const Head& head, bool allow_equal_lengths) {
  bool malformed = false;
  const auto length = ContentLength(head, allow_equal_lengths, malformed);
  if (malformed) {
    return {.framing = Framing::kMalformedLength};
  }
  const std::string transfer = Lower(head.Header("Transfer-Encoding"));
  // Tests whether a length is present, not its value, so "Content-Length: 0" beside an encoding is
  // reported as a conflict too.
  if (!transfer.empty() && length) {
    return {.framing = Framing::kLengthAndEncoding};
  }
  if (!transfer.empty()) {
    return {.framing = transfer == "chunked" ? Framing::kChunked : Framing::kUnsupportedEncoding};
  }
  if (length && *length > 0) {
    return {.framing = Framing::kLength, .length = *length};
  }
  return {};
}

HeadParse ParseHead(std::string_view input, const HeadRules& rules) {
  // The head is judged only once it is whole: find its empty line first.
  std::size_t at = 0;
  std::vector<std::string_view> lines;
  for (;;) {
    const auto line = NextLine(input, at, rules.bare_line_feeds);
    if (!line) {
      // An unfinished head is refused once the limit is reached: with a limit of 8192, 8191 bytes
      // still wait for more and 8192 give 431.
      if (input.size() >= rules.max_head_bytes) {
        return Refused(Fault::kHeadTooLarge, 431);
      }
      return {};
    }
    // Needed as well as the check above, because an oversized head can arrive complete in a single
    // read. Skipped leading empty lines count towards the limit.
    if (at > rules.max_head_bytes) {
      return Refused(Fault::kHeadTooLarge, 431);
    }
    if (line->empty()) {
      if (lines.empty() && rules.skip_leading_empty_lines) {
        continue;
      }
      break;
    }
    lines.push_back(*line);
  }
  if (lines.empty()) {
    return Refused(Fault::kMalformedLine, 400);
  }

  HeadParse out;
  Head& head = out.head;
  // The offset just past the empty line, which is where the body begins in the input.
  head.size = at;
  const std::string_view request_line = lines.front();
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // Exactly two spaces are required. "GET /a HTTP/1.1" splits at 3 and 6; a doubled space before
  // the target makes three and is refused.
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refused(Fault::kMalformedLine, 400);
  }
  head.method = std::string(request_line.substr(0, sp1));
  head.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(request_line.substr(sp2 + 1));
  // The empty test has to come before front(), which needs at least one character.
  if (!IsToken(head.method) || head.target.empty() || (rules.origin_form_only && head.target.front() != '/')) {
    return Refused(Fault::kMalformedLine, 400);
  }
  if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") {
    return Refused(Fault::kBadVersion, rules.unsupported_version_status);
  }
  if (rules.refuse_control_characters && HasControl(head.target, false)) {
    return Refused(Fault::kMalformedLine, 400);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view field = lines[i];
    const auto colon = field.find(':');
    // No folded lines, no names with white space.
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
      return Refused(Fault::kMalformedHeader, 400);
    }
    const std::string_view value = Trim(field.substr(colon + 1));
    if (rules.refuse_control_characters && HasControl(value, true)) {
      return Refused(Fault::kMalformedHeader, 400);
    }
    head.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  out.state = HeadParse::State::kDone;
  return out;
}

// A refusal is final: later calls return it again. Fed "4\r\nWiki\r\n0\r\n\r\n", at_ moves to 3,
// 9, 12 and 14, and the body is "Wiki". Feeding has to stop at kDone, since the step stays at the
// trailers.
ChunkedDecoder::State ChunkedDecoder::Feed(std::string_view input) {
  if (status_ != 0) {
    return State::kRefused;
  }
  auto refuse = [&](int status) {
    status_ = status;
    return State::kRefused;
  };
  for (;;) {
    switch (step_) {
      case Step::kSize: {
        // A copy, so that at_ moves only once the line is accepted and an incomplete line is read
        // again on the next call.
        std::size_t at = at_;
        const auto line = NextLine(input, at, true);
        if (!line) {
          return input.size() - at_ > kMaxLine ? refuse(-1) : State::kIncomplete;
        }
        // Drops any chunk extension: "1a;x=1" leaves "1a", which is 26 bytes.
        const std::string_view size_text = Trim(line->substr(0, line->find(';')));
        std::size_t size = 0;
        if (size_text.empty() || size_text.size() > 8 ||
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16).ptr !=
                size_text.data() + size_text.size()) {
          return refuse(400);
        }
        at_ = at;
        if (size == 0) {
          step_ = Step::kTrailers;
          break;
        }
        // Checked on the announced size, before the data is waited for; a body of exactly
        // max_body_ bytes passes.
        if (body_.size() + size > max_body_) {
          return refuse(413);
        }
        chunk_ = size;
        step_ = Step::kData;
        break;
      }
      case Step::kData: {
        // Waits for the whole chunk and its line end, so a chunk is appended once and never in
        // pieces.
        if (input.size() - at_ < chunk_ + 2) {
          return State::kIncomplete;
        }
        body_.append(input.substr(at_, chunk_));
        if (input.substr(at_ + chunk_, 2) != "\r\n") {
          return refuse(400);
        }
        at_ += chunk_ + 2;
        step_ = Step::kSize;
        break;
      }
      case Step::kTrailers: {
        // Trailer fields, up to the empty line; they are not kept.
        std::size_t at = at_;
        const auto line = NextLine(input, at, true);
        if (!line) {
          return input.size() - at_ > kMaxLine ? refuse(-1) : State::kIncomplete;
        }
        at_ = at;
        if (line->empty()) {
          return State::kDone;
        }
        if (trailers_++ > kMaxTrailers) {
          return refuse(431);
        }
        break;
      }
    }
  }
}

}  // namespace tarvo::httpserver
