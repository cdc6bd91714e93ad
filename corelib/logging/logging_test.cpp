/*
 * Checks the logger from the outside: loggers are built, lines are logged, and the exact bytes
 * that reach an output are compared with the expected text. Tests on plain loggers collect lines
 * in a MemoryOutput. Tests of the root logger fix the clock and the zone, and catch what is
 * written to file descriptor 1 where standard output itself matters. Root format, root level, time
 * provider and zone are process-wide state, so guards and the fixture put the defaults back when a
 * test ends. The later tests cover the console form, the level conversions and the log entries
 * that hooks build from an event's text.
 */
#include "corelib/logging/logging.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <functional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/fatal.h"
#include "corelib/logging/internal.h"
#include "corelib/logging/log_entry.h"
#include "corelib/logging/memory_output.h"
#include "corelib/time/scoped_time_zone.h"

namespace tarvo::logging {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------- fixtures

using Lines = MemoryOutput;

// A logger that writes down to trace into memory. It is built from Nop() rather than Root(), so
// its lines carry no "time" and need no fixed clock, and changes of the root level do not reach
// it.
struct TestLogger {
  // Must stay declared before log, whose initializer copies this pointer; members are initialized
  // in declaration order.
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  // Nop() has no output and severity kDisabled, so both have to be replaced before a line gets
  // through.
  Logger log = Nop().with_output(out).with_level(Severity::kTrace);
};

// 2024-01-02T03:04:05.006789Z
const system_clock::time_point kFixedTime =
    std::chrono::sys_days{std::chrono::year(2024) / 1 / 2} + 3h + 4min + 5s + 6789us;

using ZoneGuard = time::ScopedTimeZone;

// Fixes the time of every line for its lifetime.
class TimeGuard {
 public:
  // The provider captures t by value, because it is called long after this constructor's parameter
  // is gone.
  explicit TimeGuard(system_clock::time_point t) {
    SetTimeProvider([t] { return t; });
  }
  // Goes back to the system clock, not to the provider that was set before. After an inner guard
  // ends, an outer guard's fixed time is therefore no longer in force.
  ~TimeGuard() { SetTimeProvider({}); }
  // A copy would reset the provider when it is destroyed, while the first guard is still meant to
  // hold the time.
  TimeGuard(const TimeGuard&) = delete;
  TimeGuard& operator=(const TimeGuard&) = delete;
};

// Redirects file descriptor 1 into a temporary file until text() is called.
class StdoutCapture {
 public:
  // Text already buffered in stdout is flushed first, or it would later be flushed into the
  // temporary file and show up as captured output. The real descriptor is then saved with dup(),
  // so that restore() can bring it back.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDOUT_FILENO);
  }
  // Puts standard output back when a test leaves before calling text(), for instance through a
  // failed ASSERT.
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture and returns what was written. As standard output is already restored when the
  // text is compared, the messages of a failed expectation go to the real output and not into the
  // file.
  std::string text() {
    restore();
    std::string out;
    // Descriptor 1 was a duplicate of this file's descriptor and shared its offset, which now
    // stands at the end of the captured text; without the rewind nothing would be read.
    std::rewind(file_);
    char buf[4096];
    // fread returns 0 at the end of the file, which ends the loop; a short last block is appended
    // with its real length n.
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, file_)) {
      out.append(buf, n);
    }
    return out;
  }

 private:
  void restore() {
    // saved_ is -1 once the descriptor is back, so the call from the destructor after text() does
    // nothing and does not close a descriptor twice.
    if (saved_ >= 0) {
      // Flushed while descriptor 1 still points to the temporary file, so that text written
      // through stdio counts as captured.
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Splits text after each '\n' and keeps the newline in the piece, so a test also sees whether a
// line was ended. "a\nb" gives "a\n" and "b"; an empty text gives no pieces.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // The rest has no newline: it is kept as a last, unterminated piece, so a cut-off line changes
    // the count or the comparison instead of vanishing.
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return out;
}

// Root logger tests: a fixed time and zone, and the start-up defaults restored.
class RootLoggerTest : public ::testing::Test {
 protected:
  // Runs before the members below are destroyed, so the root's format and level are reset while
  // time and zone are still fixed. A test may therefore change either setting without cleaning up.
  void TearDown() override {
    SetRootOutputFormat("json");
    SetRootLogLevel(kDefaultLevel);
  }
  // Timestamps are written in the local zone; with UTC0 the fixed time reads
  // "2024-01-02T03:04:05.006Z" on any machine.
  ZoneGuard zone_{"UTC0"};
  TimeGuard time_{kFixedTime};
};

// ---------------------------------------------------------------- JSON lines

TEST(JsonLines, FieldsInOrderLevelLoggerLineMessage) {
  TestLogger t;
  // with() keeps the parent's output, so the child's lines are found in t.out.
  const Logger log = t.log.with({{"component", "telemetry-sender"}});
  log.info("queue size exceeded, discarding next item", {{"size", 12}, {"max-size", 10}});
  // An empty message leaves out the "msg" member altogether instead of writing an empty string.
  log.warn("");
  EXPECT_THAT(t.out->lines(), ElementsAre(R"({"level":"info","component":"telemetry-sender","size":12,"max-size":10,)"
                                          R"("msg":"queue size exceeded, discarding next item"})"
                                          "\n",
                                          R"({"level":"warn","component":"telemetry-sender"})"
                                          "\n"));
}

// A line names each member once: of the line's own level, a logger's, its
// parents' and the line's fields of one name the innermost is written; a
// field named like the line's time or message, which stay its own, is
// written as "fields.<name>" beside them.
TEST(JsonLines, EachNameOnceInnermostWins) {
  // A row holds a function rather than a list of fields, since the rows differ in how the loggers
  // are chained.
  struct Case {
    const char* name;
    std::function<void(const Logger&)> write;
    const char* line;
  };
  // The rows also fix where the surviving member stands. A child's field takes the place of the
  // parent's: a=1, b=2, then a=3 gives a, b. A line's field drops the logger's and stands among
  // the line's own: component and n on the logger, component and k on the line, give n, component,
  // k. Within one line the later place counts: a, b, a gives b, a.
  const std::vector<Case> cases = {
      {"child over parent",
       [](const Logger& l) { l.with({{"component", "registry"}}).with({{"component", "main"}}).info("m"); },
       R"({"level":"info","component":"main","time":"2024-01-02T03:04:05.006Z","msg":"m"})"},
      {"child over parent keeps the parent's order",
       [](const Logger& l) { l.with({{"a", 1}, {"b", 2}}).with({{"a", 3}}).info("m"); },
       R"({"level":"info","a":3,"b":2,"time":"2024-01-02T03:04:05.006Z","msg":"m"})"},
      {"line over logger",
       [](const Logger& l) { l.with({{"component", "x"}, {"n", 1}}).info("m", {{"component", "y"}, {"k", 2}}); },
       R"({"level":"info","n":1,"component":"y","k":2,"time":"2024-01-02T03:04:05.006Z","msg":"m"})"},
      {"later over earlier in one line", [](const Logger& l) { l.info("m", {{"a", 1}, {"b", 2}, {"a", 3}}); },
       R"({"level":"info","b":2,"a":3,"time":"2024-01-02T03:04:05.006Z","msg":"m"})"},
      {"later over earlier in one with", [](const Logger& l) { l.with({{"a", 1}, {"a", 2}}).info("m"); },
       R"({"level":"info","a":2,"time":"2024-01-02T03:04:05.006Z","msg":"m"})"},
      {"the line's own members stay",
       [](const Logger& l) { l.with({{"level", "x"}}).info("m", {{"time", "then"}, {"msg", "other"}}); },
       R"({"level":"x","fields.time":"then","fields.msg":"other","time":"2024-01-02T03:04:05.006Z","msg":"m"})"},
      {"a line's level over its own",
       [](const Logger& l) { l.info("m", {{"a", 1}, {"level", "warn"}}); },
       R"({"a":1,"level":"warn","time":"2024-01-02T03:04:05.006Z","msg":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogger t;
    // Set before the line is written, because the time is read when a line is logged and not when
    // Root() is called.
    const TimeGuard time(kFixedTime);
    const ZoneGuard zone("UTC0");
    // Swapping the output of a root copy keeps the timestamp but collects the line in memory.
    c.write(Root().with_output(t.out));
    // Stops this test here if the count is wrong, since the next statement indexes the first line.
    ASSERT_EQ(t.out->lines().size(), 1u);
    const std::string line = t.out->lines()[0];
    EXPECT_EQ(line, std::string(c.line) + "\n");
    // A strict reader that refuses a repeated name accepts it.
    bool repeated = false;
    // A stack with one set of names for each object that is open, so equal names in different
    // nested objects do not count as repeated.
    std::vector<std::set<std::string>> seen;
    // A plain parse accepts an object with a repeated name, so the names have to be watched
    // through the parser's callback while it reads.
    const nlohmann::json::parser_callback_t strict = [&](int depth, nlohmann::json::parse_event_t event,
                                                         nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::object_start) {
        seen.emplace_back();
      } else if (event == nlohmann::json::parse_event_t::object_end) {
        seen.pop_back();
      } else if (event == nlohmann::json::parse_event_t::key) {
        // insert() reports false when the name is already in the innermost open object. Once
        // repeated is true it stays true.
        repeated = repeated || !seen.back().insert(parsed.get<std::string>()).second;
      }
      (void)depth;
      // Returning false would make the parser discard the value.
      return true;
    };
    EXPECT_NO_THROW((void)nlohmann::json::parse(line, strict));
    EXPECT_FALSE(repeated);
  }
}

// Makes a parent, a child, and two grandchildren that differ in level and output, and only then
// logs, so a child that altered its parent would show up in the parent's line.
TEST(JsonLines, ChildrenCopyTheParentAndNeverChangeIt) {
  TestLogger t;
  const Logger parent = t.log.with({{"a", 1}});
  const Logger child = parent.with({{"b", 2}});
  const auto other = std::make_shared<Lines>();
  const Logger quiet = child.with_level(Severity::kError);
  const Logger elsewhere = child.with_output(other);

  parent.info("p");
  child.info("c");
  // Info is below this child's own minimum, although its parent would write the same line to the
  // same output.
  quiet.info("dropped");
  quiet.error("q");
  elsewhere.info("e");

  EXPECT_THAT(t.out->lines(), ElementsAre(R"({"level":"info","a":1,"msg":"p"})"
                                          "\n",
                                          R"({"level":"info","a":1,"b":2,"msg":"c"})"
                                          "\n",
                                          R"({"level":"error","a":1,"b":2,"msg":"q"})"
                                          "\n"));
  EXPECT_THAT(other->lines(), ElementsAre(R"({"level":"info","a":1,"b":2,"msg":"e"})"
                                          "\n"));
  EXPECT_EQ(parent.level(), Severity::kTrace);
  EXPECT_EQ(quiet.level(), Severity::kError);
}

TEST(JsonLines, ValuesAreWrittenByKind) {
  // An error that wraps another one; its text joins both, "failed to dial: connection refused". It
  // is a named variable, as are the next two, because a FieldValue refers to an lvalue and the
  // table must not outlive it.
  const Error wrapped("failed to dial", Error("connection refused"));
  const std::string lvalue = "lv";
  const RawJson raw{R"({"a":[1,2]})"};
  // The rows take in the ends of the 64-bit ranges and the one-byte integers, which must come out
  // as numbers and not as characters. 0.1f expects "0.1": widened to double and printed in full
  // precision it would be 0.10000000149011612, so the value has to remember that it was a float.
  const struct {
    FieldValue value;
    std::string_view json;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::int8_t{-5}, "-5"},
      {std::uint8_t{200}, "200"},
      {1.5, "1.5"},
      {0.1f, "0.1"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {std::nan(""), R"("NaN")"},
      {HUGE_VAL, R"("+Inf")"},
      {-HUGE_VAL, R"("-Inf")"},
      {"literal", R"("literal")"},
      {std::string_view("view"), R"("view")"},
      {lvalue, R"("lv")"},
      {std::string("owned"), R"("owned")"},
      {static_cast<const char*>(nullptr), "null"},
      {wrapped, R"("failed to dial: connection refused")"},
      {Error("gone"), R"("gone")"},
      {raw, R"({"a":[1,2]})"},
      {RawJson{"[true]"}, "[true]"},
      {RawJson{}, "null"},
  };
  for (const auto& c : cases) {
    TestLogger t;
    // Copies the field value. A value that owns its text yields the copy's own string, so the copy
    // does not depend on the table's row. The empty message keeps "msg" out of the expected line.
    t.log.info("", {{"v", c.value}});
    const std::string line = t.out->last();
    EXPECT_EQ(line, R"({"level":"info","v":)" + std::string(c.json) + "}\n");
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(JsonLines, TextIsEscapedAndAlwaysValidJson) {
  const std::string ff = "\xEF\xBF\xBD";  // U+FFFD
  // Both sides are std::string so that a zero byte can be part of the text; that row gives the
  // length 3, as a plain literal would end at the zero. For malformed UTF-8 one U+FFFD is expected
  // per rejected byte: the two bytes of "cut\xE2\x82" give two, the four of \xF4\x90\x80\x80 give
  // four.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(back\slash)", R"(back\\slash)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\x01\x1f\b\f\x1b", R"(\u0001\u001f\u0008\u000c\u001b)"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
      {"<a href='x'>&amp;</a>", "<a href='x'>&amp;</a>"},
      {"del\x7f", "del\x7f"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF", "bad" + ff},
      {"cut\xE2\x82", "cut" + ff + ff},
      {"\xC0\xAF", ff + ff},                    // overlong "/"
      {"\xED\xA0\x80", ff + ff + ff},           // a surrogate
      {"\xF4\x90\x80\x80", ff + ff + ff + ff},  // above U+10FFFF
      {"\x80x\xC3", ff + "x" + ff},             // stray continuation, cut at the end
  };
  for (const auto& c : cases) {
    TestLogger t;
    // The same text is used as message, key and value, so one line checks the escaping in all
    // three places.
    t.log.info(c.in, {{c.in, c.in}});
    const std::string q = "\"" + c.out + "\"";
    const std::string line = t.out->last();
    EXPECT_EQ(line, R"({"level":"info",)" + q + ":" + q + R"(,"msg":)" + q + "}\n");
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(JsonLines, MinimumSeverityDecidesWhatIsWritten) {
  // In the order of the enum, which is the order that enabled() compares by.
  const Severity all[] = {Severity::kTrace, Severity::kDebug, Severity::kInfo,    Severity::kWarn,    Severity::kError,
                          Severity::kFatal, Severity::kPanic, Severity::kNoLevel, Severity::kDisabled};
  // kNoLevel stands above kPanic in the enum, so lines without a level pass a minimum of kPanic.
  // kDisabled stands highest and would pass every comparison, even its own as a minimum; enabled()
  // rules it out separately, which is why it appears in no row.
  const struct {
    Severity min;
    std::vector<std::string> written;  // the "level" of each line written, "" for none
  } cases[] = {
      {Severity::kTrace, {"trace", "debug", "info", "warn", "error", "fatal", "panic", ""}},
      {Severity::kInfo, {"info", "warn", "error", "fatal", "panic", ""}},
      {Severity::kWarn, {"warn", "error", "fatal", "panic", ""}},
      {Severity::kPanic, {"panic", ""}},
      {Severity::kNoLevel, {""}},
      {Severity::kDisabled, {}},
  };
  for (const auto& c : cases) {
    TestLogger t;
    const Logger log = t.log.with_level(c.min);
    for (Severity s : all) {
      const std::size_t before = t.out->lines().size();
      // Asked before the line is logged, then compared with what happened: the number of lines
      // grows exactly when enabled() said true.
      const bool enabled = log.enabled(s);
      log.log(s, "m");
      EXPECT_EQ(enabled, t.out->lines().size() > before) << "enabled() says what log() does";
    }
    std::vector<std::string> written;
    for (const std::string& line : t.out->lines()) {
      // value() returns the empty string when the member is missing, which is how the rows mark a
      // line without a level.
      written.push_back(nlohmann::json::parse(line).value("level", ""));
    }
    EXPECT_EQ(written, c.written) << "min " << static_cast<int>(c.min);
  }
  TestLogger t;
  t.log.log(Severity::kNoLevel, "m", {{"a", 1}});
  EXPECT_EQ(t.out->last(), "{\"a\":1,\"msg\":\"m\"}\n") << "a line without level has no level field";
}

TEST(JsonLines, NopWritesNothing) {
  // The third logger has a level that would let lines through, so there it is the missing output
  // alone that stops them.
  for (const Logger& log : {Nop(), Logger(), Nop().with_level(Severity::kTrace), Nop().with({{"a", 1}})}) {
    EXPECT_FALSE(log.enabled(Severity::kPanic));
    EXPECT_FALSE(log.enabled(Severity::kNoLevel));
    log.error("nothing", {{"a", 1}});  // must not crash either
  }
  EXPECT_EQ(Nop().level(), Severity::kDisabled);
  EXPECT_EQ(Logger().level(), Severity::kDisabled);
  TestLogger t;
  // Only the child loses its output; the parent's stays connected and must remain empty.
  t.log.with_output(nullptr).error("dropped");
  EXPECT_THAT(t.out->lines(), IsEmpty());
}

// log() with these severities writes and returns; ending the process belongs to fatal() and
// panic(). If log() ended it, the second line would be missing.
TEST(JsonLines, LogOfFatalOrPanicSeverityReturns) {
  TestLogger t;
  t.log.log(Severity::kFatal, "f");
  t.log.log(Severity::kPanic, "p");
  EXPECT_THAT(t.out->lines(),
              ElementsAre("{\"level\":\"fatal\",\"msg\":\"f\"}\n", "{\"level\":\"panic\",\"msg\":\"p\"}\n"));
}

// A death test matches its pattern against the standard error of a child process. Lines held in
// memory would be lost with that child, so these tests write straight to the descriptor.
class StderrOutput : public Output {
 public:
  void write(std::string_view line) override { internal::WriteAll(STDERR_FILENO, line); }
};

TEST(LoggerDeathTest, FatalWritesTheLineThenExitsWithStatusOne) {
  // The "threadsafe" style runs the test binary anew for the child instead of carrying on from a
  // bare fork, which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Logger log = Nop().with_output(std::make_shared<StderrOutput>()).with_level(Severity::kInfo);
  EXPECT_EXIT(log.fatal("cannot continue", {{"code", 7}}), ::testing::ExitedWithCode(1),
              R"(\{"level":"fatal","code":7,"msg":"cannot continue"\})");
  // A disabled logger writes nothing, which "^$" demands, yet the process still ends with status
  // 1: callers rely on fatal() not returning whatever the level is.
  EXPECT_EXIT(log.with_level(Severity::kDisabled).fatal("not written"), ::testing::ExitedWithCode(1), "^$");
}

TEST(LoggerDeathTest, PanicWritesTheLineThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Logger log = Nop().with_output(std::make_shared<StderrOutput>()).with_level(Severity::kInfo);
  EXPECT_EXIT(log.panic("broken invariant"), ::testing::KilledBySignal(SIGABRT),
              R"(\{"level":"panic","msg":"broken invariant"\})");
}

TEST(LoggerDeathTest, AFaultIsAlsoAFatalLineOnTheRootLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The redirection runs inside the child, so the parent's standard output is untouched. It brings
  // both outputs into one stream, where the pattern can check their order: first the plain text,
  // then the JSON line. ".*" skips the time, which is not fixed here.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the root logger writes to standard output
        core::Fatal("unable to access item in dependency registry");
      },
      ::testing::KilledBySignal(SIGABRT),
      "^unable to access item in dependency registry\n"
      R"(\{"level":"fatal",.*"msg":"unable to access item in dependency registry"\})");
}

// ---------------------------------------------------------------- hooks

TEST_F(RootLoggerTest, HooksSeeTheEncodedFieldsWithTimeBeforeTheMessage) {
  // Holds copies of the texts, because the event's text and the message are views that are valid
  // only during the hook's call.
  struct Seen {
    std::string hook;
    Severity event_severity;
    std::string text;
    Severity severity;
    std::string message;
  };
  std::vector<Seen> seen;
  // Makes a hook that records under the given name. The name is captured by value since the
  // parameter ends with this call; seen is shared by reference between both hooks.
  const auto record = [&seen](std::string name) {
    return [&seen, name](const Event& e, Severity s, std::string_view msg) {
      seen.push_back({name, e.severity(), std::string(e.field_text()), s, std::string(msg)});
    };
  };
  const auto out = std::make_shared<Lines>();
  const Logger log =
      Root().with_output(out).with({{"component", "x"}}).with_hook(record("first")).with_hook(record("second"));
  log.warn("disk low", {{"free", 12}});

  // No closing brace: hooks run after "time" is encoded and before the message is added. The
  // finished line is this text followed by the message and "}", as the last check shows.
  const std::string text = R"({"level":"warn","component":"x","free":12,"time":"2024-01-02T03:04:05.006Z")";
  // Two entries for one line, one per hook, in the order in which the hooks were added.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].hook, "first");
  EXPECT_EQ(seen[1].hook, "second");
  for (const Seen& s : seen) {
    EXPECT_EQ(s.event_severity, Severity::kWarn);
    EXPECT_EQ(s.severity, Severity::kWarn);
    EXPECT_EQ(s.text, text);
    EXPECT_EQ(s.message, "disk low");
  }
  EXPECT_EQ(out->last(), text + R"(,"msg":"disk low"})" + "\n");
}

TEST_F(RootLoggerTest, DisabledLinesDoNoWork) {
  std::atomic<int> clock_reads = 0;
  // Replaces the fixture's fixed time by a provider that counts its calls. The fixture's guard
  // clears the provider at the end, so it needs no reset here.
  SetTimeProvider([&clock_reads] {
    ++clock_reads;
    return kFixedTime;
  });
  int hook_calls = 0;
  const auto out = std::make_shared<Lines>();
  const Logger log = Root().with_output(out).with_hook([&](const Event&, Severity, std::string_view) { ++hook_calls; });
  // Below the root's info level, so log() returns after the comparison: no clock read, no hook, no
  // output.
  log.debug("below info", {{"a", 1}});
  EXPECT_EQ(clock_reads, 0);
  EXPECT_EQ(hook_calls, 0);
  EXPECT_THAT(out->lines(), IsEmpty());
  log.info("written");
  // One line reads the clock once, even with a hook attached.
  EXPECT_EQ(clock_reads, 1);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(out->lines().size(), 1u);
}

TEST(Hooks, EventTextWithoutTimestampOrLevel) {
  std::vector<std::string> texts;
  TestLogger t;
  const Logger log = t.log.with_hook([&](const Event& e, Severity, std::string_view) {
    EXPECT_TRUE(e.has_field_text());
    texts.emplace_back(e.field_text());
  });
  // With neither level nor fields nor time the text is a lone "{". That still counts as field
  // text, unlike an event made from a severity alone.
  log.log(Severity::kNoLevel, "m");
  log.log(Severity::kNoLevel, "m", {{"a", 1}});
  log.info("m");
  EXPECT_THAT(texts, ElementsAre("{", R"({"a":1)", R"({"level":"info")"));
  // An empty std::function throws when it is called, so with_hook() must drop it rather than store
  // it; the line logged next shows that it does.
  EXPECT_EQ(t.log.with_hook(nullptr).level(), Severity::kTrace) << "an empty hook is ignored";
  t.log.with_hook(nullptr).info("still writes");
  EXPECT_EQ(t.out->last(), "{\"level\":\"info\",\"msg\":\"still writes\"}\n");
}

// ---------------------------------------------------------------- timestamps

TEST(FormatTimestamp, ThreeTruncatedFractionDigitsAndTheZoneOffset) {
  // Builds a UTC time point from a date and a duration since midnight, so a row can give
  // microseconds.
  const auto at = [](int y, unsigned mo, unsigned d, std::chrono::microseconds since_midnight) {
    return system_clock::time_point(std::chrono::sys_days{std::chrono::year(y) / mo / d} + since_midnight);
  };
  // POSIX zone strings count westward, so "IST-5:30" lies east of UTC: 03:04 becomes 08:34+05:30,
  // while "EST5" falls back to the previous evening. One microsecond before 1970 must round down
  // to 23:59:59.999; cutting toward zero would give 00:00:00.000. The CET rows take the offset
  // from the date, +02:00 in July and +01:00 in winter, where the hour also carries the date into
  // 2025.
  const struct {
    const char* zone;
    system_clock::time_point t;
    std::string_view want;
  } cases[] = {
      {"UTC0", kFixedTime, "2024-01-02T03:04:05.006Z"},
      {"UTC0", at(2024, 1, 2, 5s + 999999us), "2024-01-02T00:00:05.999Z"},
      {"UTC0", at(2024, 1, 2, 0us), "2024-01-02T00:00:00.000Z"},
      {"UTC0", system_clock::time_point(-1us), "1969-12-31T23:59:59.999Z"},
      {"GMT0", kFixedTime, "2024-01-02T03:04:05.006Z"},
      {"IST-5:30", kFixedTime, "2024-01-02T08:34:05.006+05:30"},
      {"EST5", kFixedTime, "2024-01-01T22:04:05.006-05:00"},
      {"NST3:30", kFixedTime, "2024-01-01T23:34:05.006-03:30"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 7, 1, 12h), "2024-07-01T14:00:00.000+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 12, 31, 23h + 30min), "2025-01-01T00:30:00.000+01:00"},
  };
  for (const auto& c : cases) {
    const ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatTimestamp(c.t), c.want) << c.zone;
  }
}

// ---------------------------------------------------------------- root logger

TEST_F(RootLoggerTest, WritesJsonLinesAtInfoToStandardOutput) {
  StdoutCapture capture;
  Root().info("hello", {{"a", 1}});
  Root().debug("hidden");
  // Read before any check, which also gives standard output back to the test framework.
  const std::string text = capture.text();
  EXPECT_EQ(text, R"({"level":"info","a":1,"time":"2024-01-02T03:04:05.006Z","msg":"hello"})"
                  "\n");
  EXPECT_EQ(Root().level(), Severity::kInfo);
}

TEST_F(RootLoggerTest, SetRootLogLevelReplacesTheMinimumSeverity) {
  // Levels above 6 are not capped to trace: 7 and 99 give info, the same as 4.
  const struct {
    Level level;
    Severity want;
  } cases[] = {
      {0, Severity::kPanic}, {2, Severity::kError}, {4, Severity::kInfo},
      {6, Severity::kTrace}, {7, Severity::kInfo},  {99, Severity::kInfo},
  };
  // A fresh Root() is taken in each round, so the check sees the level that has just been set.
  for (const auto& c : cases) {
    SetRootLogLevel(c.level);
    EXPECT_EQ(Root().level(), c.want) << c.level;
  }
  SetRootLogLevel(6);
  StdoutCapture capture;
  Root().trace("t");
  EXPECT_EQ(capture.text(), R"({"level":"trace","time":"2024-01-02T03:04:05.006Z","msg":"t"})"
                            "\n")
      << "the level change keeps the writer and the timestamp";
}

TEST_F(RootLoggerTest, OnlyTheExactNameConsoleSelectsTheConsoleWriter) {
  const struct {
    std::string_view format;
    bool console;
  } cases[] = {
      {"console", true}, {"json", false}, {"JSON", false}, {"", false}, {"Console", false}, {" console", false},
  };
  for (const auto& c : cases) {
    // JSON is the default, so without this step a row that expects JSON would pass even if the
    // call below changed nothing.
    SetRootOutputFormat("console");  // start from the other writer
    if (!c.console) {
      SetRootOutputFormat(c.format);
    }
    // Level 5 is debug, which lets the line logged below through; at the default level nothing
    // would be captured.
    SetRootLogLevel(5);
    StdoutCapture capture;
    Root().debug("m");
    const std::string text = capture.text();
    if (c.console) {
      EXPECT_TRUE(text.starts_with("\x1b[37mDEBG\x1b[0m ")) << text;
    } else {
      EXPECT_EQ(text, R"({"level":"debug","time":"2024-01-02T03:04:05.006Z","msg":"m"})"
                      "\n")
          << "format \"" << c.format << "\"";
    }
    SetRootLogLevel(kDefaultLevel);
  }
}

TEST_F(RootLoggerTest, LoggersTakenEarlierKeepTheirWriter) {
  // Taken while the root still writes JSON. The switch to the console form affects what Root()
  // returns afterwards, not the writer this copy already holds.
  const Logger before = Root().with({{"component", "c"}});
  SetRootOutputFormat("console");
  StdoutCapture capture;
  before.info("old");
  Root().info("new");
  const auto lines = SplitLines(capture.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"level":"info","component":"c","time":"2024-01-02T03:04:05.006Z","msg":"old"})"
                      "\n");
  EXPECT_TRUE(lines[1].starts_with("\x1b[36mINFO\x1b[0m")) << lines[1];
}

