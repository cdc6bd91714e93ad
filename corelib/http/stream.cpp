/*
 * Reads two kinds of endless HTTP response, server-sent events and multipart/x-mixed-replace, and
 * builds multipart request bodies. Both readers sit on BufferedReader, which splits the body into
 * lines and lets PartReader look ahead for a boundary without consuming it. MultipartReader
 * alternates between the two views: it reads boundary and header lines itself, then lends the same
 * buffer to a PartReader for the part's body. The two Handle functions close the response body on
 * return, log ordinary handler errors and go on, and stop on a read error, an ended context or the
 * end of the stream.
 */
#include "corelib/http/stream.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"

namespace tarvo::http {

namespace {

constexpr std::size_t kMaxSSELine = 65536;          // bytes of one event-stream line, line end included
constexpr std::size_t kMaxMultipartLine = 1 << 20;  // bytes of one boundary or part-header line

// strchr also finds the string's terminator, so a NUL byte would count as special without the
// second test.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

bool IsMediaTokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative; the cast lets the range test see their
  // real value. The range leaves out the space (0x20) and DEL (0x7f).
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// Reads the leading token of s and removes it; empty when there is none.
std::string_view ConsumeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && IsMediaTokenChar(s[i])) {
    ++i;
  }
  // The token is a view into the caller's text, not a copy, so it lasts only as long as that text
  // does.
  const std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A parameter value: a token or a quoted string (with backslash escapes).
std::optional<std::string> ConsumeValue(std::string_view& s) {
  // A quoted value may be empty, an unquoted one may not: "" in quotes gives an empty string,
  // while a missing token gives nothing.
  if (!s.empty() && s.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '"') {
        s.remove_prefix(i + 1);
        return out;
      }
      // The escaped character is taken as it is, so an escaped quote doesn't end the value: the
      // quoted text a\"b yields a"b.
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
      }
      out += s[i];
    }
    return std::nullopt;  // no closing quote
  }
  const std::string_view tok = ConsumeToken(s);
  if (tok.empty()) {
    return std::nullopt;
  }
  return std::string(tok);
}

