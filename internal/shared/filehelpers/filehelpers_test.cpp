#include "internal/shared/filehelpers/filehelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace tarvo::filehelpers {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::StartsWith;

// True for "." followed by a version-4 UUID in canonical lower-case form.
bool IsHiddenUUID4(const std::string& name) {
  if (name.size() != 37 || name[0] != '.') {
    return false;
  }
  const std::string u = name.substr(1);
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f');
    if (dash ? u[i] != '-' : !hex) {
      return false;
    }
  }
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HiddenNameTest, PrefixRules) {
  const struct {
    std::string path;
    std::string added;
    std::string removed;
    bool hidden;
  } cases[] = {
      {"/a/b.txt", "/a/.b.txt", "/a/b.txt", false},
      {"/a/.b.txt", "/a/.b.txt", "/a/b.txt", true},
      {"/a/..b", "/a/..b", "/a/.b", true},
      {"b.txt", ".b.txt", "b.txt", false},
      {"/a/b/", "/a/.b", "/a/b", false},
      {"/a/.d/f", "/a/.d/.f", "/a/.d/f", false},  // only the base name counts
      {".", ".", ".", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddHiddenPrefix(c.path), c.added) << c.path;
    EXPECT_EQ(RemoveHiddenPrefix(c.path), c.removed) << c.path;
    EXPECT_EQ(IsHiddenFile(c.path), c.hidden) << c.path;
  }
}

TEST(ReservedKeyTest, OnlyModifiedTime) {
  EXPECT_TRUE(IsFileAttributeReserved("modified_time"));
  for (const char* key : {"", "user.bm.modified_time", "Modified_time", "modified_time ", "owner"}) {
    EXPECT_FALSE(IsFileAttributeReserved(key)) << key;
  }
}

TEST(FileHelpersTest, DoesFileExist) {
  TempDir dir;
  WriteFile(dir / "f", "");
  EXPECT_TRUE(DoesFileExist(dir / "f"));
  EXPECT_TRUE(DoesFileExist(dir.path()));
  EXPECT_FALSE(DoesFileExist(dir / "missing"));
  EXPECT_FALSE(DoesFileExist(dir / "f/below-a-file"));
}

TEST(FileHelpersTest, UnhideFile) {
  TempDir dir;
  WriteFile(dir / ".x", "x");
  auto unhidden = UnhideFile(dir / ".x");
  ASSERT_TRUE(unhidden) << unhidden.error().what();
  EXPECT_EQ(*unhidden, dir / "x");
  EXPECT_EQ(ReadFile(dir / "x"), "x");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"x"});

  auto missing = UnhideFile(dir / ".missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().what(), StartsWith("error renaming file: "));
  EXPECT_EQ(missing.error().what(), "error renaming file: rename " + (dir / ".missing") + " " + (dir / "missing") +
                                        ": No such file or directory");
}

TEST(AtomicWriteTest, CreatesAndReplacesWithoutLeavingTemporaryFiles) {
  TempDir dir;
  const std::string target = dir / "group.json";
  ASSERT_TRUE(AtomicWriteToFile(target, "first"));
  EXPECT_EQ(ReadFile(target), "first");

  struct stat before{};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const std::string big(200 * 1024, 'z');  // more than one buffer
  ASSERT_TRUE(AtomicWriteToFile(target, big));
  EXPECT_EQ(ReadFile(target), big);
  struct stat after{};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, not rewritten in place";
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"group.json"});

  ASSERT_TRUE(AtomicWriteToFile(target, ""));
  EXPECT_EQ(ReadFile(target), "");
}

TEST(AtomicWriteTest, FromReaderLeavesTheStreamUsable) {
  TempDir dir;
  std::istringstream in("streamed content");
  ASSERT_TRUE(AtomicWriteToFileFromReader(dir / "t", in));
  EXPECT_EQ(ReadFile(dir / "t"), "streamed content");
  EXPECT_TRUE(in.eof());
  in.clear();
  in.seekg(0);
  std::string again;
  std::getline(in, again);
  EXPECT_EQ(again, "streamed content");
}

