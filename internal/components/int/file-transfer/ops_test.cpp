#include "internal/components/int/file-transfer/ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.h"

namespace tarvo::kinds::file_transfer {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

TEST(FileTransferOps, ModesAndModeArgumentsMapOntoTheListingLayout) {
  EXPECT_EQ(ModeWord(S_IFREG | 0644), 420u);
  EXPECT_EQ(ModeWord(S_IFDIR | 0755), (1u << 31) + 493u);
  EXPECT_EQ(ModeWord(S_IFLNK | 0777), (1u << 27) + 511u);
  EXPECT_EQ(ModeWord(S_IFCHR | 0600), (1u << 26) + (1u << 21) + 384u);
  EXPECT_EQ(ModeWord(S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0700), (1u << 23) + (1u << 22) + (1u << 20) + 448u);

  struct Case {
    const char* text;
    std::optional<unsigned> mode;
  };
  const Case cases[] = {
      {"755", 0755},
      {"644", 0644},
      {"4755", 0755},        // the set-user-id bit of the listing layout is bit 23, not 04000
      {"40000755", S_ISUID | 0755},
      {"37777777777", 0777 | S_ISUID | S_ISGID | S_ISVTX},
      {"9", std::nullopt},
      {"", std::nullopt},
      {"0o755", std::nullopt},
      {"-1", std::nullopt},
      {"40000000000", std::nullopt},  // 33 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMode(c.text), c.mode);
  }
}

TEST(FileTransferOps, Base64IsStandardWithPadding) {
  for (std::string_view bytes : {"", "a", "ab", "abc", "\xff\x00\x10hello"}) {
    auto round = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, bytes);
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  for (std::string_view bad : {"%%%", "aGVsbG8", "aGVs bG8=", "aG=sbG8=", "aGVsbG8-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

TEST(FileTransferOps, ListingsDescribeEntriesInNameOrderWithoutFollowingLinks) {
  TempDir dir;
  WriteFile(dir / "b.txt", "12345");
  ::chmod((dir / "b.txt").c_str(), 0644);
  ::mkdir((dir / "a").c_str(), 0755);
  ::chmod((dir / "a").c_str(), 0755);
  ::symlink("b.txt", (dir / "c").c_str());
  auto listing = ListDirectory(dir.path(), "[]");
  ASSERT_TRUE(listing);
  auto doc = nlohmann::json::parse(*listing);
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0]["Name"], "a");
  EXPECT_EQ(doc[0]["Mode"], (1u << 31) + 493u);
  EXPECT_EQ(doc[0]["IsDir"], true);
  EXPECT_EQ(doc[1]["Name"], "b.txt");
  EXPECT_EQ(doc[1]["Size"], 5);
  EXPECT_EQ(doc[1]["Mode"], 420);
  EXPECT_EQ(doc[2]["Name"], "c");
  EXPECT_EQ(doc[2]["Size"], 5);  // the link's own length ("b.txt")
  EXPECT_EQ(doc[2]["Mode"].get<std::uint32_t>() & (1u << 27), 1u << 27);
  // Keys in the listing's order.
  EXPECT_EQ(listing->find("\"Name\""), 2u);
  EXPECT_LT(listing->find("\"Size\""), listing->find("\"Mode\""));
  EXPECT_LT(listing->find("\"ModTime\""), listing->find("\"IsDir\""));

  // One file named through a link is described as the file.
  auto one = DescribeFile(dir / "c");
  ASSERT_TRUE(one);
  auto single = nlohmann::json::parse(*one);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0]["Name"], "c");
  EXPECT_EQ(single[0]["Mode"], 420);

  TempDir empty;
  EXPECT_EQ(ListDirectory(empty.path(), "null").value(), "null");
  EXPECT_EQ(ListDirectory(empty.path(), "[]").value(), "[]");
  EXPECT_FALSE(ListDirectory(dir / "missing", "[]"));
  EXPECT_EQ(FileContent(""), R"({"Data":""})");
}

}  // namespace
}  // namespace tarvo::kinds::file_transfer
