#include "internal/shared/filehelpers/change_notifier.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/shared/filehelpers/polling_watcher.h"
#include "testing/support/temp_dir.h"

namespace tarvo::filehelpers {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::Eventually;
using testing::WriteFile;

constexpr auto kDeadline = 10s;

// True once signal is raised within the deadline; clears it.
bool Raised(ChangeSignal& signal) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  const bool raised = signal.Wait(ctx);
  signal.Clear();
  return raised;
}

// Raised or not, without waiting for a change that may come.
bool RaisedNow(ChangeSignal& signal) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const bool raised = signal.Wait(ctx);
  signal.Clear();
  return raised;
}

TEST(ChangeNotifierTest, EachKindOfChangeInAWatchedDirectoryRaisesItsSignalsOnly) {
  ChangeNotifier* notifier = ChangeNotifier::Shared();
  ASSERT_NE(notifier, nullptr) << "this kernel gives no inotify instance";
  TempDir dir;
  const std::string watched = dir.path() + "/watched";
  const std::string other = dir.path() + "/other";
  std::filesystem::create_directories(watched);
  std::filesystem::create_directories(other);
  WriteFile(watched + "/a", "1");

  auto signal = std::make_shared<ChangeSignal>();
  auto unrelated = std::make_shared<ChangeSignal>();
  EXPECT_TRUE(notifier->Watch(signal, {watched}).empty());
  EXPECT_TRUE(notifier->Watch(unrelated, {other}).empty());

  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"create", [&] { WriteFile(watched + "/b", "2"); }},
      {"write", [&] { WriteFile(watched + "/a", "longer"); }},
      {"chmod", [&] { ::chmod((watched + "/a").c_str(), 0600); }},
      {"rename", [&] { std::filesystem::rename(watched + "/b", watched + "/c"); }},
      {"move out", [&] { std::filesystem::rename(watched + "/c", other + "/c"); }},
      {"remove", [&] { std::filesystem::remove(watched + "/a"); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(Raised(*signal)) << c.what;
  }
  // Only the move touched the other directory.
  EXPECT_TRUE(Raised(*unrelated));
  EXPECT_FALSE(RaisedNow(*unrelated));

  notifier->Forget(signal.get());
  notifier->Forget(unrelated.get());
  WriteFile(watched + "/d", "after");
  // The notifier's own thread handles events in order: one raised after the
  // write shows that the write has been handled.
  auto probe = std::make_shared<ChangeSignal>();
  EXPECT_TRUE(notifier->Watch(probe, {other}).empty());
  WriteFile(other + "/probe", "x");
  EXPECT_TRUE(Raised(*probe));
  notifier->Forget(probe.get());
  EXPECT_FALSE(RaisedNow(*signal));
}

TEST(ChangeNotifierTest, WatchesAreSharedAndReleasedWithTheirLastUser) {
  ChangeNotifier* notifier = ChangeNotifier::Shared();
  ASSERT_NE(notifier, nullptr);
  const std::size_t baseline = notifier->WatchCount();
  TempDir dir;
  const std::string a = dir.path() + "/a";
  const std::string b = dir.path() + "/b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  std::filesystem::create_directory_symlink(a, dir.path() + "/also-a");

  auto first = std::make_shared<ChangeSignal>();
  auto second = std::make_shared<ChangeSignal>();
  // One directory under two names is one watch.
  EXPECT_TRUE(notifier->Watch(first, {a, dir.path() + "/also-a", b}).empty());
  EXPECT_EQ(notifier->WatchCount(), baseline + 2);
  EXPECT_TRUE(notifier->Watch(second, {a}).empty());
  EXPECT_EQ(notifier->WatchCount(), baseline + 2);

  // Narrowing a set drops what no one else watches and keeps the rest.
  EXPECT_TRUE(notifier->Watch(first, {dir.path() + "/also-a"}).empty());
  EXPECT_EQ(notifier->WatchCount(), baseline + 1);
  WriteFile(a + "/x", "1");
  EXPECT_TRUE(Raised(*first));
  EXPECT_TRUE(Raised(*second));

  notifier->Forget(first.get());
  EXPECT_EQ(notifier->WatchCount(), baseline + 1);
  WriteFile(a + "/y", "1");
  EXPECT_TRUE(Raised(*second));
  notifier->Forget(second.get());
  EXPECT_EQ(notifier->WatchCount(), baseline);
  // Forgetting twice or a signal never seen is harmless.
  notifier->Forget(second.get());
  EXPECT_EQ(notifier->WatchCount(), baseline);
}

