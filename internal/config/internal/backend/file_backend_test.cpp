#include "internal/config/internal/backend/file_backend.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <regex>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/config/internal/backend/test_util.h"
#include "internal/config/static/defaults/defaults.h"
#include "testing/support/process_resources.h"

namespace tarvo::config::backend {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeFlagSet;
using testing::FileExists;
using testing::ReadText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

class FileBackendTest : public ::testing::Test {
 protected:
  ~FileBackendTest() override { scope.second(); }

  // A backend for the group in the test's directory.
  Result<std::shared_ptr<ConfigBackend>> Make(std::string name, std::vector<ConfigBackendOption> options = {},
                                              std::string release = "") {
    options.insert(options.begin(), BackendWithFilePath(dir.path()));
    options.push_back(BackendWithCallback([this](const Context& change_ctx) {
      // How long the callback was given, measured from its call.
      if (auto deadline = change_ctx.deadline()) {
        limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      }
      ++changes;
    }));
    return NewFileBackend(ctx, std::move(name), options, Services(std::move(release)));
  }

  FileBackendServices Services(std::string release) {
    FileBackendServices services;
    services.log = logging::Nop().with_output(logs).with_level(logging::Severity::kTrace);
    services.host = [release] { return types::NewHost("1.0.0", "abc", release); };
    if (rename) {
      services.rename = rename;
    }
    return services;
  }

  bool Logged(std::string_view message) const {
    const std::string needle = "\"msg\":\"" + std::string(message) + "\"";
    for (const auto& line : logs->lines()) {
      if (line.find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // True when a line logged the message and holds every fragment.
  bool LoggedWith(std::string_view message, const std::vector<std::string>& fragments) const {
    const std::string needle = "\"msg\":\"" + std::string(message) + "\"";
    for (const auto& line : logs->lines()) {
      if (line.find(needle) != std::string::npos &&
          std::all_of(fragments.begin(), fragments.end(),
                      [&](const std::string& f) { return line.find(f) != std::string::npos; })) {
        return true;
      }
    }
    return false;
  }

  std::string File(std::string_view name) const { return dir.file(std::string(name) + ".json"); }

  // The kept copies of the group's unreadable files, by path, in name order.
  std::vector<std::string> InvalidCopies(std::string_view name) const {
    const std::string prefix = std::string(name) + ".json.invalid.";
    std::vector<std::string> copies;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(prefix)) {
        copies.push_back(e.path().string());
      }
    }
    std::sort(copies.begin(), copies.end());
    return copies;
  }

  TempDir dir;
  std::shared_ptr<logging::MemoryOutput> logs = std::make_shared<logging::MemoryOutput>();
  std::atomic<int> changes{0};
  std::atomic<std::int64_t> limit_ms{-1};
  std::function<Status(const std::string&, const std::string&)> rename;
  std::pair<Context, CancelFunc> scope = WithCancel(Context());
  Context ctx = scope.first;
};

TEST_F(FileBackendTest, LayersDefaultsFileEnvironmentFlags) {
  WriteText(File("layers"), R"({"b": "file", "c": "file", "d": "file", "obj": {"x": "file"}})");
  ScopedEnv c("TARVOTEST_C", "env");
  ScopedEnv d("TARVOTEST_D", "env");
  ScopedEnv multi("TARVOTEST_TIME_SYNC_PERIOD", "1h");
  auto flags = std::make_shared<FakeFlagSet>(std::vector<FakeFlagSet::Flag>{
      {"d", "flag", true},                // given: beats every layer
      {"e", "flag-default", false},       // not given, key present: ignored
      {"g", "flag-default", false},       // not given, key absent: fills it
      {"obj.y", "nested-flag", true},     // split at "." into members
  });
  auto backend = Make("layers", {BackendWithDefaults({{"a", "default"}, {"b", "default"}, {"c", "default"},
                                               {"d", "default"}, {"e", "default"}, {"obj", {{"z", "default"}}}}),
                                 BackendWithEnvvars("TARVOTEST_"), BackendWithPflags(flags)});
  ASSERT_TRUE(backend) << backend.error().what();
  auto config = (*backend)->Config();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "default"}, {"b", "file"},         {"c", "env"},         {"d", "flag"},
      {"e", "default"}, {"g", "flag-default"}, {"obj.x", "file"},    {"obj.y", "nested-flag"},
      {"obj.z", "default"}, {"time-sync-period", "1h"},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(config->String(key), value) << key;
  }
}