TEST_F(RootLoggerTest, SecondGenerationRootIsAlwaysJsonAtInfo) {
  // Both settings of the first root are moved away from their defaults, so the JSON line and the
  // hidden debug line show that the second root ignores them.
  SetRootOutputFormat("console");
  SetRootLogLevel(6);
  StdoutCapture capture;
  v2::Root().info("synced", {{"offset", 3}});
  v2::Root().debug("hidden");
  EXPECT_EQ(capture.text(), R"({"level":"info","offset":3,"time":"2024-01-02T03:04:05.006Z","msg":"synced"})"
                            "\n");
  EXPECT_EQ(v2::Root().level(), Severity::kInfo);
}

TEST_F(RootLoggerTest, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  // Makes lines of more than 500 bytes, so that pieces of different lines would be noticed if a
  // line were not written as a whole.
  const std::string payload(500, 'x');
  {
    StdoutCapture capture;
    {
      // The inner scope matters: a jthread joins in its destructor, so when the vector is gone,
      // all 8 x 200 = 1600 lines have been written and the capture can be read.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it; payload outlives the
        // threads and is shared.
        threads.emplace_back([i, &payload] {
          for (int n = 0; n < kLinesEach; ++n) {
            Root().with({{"thread", i}}).info("line", {{"n", n}, {"payload", payload}});
          }
        });
      }
    }
    const auto lines = SplitLines(capture.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    std::vector<int> per_thread(kThreads);
    for (const std::string& line : lines) {
      // With exceptions turned off, malformed text gives a discarded value, which is not an
      // object; a mixed-up line then fails the next check with its text shown.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      EXPECT_EQ(j["payload"], payload);
      EXPECT_EQ(j["time"], "2024-01-02T03:04:05.006Z");
      // at() throws for a thread number outside 0 to 7 instead of writing past the vector.
      ++per_thread.at(j["thread"].get<int>());
    }
    // The total alone could hide a lost line of one thread behind a doubled line of another; 200
    // for each thread rules that out.
    EXPECT_THAT(per_thread, ::testing::Each(kLinesEach));
  }
}