TEST(ChangeNotifierTest, RefusesWhatCannotBeWatchedWithTheReason) {
  ChangeNotifier* notifier = ChangeNotifier::Shared();
  ASSERT_NE(notifier, nullptr);
  TempDir dir;
  WriteFile(dir.path() + "/file", "1");
  auto signal = std::make_shared<ChangeSignal>();
  const std::map<std::string, int> failed =
      notifier->Watch(signal, {dir.path(), dir.path() + "/missing", dir.path() + "/file", "/proc/self"});
  EXPECT_EQ(failed, (std::map<std::string, int>{{dir.path() + "/missing", ENOENT},
                                                 {dir.path() + "/file", ENOTDIR},
                                                 {"/proc/self", EOPNOTSUPP}}));
  // What could be watched is.
  WriteFile(dir.path() + "/new", "1");
  EXPECT_TRUE(Raised(*signal));
  notifier->Forget(signal.get());
}

TEST(ChangeNotifierTest, ARemovedDirectoryRaisesAndLeavesNoWatch) {
  ChangeNotifier* notifier = ChangeNotifier::Shared();
  ASSERT_NE(notifier, nullptr);
  const std::size_t baseline = notifier->WatchCount();
  TempDir dir;
  const std::string gone = dir.path() + "/gone";
  std::filesystem::create_directories(gone);
  auto signal = std::make_shared<ChangeSignal>();
  EXPECT_TRUE(notifier->Watch(signal, {gone}).empty());
  std::filesystem::remove(gone);
  EXPECT_TRUE(Raised(*signal));
  // The kernel drops the watch of a removed directory; the notifier follows
  // once it has read that (its IN_IGNORED comes after the removal's event).
  EXPECT_TRUE(Eventually([&] { return notifier->WatchCount() == baseline; }, kDeadline))
      << notifier->WatchCount();
  notifier->Forget(signal.get());
  EXPECT_EQ(notifier->WatchCount(), baseline);
}

// A running poller lists when something changes, long after any interval
// has passed, and reports changes made together in one listing.
TEST(PollingWatcherNotifiedTest, ListsOnChangeAndReportsWhatChangedTogether) {
  TempDir dir;
  WriteFile(dir.path() + "/a", "1");
  PollingWatcher w;
  ASSERT_TRUE(w.Add(dir.path(), true));
  std::jthread poller([&] { EXPECT_TRUE(w.Start(100ms)); });
  ASSERT_TRUE(w.WaitStarted(Context::Background()));
  std::this_thread::sleep_for(300ms);  // several intervals with nothing to list
  std::filesystem::create_directories(dir.path() + "/sub");
  std::filesystem::rename(dir.path() + "/a", dir.path() + "/sub/a");

  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  std::set<std::string> seen;
  while (!seen.contains("move " + dir.path() + "/sub/a") || !seen.contains("create " + dir.path() + "/sub")) {
    auto item = w.Output().receive(ctx);
    ASSERT_TRUE(item) << "no move and creation within the deadline";
    const Change& c = std::get<Change>(*item);
    seen.insert((c.kind == ChangeKind::kMove ? "move " : c.kind == ChangeKind::kCreate ? "create " : "other ") + c.path);
  }
  EXPECT_FALSE(seen.contains("create " + dir.path() + "/sub/a"));  // a move, not a removal and a creation

  // A file in the new directory, watched since the listing that found it.
  WriteFile(dir.path() + "/sub/b", "2");
  for (;;) {
    auto item = w.Output().receive(ctx);
    ASSERT_TRUE(item) << "no creation within the deadline";
    const Change& c = std::get<Change>(*item);
    if (c.kind == ChangeKind::kCreate && c.path == dir.path() + "/sub/b") {
      break;
    }
  }
  w.Close();
}

}  // namespace
}  // namespace tarvo::filehelpers
