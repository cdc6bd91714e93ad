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

// Runs w.Start on a thread of its own. Closing w on the way out lets that
// thread end, also when a failed assertion ends the test early.
class Polling {
 public:
  Polling(PollingWatcher& w, std::chrono::nanoseconds interval)
      : w_(w), thread_([&w, interval] { EXPECT_TRUE(w.Start(interval)); }) {}
  ~Polling() { w_.Close(); }
  Polling(const Polling&) = delete;
  Polling& operator=(const Polling&) = delete;

 private:
  PollingWatcher& w_;
  std::jthread thread_;
};

// Makes sure the notifier has handled every change made in dir so far: its
// thread reads the kernel's events in order, so once probe (watching dir
// for every change) is raised by a later change, the earlier ones are read.
// The signals of one read may be raised after probe's, so a second probe,
// which comes in a later read, shows they all have been.
void Settle(ChangeSignal& probe, const std::string& dir) {
  static int n = 0;
  for (int round = 0; round < 2; ++round) {
    probe.Clear();
    WriteFile(dir + "/probe-" + std::to_string(++n), "x");
    ASSERT_TRUE(Raised(probe)) << "the probe was not raised within the deadline";
  }
}

// The directory of a watched file also holds other files written often (a
// store beside a configuration): their changes must not wake the watcher,
// every change of the watched entry and of the directory itself must.
TEST(ChangeNotifierTest, ADirectoryWatchedForOneEntryRaisesOnlyForThatEntry) {
  ChangeNotifier* notifier = ChangeNotifier::Shared();
  ASSERT_NE(notifier, nullptr);
  TempDir top;
  const std::string dir = top.path() + "/run";
  std::filesystem::create_directories(dir);
  const std::string watched = dir + "/agent.json";
  WriteFile(watched, "{}");
  WriteFile(dir + "/telemetry.db", "");

  auto signal = std::make_shared<ChangeSignal>();
  auto probe = std::make_shared<ChangeSignal>();
  EXPECT_TRUE(notifier->Watch(signal, {dir}, {{dir, {"agent.json"}}}).empty());
  EXPECT_TRUE(notifier->Watch(probe, {dir}).empty());

  const struct {
    const char* what;
    std::function<void()> change;
  } others[] = {
      {"write", [&] { WriteFile(dir + "/telemetry.db", "rows"); }},
      {"create", [&] { WriteFile(dir + "/telemetry.db-journal", "j"); }},
      {"chmod", [&] { ::chmod((dir + "/telemetry.db").c_str(), 0600); }},
      {"rename", [&] { std::filesystem::rename(dir + "/telemetry.db-journal", dir + "/old-journal"); }},
      {"remove", [&] { std::filesystem::remove(dir + "/old-journal"); }},
      {"directory", [&] { std::filesystem::create_directories(dir + "/sub"); }},
      // An entry whose name begins with the watched one's.
      {"longer name", [&] { WriteFile(dir + "/agent.json.tmp", "{}"); }},
  };
  for (const auto& c : others) {
    Settle(*probe, dir);
    signal->Clear();
    c.change();
    Settle(*probe, dir);
    EXPECT_FALSE(RaisedNow(*signal)) << c.what << " of another entry";
  }

  const struct {
    const char* what;
    std::function<void()> change;
  } own[] = {
      {"write", [&] { WriteFile(watched, R"({"a":1})"); }},
      {"chmod", [&] { ::chmod(watched.c_str(), 0600); }},
      // An editor's save: a new file renamed over the old one.
      {"replace by rename", [&] { std::filesystem::rename(dir + "/agent.json.tmp", watched); }},
      {"remove", [&] { std::filesystem::remove(watched); }},
      {"create again", [&] { WriteFile(watched, "{}"); }},
      {"rename away", [&] { std::filesystem::rename(watched, dir + "/agent.json.bak"); }},
  };
  for (const auto& c : own) {
    Settle(*probe, dir);
    signal->Clear();
    c.change();
    EXPECT_TRUE(Raised(*signal)) << c.what << " of the watched entry";
  }

  // The directory itself going concerns every watcher of it.
  Settle(*probe, dir);
  notifier->Forget(probe.get());
  signal->Clear();
  std::filesystem::rename(dir, top.path() + "/moved");
  EXPECT_TRUE(Raised(*signal)) << "move of the directory";
  notifier->Forget(signal.get());
}