// ---------------------------------------------------------------- console form

constexpr std::string_view kInfoTag = "\x1b[36mINFO\x1b[0m";
// The fixed time in the console form: no zone, no fraction, and a space in place of the "T".
constexpr std::string_view kTimeUtc = "\x1b[90m2024-01-02 03:04:05\x1b[0m";

// The number of spaces is given by the caller and not computed from msg.size(), since the width
// counts characters and a message may have more bytes than that. "ok" takes 78 to fill 80.
std::string Pad(std::string_view msg, std::size_t spaces) { return std::string(msg) + std::string(spaces, ' '); }
// A field's name as the console shows it: the colour is reset before the "=", so the value is
// printed uncoloured.
std::string Name(std::string_view name) { return "\x1b[90m" + std::string(name) + "\x1b[0m="; }

class ConsoleTest : public RootLoggerTest {
 protected:
  // The base fixture has fixed time and zone by now, and its TearDown puts format and level back.
  // Level 6 lets trace lines through.
  void SetUp() override {
    SetRootOutputFormat("console");
    SetRootLogLevel(6);
  }
  // The console form of one root line.
  template <class F>
  std::string Written(F write) {
    // Created before Root() is asked for its copy and the line is written; the returned text is
    // the whole output of that one call.
    StdoutCapture capture;
    write(Root());
    return capture.text();
  }
};

