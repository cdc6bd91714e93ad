#include "internal/shared/filehelpers/watcher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::filehelpers {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;
using ::testing::HasSubstr;

constexpr auto kEventDeadline = 10s;

TEST(FileOperationTest, StringEqualsContains) {
  const struct {
    std::uint32_t bits;
    std::string text;
  } cases[] = {
      {0, ""},
      {1, "CREATE"},
      {3, "CREATE|WRITE"},
      {8, "RENAME"},
      {31, "CREATE|WRITE|REMOVE|RENAME|CHMOD"},
      {32 | 4, "REMOVE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileOperation(c.bits).String(), c.text) << c.bits;
  }
  const FileOperation both = FileOperation::CREATE | FileOperation::WRITE;
  EXPECT_TRUE(both.Equals(FileOperation(3)));
  EXPECT_FALSE(both.Equals(FileOperation::CREATE));
  EXPECT_TRUE(both.Contains(FileOperation::WRITE));
  EXPECT_TRUE(both.Contains(FileOperation()));
  EXPECT_FALSE(both.Contains(FileOperation::WRITE | FileOperation::CHMOD));
  EXPECT_EQ(FileOperation::CHMOD.bits(), 16u);
}

class WatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileWatcher> New(FileWatcher::Duration poll = 100ms, FileWatcher::Duration missing = 100ms) {
    return FileWatcher::NewFileWatcher(ctx_, log_, poll, missing);
  }

  // The next event not about one of the directories in skip (a directory's
  // own times change with its entries), waiting at most kEventDeadline.
  std::optional<FileEvent> Next(FileWatcher& w, const std::vector<std::string>& skip = {}) {
    auto [ctx, cancel] = WithTimeout(ctx_, kEventDeadline);
    while (auto ev = w.Event().receive(ctx)) {
      if (std::find(skip.begin(), skip.end(), ev->Path) == skip.end()) {
        return ev;
      }
    }
    ADD_FAILURE() << "no event within " << kEventDeadline.count() << " s";
    return std::nullopt;
  }

  // Fails unless the next event has the operation and path.
  void Expect(FileWatcher& w, FileOperation op, const std::string& path, const std::vector<std::string>& skip = {}) {
    auto ev = Next(w, skip);
    ASSERT_TRUE(ev) << "waiting for " << op.String() << " " << path;
    EXPECT_EQ(ev->Operations.String() + " " + ev->Path, op.String() + " " + path);
  }

  // Puts the whole content in place at once: written elsewhere on the same
  // file system and renamed over the path, so that no poll sees it half done.
  void Put(const std::string& path, const std::string& content) {
    const std::string staged = staging_ / "staged";
    WriteFile(staged, content);
    std::filesystem::rename(staged, path);
  }

  std::size_t CountLines(std::string_view text) const {
    const auto lines = out_->lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

  TempDir dir_;
  TempDir staging_;
  Context ctx_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
};

TEST_F(WatcherTest, IntervalsBelowTheMinimumAreReplaced) {
  const struct {
    FileWatcher::Duration poll, missing, want_poll, want_missing;
    std::vector<std::string> warnings;
  } cases[] = {
      {50ms, 20ms, 100ms, 5s,
       {R"("pollingInterval":50000000,"msg":"unsupported polling interval; the minimum polling interval is 100ms; )"
        R"(using default polling interval of 100ms")",
        R"("nonExistentPollingInterval":20000000,"msg":"unsupported non-existent polling interval; must be larger )"
        R"(or equal to polling interval; using default polling interval of 5s")"}},
      {200ms, 1s, 200ms, 1s, {}},
      {100ms, 100ms, 100ms, 100ms, {}},
      {10s, 6s, 10s, 5s, {"nonExistentPollingInterval\":6000000000"}},  // 5 s even below the polling interval
  };
  for (const auto& c : cases) {
    out_ = std::make_shared<logging::MemoryOutput>();
    auto w = FileWatcher::NewFileWatcher(ctx_, logging::Nop().with_output(out_).with_level(logging::Severity::kWarn),
                                         c.poll, c.missing);
    EXPECT_EQ(w->GetPollingInterval(), c.want_poll);
    EXPECT_EQ(w->GetNonExistentPollingInterval(), c.want_missing);
    w->Close();
    const auto lines = out_->lines();
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.poll.count();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr(c.warnings[i]));
      EXPECT_THAT(lines[i], HasSubstr(R"("level":"warn")"));
    }
  }
}

