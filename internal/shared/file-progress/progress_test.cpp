// The size and modification time of a file, and the progress record's JSON
// form.
#include "internal/shared/file-progress/progress.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.h"

namespace tarvo::file_progress {
namespace {

using ojson = nlohmann::ordered_json;

TEST(FileProgressTest, SizeAndModificationTime) {
  tarvo::testing::TempDir dir;
  tarvo::testing::WriteFile(dir / "f", "12345");
  // utimensat takes the access time first and the modification time second. They differ so that
  // reading the wrong one would fail the test, and the nonzero nanoseconds show that the fraction
  // survives.
  struct timespec times[2] = {{1, 0}, {1'700'000'000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_EQ(*GetFileSize(dir / "f"), 5);
  EXPECT_EQ(*GetFileModifiedTime(dir / "f"), 1'700'000'000'123'456'789LL);
  EXPECT_EQ(*GetFileModifiedTimeString(dir / "f"), "1700000000123456789");
  auto size = GetFileSize(dir / "missing");
  ASSERT_FALSE(size.has_value());
  // The whole text is compared, which pins the order: prefix, operation, path, then the system's
  // message.
  EXPECT_EQ(size.error().what(), "failed to get the file size: stat " + (dir / "missing") + ": No such file or directory");
  auto time = GetFileModifiedTimeString(dir / "missing");
  ASSERT_FALSE(time.has_value());
  // The text variant must show the numeric variant's prefix at the very start, with nothing added
  // before it.
  EXPECT_TRUE(time.error().what().starts_with("failed to get the file modified time: ")) << time.error().what();
}

TEST(FileProgressTest, ProgressRecordsKeepTheirMemberOrder) {
  const FileDownloadUploadData data{0.5, 10, 100, 50, 50, 1, 2, 3, "/data/x"};
  const ojson j = data;
  // Comparing text rather than JSON values is what checks the member order. Speed is a double, so
  // 10 prints as 10.0.
  EXPECT_EQ(j.dump(),
            R"({"completed":0.5,"speed":10.0,"bytesTotal":100,"bytesCompleted":50,"bytesRemaining":50,"startTime":1,"elapsedDuration":2,"remainingDuration":3,"path":"/data/x"})");
  // Exact equality holds for the doubles because 0.5 and 10 have exact binary forms.
  EXPECT_EQ(j.get<FileDownloadUploadData>(), data);
}

}  // namespace
}  // namespace tarvo::file_progress
