/*
 * Runs SyncDirectory on a fresh temporary directory, on system directories and on paths that
 * cannot be opened as directories, checking the exact error texts.
 */
#include "corelib/fsync/fsync.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarvo::fsync {
namespace {

class SyncDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "fsync-XXXXXX";
    // mkdtemp writes the chosen name over the X's in tmpl itself, so dir_ can only be set
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first; where a test made none, the
    // failed remove does no harm.
    std::remove((dir_ + "/file").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(SyncDirectoryTest, FlushesAnExistingDirectory) {
  auto synced = SyncDirectory(dir_);
  EXPECT_TRUE(synced) << synced.error().what();
  EXPECT_TRUE(SyncDirectory("/"));
  // /proc cannot flush a directory (EINVAL): nothing to do, so no failure.
  const auto proc = SyncDirectory("/proc");
  EXPECT_TRUE(proc) << proc.error().what();
}

TEST_F(SyncDirectoryTest, ReportsWhatCannotBeOpenedAsADirectory) {
  std::FILE* file = std::fopen((dir_ + "/file").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  struct Case {
    std::string dir, want;
  };
  // Both cases fail at open: O_DIRECTORY turns the plain file away before any flush.
  for (const Case& c : {Case{dir_ + "/missing", "failed to open directory " + dir_ + "/missing: No such file or directory"},
                        Case{dir_ + "/file", "failed to open directory " + dir_ + "/file: Not a directory"}}) {
    auto synced = SyncDirectory(c.dir);
    ASSERT_FALSE(synced) << c.dir;
    EXPECT_EQ(synced.error().what(), c.want);
  }
}

}  // namespace
}  // namespace tarvo::fsync
