/*
 * Checks the listing, digest, copy and move helpers against real directories. The copy and move
 * tests fill a source and a target directory, run the operation, and compare file contents on both
 * sides rather than the returned status alone. Most of them then call undo and look again, since
 * an undo is due after a failure as well as after a success.
 */
#include "internal/maps/resources/files/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/strings/strings.h"
#include "internal/maps/resources/resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::resources::files {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Digests serve as file names here because copy and move refuse a name that is not a 32-character
// lower-case hash.
const std::string kA = strings::Md5Hex("a");
const std::string kB = strings::Md5Hex("b");
const std::string kC = strings::Md5Hex("c");

// Every entry of the directory, hidden ones included.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // The iterator yields entries in no specified order, so sorting is what makes a comparison with
  // a literal list repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Member order matters: root is built first, because the initialisers of src and dst derive their
// paths from it.
struct Dirs {
  TempDir root;
  std::string src = root / "src";
  std::string dst = root / "dst";
  Dirs() {
    fs::create_directory(src);
    fs::create_directory(dst);
  }
};

TEST(MapHash, OnlyThirtyTwoLowerCaseHexCharacters) {
  EXPECT_TRUE(IsMapHash(kA));
  // Lengths 31 and 33 sit on either side of the limit, and 64 is the length of a SHA-256 name. The
  // last value has the right length, so only the character check can refuse it.
  for (const std::string& bad : {std::string(""), std::string("../../x"), std::string(31, 'a'), std::string(33, 'a'),
                                std::string(32, 'A'), std::string(64, 'a'), kA.substr(0, 31) + "/"}) {
    EXPECT_FALSE(IsMapHash(bad)) << bad;
    auto refused = ValidateMapHash("asset", bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().what().find("invalid asset hash"), std::string::npos);
  }
}

TEST(ListFilesInDir, RegularFilesSortedWithoutLinksOrDirectories) {
  Dirs d;
  WriteFile(d.src + "/" + kB, "b");
  WriteFile(d.src + "/" + kA, "a");
  fs::create_directory(d.src + "/sub");
  fs::create_symlink("/etc/passwd", d.src + "/" + kC);
  auto names = ListFilesInDir(d.src);
  ASSERT_TRUE(names);
  // The smaller and larger digest give the expected order without knowing which letter's digest
  // sorts first. The link bears a valid hash name and must still be absent.
  EXPECT_EQ(*names, (std::vector<std::string>{std::min(kA, kB), std::max(kA, kB)}));
  EXPECT_FALSE(ListFilesInDir(d.root / "missing"));
}

TEST(Md5HexOfFile, DigestOfBytesAndRefusesLinks) {
  Dirs d;
  WriteFile(d.src + "/f", "hello");
  EXPECT_EQ(*Md5HexOfFile(d.src + "/f"), strings::Md5Hex("hello"));
  // Read a buffer at a time: a file of several buffers and a part digests
  // as its bytes joined do, and an empty file as no bytes.
  std::string large;
  // The loop ends at the first size of 196615 bytes or more, three 64 KiB blocks and a part. The
  // numbers keep changing ("0,7919,15838,"), so a block that is repeated, lost or swapped alters
  // the digest.
  for (int i = 0; large.size() < 3 * 64 * 1024 + 7; ++i) {
    large += std::to_string(i * 7919) + ",";
  }
  WriteFile(d.src + "/large", large);
  EXPECT_EQ(*Md5HexOfFile(d.src + "/large"), strings::Md5Hex(large));
  WriteFile(d.src + "/empty", "");
  EXPECT_EQ(*Md5HexOfFile(d.src + "/empty"), strings::Md5Hex(""));
  fs::create_symlink(d.src + "/f", d.src + "/l");
  EXPECT_FALSE(Md5HexOfFile(d.src + "/l"));
}

