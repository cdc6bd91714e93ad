/*
 * Drives the stream readers and the multipart body builder with bodies whose bytes are known
 * exactly, and compares what the handlers receive, what is logged and which error comes back. Most
 * tests build a Response over an in-memory body that gives out a few bytes per read and, if asked,
 * records its closing. The handler passed in collects ids, data or parts into local vectors, which
 * are checked after the reader returns. One test uses a real server and the Helper instead,
 * because cancelling a context halfway needs a stream that is still running. The builder is tested
 * by feeding its output back through the multipart reader.
 */
#include "corelib/http/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "corelib/http/helper.h"
#include "corelib/http/test_server.h"
#include "corelib/logging/memory_output.h"

namespace tarvo::http {
namespace {

using namespace std::chrono_literals;

// A body served from memory a few bytes per read, so that lines, boundaries
// and delimiters fall across reads.
class PiecewiseBody final : public ResponseBody {
 public:
  // The closed flag is borrowed and may be null; when given, it must outlive the body, so the
  // tests declare it before the Response that owns this object.
  PiecewiseBody(std::string data, std::size_t piece, bool* closed) : data_(std::move(data)), piece_(piece), closed_(closed) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Takes the smallest of the caller's room, the piece size and what is left. "HELLO" with a
    // piece of 3 comes out as reads of 3, 2 and then 0 bytes, and the 0 stands for the end of the
    // body. pos_ never passes the end of data_, so the subtraction cannot wrap.
    const std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {
    // Only the fact of closing is recorded; reads would still work afterwards, so a test sees the
    // close through the flag alone.
    if (closed_ != nullptr) {
      *closed_ = true;
    }
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  bool* closed_;
};

// Builds a 200 response that owns its body. The default piece of 7 already cuts most lines in two;
// tests that care about where the cuts fall pass a size of their own.
Response MakeResponse(const std::string& content_type, std::string body, std::size_t piece = 7,
                      bool* closed = nullptr) {
  Response r;
  r.StatusCode = 200;
  r.Headers.Add("Content-Type", content_type);
  r.Body = std::make_unique<PiecewiseBody>(std::move(body), piece, closed);
  return r;
}

struct Event {
  std::string id, type, data;
  // Memberwise equality lets whole vectors of events be compared in one EXPECT_EQ, which checks
  // their number and order as well as their fields.
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print events when
// a comparison fails, e.g. {7|e|q}.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.id << "|" << e.type << "|" << e.data << "}";
}

TEST(HttpSSE, Detection) {
  struct Case {
    std::optional<std::string> content_type;
    bool want;
  };
  // The match is a plain search for the lower-case text: it succeeds inside a quoted parameter of
  // text/html and fails for "Text/Event-Stream". The last case adds no header at all, which must
  // give false and not an error.
  for (const Case& c : {Case{"text/event-stream", true}, Case{"text/event-stream; charset=utf-8", true},
                        Case{"text/html; note=\"text/event-stream\"", true}, Case{"Text/Event-Stream", false},
                        Case{"application/json", false}, Case{std::nullopt, false}}) {
    Header h;
    if (c.content_type) {
      // The field name is added in lower case on purpose, so the lookup has to ignore the case of
      // header names.
      h.Add("content-type", *c.content_type);
    }
    EXPECT_EQ(DetectSSE(h), c.want) << c.content_type.value_or("(none)");
  }
}

TEST(HttpSSE, EventsAreParsedAndDispatched) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Event> want;
  };
  // Plain data values here must not be valid base64 by accident, or they would arrive decoded:
  // "hello" has 5 characters and "two" has 3, neither a multiple of four, while "aGk=" is valid
  // and becomes "hi". An id is dropped once an event has been dispatched, but an empty line
  // without data dispatches nothing, so "id: 1" carries over to the next event.
  const std::vector<Case> cases = {
      {"multi-line data", "event: a\ndata: x\ndata: y\n\n", {{"", "a", "x\ny"}}},
      {"base64 data is decoded", "data: aGk=\n\n", {{"", "", "hi"}}},
      {"text that is not base64 stays", "data: hello\n\n", {{"", "", "hello"}}},
      {"an id without data dispatches nothing but stays", "id: 1\n\ndata: z\n\n", {{"1", "", "z"}}},
      {"the last event needs no empty line", "data: one\n\ndata: two", {{"", "", "one"}, {"", "", "two"}}},
      {"CR LF line ends, comments and unknown fields", ": c\r\nretry: 5\r\nfoo: bar\r\ndata:no-blank\r\n\r\n",
       {{"", "", "no-blank"}}},
      {"fields reset after each event", "id: 7\nevent: e\ndata: q\n\ndata: r\n\n", {{"7", "e", "q"}, {"", "", "r"}}},
  };
  for (const Case& c : cases) {
    bool closed = false;
    // Three bytes per read split field names, values and CR LF pairs, so the line reader has to
    // join them across reads.
    Response r = MakeResponse("text/event-stream", c.stream, 3, &closed);
    std::vector<Event> got;
    auto st = HandleSSE(Context::Background(), logging::Nop(), &r,
                        [&](const std::string& id, const std::string& type, const std::string& data) -> Status {
                          got.push_back({id, type, data});
                          return Ok();
                        });
    EXPECT_TRUE(st) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST(HttpSSE, HandlerErrorsAreLoggedAndTheStreamGoesOn) {
  auto out = std::make_shared<logging::MemoryOutput>();
  // The lowest severity is let through, so the count of three lines below also proves that nothing
  // besides the handler errors was logged.
  auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  // The third event has no empty line after it and is dispatched when the body ends. That path
  // logs a message of its own, which is why the last line is compared with a different text.
  Response r = MakeResponse("text/event-stream", "data: 1\n\ndata: 2\n\ndata: 3");
  int calls = 0;
  auto st = HandleSSE(Context::Background(), log, &r, [&](const std::string&, const std::string&, const std::string&) {
    ++calls;
    return Status(Fail("handler refused"));
  });
  // The reader reports success although every call of the handler failed: handler errors go to the
  // log, not into the returned status.
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("error handling SSE event"), std::string::npos);
  EXPECT_NE(lines[2].find("error handling remaining SSE event"), std::string::npos);
}

TEST(HttpSSE, LineLimitAndRefusals) {
  auto run = [](Response* r) {
    return HandleSSE(Context::Background(), logging::Nop(), r,
                     [](const std::string&, const std::string&, const std::string&) { return Ok(); });
  };
  // With "data: " the line is 60006 bytes before its line end, under the limit of 65536; the
  // refused one below has 70006. The two sizes bracket the limit without pinning its exact edge.
  Response ok = MakeResponse("text/event-stream", "data: " + std::string(60000, 'a') + "\n\n", 4096);
  EXPECT_TRUE(run(&ok));
  bool closed = false;
  Response too_long = MakeResponse("text/event-stream", "data: " + std::string(70000, 'a') + "\n\n", 4096, &closed);
  auto st = run(&too_long);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "error reading SSE stream");
  // The body has to be closed on the failing path too, not just when the stream ends normally.
  EXPECT_TRUE(closed);