TEST_F(ConsoleTest, LevelTimeMessageThenSortedFields) {
  // The fields are logged out of order and must come out sorted by name. "caller" is not shown, a
  // text with a space gets no quotes, null and raw JSON appear as JSON text, and an empty value
  // leaves its name and "=" in place.
  const std::string line = Written([](const Logger& log) {
    log.info("ok", {{"size", 12},
                    {"name", "tel sender"},
                    {"caller", "main.cpp:10"},
                    {"on", true},
                    {"none", nullptr},
                    {"obj", RawJson{R"({"b":[1,"x"]})"}},
                    {"err", Error("boom")},
                    {"empty", ""}});
  });
  EXPECT_EQ(line, std::string(kInfoTag) + " " + std::string(kTimeUtc) + " " + Pad("ok", 78) + " " + Name("empty") +
                      " " + Name("err") + "boom " + Name("name") + "tel sender " + Name("none") + "null " +
                      Name("obj") + R"({"b":[1,"x"]} )" + Name("on") + "true " + Name("size") + "12\n");
}

TEST_F(ConsoleTest, LevelTags) {
  const struct {
    Severity severity;
    // Optional, as a FieldValue has no default constructor; an empty one means that the line gets
    // no extra field.
    std::optional<Field> field;
    std::string_view tag;
  } cases[] = {
      {Severity::kTrace, {}, "\x1b[37mTRAC\x1b[0m"},
      {Severity::kDebug, {}, "\x1b[37mDEBG\x1b[0m"},
      {Severity::kInfo, {}, "\x1b[36mINFO\x1b[0m"},
      {Severity::kWarn, {}, "\x1b[33mWARN\x1b[0m"},
      {Severity::kError, {}, "\x1b[31mERRO\x1b[0m"},
      {Severity::kFatal, {}, "\x1b[1m\x1b[31mFATL\x1b[0m\x1b[0m"},
      {Severity::kPanic, {}, "\x1b[1m\x1b[31mPANC\x1b[0m\x1b[0m"},
      {Severity::kNoLevel, {}, "\x1b[1m????\x1b[0m"},
      // A line field named "level" comes after the logger's and is the one shown.
      {Severity::kInfo, Field{"level", "bogus"}, "\x1b[1m????\x1b[0m"},
      {Severity::kInfo, Field{"level", "INFO"}, "\x1b[1m????\x1b[0m"},
      {Severity::kNoLevel, Field{"level", "warn"}, "\x1b[33mWARN\x1b[0m"},
      {Severity::kInfo, Field{"level", 12345}, "\x1b[1m1234\x1b[0m"},
      {Severity::kInfo, Field{"level", 5}, "\x1b[1m5\x1b[0m"},
      {Severity::kInfo, Field{"level", true}, "\x1b[1mTRUE\x1b[0m"},
      {Severity::kInfo, Field{"level", nullptr}, "\x1b[1mNULL\x1b[0m"},
      {Severity::kInfo, Field{"level", RawJson{R"(["ab",1])"}}, "\x1b[1m[\"AB\x1b[0m"},
      {Severity::kInfo, Field{"level", RawJson{"[\"\xC3\xA9\xC3\xA9\xC3\xA9\"]"}}, "\x1b[1m[\"\xC3\xA9\xC3\xA9\x1b[0m"},
  };
  for (const auto& c : cases) {
    const std::string line = Written([&](const Logger& log) {
      if (c.field) {
        log.log(c.severity, "m", {*c.field});
      } else {
        log.log(c.severity, "m");
      }
    });
    EXPECT_EQ(line, std::string(c.tag) + " " + std::string(kTimeUtc) + " " + Pad("m", 79) + "\n");
  }
}

