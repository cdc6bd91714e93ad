/*
 * Checks the poller against real files in a temporary directory. Most tests call Poll() by hand,
 * so a listing happens exactly where the test asks for one and no thread or interval is involved;
 * the last one runs Start on a second thread and reads Output(). Each Poll makes its listing the
 * base of the next, so the steps inside a test build on each other and cannot be reordered. Texts
 * turns the items into strings, so one matcher checks kind, paths, order and the absence of
 * anything else.
 */
#include "internal/shared/filehelpers/polling_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace tarvo::filehelpers {
namespace {

using testing::TempDir;
using testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const char* KindName(ChangeKind k) {
  switch (k) {
    case ChangeKind::kCreate: return "create";
    case ChangeKind::kWrite: return "write";
    case ChangeKind::kRemove: return "remove";
    case ChangeKind::kRename: return "rename";
    case ChangeKind::kChmod: return "chmod";
    case ChangeKind::kMove: return "move";
  }
  return "?";
}

// The changes of one poll as "kind path" (or "kind old->new") texts, leaving
// out the changes of the directories named in skip (their times change with
// every entry added or removed).
std::vector<std::string> Texts(const std::vector<PollItem>& items, const std::vector<std::string>& skip = {}) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // Errors are turned into text before skip is looked at, so an unexpected listing error fails
    // the match instead of vanishing.
    if (const auto* err = std::get_if<Error>(&item)) {
      out.push_back("error " + err->what());
      continue;
    }
    const Change& c = std::get<Change>(item);
    // Only the new path is compared: a rename out of a skipped path still shows.
    if (std::find(skip.begin(), skip.end(), c.path) != skip.end()) {
      continue;
    }
    std::string text = std::string(KindName(c.kind)) + " ";
    if (!c.old_path.empty()) {
      text += c.old_path + "->";
    }
    out.push_back(text + c.path);
  }
  return out;
}

