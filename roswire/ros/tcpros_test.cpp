/*
 * Checks the TCPROS wire format in layers: header and frame encoders against literal layouts,
 * FrameReader against bytes cut in different places, and the blocking-style stream calls over a
 * real socket pair. Expected bytes are put together by Le and Field, which use the code's own
 * length encoder. The stream tests run on one thread: they queue bytes at one end first and read
 * the other end afterwards, so what they send has to fit in the socket's buffer.
 */
#include "roswire/ros/tcpros.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/devio/devio.h"
#include "corelib/devio/stream.h"
#include "roswire/ros/connection_header.h"

namespace tarvo::ros {
namespace {

std::string Le(std::uint32_t n) { return EncodeFrameLength(n); }

// A field as it stands on the wire: its length word, then its text.
std::string Field(std::string_view text) { return Le(static_cast<std::uint32_t>(text.size())) + std::string(text); }

// The leading total counts the fields with their length words but not itself: (4 + 11) + (4 + 10)
// = 29 here. A header without fields is still four bytes, a total of zero.
TEST(ConnectionHeader, EncodesFieldsInOrderWithTheirLengths) {
  EXPECT_EQ(EncodeConnectionHeader({}), std::string(4, '\0'));
  const std::string wire = EncodeConnectionHeader({{"callerid", "/n"}, {"latching", "0"}});
  EXPECT_EQ(wire, Le(29) + Le(11) + "callerid=/n" + Le(10) + "latching=0");
  // The body after the total decodes back to the same fields.
  Result<HeaderFields> back = DecodeConnectionHeaderPayload(std::string_view(wire).substr(4));
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, (HeaderFields{{"callerid", "/n"}, {"latching", "0"}}));
}

// Splitting at the first sign lets a value hold more of them, so "a=b=c" gives key "a" and value
// "b=c". An empty key and an empty value are both accepted; an empty payload is a header with no
// fields.
TEST(ConnectionHeader, DecodesEachFieldAtItsFirstEqualsSign) {
  struct Case {
    std::string payload;
    HeaderFields fields;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {Field("a=b=c"), {{"a", "b=c"}}},
      {Field("k="), {{"k", ""}}},
      {Field("=v"), {{"", "v"}}},
      // Duplicates are kept, in order.
      {Field("type=a") + Field("type=b"), {{"type", "a"}, {"type", "b"}}},
  };
  for (const Case& c : cases) {
    Result<HeaderFields> got = DecodeConnectionHeaderPayload(c.payload);
    ASSERT_TRUE(got) << c.payload << ": " << got.error().what();
    EXPECT_EQ(*got, c.fields) << c.payload;
  }
}

// One bad field fails the whole payload, even after a good one, so no partial field list comes
// back. The texts are compared letter for letter: rewording an error in the decoder breaks this
// test.
TEST(ConnectionHeader, RefusesMalformedFields) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A length that points past the end.
      {Le(20) + "topic=/x", "Header length overrrun"},
      {Field("a=1") + Le(100), "Header length overrrun"},
      // Too few bytes left for a length word.
      {Field("a=1") + "\x01\x00", "end of stream"},
      // No "=": there is no key to take.
      {Field("callerid"), "connection header field without \"=\""},
      {Field("a=1") + Field(""), "connection header field without \"=\""},
  };
  for (const Case& c : cases) {
    Result<HeaderFields> got = DecodeConnectionHeaderPayload(c.payload);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().what(), c.error);
  }
}

// Code 0 is tied to ErrTCPRosMessageTooLarge, so callers can test for it with is(). Code 3 gets
// the fallback text and must not match that error.
TEST(TCPRosError, TextsOfTheCodes) {
  EXPECT_EQ(TCPRosError{0}.Text(), "message size is too large");
  EXPECT_TRUE(TCPRosError{0}.ToError().is(ErrTCPRosMessageTooLarge));
  EXPECT_EQ(TCPRosError{3}.Text(), "unknown TCPRosError");
  EXPECT_FALSE(TCPRosError{3}.ToError().is(ErrTCPRosMessageTooLarge));
}

// A service response puts a status byte, 1 or 0, before the frame, and the length counts the body
// alone: "ab" gives 2, not 3.
TEST(Frames, EncodeLengthThenBody) {
  EXPECT_EQ(EncodeFrame(""), Le(0));
  EXPECT_EQ(EncodeFrame("abc"), Le(3) + "abc");
  EXPECT_EQ(EncodeServiceResponse(true, "ab"), std::string(1, '\1') + Le(2) + "ab");
  EXPECT_EQ(EncodeServiceResponse(false, "bad"), std::string(1, '\0') + Le(3) + "bad");
}