TEST_F(ConsoleTest, TimeIsShownInTheLocalZone) {
  // Set inside the test, over the fixture's UTC: 03:04:05 plus 5:30 is shown as 08:34:05, without
  // the offset.
  const ZoneGuard zone("IST-5:30");
  const std::string line = Written([](const Logger& log) { log.info("m"); });
  EXPECT_EQ(line, std::string(kInfoTag) + " \x1b[90m2024-01-02 08:34:05\x1b[0m " + Pad("m", 79) + "\n");
}

TEST_F(ConsoleTest, MessageIsPaddedToEightyCharacters) {
  const std::string long_message(85, 'y');
  // Padding is a minimum and not a limit: 80 characters get none and 85 are shown uncut. In both
  // cases one separating space remains before the fields.
  const struct {
    std::string msg;
    std::string shown;
  } cases[] = {
      {"ok", Pad("ok", 78)},
      {"", Pad("", 80)},
      {"h\xC3\xA9llo \xE2\x82\xAC", Pad("h\xC3\xA9llo \xE2\x82\xAC", 73)},  // 7 characters, 10 bytes
      {std::string(80, 'z'), std::string(80, 'z')},
      {long_message, long_message},
  };
  for (const auto& c : cases) {
    // The field after the message makes the end of the padding visible in the comparison.
    const std::string line = Written([&](const Logger& log) { log.info(c.msg, {{"k", 1}}); });
    EXPECT_EQ(line, std::string(kInfoTag) + " " + std::string(kTimeUtc) + " " + c.shown + " " + Name("k") + "1\n");
  }
}

