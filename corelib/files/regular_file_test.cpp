/*
 * Exercises the file readers on real objects in a temporary directory and on the kernel's /dev and
 * /proc, comparing whole contents or exact error texts. The first tests read by path; the later
 * ones take a descriptor and pass it to FdReader or RereadFile, which leave it open for their
 * caller. Nothing here needs a second thread: the cases that could wait are built so that a
 * correct reader returns at once.
 */
#include "corelib/files/regular_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <istream>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace tarvo::files {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(ReadRegularFileTest, ReadsRegularFilesAndLinksToThem) {
  TempDir dir;
  const std::string file = dir / "f";
  // 307207 bytes; the odd 7 keeps the size from being a multiple of a power-of-two buffer, so the
  // last read is a short one.
  const std::string big(300 * 1024 + 7, 'x');  // several reads
  WriteFile(file, big);
  // The target is relative, so it is resolved from the link's own directory and not from the
  // test's working directory.
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  WriteFile(dir / "empty", "");
  // "?" differs from each expected content, so a failed read shows as a mismatch, even for the
  // empty file, where a fallback of "" would hide it.
  EXPECT_EQ(ReadRegularFile(file).value_or("?"), big);
  EXPECT_EQ(ReadRegularFile(dir / "link").value_or("?"), big);
  EXPECT_EQ(ReadRegularFile(dir / "empty").value_or("?"), "");
}

// A FIFO without a writer, a device whose reads never end, a socket and a
// directory are refused at once, before or without any read.
TEST(ReadRegularFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The type check has to look at what the link leads to, and the error still names the link.
  ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
  const std::string socket_path = dir / "sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the last zero of addr{} as the terminator.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // bind is what creates the socket's entry in the directory; no listen is needed for it to be
  // found there.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  // Only the missing file fails in the stat step; the others exist and get as far as the check of
  // their type, hence "open" in their texts.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {dir / "to-fifo", "open " + (dir / "to-fifo") + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {socket_path, "open " + socket_path + ": not a regular file"},
      {dir.path(), "open " + dir.path() + ": not a regular file"},
      {dir / "missing", "stat " + (dir / "missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto content = ReadRegularFile(c.path);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().what(), c.want);
  }
  ::close(sock);
}

TEST(ReadRegularFileTest, EndedContextStopsTheRead) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  // Cancelled before the call, so the outcome does not hang on timing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto content = ReadRegularFile(dir / "f", ctx);
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().is(core::ErrCanceled)) << content.error().what();
  // The same file reads well under a live context, which shows that the error above came from the
  // context alone.
  EXPECT_EQ(ReadRegularFile(dir / "f", Context::Background()).value_or("?"), "content");
}

TEST(ReadRegularFileTest, OpenedFileReadsBlockingThroughTheStreamBuffer) {
  TempDir dir;
  WriteFile(dir / "f", "line one\nline two\n");
  auto fd = OpenRegularFile(dir / "f");
  ASSERT_TRUE(fd) << fd.error().what();
  // The reader only borrows the descriptor, so fd must be declared before it and outlive both
  // reader and stream.
  FdReader reader(fd->get());
  std::istream in(&reader);
  std::string first;
  std::string second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "line one");
  EXPECT_EQ(second, "line two");
}

// The content at each read, whatever it was before: longer than the kept
// buffer, then shorter, then the kernel's own file that is written afresh at
// every read.
TEST(RereadFileTest, ReadsTheWholeFileAgainFromItsStartEveryTime) {
  TempDir dir;
  const std::string file = dir / "f";
  WriteFile(file, "first");
  auto fd = OpenRegularFile(file);
  ASSERT_TRUE(fd.has_value());
  std::string content;
  const std::string longer(40 * 1024 + 3, 'y');  // past the first buffer, twice
  for (const std::string& text : {std::string("first"), longer, std::string("short")}) {
    // The descriptor stays open across the rewrites, so this relies on WriteFile changing the file
    // in place; a new file renamed over it would leave fd on the old content.
    WriteFile(file, text);
    ASSERT_TRUE(RereadFile(*fd, file, content).has_value());
    // In the last round the content goes from 40963 bytes to 5, so a tail left from the round
    // before would show here.
    EXPECT_EQ(content, text);
  }
  auto status = OpenRegularFile("/proc/self/stat");
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(RereadFile(*status, "/proc/self/stat", content).has_value());
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(content.rfind(std::to_string(::getpid()) + " (", 0), 0u) << content;
  EXPECT_EQ(content.back(), '\n');
}

TEST(RereadFileTest, AFailedReadNamesThePath) {
  TempDir dir;
  // Opened directly because OpenRegularFile refuses directories; the open succeeds and it is the
  // read that fails, with EISDIR.
  UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(directory.get(), 0);
  std::string content = "stale";
  auto read = RereadFile(directory, "the-dir", content);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(std::string(read.error().what()), "read the-dir: " + std::string(std::strerror(EISDIR)));
  // A failed read must not leave the earlier content to be taken for fresh.
  EXPECT_TRUE(content.empty());
}

}  // namespace
}  // namespace tarvo::files
