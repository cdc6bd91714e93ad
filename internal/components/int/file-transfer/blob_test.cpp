// The parts of the block-blob layer that need no service: blob URLs, block
// ids and block sizes.
#include "internal/components/int/file-transfer/blob.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/components/int/file-transfer/ops.h"

namespace tarvo::kinds::file_transfer::blob {
namespace {

TEST(BlobURL, OnlyAbsoluteHttpURLsWithAHostAreTakenAndRefusalsNeverRepeatTheURL) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://acct.blob.example/c/b?sv=1&sig=SECRET", "https://acct.blob.example/c/b?sv=1&sig=SECRET"},
      {"http://127.0.0.1:10000/devstoreaccount1/c/b?sig=SECRET#frag", "http://127.0.0.1:10000/devstoreaccount1/c/b?sig=SECRET"},
      {"HTTPS://acct.blob.example/c/b", "HTTPS://acct.blob.example/c/b"},
      {"file:///etc/passwd?sig=SECRET", nullptr},
      {"ftp://acct.blob.example/c/b?sig=SECRET", nullptr},
      {"/c/b?sig=SECRET", nullptr},
      {"https:///c/b?sig=SECRET", nullptr},
      {"https://acct blob/c?sig=SECRET", nullptr},
      {"https://acct.blob.example/c/b?sig=SECRET\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseBlobURL(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().what().find("SECRET"), std::string::npos) << parsed.error().what();
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
      EXPECT_EQ(*parsed, c.want);
    }
  }
}

TEST(BlobURL, RequestParametersJoinTheSignaturesQuery) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://h/c/b?sv=1&sig=x", "https://h/c/b?sv=1&sig=x&comp=blocklist"},
      {"https://h/c/b", "https://h/c/b?comp=blocklist"},
      {"https://h/c/b?", "https://h/c/b?comp=blocklist"},
      {"https://h/c/b?sig=x&", "https://h/c/b?sig=x&comp=blocklist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithQuery(c.url, "comp=blocklist"), c.want);
  }
}

TEST(BlockIDs, AreBase64OfOneLengthAndDistinctForEveryBlockOfAnUpload) {
  const std::string prefix(32, 'a');
  std::set<std::string> seen;
  std::size_t length = BlockID(prefix, 0).size();
  for (std::int64_t i : {0, 1, 9, 10, 999, 1000, 49999}) {
    const std::string id = BlockID(prefix, i);
    EXPECT_EQ(id.size(), length);
    auto decoded = Base64Decode(id);
    ASSERT_TRUE(decoded.has_value()) << id;
    EXPECT_TRUE(decoded->starts_with(prefix));
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_NE(BlockID(prefix, 1), BlockID(std::string(32, 'b'), 1));
}

TEST(BlockSizes, StayAtTheDefaultUntilTheBlockLimitAndKeepEveryFileWithinIt) {
  EXPECT_EQ(BlockSizeFor(0), kDefaultBlockSize);
  EXPECT_EQ(BlockSizeFor(kDefaultBlockSize * kMaxBlocks), kDefaultBlockSize);
  for (std::int64_t size : {kDefaultBlockSize * kMaxBlocks + 1, std::int64_t{1} << 40, kMaxBlockSize * kMaxBlocks}) {
    SCOPED_TRACE(size);
    const std::int64_t block = BlockSizeFor(size);
    EXPECT_GT(block, kDefaultBlockSize);
    EXPECT_LE(block, kMaxBlockSize);
    EXPECT_LE((size + block - 1) / block, kMaxBlocks);
  }
}

TEST(ProgressThrottle, ReportsNothingWithinTheFirstPeriod) {
  ProgressThrottle throttle(std::chrono::hours(1));
  int reports = 0;
  for (int i = 0; i < 100; ++i) {
    throttle([&] { ++reports; });
  }
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace tarvo::kinds::file_transfer::blob