TEST_F(WatcherTest, CreateWriteChmodRenameRemoveInADirectory) {
  auto w = New();
  ASSERT_TRUE(w->Add(dir_.path(), false));
  const std::vector<std::string> skip = {dir_.path()};
  const std::string f = dir_ / "f";

  Put(f, "12345");
  auto created = Next(*w, skip);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Operations, FileOperation::CREATE);
  EXPECT_EQ(created->Path, f);
  EXPECT_EQ(created->Name, "") << "set only for renames";
  ASSERT_TRUE(created->FileInfo);
  EXPECT_EQ(created->FileInfo->name, "f");
  EXPECT_EQ(created->FileInfo->size, 5);
  EXPECT_FALSE(created->FileInfo->is_dir);

  Put(f, "123456");
  Expect(*w, FileOperation::WRITE, f, skip);
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  Expect(*w, FileOperation::CHMOD, f, skip);

  std::filesystem::rename(f, dir_ / "g");
  auto renamed = Next(*w, skip);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Operations, FileOperation::RENAME);
  EXPECT_EQ(renamed->Path, f);
  EXPECT_EQ(renamed->Name, "g");
  EXPECT_FALSE(renamed->FileInfo);
  auto arrived = Next(*w, skip);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->Operations, FileOperation::CREATE);
  EXPECT_EQ(arrived->Path, dir_ / "g");
  EXPECT_EQ(arrived->Name, "g");
  ASSERT_TRUE(arrived->FileInfo);
  EXPECT_EQ(arrived->FileInfo->size, 6);

  // Hidden files are never reported: neither a rename to a hidden name nor a
  // hidden file's creation. The next event is the visible file's.
  std::filesystem::rename(dir_ / "g", dir_ / ".g");
  WriteFile(dir_ / ".tmp", "");
  WriteFile(dir_ / "z", "");
  Expect(*w, FileOperation::CREATE, dir_ / "z", skip);
  std::filesystem::remove(dir_ / "z");
  Expect(*w, FileOperation::REMOVE, dir_ / "z", skip);
  w->Close();
}

TEST_F(WatcherTest, FileThatDoesNotExistYet) {
  auto w = New();
  const std::string f = dir_ / "group.json";
  ASSERT_TRUE(w->Add(f, false));
  EXPECT_EQ(CountLines("path does not yet exist"), 1u);

  Put(f, "{}");
  auto created = Next(*w);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Operations, FileOperation::CREATE);
  EXPECT_EQ(created->Path, f);
  ASSERT_TRUE(created->FileInfo);
  EXPECT_EQ(created->FileInfo->size, 2);

  Put(f, "{\"a\":1}");
  Expect(*w, FileOperation::WRITE, f);
  ASSERT_TRUE(AtomicWriteToFile(f, "{\"a\":2}"));
  Expect(*w, FileOperation::WRITE, f);
  std::filesystem::remove(f);
  Expect(*w, FileOperation::REMOVE, f);
  Put(f, "{}");
  Expect(*w, FileOperation::CREATE, f);
  w->Close();
}

TEST_F(WatcherTest, DirectoryThatAppearsWithContent) {
  const struct {
    bool recursive;
    std::vector<std::string> files;  // created in a staging directory, then moved in at once
    std::vector<std::string> want;   // CREATE events, in order
  } cases[] = {
      {false, {"a.txt", ".b.tmp", "sub/deep"}, {"", "/a.txt", "/sub"}},
      {true, {"a.txt", ".b.tmp", "sub/deep", "sub/.hidden"}, {"", "/a.txt", "/sub", "/sub/deep"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recursive ? "recursive" : "not recursive");
    const std::string target = dir_ / ("d" + std::to_string(++n));
    const std::string staging = dir_ / ".staging";
    for (const auto& f : c.files) {
      std::filesystem::create_directories(std::filesystem::path(staging + "/" + f).parent_path());
      WriteFile(staging + "/" + f, "x");
    }
    auto w = New();
    ASSERT_TRUE(w->Add(target, c.recursive));
    std::filesystem::rename(staging, target);
    for (const auto& want : c.want) {
      auto ev = Next(*w);
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->Operations.String() + " " + ev->Path, "CREATE " + target + want);
      if (want.empty()) {
        ASSERT_TRUE(ev->FileInfo);
        EXPECT_TRUE(ev->FileInfo->is_dir);
      }
    }
    // Now watched like any other path: the next event is the new entry's.
    WriteFile(target + "/z", "");
    Expect(*w, FileOperation::CREATE, target + "/z", {target});
    w->Close();
  }
}