TEST(FrameReader, CutsFramesHoweverTheBytesArrive) {
  const std::string wire = EncodeFrame("hello") + EncodeFrame("") + EncodeFrame(std::string(70'000, 'x'));
  const std::vector<std::string> want = {"hello", "", std::string(70'000, 'x')};
  // Whole at once, a byte at a time and in odd pieces.
  for (const std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{3}, std::size_t{4097}}) {
    // One reader serves the whole run, so this also proves that Take leaves it ready for the next
    // length word. Pieces of 3 split the first length word itself, 3 bytes and then 1.
    FrameReader reader;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      std::string_view bytes = std::string_view(wire).substr(at, piece);
      // A frame can be complete with no input left, when its last byte ends a piece. Testing
      // done() as well takes that frame before the next piece is fed.
      while (!bytes.empty() || reader.done()) {
        if (reader.done()) {
          got.push_back(reader.Take());
          EXPECT_TRUE(reader.idle());
          continue;
        }
        Result<std::size_t> took = reader.Feed(bytes);
        ASSERT_TRUE(took) << took.error().what();
        // Feed may take less than it is offered, since it stops at the end of a frame. Taking
        // nothing would make this loop spin forever, so that ends the test.
        ASSERT_GT(*took, 0U);
        bytes.remove_prefix(*took);
      }
    }
    EXPECT_EQ(got, want) << "piece " << piece;
    EXPECT_TRUE(reader.idle());
  }
}

// The limit is exclusive: a length equal to it is refused and one below it passes. The refusal
// comes with the length word, before the body has arrived.
TEST(FrameReader, SizeLimitAndMemoryFollowWhatArrives) {
  {
    // The largest length allowed: ten bytes sent cost about ten bytes held.
    FrameReader reader;
    Result<std::size_t> took = reader.Feed(Le(kTCPRosFrameLimit - 1) + "0123456789");
    ASSERT_TRUE(took) << took.error().what();
    // Four bytes of length and ten of body are consumed; needed() then counts the missing body
    // bytes alone.
    EXPECT_EQ(*took, 14U);
    EXPECT_FALSE(reader.done());
    EXPECT_FALSE(reader.idle());
    EXPECT_EQ(reader.needed(), kTCPRosFrameLimit - 1 - 10);
    // Taken while unfinished, just to look at the buffer: its capacity must not follow the
    // announced length.
    EXPECT_LE(reader.Take().capacity(), 64U * 1024U);
  }
  {
    FrameReader reader;
    Result<std::size_t> took = reader.Feed(Le(kTCPRosFrameLimit) + "rest");
    ASSERT_FALSE(took);
    EXPECT_EQ(took.error().what(), "message size is too large");
    EXPECT_TRUE(took.error().is(ErrTCPRosMessageTooLarge));
  }
  {
    // A smaller limit of its own, as for connection headers.
    FrameReader reader(16);
    EXPECT_TRUE(reader.Feed(Le(15)));
    // A second reader is needed because the first now holds a length of 15 and would take further
    // bytes as body.
    FrameReader over(16);
    EXPECT_FALSE(over.Feed(Le(16)));
  }
}

// A stream over one end of a socket pair; the test writes the other end.
class StreamFrames : public ::testing::Test {
 protected:
  // SOCK_NONBLOCK applies to both ends, so Receive does not wait for bytes either.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    peer_ = fds[0];
    Result<std::unique_ptr<devio::Stream>> s =
        devio::Stream::Adopt(fds[1], devio::StreamKind::kStream, Context::Background());
    ASSERT_TRUE(s);
    stream_ = std::move(*s);
  }
  void TearDown() override {
    // A test that closes the peer itself sets peer_ to -1, which keeps the descriptor from being
    // closed twice.
    if (peer_ >= 0) {
      ::close(peer_);
    }
  }
  void Send(std::string_view bytes) const {
    // MSG_NOSIGNAL turns a write to a closed end into an error instead of a SIGPIPE that would
    // kill the test process. A failed assertion here leaves Send but not the test that called it.
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  std::string Receive(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t at = 0;
    while (at < n) {
      const ssize_t got = ::recv(peer_, out.data() + at, n - at, MSG_WAITALL);
      // End of stream, an error and an empty queue all end the loop. The result is then shorter
      // than n, which the caller's comparison reports.
      if (got <= 0) {
        break;
      }
      at += static_cast<std::size_t>(got);
    }
    out.resize(at);
    return out;
  }

  int peer_ = -1;
  std::unique_ptr<devio::Stream> stream_;
};

TEST_F(StreamFrames, ReadsFramesWithoutReadingPastThem) {
  // The three frames are queued together, so a ReadFrame that took bytes beyond its own frame
  // would spoil the next one.
  Send(EncodeFrame("one") + EncodeFrame("") + EncodeFrame("three"));
  for (const std::string_view want : {"one", "", "three"}) {
    Result<std::string> got = ReadFrame(*stream_);
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, want);
  }
  // A frame cut short by the peer's end.
  Send(Le(10) + "abc");
  ::close(peer_);
  peer_ = -1;
  Result<std::string> cut = ReadFrame(*stream_);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(devio::ErrEndOfStream));
}

TEST_F(StreamFrames, RefusesAnOversizedFrameUnread) {
  // No body is sent: the error has to come from the length word alone.
  Send(Le(kTCPRosFrameLimit));
  Result<std::string> got = ReadFrame(*stream_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrTCPRosMessageTooLarge));
}

TEST_F(StreamFrames, WritesLengthThenBody) {
  ASSERT_TRUE(WriteFrame(*stream_, "abc"));
  ASSERT_TRUE(WriteFrame(*stream_, ""));
  // 4 + 3 bytes for the first frame and 4 for the empty one make 11.
  EXPECT_EQ(Receive(11), Le(3) + "abc" + Le(0));
}

TEST_F(StreamFrames, ReadsHeadersAndRefusesHostileOnes) {
  Send(EncodeConnectionHeader({{"topic", "/chatter"}, {"md5sum", "*"}}));
  Result<HeaderFields> header = ReadConnectionHeader(*stream_);
  ASSERT_TRUE(header) << header.error().what();
  EXPECT_EQ(*header, (HeaderFields{{"topic", "/chatter"}, {"md5sum", "*"}}));
  // A total over the cap is refused before anything is read into memory.
  Send(Le(static_cast<std::uint32_t>(kMaxConnectionHeader) + 1));
  EXPECT_FALSE(ReadConnectionHeader(*stream_));
}

}  // namespace
}  // namespace tarvo::ros
