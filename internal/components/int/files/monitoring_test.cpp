// Directory monitoring in the processor: registrations, status, debouncing,
// content and teardown, with the real polling watcher on a temporary tree.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control_json.h"
#include "internal/components/int/files/files_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::files {
namespace {

using namespace std::chrono_literals;
using filehelpers::FileOperation;
using nlohmann::json;
using tarvo::testing::TempDir;
namespace fs = std::filesystem;

class Monitoring : public ::testing::Test {
 protected:
  Status Start(const std::string& id, std::vector<std::string> paths, bool content = false) {
    auto r = fixture_.Call("monitoring.start", {{"id", id}, {"paths", paths}, {"content", content}});
    return r ? Ok() : Fail(r.error());
  }
  Status Stop(const std::string& id) {
    auto r = fixture_.Call("monitoring.stop", {{"id", id}});
    return r ? Ok() : Fail(r.error());
  }
  bool WaitForChange(const std::string& path, FileOperation op) {
    return fixture_.WaitForChanges([&](const std::vector<fileChangeEvent>& all) {
      return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.Name == path && e.Operations == op; });
    });
  }
  // Makes a file appear whole: written under a hidden name (never reported)
  // and shown by a rename. A file written in place can be seen by a poll
  // between its creation and its write, and the write then joins the
  // creation as one CREATE|WRITE change (the first poll's content empty).
  void Appear(const std::string& path, const std::string& content) {
    const fs::path target(path);
    const fs::path hidden = target.parent_path() / ("." + target.filename().string());
    tarvo::testing::WriteFile(hidden, content);
    fs::rename(hidden, target);
  }
  std::vector<fileChangeEvent> ChangesOf(const std::string& path) {
    std::vector<fileChangeEvent> out;
    for (auto& e : fixture_.Changes()) {
      if (e.Name == path) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  testutil::ProcessorFixture fixture_;
};

TEST_F(Monitoring, StatusIsSentEverySecondAlsoWhenNothingIsWatched) {
  ASSERT_TRUE(fixture_.WaitForStatus([](const json& s) { return s == json{{"processes", json::object()}}; }));
  // The status keeps coming, one a second.
  const auto started = std::chrono::steady_clock::now();
  const auto first = fixture_.Statuses().size();
  ASSERT_TRUE(fixture_.WaitForStatusCount(first + 2));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

// Between two statuses a processor that watches nothing holds no thread.
TEST_F(Monitoring, NothingWatchedHoldsNoThreadBetweenStatuses) {
  const auto statusThreads = [] {
    return tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "files-process"; });
  };
  ASSERT_TRUE(fixture_.WaitForStatusCount(fixture_.Statuses().size() + 1));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return statusThreads() == 0; }))
      << statusThreads() << " status threads";
  ASSERT_TRUE(fixture_.WaitForStatusCount(fixture_.Statuses().size() + 1)) << "the statuses go on";
}

TEST_F(Monitoring, IdsShareWatchesAndAPathStaysWatchedUntilItsLastIdStops) {
  const std::string path = dir_.path();
  ASSERT_TRUE(Start("one", {path}, true));
  ASSERT_TRUE(Start("two", {path}));
  const json both = {{"processes", {{"one", {{"paths", {{path, true}}}}}, {"two", {{"paths", {{path, false}}}}}}}};
  ASSERT_TRUE(fixture_.WaitForStatus([&](const json& s) { return s == both; })) << fixture_.Statuses().back();

  ASSERT_TRUE(Stop("one"));
  ASSERT_TRUE(Stop("nobody"));  // an id that watches nothing is no error
  Appear(dir_ / "a", "1");
  ASSERT_TRUE(WaitForChange(dir_ / "a", FileOperation::CREATE));
  EXPECT_EQ(ChangesOf(dir_ / "a").front().Content, "") << "the id that wanted content has gone";
  ASSERT_TRUE(fixture_.WaitForStatus(
      [&](const json& s) { return s == json{{"processes", {{"two", {{"paths", {{path, false}}}}}}}}; }));

  ASSERT_TRUE(Stop("two"));
  ASSERT_TRUE(fixture_.WaitForStatus([](const json& s) { return s == json{{"processes", json::object()}}; }));
  tarvo::testing::WriteFile(dir_ / "b", "1");
  // Watched again under a new id: only the change made after that is seen.
  ASSERT_TRUE(Start("three", {path}));
  Appear(dir_ / "c", "1");
  ASSERT_TRUE(WaitForChange(dir_ / "c", FileOperation::CREATE));
  EXPECT_TRUE(ChangesOf(dir_ / "b").empty());
}

