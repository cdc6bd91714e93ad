/*
 * Checks the head parser, the length and framing rules and the chunked decoder against tables of
 * literal inputs, then runs Connection over a local socket pair. ContentLength and FrameOf judge
 * heads that ParseHead has parsed, so the table tests need no socket. The ConnectionTest cases
 * hold the client's end themselves and use a pipe as the stop signal, so that slowness, a stop and
 * a vanished client can each be staged.
 */
#include "corelib/httpserver/request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/httpserver/server.h"

namespace tarvo::httpserver {
namespace {

using namespace std::chrono_literals;
using State = HeadParse::State;

// The two dialects of the servers built on these parts.
constexpr HeadRules kLenient = tarvo::httpserver::LenientHeadRules(1024);
// The default rules apart from the limit, which is small enough for the 1100-byte value below to
// pass it in either dialect.
constexpr HeadRules kStrict{.max_head_bytes = 1024};

struct HeadCase {
  std::string name;
  std::string input;
  HeadRules rules;
  State state;
  int status;  // for a refused head
};

// Some inputs stand under both dialects to pin where they part: version 2.0 gives 505 in the
// lenient one and 400 in the strict one. With bare line feeds the strict parser never sees the
// head end, so it reports kIncomplete and not a refusal.
TEST(HttpHead, HostileAndOddHeadsAreJudgedOnceWhole) {
  // One head ends after this value and one does not. The second must be refused as well, or a
  // client that never ends its head could make the input grow without bound.
  const std::string big(1100, 'a');
  const std::vector<HeadCase> cases = {
      {"plain", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", kStrict, State::kDone, 0},
      {"not yet whole", "GET / HTTP/1.1\r\nHost: x\r\n", kStrict, State::kIncomplete, 0},
      {"a malformed line waits for the whole head", "GARBAGE\r\n", kStrict, State::kIncomplete, 0},
      {"head beyond the limit, whole", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", kStrict, State::kRefused, 431},
      {"head beyond the limit, never ending", "GET / HTTP/1.1\r\nX: " + big, kLenient, State::kRefused, 431},
      {"no request line", "\r\n\r\n", kStrict, State::kRefused, 400},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", kLenient, State::kDone, 0},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", kLenient, State::kDone, 0},
      {"bare line feeds where not allowed", "GET / HTTP/1.1\nHost: x\n\n", kStrict, State::kIncomplete, 0},
      {"three words with two spaces", "GET  / HTTP/1.1\r\n\r\n", kStrict, State::kRefused, 400},
      {"four words", "GET / x HTTP/1.1\r\n\r\n", kStrict, State::kRefused, 400},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", kStrict, State::kRefused, 400},
      {"absolute form where only paths go", "GET http://x/ HTTP/1.1\r\n\r\n", kLenient, State::kRefused, 400},
      {"absolute form", "GET http://x/ HTTP/1.1\r\n\r\n", kStrict, State::kDone, 0},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", kLenient, State::kRefused, 505},
      {"version 2, strict", "GET / HTTP/2.0\r\n\r\n", kStrict, State::kRefused, 400},
      {"control character in the target", "GET /\x01 HTTP/1.1\r\n\r\n", kStrict, State::kRefused, 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n continued\r\n\r\n", kStrict, State::kRefused, 400},
      {"folded header, lenient", "GET / HTTP/1.1\r\nA: b\r\n continued\r\n\r\n", kLenient, State::kRefused, 400},
      {"space before the colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", kLenient, State::kRefused, 400},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", kStrict, State::kRefused, 400},
      {"bare line feed inside a strict value", "GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n", kStrict, State::kRefused,
       400},
      {"tab in a value", "GET / HTTP/1.1\r\nA: b\tc\r\n\r\n", kStrict, State::kDone, 0},
  };
  for (const auto& c : cases) {
    const HeadParse got = ParseHead(c.input, c.rules);
    EXPECT_EQ(got.state, c.state) << c.name;
    // Status 0 in the other rows is a filler and is not compared.
    if (c.state == State::kRefused) {
      EXPECT_EQ(got.status, c.status) << c.name;
    }
  }
}

TEST(HttpHead, AWholeHeadKeepsItsPartsAndWhereItEnds) {
  // The head is 66 bytes: 2 for the empty line in front, 23 for the request line, 22 and 17 for
  // the fields and 2 for the line that ends it. The 4 bytes of BODY must stay out of size.
  const std::string head = "\r\nPOST /sdp?x=1 HTTP/1.0\nContent-Type:  a/b  \r\ncontent-type: c\r\n\r\n";
  const HeadParse got = ParseHead(head + "BODY", kLenient);
  ASSERT_EQ(got.state, State::kDone);
  EXPECT_EQ(got.head.method, "POST");
  EXPECT_EQ(got.head.target, "/sdp?x=1");
  EXPECT_EQ(got.head.version, "HTTP/1.0");
  EXPECT_EQ(got.head.size, head.size());
  // Blanks around the value are gone, and of two fields whose names differ only in case the first
  // one received wins.
  EXPECT_EQ(got.head.Header("CONTENT-TYPE"), "a/b");
  EXPECT_EQ(got.head.Values("Content-Type"), (std::vector<std::string_view>{"a/b", "c"}));
  EXPECT_FALSE(got.head.Has("Host"));
}

// A length that two parsers read differently would let them disagree on where the next request
// starts. Hence signs, hex, inner blanks and lists are refused, not read in part. Any 18 digits
// fit 64 bits; the 19-digit row would fit too, but fails by its digit count.
TEST(HttpHead, ContentLengthsThatCouldDesynchroniseARequestAreMalformed) {
  struct Case {
    std::string fields;
    bool allow_equal;
    std::optional<std::uint64_t> length;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {"", false, std::nullopt, false},
      {"Content-Length: 12\r\n", false, 12, false},
      {"Content-Length: 0\r\n", false, 0, false},
      {"Content-Length: 4\r\nContent-Length: 5\r\n", true, std::nullopt, true},
      {"Content-Length: 4\r\nContent-Length: 4\r\n", true, 4, false},
      {"Content-Length: 4\r\nContent-Length: 4\r\n", false, std::nullopt, true},
      {"Content-Length: -1\r\n", true, std::nullopt, true},
      {"Content-Length: +1\r\n", true, std::nullopt, true},
      {"Content-Length: 0x10\r\n", true, std::nullopt, true},
      {"Content-Length: 1 2\r\n", true, std::nullopt, true},
      {"Content-Length: 4,4\r\n", true, std::nullopt, true},
      {"Content-Length:\r\n", true, std::nullopt, true},
      {"Content-Length: 1234567890123456789\r\n", true, std::nullopt, true},
      {"Content-Length: 123456789012345678\r\n", true, 123456789012345678ULL, false},
  };
  for (const auto& c : cases) {
    const HeadParse parse = ParseHead("POST / HTTP/1.1\r\n" + c.fields + "\r\n", kStrict);
    // A bad length does not refuse the head: the fault shows only when ContentLength is asked.
    ASSERT_EQ(parse.state, State::kDone) << c.fields;
    // Starts false for each row, so a true can only come from this call.
    bool malformed = false;
    EXPECT_EQ(ContentLength(parse.head, c.allow_equal, malformed), c.length) << c.fields;
    EXPECT_EQ(malformed, c.malformed) << c.fields;
  }
}

// The rows pin the order of judgement. Lengths that disagree give kMalformedLength even beside
// chunked. A valid length beside an encoding gives kLengthAndEncoding, even 0, which alone means
// kNone. Only then does the encoding itself count.
TEST(HttpHead, ABodyIsFramedOneWayOnlyOrNotAtAll) {
  struct Case {
    std::string fields;
    Framing framing;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"", Framing::kNone, 0},
      {"Content-Length: 0\r\n", Framing::kNone, 0},
      {"Content-Length: 7\r\n", Framing::kLength, 7},
      {"Transfer-Encoding: chunked\r\n", Framing::kChunked, 0},
      {"Transfer-Encoding: CHUNKED\r\n", Framing::kChunked, 0},
      {"Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", Framing::kLengthAndEncoding, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", Framing::kLengthAndEncoding, 0},
      {"Transfer-Encoding: gzip\r\n", Framing::kUnsupportedEncoding, 0},
      {"Transfer-Encoding: chunked, gzip\r\n", Framing::kUnsupportedEncoding, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", Framing::kUnsupportedEncoding, 0},
      {"Transfer-Encoding: xchunked\r\n", Framing::kUnsupportedEncoding, 0},
      {"Content-Length: 7\r\nContent-Length: 8\r\nTransfer-Encoding: chunked\r\n", Framing::kMalformedLength, 0},
  };
  for (const auto& c : cases) {
    const HeadParse parse = ParseHead("POST / HTTP/1.1\r\n" + c.fields + "\r\n", kStrict);
    ASSERT_EQ(parse.state, State::kDone) << c.fields;
    const BodyFrame frame = FrameOf(parse.head, true);
    EXPECT_EQ(frame.framing, c.framing) << c.fields;
    EXPECT_EQ(frame.length, c.length) << c.fields;
  }
}

TEST(HttpChunked, BodiesAreDecodedAndBadChunksRefused) {
  using CState = ChunkedDecoder::State;
  struct Case {
    std::string name;
    std::string input;
    CState state;
    int status;
    std::string body;
  };
  // Against the limit of 16, the size 11 is hex for 17 and gets 413 from its size line, before any
  // data; 8 and then 9 add up to the same 17. Nine hex digits get 400 instead. The size line
  // without end holds 1101 characters, past kMaxLine.
  const std::vector<Case> cases = {
      {"two chunks", "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\nNEXT", CState::kDone, 0, "abcde"},
      {"trailers are skipped", "1\r\na\r\n0\r\nX-T: 1\r\n\r\n", CState::kDone, 0, "a"},
      {"bare line feeds in sizes", "1\na\r\n0\n\n", CState::kDone, 0, "a"},
      {"not yet whole", "5\r\nab", CState::kIncomplete, 0, ""},
      {"size not hex", "zz\r\n", CState::kRefused, 400, ""},
      {"negative size", "-1\r\n", CState::kRefused, 400, ""},
      {"empty size", "\r\n", CState::kRefused, 400, ""},
      {"size of nine digits", "100000000\r\n", CState::kRefused, 400, ""},
      {"size that would wrap", "ffffffffffffffff\r\n", CState::kRefused, 400, ""},
      {"data longer than its size", "1\r\nab\r\n0\r\n\r\n", CState::kRefused, 400, ""},
      {"beyond the body limit", "11\r\n", CState::kRefused, 413, ""},
      {"beyond the limit over chunks", "8\r\n12345678\r\n9\r\n", CState::kRefused, 413, ""},
      {"size line without end", "1" + std::string(1100, ' '), CState::kRefused, -1, ""},
      {"too many trailers", "0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 40; ++i) t += "X: 1\r\n";
         return t;
       }() + "\r\n", CState::kRefused, 431, ""},
  };
  for (const auto& c : cases) {
    ChunkedDecoder whole(16);
    EXPECT_EQ(whole.Feed(c.input), c.state) << c.name;
    EXPECT_EQ(whole.status(), c.status) << c.name;
    if (c.state == CState::kDone) {
      EXPECT_EQ(whole.body(), c.body) << c.name;
      // Only the first row has bytes beyond its last line end, and used() must stop short of them.
      EXPECT_EQ(c.input.substr(whole.used()), c.name == "two chunks" ? "NEXT" : "") << c.name;
      // Byte by byte, the decoder ends at the same place with the same body.
      ChunkedDecoder drip(16);
      CState state = CState::kIncomplete;
      // Each call gets the whole input so far, one byte longer, because Feed keeps its own offset
      // into it.
      for (std::size_t n = 1; n <= c.input.size() && state == CState::kIncomplete; ++n) {
        state = drip.Feed(std::string_view(c.input).substr(0, n));
      }
      EXPECT_EQ(state, CState::kDone) << c.name;
      EXPECT_EQ(drip.body(), c.body) << c.name;
      EXPECT_EQ(drip.used(), whole.used()) << c.name;
    }
  }
}

// A connection over a socket pair; the other end is the client.
class ConnectionTest : public ::testing::Test {
 protected:
  // The connection owns one socket and only borrows the pipe's read end. It merely polls that end,
  // so a single byte written to the pipe acts as a server stop.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    client_ = Fd(fds[0]);
    ASSERT_EQ(::pipe2(stop_, O_CLOEXEC | O_NONBLOCK), 0);
    connection_ = std::make_unique<Connection>(Fd(fds[1]), stop_[0], "client", 1);
  }
  // The sockets close with their Fd members; the pipe ends are plain descriptors and need closing
  // by hand.
  void TearDown() override {
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  void Send(std::string_view text) { (void)::send(client_.get(), text.data(), text.size(), MSG_NOSIGNAL); }

  Fd client_;
  int stop_[2] = {-1, -1};
  std::unique_ptr<Connection> connection_;
};

TEST_F(ConnectionTest, ADrippingHeadIsCutAtItsDeadline) {
  // A byte every 20 ms would never end a head within the time.
  std::atomic<bool> dripping{true};
  // At most 200 bytes go out, well under the 1024-byte limit, so a 431 cannot end the read before
  // its deadline does.
  std::thread drip([&] {
    const std::string line = "GET / HTTP/1.1\r\nX: ";
    for (std::size_t i = 0; i < 200 && dripping.load(); ++i) {
      Send(i < line.size() ? line.substr(i, 1) : "a");
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = RealClock::now();
  HeadParse parse;
  // The deadline is a fixed time. A timeout that began again with each byte would last as long as
  // the drip, about 4 s.
  EXPECT_EQ(connection_->ReadHead(kStrict, start + 300ms, parse), Connection::Read::kTimedOut);
  const auto took = RealClock::now() - start;
  // Cleared before the join, which would otherwise wait for the rest of the drip.
  dripping.store(false);
  drip.join();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(connection_->input().empty());
}

TEST_F(ConnectionTest, AHalfHeadEndsWhenTheServerStops) {
  HeadParse parse;
  Send("GET / HTTP/1.1\r\n");
  // The sent bytes and the stop are both waiting when ReadHead begins. More looks at the stop
  // first, so the bytes do not delay kStopped.
  ASSERT_EQ(::write(stop_[1], "x", 1), 1);
  EXPECT_EQ(connection_->ReadHead(kStrict, RealClock::now() + 5s, parse), Connection::Read::kStopped);
}

TEST_F(ConnectionTest, AHalfHeadEndsWhenTheClientGoes) {
  HeadParse parse;
  Send("GET / HTTP/1.1\r\n");
  // Assigning an empty Fd closes the client's end. The bytes already sent are still received
  // before the end shows, so input() holds them when kClosed comes back.
  client_ = Fd();
  EXPECT_EQ(connection_->ReadHead(kStrict, RealClock::now() + 5s, parse), Connection::Read::kClosed);
  EXPECT_EQ(connection_->input(), "GET / HTTP/1.1\r\n");
}

TEST_F(ConnectionTest, AHandlerSeesItsContextEndWhenTheClientGoesAway) {
  bool ended = false;
  std::promise<void> running;
  // The promise keeps the client open until the handler runs, so the close falls within the
  // handler and not before it.
  std::thread closer([&, started = running.get_future()] {
    started.wait();  // the client goes while the handler runs
    client_ = Fd();
  });
  const bool gone = connection_->WatchWhile(Context::Background(), [&](const Context& ctx) {
    running.set_value();
    (void)ctx.wait_for(5s);
    // A plain bool is enough: WatchWhile waits for the handler's task before it returns, so the
    // check below comes after this write.
    ended = ctx.done();
  });
  closer.join();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(ended);
}

TEST_F(ConnectionTest, AChunkedBodyIsReadAcrossPiecesAndLeavesWhatFollows) {
  Send("4\r\nWiki\r\n");
  // The second piece carries the rest of the body and the start of another request in one send, so
  // the decoder must stop inside what was received.
  std::thread rest([&] {
    std::this_thread::sleep_for(30ms);
    Send("5\r\npedia\r\n0\r\n\r\nGET");
  });
  std::string body;
  EXPECT_EQ(connection_->ReadChunked(64, RealClock::now() + 5s, body), 0);
  rest.join();
  EXPECT_EQ(body, "Wikipedia");
  // The next request may have come with it.
  (void)connection_->ReadAtLeast(3, RealClock::now() + 1s);
  // ReadChunked erased only the bytes its decoder used.
  EXPECT_EQ(connection_->input(), "GET");
}

}  // namespace
}  // namespace tarvo::httpserver