TEST(CopyFiles, CopiesMissingKeepsExistingAndUndoRemovesOnlyItsOwn) {
  Dirs d;
  WriteFile(d.src + "/" + kA, "a");
  WriteFile(d.src + "/" + kB, "b");
  WriteFile(d.dst + "/" + kB, "already");
  // The second kA finds its target already placed by the first, and must neither fail the call nor
  // upset the undo.
  auto [undo, st] = CopyFiles(Context::Background(), {kA, kB, kA}, d.src, d.dst);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(ReadFile(d.dst + "/" + kA), "a");
  EXPECT_EQ(ReadFile(d.dst + "/" + kB), "already");
  EXPECT_EQ(ReadFile(d.src + "/" + kA), "a");  // the source stays
  undo();
  EXPECT_EQ(Entries(d.dst), std::vector<std::string>{kB});
  EXPECT_EQ(ReadFile(d.dst + "/" + kB), "already");
}

TEST(CopyFiles, FailuresPlaceNothingAndLeaveNoTemporary) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool linkSource;
  };
  // In each case kA is valid and comes first, so the failure is met when one file may already be
  // in place.
  const std::vector<Case> cases{
      {"a missing source", {kA, kC}, false},
      {"a name that is no hash", {kA, "../" + kB}, false},
      {"a source that is a link", {kA, kC}, true},
  };
  for (const auto& c : cases) {
    Dirs d;
    WriteFile(d.src + "/" + kA, "a");
    WriteFile(d.root / "outside", "secret");
    if (c.linkSource) {
      fs::create_symlink(d.root / "outside", d.src + "/" + kC);
    }
    auto [undo, st] = CopyFiles(Context::Background(), c.names, d.src, d.dst);
    EXPECT_FALSE(st) << c.name;
    undo();
    // Entries also reports hidden names, so a temporary left behind fails this check too.
    EXPECT_TRUE(Entries(d.dst).empty()) << c.name;
  }
}

TEST(CopyFiles, EndedContextStopsTheCopy) {
  Dirs d;
  WriteFile(d.src + "/" + kA, "a");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the result independent of timing.
  cancel();
  auto [undo, st] = CopyFiles(ctx, {kA}, d.src, d.dst);
  EXPECT_FALSE(st);
  undo();
  EXPECT_TRUE(Entries(d.dst).empty());
}

TEST(CopyFiles, ExistingTargetLinkIsNeitherFollowedNorReplaced) {
  Dirs d;
  WriteFile(d.src + "/" + kA, "a");
  WriteFile(d.root / "outside", "secret");
  fs::create_symlink(d.root / "outside", d.dst + "/" + kA);
  auto [undo, st] = CopyFiles(Context::Background(), {kA}, d.src, d.dst);
  // A link under the name counts as present, so the copy succeeds by skipping it.
  ASSERT_TRUE(st);
  undo();
  EXPECT_TRUE(fs::is_symlink(d.dst + "/" + kA));
  EXPECT_EQ(ReadFile(d.root / "outside"), "secret");
}

TEST(MoveFiles, MovesMissingLeavesExistingAndUndoMovesBack) {
  Dirs d;
  WriteFile(d.src + "/" + kA, "a");
  WriteFile(d.src + "/" + kB, "new b");
  WriteFile(d.dst + "/" + kB, "old b");
  auto [undo, st] = MoveFiles(Context::Background(), {kA, kB}, d.src, d.dst);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(ReadFile(d.dst + "/" + kA), "a");
  EXPECT_FALSE(fs::exists(d.src + "/" + kA));
  EXPECT_EQ(ReadFile(d.src + "/" + kB), "new b");  // not moved
  EXPECT_EQ(ReadFile(d.dst + "/" + kB), "old b");
  // Only kA was moved, so undo must return that one and leave both versions of kB alone.
  undo();
  EXPECT_EQ(ReadFile(d.src + "/" + kA), "a");
  EXPECT_EQ(Entries(d.dst), std::vector<std::string>{kB});
  EXPECT_EQ(ReadFile(d.dst + "/" + kB), "old b");
}

TEST(MoveFiles, RefusesLinksAndNamesThatAreNoHash) {
  Dirs d;
  WriteFile(d.root / "outside", "secret");
  fs::create_symlink(d.root / "outside", d.src + "/" + kA);
  auto [undo, st] = MoveFiles(Context::Background(), {kA}, d.src, d.dst);
  EXPECT_FALSE(st);
  auto [undo2, st2] = MoveFiles(Context::Background(), {"x"}, d.src, d.dst);
  EXPECT_FALSE(st2);
  EXPECT_TRUE(Entries(d.dst).empty());
}

}  // namespace
}  // namespace tarvo::maps::resources::files