TEST_F(WatcherTest, WaitingForAPathOnceAndForgettingIt) {
  auto w = New();
  const std::string p = dir_ / "later";
  ASSERT_TRUE(w->Add(p, false));
  ASSERT_TRUE(w->Add(dir_.path() + "/./later/", false));  // the same path
  EXPECT_EQ(CountLines("path is already being watched"), 1u);

  // Wait for the poller to check at least once, with a deadline.
  auto [ctx, cancel] = WithTimeout(ctx_, kEventDeadline);
  while (CountLines("checking if path exists") == 0 && ctx.wait_for(10ms)) {
  }
  ASSERT_GT(CountLines("checking if path exists"), 0u);

  ASSERT_TRUE(w->Remove(p, false));
  EXPECT_EQ(CountLines("canceling non-existent path watcher"), 1u);
  const std::size_t checks = CountLines("checking if path exists");
  WriteFile(p, "");
  ctx_.wait_for(500ms);  // five check intervals
  EXPECT_EQ(CountLines("checking if path exists"), checks) << "the poller did not stop";
  EXPECT_FALSE(w->Event().try_receive());
  w->Close();
}

TEST_F(WatcherTest, AddAndRemoveErrors) {
  auto w = New();
  auto empty = w->Add("", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "path is empty");

  WriteFile(dir_ / "file", "");
  auto below_file = w->Add(dir_ / "file/x", false);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().what(), "stat " + (dir_ / "file/x") + ": Not a directory");
  EXPECT_EQ(CountLines("path does not yet exist"), 0u);

  EXPECT_TRUE(w->Remove(dir_ / "never-added", true));
  w->Close();
}

TEST_F(WatcherTest, CloseStopsEvenWhenNobodyReads) {
  auto w = New();
  ASSERT_TRUE(w->Add(dir_.path(), false));
  ASSERT_TRUE(w->Add(dir_ / "missing", true));
  for (int i = 0; i < 20; ++i) {
    WriteFile(dir_ / ("f" + std::to_string(i)), "");
  }
  // Once one event is offered, the watcher is blocked handing it over.
  auto [ctx, cancel] = WithTimeout(ctx_, kEventDeadline);
  while (w->Event().size() == 0 && ctx.wait_for(10ms)) {
  }
  ASSERT_EQ(w->Event().size(), 1u);

  w->Close();
  w->Close();
  // The event was offered, never taken: without storage it is not delivered.
  EXPECT_FALSE(w->Event().receive());
  EXPECT_TRUE(w->Event().closed());
  EXPECT_TRUE(w->Error().closed());
  EXPECT_FALSE(w->Error().receive());
  EXPECT_EQ(CountLines("stopped file watcher run loop"), 1u);
}

// With an error handler, the errors of a listing go to it on the watcher's
// own thread: nobody reads Error(), yet the watcher does not stall, and the
// changes after the errors still come.
TEST_F(WatcherTest, AnErrorHandlerTakesTheErrorsOfTheListings) {
  const std::string file = dir_ / "f";
  WriteFile(file, "x");
  core::Mutex mu;  // guards errors (a local: the attribute cannot go on it)
  std::vector<std::string> errors;
  auto w = FileWatcher::NewFileWatcher(ctx_, log_, 100ms, 100ms, [&](const Error& err) {
    const core::MutexLock lock(mu);
    errors.push_back(err.what());
  });
  ASSERT_TRUE(w->Add(file, false));
  // A link to itself: every listing fails to stat it.
  std::filesystem::remove(file);
  std::filesystem::create_symlink("f", file);
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    const core::MutexLock lock(mu);
    return !errors.empty();
  }));
  {
    const core::MutexLock lock(mu);
    EXPECT_EQ(errors.front(), "stat " + file + ": Too many levels of symbolic links");
  }
  std::filesystem::remove(file);
  Put(file, "back again");
  auto ev = Next(*w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Path, file);
  w->Close();
  EXPECT_FALSE(w->Error().receive());
}