// Strict standard base64 with padding; nothing when s is not that.
std::optional<std::string> DecodeBase64(std::string_view s) {
  // An empty input passes this test and decodes to an empty string, which is a success and not the
  // same as nothing.
  if (s.size() % 4 != 0) {
    return std::nullopt;
  }
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      // Padding is accepted only as the third or fourth character of the last group. Elsewhere "="
      // goes on to value(), which returns -1 for it, and the input is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) {
        return std::nullopt;  // data after padding
      }
      v[k] = value(c);
      if (v[k] < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits. "TQ==" gives 19 and 16, so n is 0x4D0000 and the one byte
    // out is 0x4D, "M". "TR==" gives 0x4D1000, whose low 16 bits are not zero, and is refused
    // below.
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Bits the padding leaves over must be zero, as a strict decoder requires.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      return std::nullopt;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    // One padding character leaves two bytes of the group, two leave one.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// A reader with a buffer: lines, and reads of what is buffered.
class BufferedReader {
 public:
  explicit BufferedReader(Reader& r) : r_(r) {}

  // The next line without its line end (LF, or CR LF), or nothing at the
  // end of the data. A line longer than max bytes (line end included) fails
  // with "token too long".
  Result<std::optional<std::string>> ReadLine(std::size_t max) {
    // Counted from pos_, not from the start of buf_, because Fill may drop the consumed front and
    // move pos_. It also spares searching the same bytes again after each Fill.
    std::size_t scanned = 0;
    for (;;) {
      const auto nl = buf_.find('\n', pos_ + scanned);
      if (nl != std::string::npos) {
        // The +1 counts the LF, and a CR counts too as it is still in the line here. With max
        // 65536, at most 65535 bytes may come before the LF.
        if (nl - pos_ + 1 > max) {
          return Fail("token too long");
        }
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return std::optional<std::string>(std::move(line));
      }
      scanned = buf_.size() - pos_;
      // Stops a line without an end from growing the buffer without limit. Exactly max pending
      // bytes still pass, since the data may end there and make them a valid last line.
      if (scanned > max) {
        return Fail("token too long");
      }
      auto more = Fill();
      if (!more) {
        return Fail(std::move(more.error()));
      }
      if (!*more) {
        // No value means the end of the data, whereas a blank line is a value holding an empty
        // string. Callers rely on the difference.
        if (buf_.size() == pos_) {
          return std::optional<std::string>();
        }
        std::string line = buf_.substr(pos_);  // the last line lacks its line end
        pos_ = buf_.size();
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return std::optional<std::string>(std::move(line));
      }
    }
  }

  // Reads more into the buffer; false at the end of the data.
  Result<bool> Fill() {
    // Resetting an emptied buffer costs nothing, while erasing the front moves the rest down. The
    // erase therefore waits until more than 64 KiB have been consumed.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 65536) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::array<char, 8192> chunk{};
    auto n = r_.Read(chunk.data(), chunk.size());
    if (!n) {
      return Fail(std::move(n.error()));
    }
    buf_.append(chunk.data(), *n);
    // A read of zero bytes is taken as the end of the data.
    return *n > 0;
  }

  // The view points into buf_, so it must be fetched again after Fill, which may move or
  // reallocate the bytes. Consume only advances pos_ and leaves the bytes where they are.
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }
  // There is no range check: n must not exceed the size of Buffered(), or pos_ would pass the end
  // of buf_.
  void Consume(std::size_t n) { pos_ += n; }

 private:
  Reader& r_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The body of one part: up to the line break before the next boundary line.
class PartReader final : public Reader {
 public:
  // The delimiter starts at the LF, so one search covers both line ends; Read then takes off a CR
  // in front of it. The BufferedReader is borrowed and must outlive this object.
  PartReader(BufferedReader& br, const std::string& boundary) : br_(br), delim_("\n--" + boundary) {}

  // Zero bytes mean the end of the part, or n == 0. A call may return fewer bytes than asked for
  // even when more of the part follows.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (ended_ || n == 0) {
      return std::size_t{0};
    }
    for (;;) {
      const std::string_view data = br_.Buffered();
      if (at_start_) {
        // An empty part: the boundary line follows the blank line that ends
        // the headers at once, with no line break of its own before it.
        const std::string_view dash = std::string_view(delim_).substr(1);
        // As long as the data could still turn into the boundary, more is needed, including the
        // one byte after it. An empty buffer also lands here, being a prefix of anything.
        if (data.size() <= dash.size() && dash.starts_with(data)) {
          auto more = br_.Fill();
          if (!more) {
            return Fail(std::move(more.error()));
          }
          if (!*more) {
            return Fail("unexpected EOF");
          }
          continue;
        }
        // Cleared once the first bytes are settled. Later reads can begin in the middle of a line,
        // where text that looks like the boundary is just body.
        at_start_ = false;
        // The index is in range: data that starts with dash and is no longer than it was sent back
        // for more above.
        if (data.starts_with(dash) && EndsDelimiter(data[dash.size()])) {
          ended_ = true;  // the boundary line is left for the next part
          return std::size_t{0};
        }
      }
      std::size_t search_from = 0;
      for (;;) {
        const auto at = data.find(delim_, search_from);
        if (at == std::string_view::npos) {
          break;
        }
        const std::size_t after = at + delim_.size();
        if (after >= data.size()) {
          break;  // the byte after the boundary is not here yet
        }
        if (EndsDelimiter(data[after])) {
          // With boundary b and data "hi\r\n--b\r\n", at is 3 and body_end is 2, so "hi" goes out
          // first, over several calls if n is small. The next call finds the delimiter again at 1
          // with body_end 0, and ends the part.
          const std::size_t body_end = at > 0 && data[at - 1] == '\r' ? at - 1 : at;
          if (body_end > 0) {
            const std::size_t k = std::min(n, body_end);
            std::memcpy(buf, data.data(), k);
            br_.Consume(k);
            return k;
          }
          // The line break before the boundary belongs to the delimiter; the
          // boundary line itself is left for the next part.
          br_.Consume(at + 1);
          ended_ = true;
          return std::size_t{0};
        }
        // Not a delimiter after all, such as the line "--bc" when the boundary is b. The search
        // goes on just behind its LF.
        search_from = at + 1;
      }
      // Keep a tail that may be the start of a delimiter.
      const std::size_t keep = delim_.size() + 1;
      if (data.size() > keep) {
        const std::size_t k = std::min(n, data.size() - keep);
        std::memcpy(buf, data.data(), k);
        br_.Consume(k);
        return k;
      }
      auto more = br_.Fill();
      if (!more) {
        return Fail(std::move(more.error()));
      }
      // A part is complete only when a boundary follows it, so running out of data here is an
      // error and the held-back tail is not delivered.
      if (!*more) {
        return Fail("unexpected EOF");
      }
    }
  }

  // Reads what the handler left.
  Status Drain() {
    std::array<char, 4096> sink{};
    for (;;) {
      // Returns zero at once if the handler already read to the end, because ended_ stays set.
      auto n = Read(sink.data(), sink.size());
      if (!n) {
        return Fail(std::move(n.error()));
      }
      if (*n == 0) {
        return Ok();
      }
    }
  }

 private:
  // Whether c, right after a boundary, makes it a boundary line (a line
  // end, the closing "--", or padding blanks) rather than part of the body.
  static bool EndsDelimiter(char c) { return c == '\r' || c == '\n' || c == '-' || c == ' ' || c == '\t'; }

  BufferedReader& br_;
  std::string delim_;
  bool at_start_ = true;
  bool ended_ = false;
};

