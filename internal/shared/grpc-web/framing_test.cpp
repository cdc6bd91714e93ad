/*
 * These tests pin down the byte formats of the gRPC-Web helpers: framed messages, base64 text,
 * timeouts and trailers. Inputs are built with the library's own Frame and Base64Encode where it
 * can make them, and by hand where the bytes must be malformed. Loops over bad inputs name the
 * failing one in the message.
 */
#include "internal/shared/grpc-web/framing.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::grpcweb {
namespace {

using namespace std::chrono_literals;

TEST(FramingTest, ReadsDataFramesAndRefusesMalformedBodies) {
  // The second frame has no payload; it must come back as an empty message, not be dropped.
  const std::string two = Frame(kDataFlag, "ab") + Frame(kDataFlag, "");
  auto messages = ReadMessages(two, 10);
  ASSERT_TRUE(messages);
  EXPECT_EQ(*messages, (std::vector<std::string>{"ab", ""}));
  EXPECT_TRUE(ReadMessages("", 10)->empty());

  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // The header still announces 4 bytes while only 3 follow.
  std::string beyond = Frame(kDataFlag, "abcd");
  beyond.pop_back();
  const Case cases[] = {
      {"length beyond the body", beyond, "frame length beyond the body"},
      {"a partial header", std::string("\0\0\0", 3), "frame length beyond the body"},
      {"a trailer frame from a client", Frame(kTrailerFlag, "x"), "unexpected frame flag"},
      {"a compressed frame", Frame(0x01, "x"), "unexpected frame flag"},
      {"a message above the limit", Frame(kDataFlag, std::string(11, 'x')), "message larger than the limit"},
      {"a length of 4 GiB", std::string("\0\xff\xff\xff\xff", 5), "frame length beyond the body"},
  };
  // The limit is 10, so 11 bytes are one too many. The 4 GiB length breaks the limit too, yet is
  // expected to be reported as running beyond the body.
  for (const auto& c : cases) {
    auto read = ReadMessages(c.body, 10);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().what().find(c.error), std::string::npos) << c.name << ": " << read.error().what();
  }
}

TEST(FramingTest, Base64RoundTripsAndTakesConcatenatedPieces) {
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string("\0\xff\x80 binary", 10)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  }
  // A text-mode client may send each frame as a padded piece of its own.
  EXPECT_EQ(Base64Decode(Base64Encode("a") + Base64Encode("bc")), "abc");
  // In turn: missing padding, one character (6 bits, less than a byte), data after padding,
  // characters outside the alphabet, and a whole piece followed by a stray character.
  for (const char* bad : {"abc", "a===", "ab=c", "@@@@", "YQ==Y"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(FramingTest, ReadsTimeoutsAndEncodesTrailers) {
  EXPECT_EQ(ParseTimeout("5S"), 5s);
  EXPECT_EQ(ParseTimeout("100m"), 100ms);
  EXPECT_EQ(ParseTimeout("2H"), 2h);
  EXPECT_EQ(ParseTimeout("7n"), 7ns);
  // Units are case-sensitive, and nine digits are one more than gRPC allows.
  for (const char* bad : {"", "S", "5", "5s", "-5S", "123456789S", "5 S"}) {
    EXPECT_FALSE(ParseTimeout(bad)) << bad;
  }
  EXPECT_EQ(StatusTrailer(16, "token not present"), "grpc-status:16\r\ngrpc-message:token not present\r\n");
  // An empty message leaves out the grpc-message line altogether.
  EXPECT_EQ(StatusTrailer(0, ""), "grpc-status:0\r\n");
  // The space stays as it is, while é becomes its two UTF-8 bytes.
  EXPECT_EQ(PercentEncode("50% \r\nné"), "50%25 %0D%0An%C3%A9");
}

}  // namespace
}  // namespace tarvo::grpcweb