TEST_F(ConsoleTest, ControlCharactersAreShownEscaped) {
  const std::string line = Written([](const Logger& log) {
    // The text after \x9B is a separate literal because a hex escape takes in every hex digit that
    // follows, and the "2" would become part of it. U+009B can start a terminal control sequence
    // by itself, like ESC followed by "[", so it has to be escaped too.
    log.info("a\nb", {{"v", "\x1b[31mred\r"},
                      {"c1",
                       "\xC2\x9B"
                       "2J"},
                      {"obj", RawJson{R"({"s":"\u001b"})"}}});
  });
  // The width counts the escaped message: the newline becomes two characters, so a\nb has four and
  // 76 spaces follow. The escape that the raw JSON already contains stays as it is and is not
  // escaped again.
  EXPECT_EQ(line, std::string(kInfoTag) + " " + std::string(kTimeUtc) + " " + Pad(R"(a\nb)", 76) + " " + Name("c1") +
                      R"(\u009b2J )" + Name("obj") + R"({"s":"\u001b"} )" + Name("v") + R"(\u001b[31mred\r)" + "\n");
}

TEST(ConsoleRendering, LinesWithoutUsualParts) {
  const std::string grey_time = "\x1b[90m2024-01-02 03:04:05\x1b[0m";
  // A missing or empty time drops its separator as well. The time with offset +05:30 is converted,
  // 08:34 there being 03:04 in UTC; text that is not a time, or a number, is shown unchanged. A
  // message that is a number is printed as text, a missing one as 80 spaces, and input that is not
  // JSON passes through untouched.
  const struct {
    std::string_view json;
    std::string want;
  } cases[] = {
      {R"({"level":"info","msg":"m"})", std::string(kInfoTag) + " " + Pad("m", 79) + "\n"},
      {R"({"level":"info","time":"2024-01-02T08:34:05.5+05:30","msg":"m"})",
       std::string(kInfoTag) + " " + grey_time + " " + Pad("m", 79) + "\n"},
      {R"({"level":"info","time":"yesterday","msg":"m"})",
       std::string(kInfoTag) + " \x1b[90myesterday\x1b[0m " + Pad("m", 79) + "\n"},
      {R"({"level":"info","time":1704164645,"msg":"m"})",
       std::string(kInfoTag) + " \x1b[90m1704164645\x1b[0m " + Pad("m", 79) + "\n"},
      {R"({"level":"info","time":""})", std::string(kInfoTag) + " " + Pad("", 80) + "\n"},
      {R"({"msg":7})", "\x1b[1m????\x1b[0m " + Pad("7", 79) + "\n"},
      {R"({"caller":"x.cpp:1"})", "\x1b[1m????\x1b[0m " + Pad("", 80) + "\n"},
      {"not json\n", "not json\n"},
  };
  const ZoneGuard zone("UTC0");
  for (const auto& c : cases) {
    EXPECT_EQ(internal::RenderConsoleLine(c.json), c.want) << c.json;
  }
}

