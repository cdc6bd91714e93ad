#include "corelib/http/body_streambuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::http {
namespace {

// A body that hands out its pieces one read at a time, then fails once
// (when it has a failure) and is at its end after that.
class PiecesBody final : public Reader {
 public:
  PiecesBody(std::vector<std::string> pieces, bool fails) : pieces_(std::move(pieces)), fails_(fails) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    ++reads;
    if (next_ < pieces_.size()) {
      const std::string& piece = pieces_[next_++];
      const std::size_t k = std::min(n, piece.size());
      std::memcpy(buf, piece.data(), k);
      return k;
    }
    if (fails_) {
      fails_ = false;
      return Fail(Error("connection reset"));
    }
    return std::size_t{0};
  }

  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool fails_;
};

std::string ReadAllOf(std::istream& in) { return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}; }

TEST(BodyStreamBuf, ReadsEveryPieceToTheEndOfTheBody) {
  PiecesBody body({"ab", "", "cde"}, false);
  // An empty read is the end of the data: what follows it is not read.
  BodyStreamBuf buf(body, BodyStreamBuf::OnError::kEnd);
  std::istream in(&buf);
  EXPECT_EQ(ReadAllOf(in), "ab");
  EXPECT_FALSE(buf.error().has_value());

  PiecesBody whole({"ab", "cde"}, false);
  BodyStreamBuf all(whole, BodyStreamBuf::OnError::kBad);
  std::istream rest(&all);
  EXPECT_EQ(ReadAllOf(rest), "abcde");
  EXPECT_FALSE(rest.bad());
  EXPECT_FALSE(all.error().has_value());
}

TEST(BodyStreamBuf, AFailedReadEndsTheStreamOrMakesItBadAndIsKept) {
  {
    PiecesBody body({"abc"}, true);
    BodyStreamBuf buf(body, BodyStreamBuf::OnError::kEnd);
    std::istream in(&buf);
    EXPECT_EQ(ReadAllOf(in), "abc");
    EXPECT_FALSE(in.bad());
    ASSERT_TRUE(buf.error().has_value());
    EXPECT_EQ(buf.error()->what(), "connection reset");
    // The end stays: the body is not read again.
    const int reads = body.reads;
    in.clear();
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_EQ(body.reads, reads);
  }
  {
    PiecesBody body({"abc"}, true);
    BodyStreamBuf buf(body, BodyStreamBuf::OnError::kBad);
    std::istream in(&buf);
    std::string read(3, '\0');
    ASSERT_TRUE(in.read(read.data(), 3));
    EXPECT_EQ(read, "abc");
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(in.bad());
    ASSERT_TRUE(buf.error().has_value());
    EXPECT_EQ(buf.error()->what(), "connection reset");
  }
}

}  // namespace
}  // namespace tarvo::http