struct Part {
  Header headers;
  PartReader* body;  // owned by the reader; valid until its next NextPart
};

// Hands out one part at a time from a shared buffer. Each PartReader refers to br_ inside this
// object, so the object must stay in place while a part is in use.
class MultipartReader {
 public:
  MultipartReader(Reader& r, std::string boundary) : br_(r), boundary_(std::move(boundary)) {}

  // The next part, or nothing at the closing boundary.
  Result<std::optional<Part>> NextPart() {
    // The rest of the previous part has to go first, or its body lines would be read below as
    // boundary lines. This also destroys the reader that the last Part pointed to.
    if (current_) {
      if (auto st = current_->Drain(); !st) {
        return Fail(std::move(st.error()));
      }
      current_.reset();
    }
    const std::string dash = "--" + boundary_;
    for (;;) {
      auto line = br_.ReadLine(kMaxMultipartLine);
      if (!line) {
        return Fail(std::move(line.error()));
      }
      if (!*line) {
        return Fail(Error(started_ ? "unexpected EOF" : "EOF before the first boundary"));
      }
      // Trimming allows blanks after the boundary, which PartReader also accepts as ending it.
      const std::string_view l = strings::Trim(**line);
      if (l == dash) {
        started_ = true;
        Part part;
        if (auto st = ReadHeaders(part.headers); !st) {
          return Fail(std::move(st.error()));
        }
        current_ = std::make_unique<PartReader>(br_, boundary_);
        part.body = current_.get();
        return std::optional<Part>(std::move(part));
      }
      if (l == dash + "--") {
        return std::optional<Part>();
      }
      // Once a part has been read, the next line has to be a boundary. PartReader stops at "--b x"
      // because of the blank, and such a line is refused here.
      if (started_) {
        return Fail("expecting a new part; got line {:?}", std::string(l));
      }
      // Preamble before the first boundary is skipped.
    }
  }

 private:
  Status ReadHeaders(Header& h) {
    for (;;) {
      auto line = br_.ReadLine(kMaxMultipartLine);
      if (!line) {
        return Fail(std::move(line.error()));
      }
      if (!*line) {
        return Fail("unexpected EOF");
      }
      if ((*line)->empty()) {
        return Ok();
      }
      const std::string& l = **line;
      // The first colon separates name and value, so a value may hold further colons. Each line
      // stands alone: a continuation line without a colon is an error.
      const auto colon = l.find(':');
      if (colon == std::string::npos) {
        return Fail("malformed part header line {:?}", l);
      }
      h.Add(CanonicalHeaderKey(strings::Trim(std::string_view(l).substr(0, colon))),
            std::string(strings::Trim(std::string_view(l).substr(colon + 1))));
    }
  }

  BufferedReader br_;
  std::string boundary_;
  bool started_ = false;
  std::unique_ptr<PartReader> current_;
};

bool IsCancellation(const Error& e) { return e.is(core::ErrCanceled) || e.is(core::ErrDeadlineExceeded); }