// Writes with a modification time clearly after the previous one, so that
// the change is seen even on file systems with coarse times.
void Rewrite(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The first entry is the access time, the second the modification time. A file just written at
  // 100.7 s gets 110.0 s: dropping the fraction never undoes the ten seconds added.
  const struct timespec times[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PollingWatcherTest : public ::testing::Test {
 protected:
  // Declared before the watcher, so it is destroyed after it and the directory outlives the
  // watching.
  TempDir dir_;
  PollingWatcher watcher_;
};

TEST_F(PollingWatcherTest, AddingReportsNothingAndMissingPathsFail) {
  WriteFile(dir_ / "a", "");
  ASSERT_TRUE(watcher_.Add(dir_.path(), false));
  // The file was there before Add, so it belongs to the base and is not a create.
  EXPECT_THAT(Texts(watcher_.Poll()), IsEmpty());

  auto st = watcher_.Add(dir_ / "missing", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "stat " + (dir_ / "missing") + ": No such file or directory");
  EXPECT_THAT(Texts(watcher_.Poll()), IsEmpty());
}

TEST_F(PollingWatcherTest, FileLifecycleInAWatchedDirectory) {
  ASSERT_TRUE(watcher_.Add(dir_.path(), false));
  const std::string f = dir_ / "f";
  const std::vector<std::string> skip = {dir_.path()};

  WriteFile(f, "1");
  EXPECT_THAT(Texts(watcher_.Poll(), skip), ElementsAre("create " + f));
  Rewrite(f, "22");
  EXPECT_THAT(Texts(watcher_.Poll(), skip), ElementsAre("write " + f));
  // Changes the mode but neither size nor modification time, which is what separates a chmod from
  // a write.
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  EXPECT_THAT(Texts(watcher_.Poll(), skip), ElementsAre("chmod " + f));
  std::filesystem::remove(f);
  EXPECT_THAT(Texts(watcher_.Poll(), skip), ElementsAre("remove " + f));
  // The removal is reported once: the listing before this one already lacks the file.
  EXPECT_THAT(Texts(watcher_.Poll(), skip), IsEmpty());
}

TEST_F(PollingWatcherTest, RecursiveOrOnlyDirectEntries) {
  std::filesystem::create_directories(dir_ / "sub");
  // Two watchers see the same change, so only the recursive flag can explain the different
  // results.
  PollingWatcher deep;
  ASSERT_TRUE(watcher_.Add(dir_.path(), false));
  ASSERT_TRUE(deep.Add(dir_.path(), true));

  WriteFile(dir_ / "sub/nested", "");
  const std::vector<std::string> skip = {dir_.path(), dir_ / "sub"};
  EXPECT_THAT(Texts(watcher_.Poll(), skip), IsEmpty());
  EXPECT_THAT(Texts(deep.Poll(), skip), ElementsAre("create " + (dir_ / "sub/nested")));
}

TEST_F(PollingWatcherTest, RenamesAndMovesArePaired) {
  std::filesystem::create_directories(dir_ / "sub");
  // Both files are empty, so their size cannot tell which one was renamed.
  WriteFile(dir_ / "x", "");
  WriteFile(dir_ / "m", "");
  ASSERT_TRUE(watcher_.Add(dir_.path(), true));
  const std::vector<std::string> skip = {dir_.path(), dir_ / "sub"};

  std::filesystem::rename(dir_ / "x", dir_ / "y");
  EXPECT_THAT(Texts(watcher_.Poll(), skip), ElementsAre("rename " + (dir_ / "x") + "->" + (dir_ / "y")));
  // The name stays and the directory changes, which makes it a move; above, the name changed
  // within one directory.
  std::filesystem::rename(dir_ / "m", dir_ / "sub/m");
  EXPECT_THAT(Texts(watcher_.Poll(), skip), ElementsAre("move " + (dir_ / "m") + "->" + (dir_ / "sub/m")));

  // Out of the watched tree it is a removal.
  TempDir elsewhere;
  // The new path is under no watched path, so the listing only shows the old one missing. The
  // rename needs both temporary directories on one file system.
  std::filesystem::rename(dir_ / "y", elsewhere / "y");
  EXPECT_THAT(Texts(watcher_.Poll(), skip), ElementsAre("remove " + (dir_ / "y")));
}

TEST_F(PollingWatcherTest, WatchedFileGoneAndBackAndReplaced) {
  const std::string f = dir_ / "group.json";
  WriteFile(f, "1");
  ASSERT_TRUE(watcher_.Add(f, false));

  std::filesystem::remove(f);
  EXPECT_THAT(Texts(watcher_.Poll()), ElementsAre("remove " + f));
  EXPECT_THAT(Texts(watcher_.Poll()), IsEmpty());
  WriteFile(f, "2");
  EXPECT_THAT(Texts(watcher_.Poll()), ElementsAre("create " + f));

  // Replaced by a rename from a temporary file: same size, new file.
  WriteFile(dir_ / ".tmp", "3");
  // No poll runs between the two steps, and the path exists in both listings, so this is one write
  // rather than a remove and a create.
  std::filesystem::rename(dir_ / ".tmp", f);
  EXPECT_THAT(Texts(watcher_.Poll()), ElementsAre("write " + f));
}

TEST_F(PollingWatcherTest, RemoveForgetsWhatIsNoLongerCovered) {
  std::filesystem::create_directories(dir_ / "sub");
  ASSERT_TRUE(watcher_.Add(dir_.path(), false));
  // From here sub is covered twice: as an entry of its parent and as a watched path of its own.
  ASSERT_TRUE(watcher_.Add(dir_ / "sub", false));
  WriteFile(dir_ / "sub/f", "");
  WriteFile(dir_ / "g", "");
  auto files = watcher_.WatchedFiles();
  // WatchedFiles answers from the last listing and does not look at the disk.
  EXPECT_FALSE(files.contains(dir_ / "sub/f")) << "not listed yet";
  (void)watcher_.Poll();
  files = watcher_.WatchedFiles();
  EXPECT_TRUE(files.contains(dir_ / "sub/f"));
  EXPECT_FALSE(files.at(dir_ / "g").is_dir);
  EXPECT_EQ(files.at(dir_ / "g").name, "g");
  EXPECT_TRUE(files.at(dir_ / "sub").is_dir);

  ASSERT_TRUE(watcher_.Remove(dir_ / "sub", false));
  files = watcher_.WatchedFiles();
  EXPECT_FALSE(files.contains(dir_ / "sub/f"));
  EXPECT_TRUE(files.contains(dir_ / "sub")) << "still an entry of the watched directory";
  // The remaining watch is not recursive, so a new file inside sub must go unnoticed.
  WriteFile(dir_ / "sub/h", "");
  EXPECT_THAT(Texts(watcher_.Poll(), {dir_.path(), dir_ / "sub"}), IsEmpty());

  ASSERT_TRUE(watcher_.Remove(dir_.path(), true));
  EXPECT_THAT(watcher_.WatchedFiles(), IsEmpty());
  EXPECT_TRUE(watcher_.Remove(dir_ / "never-added", false));
}

TEST_F(PollingWatcherTest, StartPollsUntilClosed) {
  // Start blocks while it polls, so accepting this interval would hang the test here.
  EXPECT_FALSE(watcher_.Start(std::chrono::nanoseconds(0)));
  ASSERT_TRUE(watcher_.Add(dir_.path(), false));
  std::jthread poller([&] { EXPECT_TRUE(watcher_.Start(std::chrono::milliseconds(10))); });
  struct Closer {
    PollingWatcher& w;
    ~Closer() { w.Close(); }  // before the poller is joined, also when an assertion returns early
  } closer{watcher_};
  // Without this wait the second Start could come first, and then it would be the one to block.
  ASSERT_TRUE(watcher_.WaitStarted(Context::Background()));
  EXPECT_FALSE(watcher_.Start(std::chrono::milliseconds(10))) << "already polling";

  // One deadline shared by all the receives below, not ten seconds for each.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  // Drops errors and changes of other paths, such as the directory's own write, until the wanted
  // path comes.
  auto receive_until = [&](const std::string& path) {
    while (auto item = watcher_.Output().receive(ctx)) {
      if (const auto* c = std::get_if<Change>(&*item); c != nullptr && c->path == path) {
        return c->kind;
      }
    }
    ADD_FAILURE() << "nothing for " << path << " within the deadline";
    // Differs from the kinds expected below, so the comparison fails too.
    return ChangeKind::kRemove;
  };
  WriteFile(dir_ / "f", "");
  EXPECT_EQ(receive_until(dir_ / "f"), ChangeKind::kCreate);

  // Fed changes go out through the same output.
  std::jthread feeder([&] { EXPECT_TRUE(watcher_.Feed(ctx, Change{ChangeKind::kWrite, "fed", {}, std::nullopt})); });
  EXPECT_EQ(receive_until("fed"), ChangeKind::kWrite);
  feeder.join();

  WriteFile(dir_ / "g", "");  // a poll may now be waiting to hand this over
  // Must end a Start that is blocked on a full output, or the join below never returns. Closer and
  // the watcher's destructor close again later, so a repeated Close has to do no harm.
  watcher_.Close();
  poller.join();
  EXPECT_FALSE(watcher_.Output().receive(ctx)) << "closed, queued changes dropped";
  EXPECT_FALSE(watcher_.Feed(ctx, Change{}));
  EXPECT_FALSE(watcher_.WaitStarted(ctx));
  EXPECT_TRUE(watcher_.Start(std::chrono::milliseconds(10))) << "after Close, Start returns at once";
}

}  // namespace
}  // namespace tarvo::filehelpers