TEST_F(Monitoring, AStartWithoutIdGetsARandomOne) {
  ASSERT_TRUE(fixture_.Call("monitoring.start", {{"paths", {dir_.path()}}}).has_value());
  ASSERT_TRUE(fixture_.WaitForStatus([](const json& s) { return !s.at("processes").empty(); }));
  const json processes = fixture_.Statuses().back().at("processes");
  ASSERT_EQ(processes.size(), 1u);
  const std::string id = processes.begin().key();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST_F(Monitoring, ABurstOnOnePathIsOneChangeWithTheJoinedOperations) {
  const std::string path = dir_ / "f";
  tarvo::testing::WriteFile(path, "x");
  const auto event = [&](FileOperation op) {
    filehelpers::FileEvent e;
    e.Path = path;
    e.Operations = op;
    return e;
  };
  // The processor's tasks come with the first start request.
  ASSERT_TRUE(Start("burst", {dir_ / "unrelated"}));
  ProcessorTestAccess::Debounce(fixture_.processor(), event(FileOperation::CREATE));
  std::this_thread::sleep_for(30ms);
  const auto last = std::chrono::steady_clock::now();
  ProcessorTestAccess::Debounce(fixture_.processor(), event(FileOperation::WRITE));
  ASSERT_TRUE(fixture_.WaitForChanges([](const auto& all) { return !all.empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - last, kDebounceDelay);
  // A CHMOD alone is dropped; it would have come before the next change.
  const std::string other = dir_ / "g";
  tarvo::testing::WriteFile(other, "y");
  filehelpers::FileEvent chmod = event(FileOperation::CHMOD);
  ProcessorTestAccess::Debounce(fixture_.processor(), chmod);
  std::this_thread::sleep_for(10ms);
  filehelpers::FileEvent write_other = event(FileOperation::WRITE);
  write_other.Path = other;
  ProcessorTestAccess::Debounce(fixture_.processor(), write_other);
  ASSERT_TRUE(fixture_.WaitForChanges([&](const auto& all) { return all.size() >= 2; }));
  std::this_thread::sleep_for(2 * kDebounceDelay);
  const auto changes = fixture_.Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Name, path);
  EXPECT_EQ(changes[0].Operations.String(), "CREATE|WRITE");
  EXPECT_EQ(changes[1].Name, other);
  EXPECT_EQ(changes[1].Operations.String(), "WRITE");
}

TEST_F(Monitoring, ContentComesForFilesOfAWatchedDirectoryButNotForRemovalsOrDirectories) {
  ASSERT_TRUE(Start("content", {dir_.path()}, true));
  Appear(dir_ / "file.txt", "hello");
  ASSERT_TRUE(WaitForChange(dir_ / "file.txt", FileOperation::CREATE));
  const fileChangeEvent created = ChangesOf(dir_ / "file.txt").front();
  EXPECT_EQ(created.Content, types::internal::EncodeBase64("hello"));
  EXPECT_FALSE(created.IsDir);
  EXPECT_GT(created.ModifiedTime, 0);

  fs::create_directory(dir_ / "sub");
  ASSERT_TRUE(WaitForChange(dir_ / "sub", FileOperation::CREATE));
  EXPECT_EQ(ChangesOf(dir_ / "sub").front().Content, "");
  EXPECT_TRUE(ChangesOf(dir_ / "sub").front().IsDir);

  fs::remove(dir_ / "file.txt");
  ASSERT_TRUE(WaitForChange(dir_ / "file.txt", FileOperation::REMOVE));
  EXPECT_EQ(ChangesOf(dir_ / "file.txt").back().Content, "");

  // A hidden file changes nothing that is published.
  tarvo::testing::WriteFile(dir_ / ".hidden", "h");
  std::this_thread::sleep_for(kWatchPollingInterval);
  Appear(dir_ / "after", "a");
  ASSERT_TRUE(WaitForChange(dir_ / "after", FileOperation::CREATE));
  for (const auto& e : fixture_.Changes()) {
    EXPECT_EQ(e.Name.find("/.hidden"), std::string::npos) << e.Name;
  }
}

TEST_F(Monitoring, AFifoAppearingInAWatchedDirectoryIsPublishedWithoutReadingIt) {
  ASSERT_TRUE(Start("content", {dir_.path()}, true));
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(WaitForChange(dir_ / "pipe", FileOperation::CREATE));
  EXPECT_EQ(ChangesOf(dir_ / "pipe").front().Content, "");
  // The publishing worker is free for the next change.
  Appear(dir_ / "next", "n");
  ASSERT_TRUE(WaitForChange(dir_ / "next", FileOperation::CREATE));
  EXPECT_EQ(ChangesOf(dir_ / "next").front().Content, types::internal::EncodeBase64("n"));
}

// A file over the content limit is published without its content, and
// without reading it.
TEST_F(Monitoring, AFileOverTheContentLimitIsPublishedWithoutItsContent) {
  fixture_.processor().SetMaxContentBytes(4);
  ASSERT_TRUE(Start("content", {dir_.path()}, true));
  Appear(dir_ / "large", "large");
  Appear(dir_ / "small", "tiny");
  ASSERT_TRUE(WaitForChange(dir_ / "large", FileOperation::CREATE));
  ASSERT_TRUE(WaitForChange(dir_ / "small", FileOperation::CREATE));
  EXPECT_EQ(ChangesOf(dir_ / "large").front().Content, "");
  EXPECT_EQ(ChangesOf(dir_ / "small").front().Content, types::internal::EncodeBase64("tiny"));
}

TEST_F(Monitoring, AHundredFilesChangedAtOnceGiveAHundredChanges) {
  // Each file is made whole under a hidden name (never reported), then
  // shown at once by a rename, so each appears in one step.
  for (int i = 0; i < 100; ++i) {
    tarvo::testing::WriteFile(dir_ / (".f" + std::to_string(i)), "x");
  }
  ASSERT_TRUE(Start("many", {dir_.path()}));
  std::this_thread::sleep_for(kWatchPollingInterval);
  for (int i = 0; i < 100; ++i) {
    fs::rename(dir_ / (".f" + std::to_string(i)), dir_ / ("f" + std::to_string(i)));
  }
  // The directory itself changes too (a WRITE of its own path).
  const auto files_changed = [&](const std::vector<fileChangeEvent>& all) {
    return std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.Name != dir_.path(); });
  };
  ASSERT_TRUE(fixture_.WaitForChanges([&](const auto& all) { return files_changed(all) >= 100; }))
      << fixture_.Changes().size();
  std::set<std::string> names;
  for (const auto& e : fixture_.Changes()) {
    if (e.Name == dir_.path()) {
      continue;
    }
    names.insert(e.Name);
    EXPECT_EQ(e.Operations, FileOperation::CREATE) << e.Name;
  }
  EXPECT_EQ(names.size(), 100u);
}

TEST_F(Monitoring, TeardownEndsEveryRegistrationAndLaterStartsAreRefused) {
  ASSERT_TRUE(Start("one", {dir_.path()}));
  fixture_.End();
  const auto statuses = fixture_.Statuses().size();
  tarvo::testing::WriteFile(dir_ / "late", "x");
  std::this_thread::sleep_for(3 * kWatchPollingInterval + kDebounceDelay);
  EXPECT_TRUE(fixture_.Changes().empty());
  EXPECT_EQ(fixture_.Statuses().size(), statuses);
  auto refused = Start("two", {dir_.path()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "files processor has stopped");
}

TEST_F(Monitoring, RequestsAreDecodedLikeTheFileOperations) {
  auto wrong = fixture_.CallRaw("monitoring.start", R"({"paths":"not a list"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().what(), "cannot decode string into StartMonitoring.paths of type []string");
  auto empty = fixture_.CallRaw("monitoring.stop", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().what(), "unexpected end of JSON input");
  EXPECT_TRUE(fixture_.CallRaw("monitoring.start", R"({"ID":"upper","PATHS":[],"Content":true})").has_value());
}

}  // namespace
}  // namespace tarvo::kinds::files