// ---------------------------------------------------------------- level conversions

TEST(LevelConversions, StringToLevel) {
  // Digits alone make a number, so "006" is 6, but signs and fractions fall back to the default.
  // Numbers above 6 do so as well, also those too large for 32 or 64 bits, which must not wrap:
  // 4294967296 would turn into 0, panic. A default of 9 is itself out of range and becomes 4.
  const struct {
    std::string_view text;
    Level default_level;
    Level want;
  } cases[] = {
      {" Debug ", 4, 5},
      {"3", 4, 3},
      {"7", 4, 4},
      {"warning", 4, 4},
      {"-1", 4, 4},
      {"x", 9, 4},
      {"x", 6, 6},
      {"", 2, 2},
      {"   ", 2, 2},
      {"\tTRACE\n", 4, 6},
      {"panic", 4, 0},
      {"0", 3, 0},
      {"006", 4, 6},
      {"+3", 4, 4},
      {"3.0", 2, 2},
      {"4294967295", 2, 2},
      {"4294967296", 2, 2},
      {"99999999999999999999999", 2, 2},
      {"18446744073709551616", 2, 2},      // 2^64: must not wrap around to 0
      {"\xC2\xA0info\xE3\x80\x80", 2, 4},  // no-break space, ideographic space
      {"in fo", 2, 2},
      {"WaRn", 4, 3},
      {"fatal", 4, 1},
      {"error", 4, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertStringToLevel(c.text, c.default_level), c.want)
        << "\"" << c.text << "\" default " << c.default_level;
  }
}

TEST(LevelConversions, LevelToNameAndSeverity) {
  // Level 7 and the largest value show that both conversions use info for numbers out of range.
  const struct {
    Level level;
    std::string_view name;
    Severity severity;
  } cases[] = {
      {0, "panic", Severity::kPanic},
      {1, "fatal", Severity::kFatal},
      {2, "error", Severity::kError},
      {3, "warn", Severity::kWarn},
      {4, "info", Severity::kInfo},
      {5, "debug", Severity::kDebug},
      {6, "trace", Severity::kTrace},
      {7, "info", Severity::kInfo},
      {std::numeric_limits<Level>::max(), "info", Severity::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertLevelToString(c.level), c.name) << c.level;
    EXPECT_EQ(ConvertLevelToLoggerLevel(c.level), c.severity) << c.level;
    // Only levels 0 to 6 survive the way back: 7 is named "info", which reads as 4.
    if (c.level <= kMaxLevel) {
      EXPECT_EQ(ConvertLoggerLevelToLevel(c.severity), c.level);
      EXPECT_EQ(ConvertStringToLevel(c.name, 4), c.level);
    }
  }
  // These two severities have no level of their own, so they map to the default.
  EXPECT_EQ(ConvertLoggerLevelToLevel(Severity::kDisabled), 4u);
  EXPECT_EQ(ConvertLoggerLevelToLevel(Severity::kNoLevel), 4u);
  EXPECT_THAT(GetLevels(), ElementsAre(0u, 1u, 2u, 3u, 4u, 5u, 6u));
}