// With an event handler, the events go to it in Event()'s order, also the
// CREATE events of a path that appears later (found on another thread): no
// thread of the user's reads Event(), which carries nothing. The same with an
// error handler beside it, when the shared listing thread calls them.
TEST_F(WatcherTest, AnEventHandlerTakesTheEventsInOrder) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "with an error handler: on the shared thread" : "on the watcher's thread");
    TempDir dir;
    core::Mutex mu;  // guards seen (a local: the attribute cannot go on it)
    std::vector<std::string> seen;
    FileWatcher::ErrorHandler on_error;
    if (shared) {
      on_error = [](const Error& err) { ADD_FAILURE() << err.what(); };
    }
    auto w = FileWatcher::NewFileWatcher(ctx_, log_, 100ms, 100ms, on_error, [&](FileEvent ev) {
      if (ev.Path == dir.path()) {
        return;  // a directory's own times change with its entries
      }
      const core::MutexLock lock(mu);
      seen.push_back(ev.Operations.String() + " " + ev.Path + (ev.Name.empty() ? "" : " " + ev.Name));
    });
    const std::string later = dir / "later";
    ASSERT_TRUE(w->Add(dir.path(), false));
    ASSERT_TRUE(w->Add(later, true));
    auto seen_count = [&](std::size_t n) {
      return tarvo::testing::Eventually([&] {
        const core::MutexLock lock(mu);
        return seen.size() >= n;
      });
    };

    const std::string f = dir / "f";
    Put(f, "1");
    ASSERT_TRUE(seen_count(1));
    std::filesystem::rename(f, dir / "g");
    ASSERT_TRUE(seen_count(3));
    // The directory appears with a file in it: both are announced.
    const std::string staged = staging_ / "later";
    std::filesystem::create_directory(staged);
    WriteFile(staged + "/inner", "x");
    std::filesystem::rename(staged, later);
    ASSERT_TRUE(tarvo::testing::Eventually([&] {
      const core::MutexLock lock(mu);
      return std::find(seen.begin(), seen.end(), "CREATE " + later + "/inner") != seen.end();
    }));
    w->Close();
    EXPECT_FALSE(w->Event().receive()) << "the handler took every event";

    const core::MutexLock lock(mu);
    const std::vector<std::string> first = {"CREATE " + f, "RENAME " + f + " g", "CREATE " + (dir / "g") + " g"};
    ASSERT_GE(seen.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), first);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "CREATE " + later), seen.end());
  }
}

// Watchers with both handlers cost no thread each: the process's one shared
// listing thread serves them all, and each still gets its own changes, also
// after a listing error, when it lists at every interval until the path can
// be listed again.
TEST_F(WatcherTest, WatchersWithBothHandlersShareOneThread) {
  struct Seen {
    core::Mutex mu;
    std::vector<std::string> events TARVO_GUARDED_BY(mu);
    std::vector<std::string> errors TARVO_GUARDED_BY(mu);
    bool Has(const std::string& path) {
      const core::MutexLock lock(mu);
      return std::find(events.begin(), events.end(), path) != events.end();
    }
  };
  auto make = [&](Seen& seen) {
    return FileWatcher::NewFileWatcher(
        ctx_, log_, 100ms, 100ms,
        [&seen](const Error& err) {
          const core::MutexLock lock(seen.mu);
          seen.errors.push_back(err.what());
        },
        [&seen](FileEvent ev) {
          const core::MutexLock lock(seen.mu);
          seen.events.push_back(ev.Path);
        });
  };
  {
    Seen warm;
    auto first = make(warm);  // the shared thread and the change notifier come with the first
    ASSERT_TRUE(first->Add(dir_.path(), false));
    WriteFile(dir_ / "warm", "x");
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return warm.Has(dir_ / "warm"); }));
  }
  const auto before = tarvo::testing::ProcessResources::Now().threads;

  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<std::unique_ptr<FileWatcher>> watchers;
  for (int i = 0; i < 4; ++i) {
    auto sub = dir_ / ("s" + std::to_string(i));
    std::filesystem::create_directory(sub);
    seen.push_back(std::make_unique<Seen>());
    watchers.push_back(make(*seen.back()));
    if (i == 0) {
      WriteFile(sub + "/f", "");  // the first watches a file, the others a directory
      ASSERT_TRUE(watchers.back()->Add(sub + "/f", false));
    } else {
      ASSERT_TRUE(watchers.back()->Add(sub, false));
    }
  }
  EXPECT_EQ(tarvo::testing::ProcessResources::Now().threads, before);
  for (int i = 0; i < 4; ++i) {
    const auto file = dir_ / ("s" + std::to_string(i) + "/f");
    WriteFile(file, "x");
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return seen[static_cast<std::size_t>(i)]->Has(file); })) << file;
  }
  EXPECT_EQ(tarvo::testing::ProcessResources::Now().threads, before);

  // A link to itself in place of the first watcher's file fails its every listing: its error
  // comes once, the others go on, and the first sees the path come back.
  const std::string looped = dir_ / "s0/f";
  std::filesystem::remove(looped);
  std::filesystem::create_symlink("f", looped);
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    const core::MutexLock lock(seen[0]->mu);
    return !seen[0]->errors.empty();
  }));
  WriteFile(dir_ / "s1/g", "x");
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return seen[1]->Has(dir_ / "s1/g"); }));
  std::filesystem::remove(looped);
  {
    const core::MutexLock lock(seen[0]->mu);
    seen[0]->events.clear();
  }
  Put(looped, "back again");
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return seen[0]->Has(looped); }));
  {
    const core::MutexLock lock(seen[0]->mu);
    EXPECT_EQ(seen[0]->errors, std::vector<std::string>{"stat " + looped + ": Too many levels of symbolic links"});
  }

  watchers.clear();
  EXPECT_TRUE(tarvo::testing::BackToBaseline({.threads = before, .fds = 1 << 20}, 5s, {.threads = 0, .fds = 0}));
}