  Response json = MakeResponse("application/json", "{}");
  auto not_sse = run(&json);
  ASSERT_FALSE(not_sse);
  EXPECT_EQ(not_sse.error().what(), "response is not a server-sent events stream");
  EXPECT_EQ(run(nullptr).error().what(), "invalid response: nil response or body");
  // A default Response has no body and must give the same error as a null pointer, before its
  // headers matter.
  Response no_body;
  EXPECT_EQ(run(&no_body).error().what(), "invalid response: nil response or body");
}

TEST(HttpSSE, LiveStreamUntilTheContextEnds) {
  // Declared before the server: its handler may still read it while the
  // server stops and joins its threads at the end of the test.
  std::atomic<bool> stop{false};
  testing::TestServer srv;
  srv.server().Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
      // At 5 ms per event the loop would run for at least five seconds, far longer than the client
      // needs for three events, so the stream is still open when the context is cancelled. The
      // stop flag ends it early.
      for (int i = 0; i < 1000 && !stop; ++i) {
        const std::string ev = "id: " + std::to_string(i) + "\ndata: tick-tock\n\n";
        if (!sink.write(ev.data(), ev.size())) {
          return false;
        }
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  srv.Start();
  auto helper = NewHelper(logging::Nop(), ForInternalTrafficOnly());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> ids;
  auto st = helper->Get(ctx, srv.url("/events"), [&](Response& r) -> Status {
    // The reader gets the same context as the request, and its status is returned from the
    // response handler, so the cancellation error travels out through Get to the check below.
    return HandleSSE(ctx, logging::Nop(), &r, [&](const std::string& id, const std::string&, const std::string& data) {
      EXPECT_EQ(data, "tick-tock");
      ids.push_back(id);
      if (ids.size() == 3) {
        cancel();
      }
      return Ok();
    });
  });
  // Set before any ASSERT, since a failing ASSERT leaves the test at once and the server's
  // destructor would then have to wait for a provider that was never told to stop.
  stop = true;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrCanceled)) << st.error().what();
  // At least three, not exactly three: events already read when cancel() is called may still be
  // handed over.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids[0], "0");
  EXPECT_EQ(ids[2], "2");
}