// Closes the response body when the stream reader returns.
struct BodyCloser {
  // Borrowed from the Response, which must outlive this object. The pointer has to be non-null, so
  // callers check the body before creating one.
  ResponseBody* body;
  ~BodyCloser() { body->Close(); }
};

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  std::string_view s = strings::Trim(text);
  const std::string_view major = ConsumeToken(s);
  if (major.empty()) {
    return Fail("mime: no media type");
  }
  std::string type = strings::ToLower(major);
  // The slash is optional: "text" alone is accepted and becomes the whole Type. After a slash, a
  // second token is required.
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    const std::string_view minor = ConsumeToken(s);
    if (minor.empty()) {
      return Fail("mime: expected token after slash");
    }
    type += '/';
    type += strings::ToLower(minor);
  }
  MediaType mt{std::move(type), {}};
  // Each round takes one ";name=value". For Multipart/X-Mixed-Replace; Boundary="a b" the Type is
  // in lower case and Params maps boundary to a b; values keep their case, which matters for
  // boundaries.
  for (;;) {
    s = strings::Trim(s);
    if (s.empty()) {
      return mt;
    }
    if (s.front() != ';') {
      return Fail("mime: unexpected content after media subtype");
    }
    s.remove_prefix(1);
    s = strings::Trim(s);
    if (s.empty()) {
      return mt;  // a trailing ";" is tolerated
    }
    const std::string name = strings::ToLower(ConsumeToken(s));
    s = strings::Trim(s);
    if (name.empty() || s.empty() || s.front() != '=') {
      return Fail("mime: invalid media parameter");
    }
    s.remove_prefix(1);
    s = strings::Trim(s);
    auto value = ConsumeValue(s);
    if (!value) {
      return Fail("mime: invalid media parameter");
    }
    // emplace doesn't overwrite an existing key, so a repeat is noticed here. Names are already in
    // lower case, so "A=1; a=2" counts as a duplicate.
    if (!mt.Params.emplace(name, std::move(*value)).second) {
      return Fail("mime: duplicate parameter name");
    }
  }
}

bool DetectSSE(const Header& headers) {
  const auto ct = headers.Get("Content-Type");
  // A substring search, so a parameter such as "; charset=utf-8" doesn't get in the way.
  return ct && ct->find("text/event-stream") != std::string::npos;
}

bool DetectMixedReplace(const Header& headers) {
  const auto ct = headers.Get("Content-Type");
  if (!ct) {
    return false;
  }
  auto mt = ParseMediaType(*ct);
  // The header is parsed here, so parameters and letter case don't matter, and a value that can't
  // be parsed counts as no match.
  return mt && mt->Type == "multipart/x-mixed-replace";
}

Status HandleSSE(const Context& ctx, const logging::Logger& log, Response* response, const SSEEventHandler& handler) {
  if (response == nullptr || !response->Body) {
    return Fail("invalid response: nil response or body");
  }
  // Set up before the type check, so a response of the wrong type is closed too.
  BodyCloser closer{response->Body.get()};
  if (!DetectSSE(response->Headers)) {
    return Fail("response is not a server-sent events stream");
  }
  BufferedReader br(*response->Body);
  std::string id;
  std::string event;
  std::string data;
  for (;;) {
    auto line = br.ReadLine(kMaxSSELine);
    if (!line) {
      // Cancellations are passed on without the extra message, so the caller receives the same
      // error that the read gave.
      if (IsCancellation(line.error())) {
        return Fail(std::move(line.error()));
      }
      return Fail(std::move(line.error()), "error reading SSE stream");
    }
    if (!*line) {
      break;
    }
    // Checked after each line, because reading may have waited a long time. A line that arrives
    // once the context has ended is dropped.
    if (ctx.done()) {
      return ctx.status();
    }
    const std::string& l = **line;
    if (l.empty()) {
      // A blank line ends an event, but one without data has nothing to deliver, as when a server
      // sends blank lines to keep the connection open.
      if (data.empty()) {
        continue;
      }
      if (auto st = handler(id, event, data); !st) {
        // One event the handler can't process doesn't end the stream; the event is cleared and
        // reading goes on.
        log.warn("error handling SSE event", {{logging::kErrorFieldName, st.error()}});
      }
      id.clear();
      event.clear();
      data.clear();
      continue;
    }
    // parseSSEField
    auto rest_of = [&](std::string_view prefix) {
      std::string_view rest = std::string_view(l).substr(prefix.size());
      // Only one space is removed, since it belongs to the field syntax. "data:  x" with two
      // spaces yields " x".
      if (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
      }
      return std::string(rest);
    };
    if (l.starts_with("data:")) {
      std::string value = rest_of("data:");
      // Each data line is decoded by itself, and a line that isn't strict base64 is kept as text:
      // "TQ==" becomes "M", while "hello", with five characters, stays as it is.
      if (auto decoded = DecodeBase64(value)) {
        value = std::move(*decoded);
      }
      // Several data lines form one event, joined by line feeds: "a!" and "b!" reach the handler
      // as "a!\nb!".
      data = data.empty() ? std::move(value) : data + "\n" + value;
    } else if (l.starts_with("id:")) {
      id = rest_of("id:");
    } else if (l.starts_with("event:")) {
      event = rest_of("event:");
    }
  }
  // A stream may end without the blank line that would have delivered its last event, so what was
  // gathered is handed over here.
  if (!data.empty()) {
    if (auto st = handler(id, event, data); !st) {
      log.warn("error handling remaining SSE event", {{logging::kErrorFieldName, st.error()}});
    }
  }
  return Ok();
}