// One directory under two names (a link) is one kernel watch: what it
// concerns is what either name needs.
TEST(ChangeNotifierTest, ADirectoryUnderTwoNamesConcernsWhatEitherNeeds) {
  ChangeNotifier* notifier = ChangeNotifier::Shared();
  ASSERT_NE(notifier, nullptr);
  TempDir top;
  const std::string real = top.path() + "/real";
  const std::string alias = top.path() + "/alias";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, alias);

  using Names = std::map<std::string, std::set<std::string>>;
  const struct {
    const char* what;
    Names only;
    std::set<std::string> raising;  // of a, b and c
  } cases[] = {
      {"names of both", {{real, {"a"}}, {alias, {"b"}}}, {"a", "b"}},
      {"the link needs every change", {{real, {"a"}}}, {"a", "b", "c"}},
      {"the directory needs every change", {{alias, {"a"}}}, {"a", "b", "c"}},
      {"one name under both", {{real, {"a"}}, {alias, {"a"}}}, {"a"}},
  };
  auto probe = std::make_shared<ChangeSignal>();
  EXPECT_TRUE(notifier->Watch(probe, {real}).empty());
  for (const auto& c : cases) {
    auto signal = std::make_shared<ChangeSignal>();
    EXPECT_TRUE(notifier->Watch(signal, {real, alias}, c.only).empty()) << c.what;
    for (const std::string name : {"a", "b", "c"}) {
      Settle(*probe, real);
      signal->Clear();
      WriteFile(real + "/" + name, c.what);
      Settle(*probe, real);
      EXPECT_EQ(RaisedNow(*signal), c.raising.contains(name)) << c.what << ": change of " << name;
    }
    notifier->Forget(signal.get());
  }
  notifier->Forget(probe.get());
}

// A watched file beside others still sees each of its own changes, and a
// watched directory every change of its entries, through the notifications
// the poller asks for.
TEST(PollingWatcherNotifiedTest, AWatchedFileBesideOthersSeesEachOfItsOwnChanges) {
  TempDir dir;
  const std::string file = dir / "agent.json";
  const std::string listed = dir / "listed";
  std::filesystem::create_directories(listed);
  WriteFile(file, "{}");
  WriteFile(dir / "telemetry.db", "");
  PollingWatcher w;
  ASSERT_TRUE(w.Add(file, false));
  ASSERT_TRUE(w.Add(listed, false));
  const Polling polling(w, 5ms);
  ASSERT_TRUE(w.WaitStarted(Context::Background()));

  const struct {
    const char* what;
    std::function<void()> change;
    ChangeKind kind;
    std::string path;
  } cases[] = {
      {"write", [&] { WriteFile(dir / "telemetry.db", "1"); WriteFile(file, R"({"a":1})"); }, ChangeKind::kWrite, file},
      {"chmod", [&] { ::chmod(file.c_str(), 0600); }, ChangeKind::kChmod, file},
      {"save by rename",
       [&] {
         WriteFile(dir / "agent.json.tmp", R"({"a":22})");
         std::filesystem::rename(dir / "agent.json.tmp", file);
       },
       ChangeKind::kWrite, file},
      {"remove", [&] { std::filesystem::remove(file); }, ChangeKind::kRemove, file},
      {"create again", [&] { WriteFile(file, "{}"); }, ChangeKind::kCreate, file},
      {"entry of a watched directory", [&] { WriteFile(listed + "/x", "1"); }, ChangeKind::kCreate, listed + "/x"},
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  for (const auto& c : cases) {
    c.change();
    for (;;) {
      auto item = w.Output().receive(ctx);
      ASSERT_TRUE(item) << c.what << " not reported within the deadline";
      const Change* change = std::get_if<Change>(&*item);
      ASSERT_NE(change, nullptr) << std::get<Error>(*item).what();
      if (change->kind == c.kind && change->path == c.path) {
        break;
      }
    }
  }
}

// A watched path that is a link may change by its target being replaced
// beside it, with no change naming the link: its directory concerns the
// poller with every change.
TEST(PollingWatcherNotifiedTest, AWatchedLinkSeesItsTargetReplacedBesideIt) {
  TempDir dir;
  const std::string link = dir / "agent.json";
  WriteFile(dir / "v1.json", "{}");
  std::filesystem::create_symlink("v1.json", link);
  const std::string marker = dir / "marker";
  WriteFile(marker, "");
  PollingWatcher w;
  ASSERT_TRUE(w.Add(link, false));
  ASSERT_TRUE(w.Add(marker, false));
  const Polling polling(w, 5ms);
  ASSERT_TRUE(w.WaitStarted(Context::Background()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  const auto reported = [&](const std::string& path) {
    for (;;) {
      auto item = w.Output().receive(ctx);
      if (!item) {
        return false;
      }
      const Change* change = std::get_if<Change>(&*item);
      if (change != nullptr && change->kind == ChangeKind::kWrite && change->path == path) {
        return true;
      }
    }
  };
  // Once a change of the marker is reported, the listing the start makes
  // in any case is over: what follows is listed only when notified.
  WriteFile(marker, "1");
  ASSERT_TRUE(reported(marker)) << "the marker's write was not reported within the deadline";

  // The new version, then renamed over the link's target.
  WriteFile(dir / "v2.json", R"({"version":2})");
  std::filesystem::rename(dir / "v2.json", dir / "v1.json");
  EXPECT_TRUE(reported(link)) << "the replaced target was not reported within the deadline";
}

// A running poller lists when something changes, long after any interval
// has passed, and reports changes made together in one listing.
TEST(PollingWatcherNotifiedTest, ListsOnChangeAndReportsWhatChangedTogether) {
  TempDir dir;
  WriteFile(dir.path() + "/a", "1");
  PollingWatcher w;
  ASSERT_TRUE(w.Add(dir.path(), true));
  const Polling polling(w, 100ms);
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
