#include "internal/flow/file-manager/file_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace tarvo::flow::filemanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tarvo::testing::ReadFile;
using TestDir = tarvo::testing::TempDir;

TEST(FlowFileManager, ListNamesFilesAndFoldersInByteOrder) {
  TestDir dir;
  tarvo::testing::WriteFile(dir / "b", "1");
  tarvo::testing::WriteFile(dir / "B", "1");
  tarvo::testing::WriteFile(dir / "a.js", "1");
  std::filesystem::create_directory(dir / "sub");
  auto names = List(dir.path());
  ASSERT_TRUE(names) << names.error().what();
  EXPECT_THAT(*names, ElementsAre("B", "a.js", "b", "sub"));

  TestDir empty;
  auto none = List(empty.path());
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_THAT(*none, IsEmpty());

  auto missing = List(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().what(), StartsWith("list failed to read directory: "));
  EXPECT_THAT(missing.error().what(), HasSubstr("No such file"));
}

TEST(FlowFileManager, WriteTruncatesCreatesAndNamesThePathOnFailure) {
  TestDir dir;
  const std::string path = dir / "map.json";
  tarvo::testing::WriteFile(path, "a much longer old content");
  ASSERT_TRUE(Write(path, "new"));
  EXPECT_EQ(ReadFile(path), "new");
  ASSERT_TRUE(Write(path, ""));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  const std::string fresh = dir / "fresh";
  const mode_t old = ::umask(022);
  ASSERT_TRUE(Write(fresh, "x"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string nested = dir / "no-such-dir/file";
  auto failed = Write(nested, "x");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().what(), StartsWith("write failed to create file " + nested + ": "));
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));

  // A name the new file cannot take: the failure is told and nothing of the
  // write is left beside it.
  const std::string taken = dir / "taken";
  std::filesystem::create_directory(taken);
  tarvo::testing::WriteFile(dir / "taken/inner", "kept");
  auto refused = Write(taken, "x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().what(), StartsWith("could not write to file " + taken + ": "));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "map.json", "taken"}));
  EXPECT_EQ(ReadFile(dir / "taken/inner"), "kept");
}

TEST(FlowFileManager, TempDirsAreNewPrivateAndUnderTMPDIR) {
  TestDir base;
  tarvo::testing::ScopedEnv env("TMPDIR", base.path());
  auto first = TempDir();
  auto second = TempDir();
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_NE(*first, *second);
  for (const std::string& path : {*first, *second}) {
    EXPECT_EQ(std::filesystem::path(path).parent_path(), base.path());
    const std::string name = std::filesystem::path(path).filename();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  tarvo::testing::ScopedEnv missing("TMPDIR", base / "missing");
  auto failed = TempDir();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().what(), StartsWith("tempDir failed to create directory: "));
}

}  // namespace
}  // namespace tarvo::flow::filemanager