Status HandleMixedReplace(const Context& ctx, const logging::Logger& log, Response* response,
                          const MultipartPartHandler& handler) {
  if (response == nullptr || !response->Body) {
    return Fail("invalid response: nil response or body");
  }
  BodyCloser closer{response->Body.get()};
  if (!DetectMixedReplace(response->Headers)) {
    return Fail("response is not a multipart/x-mixed-replace stream");
  }
  auto mt = ParseMediaType(response->Headers.Get("Content-Type").value_or(""));
  if (!mt) {
    return Fail(std::move(mt.error()), "failed to parse Content-Type");
  }
  const auto boundary = mt->Params.find("boundary");
  // The boundary is what separates the parts, so without one the body can't be split.
  if (boundary == mt->Params.end() || boundary->second.empty()) {
    return Fail("multipart/x-mixed-replace response missing boundary parameter");
  }
  MultipartReader reader(*response->Body, boundary->second);
  while (!ctx.done()) {
    auto part = reader.NextPart();
    if (!part) {
      // When the context has ended, the read error is most likely its result, so the context's own
      // status is returned instead.
      if (ctx.done()) {
        return ctx.status();
      }
      return Fail(std::move(part.error()), "error reading multipart stream");
    }
    if (!*part) {
      return Ok();
    }
    // The part's body may be left unread, since NextPart drains it. A cancellation from the
    // handler is not logged, and the loop stops for it only if ctx itself has ended.
    if (auto st = handler((*part)->headers, *(*part)->body); !st && !IsCancellation(st.error())) {
      log.warn("error handling multipart part", {{logging::kErrorFieldName, st.error()}});
    }
  }
  // Reached only through the loop condition, so ctx has ended here and its status says why.
  return ctx.status();
}

Result<MultipartRequestBody> CreateMultipartRequestBody(const MultipartPartDefinitions& parts) {
  auto a = randomid::GenerateRandomID();
  auto b = randomid::GenerateRandomID();
  if (!a || !b) {
    return Fail(a ? b.error() : a.error(), "failed to make a multipart boundary");
  }
  // Two random ids in a row make a boundary that is very unlikely to occur in the content, which
  // is not searched for it.
  const std::string boundary = *a + *b;
  std::string out;
  bool first = true;
  for (const auto& def : parts.parts()) {
    for (const std::string* v : {&def.contentDisposition, &def.contentType}) {
      // A line break in a value would end its header line and let the remainder pass as another
      // header. The length 3 is needed because the literal holds a NUL, where a plain string view
      // would stop.
      if (v->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Fail(Error("header value holds a line break"), "failed to create the part for the multipart writer");
      }
    }
    // The line break in front of a boundary belongs to the delimiter and not to the part's
    // content, so the first boundary goes without one.
    out += first ? "--" : "\r\n--";
    first = false;
    out += boundary + "\r\n";
    out += "Content-Disposition: " + def.contentDisposition + "\r\n";
    out += "Content-Type: " + def.contentType + "\r\n\r\n";
    if (def.writeHandler) {
      // The handler gets the whole output so far and must only append to it; what it adds becomes
      // the part's content.
      if (auto st = def.writeHandler(out); !st) {
        return Fail(std::move(st.error()));
      }
    }
  }
  // With no parts, the body is just the closing line.
  out += first ? "--" : "\r\n--";
  out += boundary + "--\r\n";
  MultipartRequestBody body;
  // Taken before the next line moves out away, after which its size could no longer be relied on.
  body.Length = static_cast<std::int64_t>(out.size());
  body.Body = std::make_shared<StringReader>(std::move(out));
  body.Boundary = boundary;
  return body;
}

}  // namespace tarvo::http