TEST_F(FileBackendTest, PersonalAccessTokenNeverEntersTheGroup) {
  ScopedEnv pat("TARVO_PAT", "secret-token");
  ScopedEnv period("TARVO_TIME_SYNC_PERIOD", "2h");
  auto backend = Make("envgroup", {BackendWithEnvvars("TARVO_")});
  ASSERT_TRUE(backend);
  auto config = (*backend)->Config();
  EXPECT_EQ(config->String("time-sync-period"), "2h");
  EXPECT_FALSE(config->Exists("pat"));
  ASSERT_TRUE(config->Persist());
  auto text = ReadText(File("envgroup"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("secret-token"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"time-sync-period\": \"2h\""), std::string::npos) << *text;
}

TEST_F(FileBackendTest, TypedReadings) {
  WriteText(File("read"), R"({"one": 1, "f": 1.0, "s": "3.7", "yes": "T", "bad": "x", "big": 5000000000,
      "obj": {"b": "y", "a": "x"}, "mixed": {"a": "x", "b": 1}, "n": null})");
  auto backend = Make("read");
  ASSERT_TRUE(backend);
  auto config = (*backend)->Config();
  EXPECT_TRUE(config->Bool("one"));  // a number reads as a boolean word through its text
  EXPECT_TRUE(config->Bool("f"));
  EXPECT_TRUE(config->Bool("yes"));
  EXPECT_FALSE(config->Bool("bad"));
  EXPECT_FALSE(config->Bool("absent"));
  EXPECT_EQ(config->Int64("s"), 3);
  EXPECT_EQ(config->Int64("big"), 5000000000LL);
  EXPECT_EQ(config->Int("big"), 0);  // does not fit
  EXPECT_EQ(config->Int("one"), 1);
  EXPECT_DOUBLE_EQ(config->Float64("s"), 3.7);
  EXPECT_DOUBLE_EQ(config->Float64("bad"), 0);
  EXPECT_EQ(config->String("f"), "1");
  EXPECT_EQ(config->String("absent"), "");
  EXPECT_TRUE(config->Exists("obj"));
  EXPECT_TRUE(config->Exists("obj.a"));
  EXPECT_TRUE(config->Exists("n"));
  EXPECT_FALSE(config->Exists(""));
  EXPECT_FALSE(config->Exists("obj.c"));
  EXPECT_EQ(config->MapKeys("obj"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(config->MapKeys("one").empty());
  EXPECT_EQ(config->StringMap("obj"), (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
  EXPECT_TRUE(config->StringMap("mixed").empty());

  json copy = config->Get("obj");
  copy["a"] = "changed";
  EXPECT_EQ(config->String("obj.a"), "x");
  EXPECT_TRUE(config->Get("absent").is_null());
}

TEST_F(FileBackendTest, SetMergesObjectsAndReplaceRemoves) {
  auto backend = Make("writes", {BackendWithDefaults({{"o", {{"a", 1}, {"b", 2}}}})});
  ASSERT_TRUE(backend);
  auto config = (*backend)->Config();
  ASSERT_TRUE(config->Set("o", json{{"b", 3}, {"c", 4}}));
  EXPECT_EQ(config->Get("o"), json({{"a", 1}, {"b", 3}, {"c", 4}}));
  ASSERT_TRUE(config->Set("o.a.deep", true));
  EXPECT_EQ(config->Get("o.a"), json({{"deep", true}}));
  ASSERT_TRUE(config->Replace("o", json{{"only", 0}}));
  EXPECT_EQ(config->Get("o"), json({{"only", 0}}));
  auto refused = config->Replace("o", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to load config items");
  EXPECT_FALSE(FileExists(File("writes")));  // nothing reaches the file before Persist
}

TEST_F(FileBackendTest, UnmarshalErrors) {
  WriteText(File("un"), R"({"k": {"x": 1}})");
  auto backend = Make("un");
  ASSERT_TRUE(backend);
  auto config = (*backend)->Config();
  json seen;
  ASSERT_TRUE(config->Unmarshal("k", [&](const json& v) -> Status {
    seen = v;
    return Ok();
  }));
  EXPECT_EQ(seen, json({{"x", 1}}));
  auto ok = [](const json&) -> Status { return Ok(); };
  EXPECT_EQ(config->Unmarshal("nope", ok).error().what(), "config key doesn't exist: nope");
  EXPECT_EQ(config->Unmarshal("", ok).error().what(), "config key doesn't exist: ");
  EXPECT_EQ(config->UnmarshalConfigItems(ok).error().what(), "config key doesn't exist: configitems");
  auto bad = config->Unmarshal("k", [](const json&) -> Status { return Fail("boom"); });
  EXPECT_EQ(bad.error().what(), "unable to unmarshal config key 'k': boom");
}

TEST_F(FileBackendTest, PersistWritesEveryValueTabIndentedAndSorted) {
  WriteText(File("persist"), R"({"z": 1, "m": {"y": true, "b": "<"}})");
  ScopedEnv e("TARVOTEST_FROM_ENV", "e");
  auto backend = Make("persist", {BackendWithDefaults({{"d", 0.5}}), BackendWithEnvvars("TARVOTEST_")});
  ASSERT_TRUE(backend);
  ASSERT_TRUE((*backend)->Config()->Persist());
  EXPECT_EQ(ReadText(File("persist")),
            "{\n\t\"d\": 0.5,\n\t\"from-env\": \"e\",\n\t\"m\": {\n\t\t\"b\": \"\\u003c\",\n\t\t\"y\": true\n\t},"
            "\n\t\"z\": 1\n}");
  EXPECT_FALSE(FileExists(dir.file("persist.bak.json")));
  struct stat st {};
  ASSERT_EQ(::stat(File("persist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file may hold tokens and credentials
}

TEST_F(FileBackendTest, WriteInterruptedBeforeTheRenameLeavesTheOldFile) {
  const std::string old_text = R"({"keep": "old"})";
  WriteText(File("crash"), old_text);
  std::vector<std::pair<std::string, std::string>> moves;
  rename = [&](const std::string& from, const std::string& to) -> Status {
    moves.emplace_back(from, to);
    return Fail("simulated crash before rename");
  };
  auto backend = Make("crash");
  ASSERT_TRUE(backend);
  auto config = (*backend)->Config();
  ASSERT_TRUE(config->Set("keep", "new"));
  ASSERT_TRUE(config->Set("more", json{{"big", std::string(100000, 'x')}}));

  for (auto write : {std::function<Status()>([&] { return config->Persist(); }),
                     std::function<Status()>([&] { return (*backend)->SafeWriteToFile(); })}) {
    auto written = write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().what(), "simulated crash before rename");
    EXPECT_EQ(ReadText(File("crash")), old_text);
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back(), std::make_pair(dir.file("crash.bak.json"), File("crash")));
    // The temporary file was written whole before the move.
    auto temporary = ReadText(dir.file("crash.bak.json"));
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(json::accept(*temporary));
  }
  EXPECT_EQ(json::parse(*ReadText(dir.file("crash.bak.json"))).size(), 6u);  // SafeWriteToFile's document
  // The old file still loads as it was.
  rename = nullptr;
  auto again = Make("crash");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Config()->String("keep"), "old");
  EXPECT_FALSE((*again)->Config()->Exists("more"));
}

// The group's file seen by a reader while a writer in another process keeps
// rewriting it, and after that writer is killed at an arbitrary moment (by
// the default action of SIGALRM, which ends the process at once, as a crash
// would): always one whole document that the group wrote, never a part of one
// and never no file.
TEST(FileBackendCrashTest, KilledWriterNeverLeavesAHalfWrittenFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The writer runs in a child process that runs this test again up to its
  // statement; it finds the parent's directory in the environment.
  static constexpr const char* kDirVariable = "TARVO_CONFIG_CRASH_TEST_DIR";
  std::optional<TempDir> own;
  std::string dir;
  if (const char* inherited = std::getenv(kDirVariable)) {
    dir = inherited;
  } else {
    own.emplace();
    dir = own->path();
  }
  ScopedEnv share(kDirVariable, dir);
  const std::string file = dir + "/crash.json";
  // Each document carries a pad whose length follows from "n", so a document
  // cut short or mixed from two writes does not pass.
  auto pad = [](int n) { return std::string(static_cast<std::size_t>(n % 5) * 50000, 'x'); };
  auto whole = [&](const std::string& text) {
    if (!json::accept(text)) {
      return false;
    }
    const json doc = json::parse(text);
    return doc.value("n", 0) >= 1 && doc.value("pad", std::string("?")) == pad(doc.value("n", 0));
  };

  int rounds_with_writes = 0;
  for (int round = 0; round < 6; ++round) {
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    std::jthread reader([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto text = ReadText(file)) {
          ++reads;
          broken += whole(*text) ? 0 : 1;
        } else if (round > 0) {
          ++broken;  // the file exists from the first round on
        }
      }
    });
    EXPECT_EXIT(
        {
          auto backend = NewFileBackend(Context(), "crash", {BackendWithFilePath(dir)}, FileBackendServices{});
          if (!backend) {
            std::_Exit(2);
          }
          auto config = (*backend)->Config();
          auto write = [&](int n) {
            (void)config->Set("n", n);
            (void)config->Set("pad", pad(n));
            return config->Persist();
          };
          if (!write(1)) {
            std::_Exit(3);
          }
          // Killed while writing: two thirds to four times the time one write
          // takes here, however loaded the machine (the later rounds leave
          // time for a further write even when one write takes longer than
          // the measured one).
          const auto before = std::chrono::steady_clock::now();
          if (!write(2)) {
            std::_Exit(3);
          }
          const auto one = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
          const auto delay = std::max<std::int64_t>(1000, one.count() * (round + 1) * 2 / 3);
          itimerval timer{};
          timer.it_value.tv_sec = delay / 1000000;
          timer.it_value.tv_usec = delay % 1000000;
          ::setitimer(ITIMER_REAL, &timer, nullptr);
          for (int n = 3;; ++n) {
            (void)write(n);
          }
        },
        ::testing::KilledBySignal(SIGALRM), "");
    reader.request_stop();
    reader.join();
    // No ASSERT here: the child runs these lines too on its way to its own
    // round's statement.
    EXPECT_EQ(broken.load(), 0) << "round " << round << ", " << reads.load() << " reads";
    auto text = ReadText(file);
    EXPECT_TRUE(text && whole(*text)) << "round " << round << ": " << text.value_or("(no file)").substr(0, 100);
    if (text && json::accept(*text)) {
      rounds_with_writes += json::parse(*text).value("n", 0) > 2 ? 1 : 0;
    }
  }
  // The kills came while the writer was busy, not before it wrote again.
  EXPECT_GT(rounds_with_writes, 0);
}

TEST_F(FileBackendTest, SafeWriteToFileWritesTheSixDocumentMembers) {
  WriteText(File("doc"), R"({"configgroup": "doc", "configitems": {"a": 1}, "version": "3", "extra": true})");
  auto backend = Make("doc");
  ASSERT_TRUE(backend);
  ASSERT_TRUE((*backend)->SafeWriteToFile());
  EXPECT_EQ(ReadText(File("doc")),
            "{\n\t\"configgroup\": \"doc\",\n\t\"configitems\": {\n\t\t\"a\": 1\n\t},\n\t\"dateupdated\": null,"
            "\n\t\"profile\": null,\n\t\"username\": null,\n\t\"version\": \"3\"\n}");
}

TEST_F(FileBackendTest, MissingFileIsMadeFromTheEmbeddedDefault) {
  auto backend = Make("agent", {}, "stable");
  ASSERT_TRUE(backend);
  auto text = ReadText(File("agent"));
  ASSERT_TRUE(text);
  auto expected = static_config::ReadDefault("defaults/agent-stable.json");
  ASSERT_TRUE(expected);
  EXPECT_EQ(*text, *expected);
  struct stat st {};
  ASSERT_EQ(::stat(File("agent").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_EQ((*backend)->Config()->String("robotsaddress"), json::parse(*expected)["robotsaddress"].get<std::string>());
  EXPECT_TRUE(Logged("failed to read config file; will create with defaults"));
}

TEST_F(FileBackendTest, MissingFileWithoutAnEmbeddedDefaultOrReadOnlyStaysMissing) {
  struct Case {
    std::string name;
    std::string release;
    bool read_only;
  };
  for (const Case& c : {Case{"agent", "no-such-release", false}, Case{"other", "stable", false},
                        Case{"agent", "stable", true}}) {
    auto backend = Make(c.name, c.read_only ? std::vector<ConfigBackendOption>{BackendWithReadOnly()}
                                            : std::vector<ConfigBackendOption>{},
                        c.release);
    ASSERT_TRUE(backend);
    EXPECT_FALSE(FileExists(File(c.name))) << c.name << " " << c.release;
    EXPECT_FALSE((*backend)->Config()->Exists("robotsaddress"));
    // Read-only only keeps the start from making the file; writes still do.
    ASSERT_TRUE((*backend)->Config()->Persist());
    EXPECT_TRUE(FileExists(File(c.name)));
    std::filesystem::remove(File(c.name));
  }
  EXPECT_TRUE(Logged("no embedded defaults available for missing file"));
}

TEST_F(FileBackendTest, UnreadableFileAtStart) {
  const std::string bad = "{\"robot\": {\"token\": \"precious\"";  // cut short
  struct Case {
    std::string name;
    bool read_only;
    bool repaired;
  };
  for (const Case& c : {Case{"agent", false, true}, Case{"agent", true, false}, Case{"other", false, false}}) {
    SCOPED_TRACE(c.name + (c.read_only ? " read-only" : ""));
    WriteText(File(c.name), bad);
    for (const auto& copy : InvalidCopies(c.name)) {
      std::filesystem::remove(copy);
    }
    auto backend = Make(c.name, c.read_only ? std::vector<ConfigBackendOption>{BackendWithReadOnly()}
                                            : std::vector<ConfigBackendOption>{BackendWithDefaults({{"d", 1}})},
                        "stable");
    ASSERT_TRUE(backend);
    auto config = (*backend)->Config();
    auto text = ReadText(File(c.name));
    ASSERT_TRUE(text);
    if (c.repaired) {
      // Rewritten from the embedded default, with the unreadable text kept beside it.
      auto doc = json::parse(*text);
      EXPECT_TRUE(doc.contains("robotsaddress"));
      EXPECT_EQ(doc["d"], 1);
      EXPECT_EQ(config->String("robotsaddress"), doc["robotsaddress"].get<std::string>());
      auto copies = InvalidCopies(c.name);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(ReadText(copies[0]), bad);
    } else {
      EXPECT_EQ(*text, bad);
      EXPECT_FALSE(config->Exists("robotsaddress"));
      EXPECT_TRUE(InvalidCopies(c.name).empty());
    }
  }
}

TEST_F(FileBackendTest, HandEditIsPickedUp) {
  WriteText(File("edit"), R"({"a": 1, "b": 2})");
  ScopedEnv e("TARVOTEST_A", "env");
  auto backend = Make("edit", {BackendWithEnvvars("TARVOTEST_")});
  ASSERT_TRUE(backend);
  auto config = (*backend)->Config();
  EXPECT_EQ(config->String("a"), "env");
  WriteText(File("edit"), R"({"a": 5, "c": {"d": true}})");
  ASSERT_TRUE(Eventually([&] { return config->Int("a") == 5 && changes.load() == 1; }));
  EXPECT_TRUE(config->Bool("c.d"));
  EXPECT_EQ(config->Int("b"), 2);  // a member gone from the file keeps its value
  EXPECT_TRUE(Logged("config change detected"));
  // The change callbacks of a reload have 15 s.
  EXPECT_GT(limit_ms.load(), 14000);
  EXPECT_LE(limit_ms.load(), 15000);
}

TEST_F(FileBackendTest, InvalidEditIsReportedAndTheLastGoodValuesKept) {
  WriteText(File("bad"), R"({"a": 1})");
  auto backend = Make("bad", {}, "stable");
  ASSERT_TRUE(backend);
  auto config = (*backend)->Config();
  const std::string broken = R"({"a": 2,)";
  WriteText(File("bad"), broken);
  ASSERT_TRUE(Eventually([&] { return Logged("failed to read config file after change event"); }));
  EXPECT_EQ(config->Int("a"), 1);
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(ReadText(File("bad")), broken);  // nothing is overwritten
  // The group still answers writes, and a fixed file is picked up.
  ASSERT_TRUE(config->Set("b", 1));
  WriteText(File("bad"), R"({"a": 3})");
  ASSERT_TRUE(Eventually([&] { return config->Int("a") == 3; }));
  EXPECT_EQ(config->Int("b"), 1);
}

// A broken hand edit that a later write of the group replaces is kept beside
// the file, whichever write it is.
TEST_F(FileBackendTest, WriteOverABrokenEditKeepsItBeside) {
  const std::string broken = R"({"a": 2, "token": "hand-edited")";
  const std::vector<std::pair<std::string, std::function<Status(ConfigBackend&)>>> writes = {
      {"Persist", [](ConfigBackend& b) { return b.Config()->Persist(); }},
      {"SafeWriteToFile", [](ConfigBackend& b) { return b.SafeWriteToFile(); }},
      {"ApplyRemoteConfig",
       [](ConfigBackend& b) -> Status {
         auto applied = b.ApplyRemoteConfig(Context(), "p", "1", "u", {}, json{{"i", 1}});
         if (!applied) {
           return Fail(applied.error());
         }
         return Ok();
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    const std::string group = "broken-" + name;
    WriteText(File(group), R"({"a": 1})");
    auto backend = Make(group);
    ASSERT_TRUE(backend);
    WriteText(File(group), broken);
    ASSERT_TRUE(Eventually([&] { return Logged("failed to read config file after change event"); }));
    EXPECT_TRUE(InvalidCopies(group).empty());  // reading it changes nothing on disk

    ASSERT_TRUE(write(**backend));
    auto copies = InvalidCopies(group);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadText(copies[0]), broken);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Logged at error level: the static group is read while only errors are.
    EXPECT_TRUE(LoggedWith("kept the unreadable config file before replacing it",
                           {"\"level\":\"error\"", copies[0]}));
    auto text = ReadText(File(group));
    ASSERT_TRUE(text && json::accept(*text)) << text.value_or("(no file)");
    EXPECT_EQ((*backend)->Config()->Int("a"), 1);  // the last good values

    // A file that holds an object is replaced without a copy.
    ASSERT_TRUE((*backend)->Config()->Persist());
    EXPECT_EQ(InvalidCopies(group), copies);
  }
}

// Each broken file is kept under a name of its own: a second corruption (in
// the same second, too) never overwrites the copy of the first.
TEST_F(FileBackendTest, EveryBrokenFileIsKeptUnderANewName) {
  WriteText(File("twice"), R"({"a": 1})");
  auto backend = Make("twice");
  ASSERT_TRUE(backend);
  const std::vector<std::string> broken = {R"({"robot": {"token": "first")", R"({"robot": "second)", "third"};
  for (const auto& text : broken) {
    WriteText(File("twice"), text);
    ASSERT_TRUE((*backend)->Config()->Persist());
  }
  auto copies = InvalidCopies("twice");
  ASSERT_EQ(copies.size(), broken.size());
  std::vector<std::string> kept;
  for (const auto& copy : copies) {
    kept.push_back(ReadText(copy).value_or("(unreadable)"));
    // "<file>.invalid.<yyyymmdd>T<hhmmss>Z", with "-<n>" when that is taken
    EXPECT_TRUE(std::regex_match(copy, std::regex(".*/twice\\.json\\.invalid\\.[0-9]{8}T[0-9]{6}Z(-[0-9]+)?")))
        << copy;
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected = broken;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
}

// A group file nested far deeper than any configuration needs (here as deep
// as a quarter of a megabyte of brackets goes) or one that is not a regular
// file must neither crash nor block the agent: at start the group starts
// without it, after an edit it keeps its last good values, and the error
// names the file.
TEST_F(FileBackendTest, FilesThatCannotBeReadSafelyAreRefused) {
  auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
      text += "{\"a\":";
    }
    return text + "1" + std::string(levels, '}');
  };
  auto fifo = [this](const std::string& group) { ASSERT_EQ(::mkfifo(File(group).c_str(), 0600), 0); };
  const struct {
    std::string group;
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {"deep", [&](const std::string& g) { WriteText(File(g), nested(131000)); }, "JSON nested deeper than 512 levels"},
      {"just-too-deep", [&](const std::string& g) { WriteText(File(g), nested(513)); },
       "JSON nested deeper than 512 levels"},
      {"fifo", fifo, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    c.make(c.group);
    auto backend = Make(c.group, {BackendWithDefaults({{"d", 1}})});
    ASSERT_TRUE(backend);
    EXPECT_EQ((*backend)->Config()->Int("d"), 1);
    EXPECT_FALSE((*backend)->Config()->Exists("a"));
    EXPECT_TRUE(LoggedWith("failed to read config file; will create with defaults", {File(c.group), c.reason}));
  }

  // 512 levels are still read.
  WriteText(File("deepest"), nested(512));
  auto deepest = Make("deepest");
  ASSERT_TRUE(deepest);
  std::string key = "a";
  for (int i = 1; i < 512; ++i) {
    key += ".a";
  }
  EXPECT_EQ((*deepest)->Config()->Int(key), 1);

  // An edit that nests too deeply keeps the last good values.
  WriteText(File("edited"), R"({"a": 1})");
  auto edited = Make("edited");
  ASSERT_TRUE(edited);
  WriteText(File("edited"), nested(131000));
  ASSERT_TRUE(Eventually([&] {
    return LoggedWith("failed to read config file after change event",
                      {File("edited"), "JSON nested deeper than 512 levels"});
  }));
  EXPECT_EQ((*edited)->Config()->Int("a"), 1);
  EXPECT_EQ(changes.load(), 0);
}

TEST_F(FileBackendTest, BurstOfSavesIsOneReload) {
  WriteText(File("burst"), R"({"n": 0})");
  auto backend = Make("burst");
  ASSERT_TRUE(backend);
  for (int i = 1; i <= 3; ++i) {
    WriteText(File("burst"), fmt::format(R"({{"n": {}, "pad": "{}"}})", i, std::string(i, 'x')));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(Eventually([&] { return changes.load() >= 1; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ((*backend)->Config()->Int("n"), 3);
}

TEST_F(FileBackendTest, PersistComesBackAsAChangeNotification) {
  WriteText(File("p"), R"({"n": 0})");
  auto backend = Make("p");
  ASSERT_TRUE(backend);
  ASSERT_TRUE((*backend)->Config()->Set("n", 1));
  ASSERT_TRUE((*backend)->Config()->Persist());
  EXPECT_TRUE(Eventually([&] { return changes.load() == 1; }));
}

TEST_F(FileBackendTest, RemoteDocuments) {
  WriteText(File("remote"), R"({"configgroup": "remote"})");
  auto backend = Make("remote");
  ASSERT_TRUE(backend);
  auto config = (*backend)->Config();
  const auto modified = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const json items = {{"comp", {{"kind", "x"}}}};

  auto first = (*backend)->ApplyRemoteConfig(Context(), "prof", "1", "user", modified, items);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(changes.load(), 1);  // the callbacks ran before the answer
  EXPECT_GT(limit_ms.load(), 14000);  // and had 15 s
  EXPECT_LE(limit_ms.load(), 15000);
  auto doc = json::parse(*ReadText(File("remote")));
  EXPECT_EQ(doc["configitems"], items);
  EXPECT_EQ(doc["dateupdated"], 1700000000123LL);
  EXPECT_EQ(doc["username"], "user");
  const std::string written = *ReadText(File("remote"));

  // The write does not come back through the watch.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(changes.load(), 1);

  auto same = (*backend)->ApplyRemoteConfig(Context(), "prof", "1", "other-user", modified, items);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(config->String("username"), "user");
  EXPECT_EQ(ReadText(File("remote")), written);
  EXPECT_TRUE(Logged("ignoring config received via gRPC; same as existing config"));

  auto newer = (*backend)->ApplyRemoteConfig(Context(), "prof", "2", "user", modified, items);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(*newer);
  EXPECT_EQ(changes.load(), 2);
  EXPECT_EQ(config->String("version"), "2");

  // A hand edit after that is still picked up.
  WriteText(File("remote"), R"({"version": "hand"})");
  EXPECT_TRUE(Eventually([&] { return config->String("version") == "hand" && changes.load() == 3; }));
}

// Numbers compare by value however they are held: the configuration stream
// gives floating-point numbers where the group's file gives whole ones.
TEST_F(FileBackendTest, PushedNumbersCompareByValue) {
  const json whole = {{"comp", {{"n", 3}, {"list", {1, 2}}}}};
  const json floating = {{"comp", {{"n", 3.0}, {"list", {1.0, 2.0}}}}};
  {
    auto backend = Make("numbers");
    ASSERT_TRUE(backend);
    ASSERT_TRUE((*backend)->ApplyRemoteConfig(Context(), "p", "1", "u", {}, floating).value());
  }
  // A new group reads the items back from the file.
  auto backend = Make("numbers");
  ASSERT_TRUE(backend);
  EXPECT_FALSE((*backend)->ApplyRemoteConfig(Context(), "p", "1", "u", {}, whole).value());
  EXPECT_FALSE((*backend)->ApplyRemoteConfig(Context(), "p", "1", "u", {}, floating).value());
  EXPECT_TRUE((*backend)->ApplyRemoteConfig(Context(), "p", "1", "u", {}, json{{"comp", {{"n", 3.5}}}}).value());
}

TEST_F(FileBackendTest, FailedRemoteWriteDoesNotSwallowTheNextEdit) {
  WriteText(File("rw"), R"({"v": 0})");
  std::atomic<bool> fail_rename{true};
  rename = [&](const std::string& from, const std::string& to) -> Status {
    if (fail_rename) {
      return Fail("disk full");
    }
    return files::Rename(from, to, true);
  };
  auto backend = Make("rw");
  ASSERT_TRUE(backend);
  auto applied = (*backend)->ApplyRemoteConfig(Context(), "p", "1", "u", {}, json{{"i", 1}});
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);  // the answer does not change
  EXPECT_TRUE(Logged("failed to write incoming configuration to file"));
  WriteText(File("rw"), R"({"v": 1})");
  EXPECT_TRUE(Eventually([&] { return (*backend)->Config()->Int("v") == 1; }));
}

TEST_F(FileBackendTest, RemovedFileEndsTheWatch) {
  WriteText(File("gone"), R"({"n": 1})");
  auto backend = Make("gone");
  ASSERT_TRUE(backend);
  std::filesystem::remove(File("gone"));
  ASSERT_TRUE(Eventually([&] { return Logged("config file removed; no longer watching it"); }));
  WriteText(File("gone"), R"({"n": 2})");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ((*backend)->Config()->Int("n"), 1);
  EXPECT_EQ(changes.load(), 0);
}

// A watched group costs the process no thread while its file stays as it is:
// the process's shared listing thread watches it, the reload timer takes no
// thread, and a reload's task ends with the reload.
TEST_F(FileBackendTest, AWatchedGroupCostsNoThreadWhileItsFileStaysAsItIs) {
  {
    // The process-wide threads (the change notifier, the shared listing
    // thread, the timer thread) come with the first watch and reload.
    WriteText(File("first"), R"({"n": 1})");
    auto first = Make("first");
    ASSERT_TRUE(first);
    WriteText(File("first"), R"({"n": 2})");
    ASSERT_TRUE(Eventually([&] { return changes.load() == 1; }));
  }
  const auto before = tarvo::testing::ProcessResources::Now().threads;

  WriteText(File("cost"), R"({"n": 1})");
  auto backend = Make("cost");
  ASSERT_TRUE(backend);
  std::size_t now = 0;
  EXPECT_TRUE(Eventually([&] {
    now = tarvo::testing::ProcessResources::Now().threads;
    return now == before;
  })) << "a watched group took " << (static_cast<long>(now) - static_cast<long>(before)) << " more threads";
  WriteText(File("cost"), R"({"n": 2})");
  ASSERT_TRUE(Eventually([&] { return (*backend)->Config()->Int("n") == 2 && changes.load() == 2; }));
  EXPECT_TRUE(Eventually([&] { return tarvo::testing::ProcessResources::Now().threads == before; }));

  std::filesystem::remove(File("cost"));
  ASSERT_TRUE(Eventually([&] { return Logged("config file removed; no longer watching it"); }));
  EXPECT_TRUE(tarvo::testing::BackToBaseline({.threads = before, .fds = 1 << 20}, 5s, {.threads = 0, .fds = 0}));
  backend->reset();
}

TEST_F(FileBackendTest, GroupWithoutAFileHasNoWatch) {
  auto backend = Make("later", {BackendWithDefaults({{"n", 1}})});
  ASSERT_TRUE(backend);
  WriteText(File("later"), R"({"n": 2})");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ((*backend)->Config()->Int("n"), 1);
  EXPECT_EQ(changes.load(), 0);
}

TEST_F(FileBackendTest, RefusedGroupNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "group name must be non-empty"},
      {"a/b", "invalid config group name \"a/b\": it must not contain \"/\""},
      {"../escape", "invalid config group name \"../escape\": it must not contain \"/\""},
      {".", "invalid config group name \".\""},
      {"..", "invalid config group name \"..\""},
      {std::string("a\0b", 3), "invalid config group name: it must not contain a NUL character"},
  };
  for (const auto& [name, text] : cases) {
    auto backend = Make(name);
    ASSERT_FALSE(backend) << name;
    EXPECT_EQ(backend.error().what(), text);
  }
  // Dots elsewhere name a file inside the directory like any other name.
  for (const std::string name : {"fine.name-1_x", "a..b", "...", ".hidden"}) {
    auto backend = Make(name);
    ASSERT_TRUE(backend) << name << ": " << backend.error().what();
    ASSERT_TRUE((*backend)->Config()->Set("n", 1));
    ASSERT_TRUE((*backend)->Config()->Persist());
    EXPECT_TRUE(FileExists(File(name))) << name;
  }
}

TEST_F(FileBackendTest, DirectoryComesFromPathsWithoutAFilePath) {
  auto services = Services("");
  auto none = NewFileBackend(ctx, "g", {}, services);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "no directory for config group g: no file path given and no paths known");

  WriteText(File("g"), R"({"from": "paths"})");
  services.paths = [this] { return types::NewPaths(dir.path(), "/cache", "/tmp"); };
  auto made = NewFileBackend(ctx, "g", {}, services);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Config()->String("from"), "paths");
}

}  // namespace
}  // namespace tarvo::config::backend