TEST(LevelConversions, Float64) {
  constexpr Level kMax = std::numeric_limits<Level>::max();
  // The fraction is cut, not rounded: 5.9 gives 5, and -0.5 gives 0. The limits have to be checked
  // before the conversion, because casting a double outside the range of Level is undefined
  // behaviour. 9 stays 9 as a level, and only as a severity does it fall back to info.
  const struct {
    double value;
    Level level;
    Severity severity;
  } cases[] = {
      {5.9, 5, Severity::kDebug},
      {-2, 0, Severity::kPanic},
      {-0.5, 0, Severity::kPanic},
      {0, 0, Severity::kPanic},
      {6.999, 6, Severity::kTrace},
      {9, 9, Severity::kInfo},
      {4294967294.9, 4294967294u, Severity::kInfo},
      {4294967295.0, kMax, Severity::kInfo},
      {1e10, kMax, Severity::kInfo},
      {HUGE_VAL, kMax, Severity::kInfo},
      {-HUGE_VAL, 0, Severity::kPanic},
      {std::nan(""), 4, Severity::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertFloat64ToLevel(c.value), c.level) << c.value;
    EXPECT_EQ(ConvertFloat64ToLoggerLevel(c.value), c.severity) << c.value;
  }
}

// ---------------------------------------------------------------- LogEntry

TEST(LogEntry, FromAnEventText) {
  const ZoneGuard zone("UTC0");
  const std::string given = "2024-01-02T03:04:05.006Z";  // FormatTimestamp(kFixedTime)
  // A "time" that is text moves out of the fields and becomes the entry's time; otherwise the time
  // passed in is used, and a numeric "time" stays a field. "level" is taken out too, since the
  // entry has its own. An event without text is marked with an "err" field, whereas an empty text
  // simply gives no fields.
  const struct {
    const char* what;
    Event event;
    std::string time;
    nlohmann::json fields;
  } cases[] = {
      {"a warn line",
       Event(Severity::kWarn, R"({"level":"warn","component":"x","time":"2020-05-06T07:08:09.010Z")"),
       "2020-05-06T07:08:09.010Z",
       {{"component", "x"}}},
      {"no fields yet", Event(Severity::kWarn, "{"), given, nlohmann::json::object()},
      {"only the level", Event(Severity::kWarn, R"({"level":"warn")"), given, nlohmann::json::object()},
      {"a time that is not text stays a field",
       Event(Severity::kWarn, R"({"time":5,"a":[1,{"b":null}])"),
       given,
       {{"time", 5}, {"a", {1, {{"b", nullptr}}}}}},
      {"no field text", Event(Severity::kWarn), given, {{"err", "fields unavailable"}}},
      {"empty field text", Event(Severity::kWarn, ""), given, nlohmann::json::object()},
      {"text that is not an object", Event(Severity::kWarn, "[1"), given, nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    const LogEntry e = CreateLogEntry(c.event, Severity::kWarn, kFixedTime, "disk low");
    EXPECT_EQ(e.time, c.time) << c.what;
    EXPECT_EQ(e.level, "warn") << c.what;
    EXPECT_EQ(e.message, "disk low") << c.what;
    // Wrapped as a JSON value to compare with the expected object; the order of the members plays
    // no part.
    EXPECT_EQ(nlohmann::json(e.fields), c.fields) << c.what;
  }
}

TEST(LogEntry, DecodingFailureKeepsWhatWasDecoded) {
  // The text breaks off after "d":, deeper than a missing closing brace. The members read so far
  // are kept, a and the nested c, d is dropped, and the parser's message is added as "err".
  const Event event(Severity::kInfo, R"({"level":"info","a":1,"b":{"c":2,"d":)");
  LogEntry e = CreateLogEntry(event, Severity::kInfo, kFixedTime, "m");
  // Has to stop the test, because the subscript in the next check would insert a null "err" if
  // none were there.
  ASSERT_TRUE(e.fields.contains("err"));
  EXPECT_THAT(e.fields["err"].get<std::string>(), ::testing::HasSubstr("parse error"));
  // Removed after the check, since its exact wording comes from the JSON library; the rest can
  // then be compared as a whole.
  e.fields.erase("err");
  EXPECT_EQ(nlohmann::json(e.fields), nlohmann::json({{"a", 1}, {"b", {{"c", 2}}}}));
}

TEST_F(RootLoggerTest, CapturedLineHoldsExactlyTheLineFields) {
  std::vector<LogEntry> captured;
  const auto out = std::make_shared<Lines>();
  const Logger log = Root()
                         .with_output(out)
                         .with({{"component", "x"}})
                         .with_hook([&](const Event& e, Severity s, std::string_view msg) {
                           // Passes a time one hour later than the line's. If the entry used it
                           // instead of the line's own "time", it would read 04:04:05.
                           captured.push_back(CreateLogEntry(e, s, kFixedTime + 1h, msg));
                         });
  // The line has an "err" field of its own, which must arrive as "full" and not be replaced by a
  // decoding marker.
  log.warn("disk low", {{"free", 12}, {"err", Error("full")}});
  ASSERT_EQ(captured.size(), 1u);
  const LogEntry& e = captured[0];
  EXPECT_EQ(e.time, "2024-01-02T03:04:05.006Z") << "the line's own timestamp";
  EXPECT_EQ(e.level, "warn");
  EXPECT_EQ(e.message, "disk low");
  EXPECT_EQ(nlohmann::json(e.fields), nlohmann::json({{"component", "x"}, {"free", 12}, {"err", "full"}}));
}

TEST(LogEntry, WithFieldsAndJsonForm) {
  const ZoneGuard zone("UTC0");
  nlohmann::json::object_t fields{{"module", "TarvoLogHook"}};
  // Takes ready-made fields instead of decoding an event's text, so they must come back unchanged.
  const LogEntry e = CreateLogEntryWithFields(Severity::kWarn, kFixedTime,
                                              "log buffer grew too large: some log entries will be missing", fields);
  EXPECT_EQ(e.time, "2024-01-02T03:04:05.006Z");
  EXPECT_EQ(e.level, "warn");
  EXPECT_EQ(nlohmann::json(e.fields), nlohmann::json(fields));

  const nlohmann::json j = CreateLogEntry(Event(Severity::kError), Severity::kError, kFixedTime, "m");
  // The members are in alphabetical order because the library keeps an object's names sorted by
  // default; the text does not depend on the order in which the entry's parts are stored.
  EXPECT_EQ(j.dump(), R"({"fields":{"err":"fields unavailable"},"level":"error","message":"m",)"
                      R"("time":"2024-01-02T03:04:05.006Z"})");
  // Reads the entry back and turns it into JSON again, so a member that one direction forgets
  // shows up as a difference.
  const auto back = j.get<LogEntry>();
  EXPECT_EQ(nlohmann::json(back), j);
}

}  // namespace
}  // namespace tarvo::logging