TEST(HttpMediaType, Parsing) {
  // Type and parameter names are lower-cased while values keep their case, and backslash escapes
  // inside the quotes are removed, so \" becomes a plain quote.
  auto mt = ParseMediaType("Multipart/X-Mixed-Replace; Boundary=\"my \\\"b\\\"\"; q=1");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->Type, "multipart/x-mixed-replace");
  EXPECT_EQ(mt->Params.at("boundary"), "my \"b\"");
  EXPECT_EQ(mt->Params.at("q"), "1");
  // "a/b; x=1; X=2" fails because names are compared after lower-casing, which makes X a repeat of
  // x.
  for (const char* bad : {"", "/x", "a/", "a/b; =x", "a/b; x", "a/b; x=\"open", "a/b; x=1; X=2", "a/b c"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
  // A semicolon at the end with no parameter behind it is accepted, unlike "a/b; x", where a name
  // has no value.
  EXPECT_TRUE(ParseMediaType("text/plain;"));
}

TEST(HttpMixedReplace, DetectionAndRefusals) {
  struct Case {
    std::string content_type;
    bool detected;
  };
  // Detection does not ask for a boundary: the bare type is detected, and it is the reader that
  // refuses it later. The last case is the right type but has a parameter without a value, so the
  // whole header fails to parse and counts as not detected.
  for (const Case& c : {Case{"multipart/x-mixed-replace; boundary=frame", true},
                        Case{"Multipart/X-Mixed-Replace;boundary=x", true}, Case{"multipart/x-mixed-replace", true},
                        Case{"multipart/mixed; boundary=x", false}, Case{"multipart/x-mixed-replace; b", false}}) {
    Header h;
    h.Add("Content-Type", c.content_type);
    EXPECT_EQ(DetectMixedReplace(h), c.detected) << c.content_type;
  }
  auto run = [](Response* r) {
    return HandleMixedReplace(Context::Background(), logging::Nop(), r, [](const Header&, Reader&) { return Ok(); });
  };
  Response no_boundary = MakeResponse("Multipart/X-Mixed-Replace", "");
  EXPECT_EQ(run(&no_boundary).error().what(), "multipart/x-mixed-replace response missing boundary parameter");
  // A boundary that is present but empty is refused just like a missing one.
  Response empty_boundary = MakeResponse("multipart/x-mixed-replace; boundary=\"\"", "");
  EXPECT_EQ(run(&empty_boundary).error().what(), "multipart/x-mixed-replace response missing boundary parameter");
  Response other = MakeResponse("text/plain", "");
  EXPECT_EQ(run(&other).error().what(), "response is not a multipart/x-mixed-replace stream");
  EXPECT_EQ(run(nullptr).error().what(), "invalid response: nil response or body");
}

TEST(HttpMixedReplace, PartsArriveInOrderWhateverTheHandlerReads) {
  // In the second part "--frame" appears in the middle of a line and so is data, not a delimiter.
  // The third part's body is empty: the line break after its headers' empty line belongs to the
  // boundary that follows.
  const std::string stream =
      "preamble to skip\r\n"
      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nJPG1\r\n"
      "--frame\r\ncontent-type: image/jpeg\r\n\r\nsecond frame with --frame inside--framex\r\n"
      "--frame\r\nContent-Type: text/plain\r\n\r\n\r\n"
      "--frame--\r\n";
  for (std::size_t piece : {1u, 5u, 4096u}) {
    bool closed = false;
    Response r = MakeResponse("multipart/x-mixed-replace; boundary=frame", stream, piece, &closed);
    std::vector<std::pair<std::string, std::string>> parts;
    auto out = std::make_shared<logging::MemoryOutput>();
    auto log = logging::Nop().with_output(out).with_level(logging::Severity::kWarn);
    int n = 0;
    auto st = HandleMixedReplace(Context::Background(), log, &r, [&](const Header& h, Reader& body) -> Status {
      ++n;
      if (n == 2) {
        // Reads at most two bytes and then fails. The reader must skip the rest, including the
        // boundary look-alikes, and still find the third part.
        char two[2];
        (void)body.Read(two, 2);  // the rest is skipped
        parts.emplace_back(h.Get("Content-Type").value_or(""), "(partial)");
        return Fail("handler gave up");
      }
      auto all = ReadAll(body);
      parts.emplace_back(h.Get("Content-Type").value_or(""), all ? *all : "read failed");
      return Ok();
    });
    EXPECT_TRUE(st) << piece << ": " << (st ? "" : st.error().what());
    ASSERT_EQ(parts.size(), 3u) << piece;
    EXPECT_EQ(parts[0], (std::pair<std::string, std::string>{"image/jpeg", "JPG1"}));
    EXPECT_EQ(parts[1].first, "image/jpeg");
    EXPECT_EQ(parts[2], (std::pair<std::string, std::string>{"text/plain", ""}));
    EXPECT_TRUE(closed);
    // Of the three parts only the second one's handler fails, so exactly one line is expected at
    // this level.
    ASSERT_EQ(out->lines().size(), 1u);
    EXPECT_NE(out->last().find("error handling multipart part"), std::string::npos);
  }
}

TEST(HttpMixedReplace, EmptyPartsEndAtTheirBoundary) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> want;  // content type and body of each part
  };
  // A boundary may follow the headers' empty line directly, with no line break of its own; it must
  // end the part as empty instead of being read as its body. The opposite case is "--bogus", which
  // begins with "--b" but goes on with other characters, so it stays body text.
  const std::vector<Case> cases = {
      {"boundary right after the headers",
       "--b\r\nContent-Type: a\r\n\r\nfirst\r\n--b\r\nContent-Type: e\r\n\r\n--b\r\nContent-Type: c\r\n\r\nlast\r\n--b--\r\n",
       {{"a", "first"}, {"e", ""}, {"c", "last"}}},
      {"line feeds only", "--b\nContent-Type: a\n\nfirst\n--b\nContent-Type: e\n\n--b\nContent-Type: c\n\nlast\n--b--\n",
       {{"a", "first"}, {"e", ""}, {"c", "last"}}},
      {"closing boundary right after the headers", "--b\r\nContent-Type: a\r\n\r\nx\r\n--b\r\nContent-Type: e\r\n\r\n--b--\r\n",
       {{"a", "x"}, {"e", ""}}},
      {"no headers and no body", "--b\r\n\r\n--b\r\nContent-Type: c\r\n\r\nlast\r\n--b--\r\n", {{"", ""}, {"c", "last"}}},
      {"body that starts like the boundary", "--b\r\nContent-Type: a\r\n\r\n--bogus\r\n--b--\r\n", {{"a", "--bogus"}}},
  };
  for (const Case& c : cases) {
    // One byte per read makes the reader decide about "--b" before it has seen the next byte,
    // while 4096 delivers the whole stream at once; the parts must be the same either way.
    for (std::size_t piece : {1u, 2u, 5u, 4096u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(piece) + " bytes per read");
      Response r = MakeResponse("multipart/x-mixed-replace; boundary=b", c.stream, piece);
      std::vector<std::pair<std::string, std::string>> parts;
      auto st = HandleMixedReplace(Context::Background(), logging::Nop(), &r, [&](const Header& h, Reader& body) {
        auto all = ReadAll(body);
        parts.emplace_back(h.Get("Content-Type").value_or(""), all ? *all : "read failed");
        return Ok();
      });
      EXPECT_TRUE(st) << (st ? "" : st.error().what());
      EXPECT_EQ(parts, c.want);
    }
  }
}

