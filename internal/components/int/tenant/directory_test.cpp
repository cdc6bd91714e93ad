#include "internal/components/int/tenant/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "testing/support/temp_dir.h"

namespace tarvo::kinds::tenant {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(TenantDirectory, OnlyAPlainSegmentNamesADirectory) {
  struct Case {
    const char* name;
    bool plain;
  };
  for (const Case& c : {Case{"a", true}, Case{"tenant-1.b_c", true}, Case{"..x", true}, Case{"", false},
                        Case{".", false}, Case{"..", false}, Case{"../x", false}, Case{"a/b", false},
                        Case{"/abs", false}, Case{"a b", false}, Case{"a\nb", false}, Case{"é", false}}) {
    EXPECT_EQ(IsPlainSegment(c.name), c.plain) << "[" << c.name << "]";
  }

  // The parent inside a directory of the test's own, so that anything a
  // refused name made beside it would show.
  TempDir top;
  const std::string parent = top.file("p");
  fs::create_directory(parent);
  for (const char* refused : {"../x", "a/b", "..", ""}) {
    auto made = MakeTenantDirectory(parent, refused);
    ASSERT_FALSE(made.has_value()) << refused;
    EXPECT_EQ(std::string(made.error().what()), "failed to create tenantPath");
  }
  EXPECT_TRUE(fs::is_empty(parent));
  EXPECT_EQ(std::distance(fs::directory_iterator(top.path()), fs::directory_iterator()), 1);
}

TEST(TenantDirectory, EachIsNewPrivateAndUnderTheParent) {
  TempDir parent;
  const mode_t before = ::umask(0);
  auto first = MakeTenantDirectory(parent.path(), "a");
  auto second = MakeTenantDirectory(parent.path(), "a");
  ::umask(before);
  ASSERT_TRUE(first.has_value()) << first.error().what();
  ASSERT_TRUE(second.has_value()) << second.error().what();
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(parent.path()));
    EXPECT_EQ(fs::path(made).filename().string().rfind("a", 0), 0u) << made;
    EXPECT_GT(fs::path(made).filename().string().size(), 1u) << made;
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }

  auto missing = MakeTenantDirectory(parent.file("no-such-parent"), "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(std::string(missing.error().what()), "failed to create tenantPath");
}

TEST(TenantDirectory, RemovalTakesLinksNotTheirTargets) {
  TempDir outside;
  WriteFile(outside.file("precious"), "keep me");
  fs::create_directories(outside.file("tree/inner"));
  WriteFile(outside.file("tree/inner/file"), "keep me too");

  TempDir parent;
  auto made = MakeTenantDirectory(parent.path(), "t");
  ASSERT_TRUE(made.has_value());
  const std::string dir = *made;
  fs::create_directories(dir + "/cache/deep/er");
  WriteFile(dir + "/agent.json", "{}");
  WriteFile(dir + "/cache/deep/er/blob", "x");
  fs::create_symlink(outside.file("precious"), dir + "/file-link");
  fs::create_directory_symlink(outside.file("tree"), dir + "/cache/dir-link");
  fs::create_symlink(dir + "/nowhere", dir + "/dangling");

  ASSERT_TRUE(RemoveTree(dir).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(ReadFile(outside.file("precious")), "keep me");
  EXPECT_EQ(ReadFile(outside.file("tree/inner/file")), "keep me too");

  // Nothing there is no error; a link given as the directory is removed as
  // a link.
  EXPECT_TRUE(RemoveTree(dir).has_value());
  fs::create_directory_symlink(outside.file("tree"), parent.file("link"));
  EXPECT_TRUE(RemoveTree(parent.file("link")).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(parent.file("link"))));
  EXPECT_EQ(ReadFile(outside.file("tree/inner/file")), "keep me too");
}

}  // namespace
}  // namespace tarvo::kinds::tenant