// A process forked from this one has none of its threads, the shared
// listing thread among them: a watcher with both handlers made there still
// reports its changes (it lists on a thread of its own there).
TEST_F(WatcherTest, AWatcherWithBothHandlersWorksInAForkedProcess) {
  {
    // The shared listing thread exists before the fork.
    auto first = FileWatcher::NewFileWatcher(
        ctx_, log_, 100ms, 100ms, [](const Error&) {}, [](FileEvent) {});
    ASSERT_TRUE(first->Add(dir_.path(), false));
  }
  const std::string file = dir_ / "in-child";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<bool> seen{false};
    auto w = FileWatcher::NewFileWatcher(
        Context(), logging::Nop(), 100ms, 100ms, [](const Error&) {},
        [&](FileEvent ev) {
          if (ev.Path == file) {
            seen = true;
          }
        });
    if (!w->Add(dir_.path(), false)) {
      ::_exit(2);
    }
    WriteFile(file, "x");
    for (int i = 0; i < 200 && !seen; ++i) {
      std::this_thread::sleep_for(50ms);  // the child's own wait: no clock of the parent's moves here
    }
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no event in the child, 2: Add failed";
}

// A watcher costs the process one thread, which lists and delivers; its
// changes still reach the user. (The process's one change notifier is made
// by the first watcher, before the count.)
TEST_F(WatcherTest, AWatcherCostsOneThread) {
  {
    auto first = New();
    ASSERT_TRUE(first->Add(dir_.path(), false));
    first->Close();
  }
  const auto before = tarvo::testing::ProcessResources::Now().threads;

  std::vector<std::unique_ptr<FileWatcher>> watchers;
  for (int i = 0; i < 4; ++i) {
    auto sub = dir_ / ("w" + std::to_string(i));
    std::filesystem::create_directory(sub);
    watchers.push_back(New());
    ASSERT_TRUE(watchers.back()->Add(sub, false));
  }
  std::size_t now = 0;
  EXPECT_TRUE(tarvo::testing::Eventually([&] {
    now = tarvo::testing::ProcessResources::Now().threads;
    return now == before + 4;
  })) << "4 watchers took " << (static_cast<long>(now) - static_cast<long>(before)) << " more threads";

  for (int i = 0; i < 4; ++i) {
    const auto file = dir_ / ("w" + std::to_string(i) + "/f");
    WriteFile(file, "x");
    Expect(*watchers[static_cast<std::size_t>(i)], FileOperation::CREATE, file);
  }
  watchers.clear();
  EXPECT_TRUE(tarvo::testing::BackToBaseline({.threads = before, .fds = 1 << 20}, 5s, {.threads = 0, .fds = 0}));
}

TEST_F(WatcherTest, EndingTheContextStopsOnlyTheWaitingForMissingPaths) {
  auto [ctx, cancel] = WithCancel(ctx_);
  auto w = FileWatcher::NewFileWatcher(ctx, log_, 100ms, 100ms);
  ASSERT_TRUE(w->Add(dir_.path(), false));
  ASSERT_TRUE(w->Add(dir_ / "sub", false));
  cancel();
  std::filesystem::create_directory(dir_ / "sub");
  WriteFile(dir_ / "sub/f", "");  // not watched: nobody waits for sub any more
  WriteFile(dir_ / "g", "");
  // Entries of the directory: sub and g, in either order; nothing from inside sub.
  std::vector<std::string> seen;
  while (seen.size() < 2) {
    auto ev = Next(*w, {dir_.path()});
    ASSERT_TRUE(ev);
    seen.push_back(ev->Operations.String() + " " + ev->Path);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"CREATE " + (dir_ / "g"), "CREATE " + (dir_ / "sub")}));
  WriteFile(dir_ / "h", "");
  Expect(*w, FileOperation::CREATE, dir_ / "h", {dir_.path(), dir_ / "sub"});
  w->Close();
}

}  // namespace
}  // namespace tarvo::filehelpers