TEST(HttpMixedReplace, TruncatedStreamIsAReadError) {
  // The body stops inside a part with no closing boundary. The handler reads nothing, so the end
  // is met while the rest of the part is being skipped, and must still be an error and not a
  // normal end.
  Response r = MakeResponse("multipart/x-mixed-replace; boundary=b", "--b\r\nContent-Type: x\r\n\r\nno end");
  auto st = HandleMixedReplace(Context::Background(), logging::Nop(), &r, [](const Header&, Reader&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "error reading multipart stream");
}

TEST(HttpMultipartBody, WrittenPartsReadBack) {
  MultipartPartDefinitions defs;
  defs.Add("form-data; name=\"meta\"", "application/json", [](std::string& out) {
    out += "{\"a\":1}";
    return Ok();
  });
  defs.Add("form-data; name=\"file\"; filename=\"f.bin\"", "application/octet-stream", [](std::string& out) {
    // The explicit length of 6 keeps the leading NUL, at which a plain C string would end. The
    // bytes also hold a line break and two dashes, the start of a delimiter, and have to come back
    // unchanged.
    out += std::string("\0\r\n--x", 6);
    return Ok();
  });
  auto body = CreateMultipartRequestBody(defs);
  ASSERT_TRUE(body) << body.error().what();
  EXPECT_EQ(body->Length, static_cast<std::int64_t>(body->Body->data().size()));
  EXPECT_GE(body->Boundary.size(), 32u);
  EXPECT_TRUE(body->Body->data().starts_with("--" + body->Boundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n"
                                             "Content-Type: application/json\r\n\r\n{\"a\":1}\r\n--"));
  EXPECT_TRUE(body->Body->data().ends_with("\r\n--" + body->Boundary + "--\r\n"));

  // The type is swapped for the one the reader accepts; the part format is the same, so the
  // builder's output can be read back three bytes at a time.
  Response r = MakeResponse("multipart/x-mixed-replace; boundary=" + body->Boundary, body->Body->data(), 3);
  std::vector<std::string> seen;
  ASSERT_TRUE(HandleMixedReplace(Context::Background(), logging::Nop(), &r, [&](const Header& h, Reader& b) -> Status {
    seen.push_back(h.Get("Content-Disposition").value_or("") + "=" + ReadAll(b).value_or("?"));
    return Ok();
  }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "form-data; name=\"meta\"={\"a\":1}");
  EXPECT_EQ(seen[1], std::string("form-data; name=\"file\"; filename=\"f.bin\"=") + std::string("\0\r\n--x", 6));

  // The same definitions are used a second time. This works because building leaves them unchanged
  // and the handlers append the same bytes on every call.
  auto other = CreateMultipartRequestBody(defs);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Boundary, body->Boundary) << "each body has a fresh boundary";
}

TEST(HttpMultipartBody, EmptyBadHeaderAndHandlerError) {
  auto empty = CreateMultipartRequestBody(MultipartPartDefinitions{});
  ASSERT_TRUE(empty);
  // With no parts the body is just the closing line, without the line break that precedes it when
  // a part comes before.
  EXPECT_EQ(empty->Body->data(), "--" + empty->Boundary + "--\r\n");

  MultipartPartDefinitions injected;
  // Written as it stands, the line break would end the disposition header and make X-Evil a header
  // of its own, so the part has to be refused.
  injected.Add("form-data; filename=\"a\r\nX-Evil: 1\"", "text/plain", [](std::string&) { return Ok(); });
  auto bad = CreateMultipartRequestBody(injected);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to create the part for the multipart writer");

  MultipartPartDefinitions failing;
  failing.Add("form-data", "text/plain", [](std::string&) { return Status(Fail("disk read failed")); });
  auto failed = CreateMultipartRequestBody(failing);
  ASSERT_FALSE(failed);
  // The handler's text comes back without any prefix, unlike the header failure above, which has a
  // message of the builder.
  EXPECT_EQ(failed.error().what(), "disk read failed");
}

}  // namespace
}  // namespace tarvo::http