TEST(AtomicWriteTest, TemporaryNameIsAHiddenUUID) {
  TempDir dir;
  // A directory in place of the target makes the final move fail, so the
  // temporary file stays and its name can be checked.
  std::filesystem::create_directory(dir / "t");
  WriteFile(dir / "t/keep", "");
  auto st = AtomicWriteToFile(dir / "t", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), StartsWith("failed to move temporary file into place: "));
  std::vector<std::string> names = Entries(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(IsHiddenUUID4(names[0])) << names[0];
  EXPECT_EQ(names[1], "t");
}

TEST(AtomicWriteTest, MissingDirectoryFails) {
  TempDir dir;
  auto st = AtomicWriteToFile(dir / "none/t", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), StartsWith("failed to create temporary file: open " + dir.path() + "/none/."));
}

// A named temporary left behind by an interrupted write (here with wider
// permission bits, or as a symbolic link to a file elsewhere) is replaced by
// a new file of the write's own: the target never gets the leftover's mode,
// and the file the link points to is never written.
TEST(AtomicWriteTest, NamedTemporaryIsAlwaysANewFileWithTheGivenMode) {
  TempDir dir;
  const std::string target = dir / "group.json";
  const std::string temporary = dir / "group.bak.json";
  const std::string elsewhere = dir / "elsewhere";
  WriteFile(elsewhere, "untouched");
  const struct {
    const char* name;
    std::function<void()> leave;
  } leftovers[] = {
      {"nothing", [] {}},
      {"a readable file",
       [&] {
         WriteFile(temporary, "half written");
         ::chmod(temporary.c_str(), 0666);
       }},
      {"a symbolic link", [&] { std::filesystem::create_symlink(elsewhere, temporary); }},
  };
  const ::mode_t old_mask = ::umask(0);
  for (const auto& leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    std::filesystem::remove(temporary);
    leftover.leave();
    std::istringstream in(std::string("{\"secret\": 1}"));
    AtomicWriteOptions options;
    options.mode = 0600;
    options.temporary = temporary;
    ASSERT_TRUE(WriteFileAtomically(target, in, options));
    EXPECT_EQ(ReadFile(target), "{\"secret\": 1}");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    EXPECT_EQ(ReadFile(elsewhere), "untouched");
  }
  ::umask(old_mask);
}

TEST(AtomicWriteTest, FailedStepIsToldAndTheTargetKept) {
  TempDir dir;
  const std::string target = dir / "t";
  WriteFile(target, "old");
  std::vector<std::pair<std::string, std::string>> moves;
  AtomicWriteOptions options{.mode = 0600, .temporary = dir / "t.tmp", .move = [&](const std::string& from,
                                                                                   const std::string& to) -> Status {
    moves.emplace_back(from, to);
    return Fail("no room at the inn");
  }};
  AtomicWriteStep step = AtomicWriteStep::kCreate;
  std::istringstream in("new");
  auto moved = WriteFileAtomically(target, in, options, &step);
  ASSERT_FALSE(moved);
  EXPECT_EQ(step, AtomicWriteStep::kMove);
  EXPECT_EQ(moved.error().what(), "no room at the inn");  // the move's error, unchanged
  EXPECT_EQ(moves, (std::vector<std::pair<std::string, std::string>>{{dir / "t.tmp", target}}));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(dir / "t.tmp"), "new");  // flushed whole before the move

  options.temporary = dir / "none/t.tmp";
  std::istringstream again("new");
  auto created = WriteFileAtomically(target, again, options, &step);
  ASSERT_FALSE(created);
  EXPECT_EQ(step, AtomicWriteStep::kCreate);
  EXPECT_EQ(created.error().what(), "open " + (dir / "none/t.tmp") + ": No such file or directory");
  EXPECT_EQ(ReadFile(target), "old");
}

