/*
 * Runs Insert and Extract over chains of contexts and compares the exact JSON lines that reach a
 * memory output. Loggers built from Nop() add no timestamp, so their lines can be written out
 * literally. The root-based test pins the process-wide time provider instead, and has to put it
 * back for whatever runs next in the same process.
 */
#include "corelib/logging/ctxlogging.h"

#include "corelib/logging/memory_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::logging {
namespace {

using Lines = MemoryOutput;

// A value of another type, so that looking up the logger has to pass over it.
struct Unrelated {
  int n = 0;
};

TEST(CtxLogging, ExtractFindsTheNearestInsertedLogger) {
  const auto out = std::make_shared<Lines>();
  const Logger base = Nop().with_output(out).with_level(Severity::kDebug);
  const Context outer = Insert(Context(), base.with({{"scope", "outer"}}));
  auto [cancellable, cancel] = WithCancel(outer);
  const Context with_other_value = WithValue(cancellable, std::make_shared<Unrelated>());
  const Context inner = Insert(with_other_value, base.with({{"scope", "inner"}}));

  // This context holds no logger of its own: the lookup passes the Unrelated value and the
  // cancellable context before it reaches outer's logger.
  Extract(with_other_value).debug("a");
  Extract(inner).debug("b");
  Extract(outer).debug("c");
  cancel();
  Extract(cancellable).debug("d");  // an ended context still carries its values
  EXPECT_THAT(out->lines(), ::testing::ElementsAre(R"({"level":"debug","scope":"outer","msg":"a"})"
                                                   "\n",
                                                   R"({"level":"debug","scope":"inner","msg":"b"})"
                                                   "\n",
                                                   R"({"level":"debug","scope":"outer","msg":"c"})"
                                                   "\n",
                                                   R"({"level":"debug","scope":"outer","msg":"d"})"
                                                   "\n"));
}

TEST(CtxLogging, ExtractGivesACopy) {
  const auto out = std::make_shared<Lines>();
  const Context ctx = Insert(Context(), Nop().with_output(out).with_level(Severity::kInfo));
  // with and with_level each return a new Logger, so the one in ctx keeps its info level and gains
  // no "added" field.
  const Logger changed = Extract(ctx).with({{"added", 1}}).with_level(Severity::kError);
  changed.error("x");
  Extract(ctx).info("y");
  EXPECT_EQ(Extract(ctx).level(), Severity::kInfo);
  EXPECT_THAT(out->lines(), ::testing::ElementsAre(R"({"level":"error","added":1,"msg":"x"})"
                                                   "\n",
                                                   R"({"level":"info","msg":"y"})"
                                                   "\n"));
}

TEST(CtxLogging, WithoutALoggerExtractGivesARootChild) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  SetTimeProvider([t0] { return t0; });
  const auto out = std::make_shared<Lines>();
  // with_output swaps only the destination; the root's level and timestamp setting stay.
  const Logger log = Extract(WithValue(Context(), std::make_shared<Unrelated>())).with_output(out);
  log.debug("below the root's level");
  log.info("m");
  // An empty provider brings the system clock back. The expectation below formats t0 directly, so
  // it doesn't depend on the provider.
  SetTimeProvider({});
  EXPECT_EQ(log.level(), Root().level());
  EXPECT_THAT(out->lines(), ::testing::ElementsAre(R"({"level":"info","time":")" + FormatTimestamp(t0) +
                                                   R"(","msg":"m"})"
                                                   "\n"))
      << "the root's timestamp comes with it";
}

}  // namespace
}  // namespace tarvo::logging