// A source read in small pieces: every piece lands in the file, and the
// source's error fails the write unchanged, with the target kept and the
// temporary file removed when the caller asks.
TEST(AtomicWriteTest, ReadFunctionSourceIsWrittenWholeOrNotAtAll) {
  TempDir dir;
  const std::string target = dir / "t";
  WriteFile(target, "old");
  const std::string content = "0123456789abcdef";
  auto source = [&](std::size_t fail_at) {
    return [&content, fail_at, at = std::size_t{0}](char* buf, std::size_t n) mutable -> Result<std::size_t> {
      if (at == fail_at) {
        return Fail("download cut short");
      }
      const std::size_t got = std::min({n, std::size_t{3}, content.size() - at});
      content.copy(buf, got, at);
      at += got;
      return got;
    };
  };
  AtomicWriteOptions options{.mode = 0600, .temporary = dir / ".t.part"};
  AtomicWriteStep step = AtomicWriteStep::kCreate;
  auto failed = WriteFileAtomically(target, ReadFunction(source(6)), options, &step);
  ASSERT_FALSE(failed);
  EXPECT_EQ(step, AtomicWriteStep::kWrite);
  EXPECT_EQ(failed.error().what(), "download cut short");
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(dir / ".t.part"), "012345");  // kept unless asked otherwise

  options.remove_temporary_on_failure = true;
  ASSERT_FALSE(WriteFileAtomically(target, ReadFunction(source(9)), options));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"t"});

  ASSERT_TRUE(WriteFileAtomically(target, ReadFunction(source(content.size() + 1)), options));
  EXPECT_EQ(ReadFile(target), content);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"t"});
}

TEST(WriteNewFileTest, MakesOnlyNewFilesAndLeavesOthersAlone) {
  TempDir dir;
  const std::string path = dir / "new";
  bool created = false;
  ASSERT_TRUE(WriteNewFile(path, "content", 0600, &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(ReadFile(path), "content");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = WriteNewFile(path, "other", 0600, &created);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrFileExists));
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFile(path), "content");

  auto nowhere = WriteNewFile(dir / "none/new", "x", 0600, &created);
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(nowhere.error().is(ErrFileExists));
  EXPECT_FALSE(created);
  EXPECT_EQ(nowhere.error().what(), "open " + (dir / "none/new") + ": No such file or directory");
}

class MIMETypeTest : public ::testing::Test {
 protected:
  int Open(const std::string& name, const std::string& content, int flags = O_RDONLY) {
    const std::string path = dir_ / name;
    WriteFile(path, content);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(MIMETypeTest, SniffsContentAndRewinds) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const struct {
    std::string name;
    std::string content;
    std::string want;
  } cases[] = {
      {"image.bin", png, "image/png"},
      {"notes", "plain words in a file\n", "text/plain"},
      {"doc.txt", std::string("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"), "application/pdf"},
  };
  for (const auto& c : cases) {
    const int fd = Open(c.name, c.content);
    MIMEType got = GetFileMIMEType(fd);
    EXPECT_TRUE(got.status) << c.name;
    EXPECT_EQ(got.type, c.want) << c.name;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << c.name << ": back at the start";
  }
}

TEST_F(MIMETypeTest, ReadsAtMostTheLimitAndRewinds) {
  const int fd = Open("large", std::string(kMIMEReadLimit + 4096, 'a'));
  MIMEType got = GetFileMIMEType(fd);
  EXPECT_TRUE(got.status);
  EXPECT_EQ(got.type, "text/plain");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
}

TEST_F(MIMETypeTest, UnreadableDescriptorGivesErrorAndFallbackType) {
  const int fd = Open("w", "data", O_WRONLY);
  MIMEType got = GetFileMIMEType(fd);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().what(), "read: Bad file descriptor");
  EXPECT_EQ(got.type, "application/octet-stream");
}

}  // namespace
}  // namespace tarvo::filehelpers
