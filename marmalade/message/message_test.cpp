/*
 * Tests the message helpers through tables of inputs and expected results: the deadline, the trace
 * switch, the normalised source and the identifiers. Tracer output goes to a memory logger that
 * travels in the context, the same way Trace finds its logger. The failing identifier source is
 * run in a death test, because it ends the process.
 */
#include "marmalade/message/message.h"

#include <google/protobuf/map.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::marmalade::message {
namespace {

using namespace std::chrono_literals;

// Results are compared as offsets from a fixed creation time, so the clock plays no part until the
// last check.
TEST(MessageDeadline, TheTtlPlusTwoSecondsOfGraceFromCreation) {
  const time::TimePoint t = time::TimePoint(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    std::optional<std::string> ttl;
    std::optional<std::chrono::nanoseconds> want;  // after created
  };
  // "1m30s" is 90 s, plus 2 s of grace 92 s; "-5s" plus 2 s is -3 s. "5000" has no unit and so
  // gives no deadline.
  const std::vector<Case> cases = {
      {"10s", "10s", 12s},
      {"combined units", "1m30s", 92s},
      {"signed", "-5s", -3s},
      {"no unit", "5000", std::nullopt},
      {"not a duration", "soon", std::nullopt},
      {"no ttl", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetaMap meta;
    // Keeps the map from being empty in the "no ttl" case, so a missing key is tested and not just
    // an empty map.
    meta["other"] = "1";
    if (c.ttl) {
      meta["ttl"] = *c.ttl;
    }
    auto got = Deadline(t, &meta);
    // Must stop the test on a mismatch, since the deadline is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got - t, *c.want);
    }
  }
  EXPECT_FALSE(Deadline(t, nullptr).has_value());

  // Created at 0: the deadline lies in 1970, long gone.
  MetaMap meta;
  meta["ttl"] = "1h";
  auto epoch = Deadline(time::TimePoint(), &meta);
  ASSERT_TRUE(epoch.has_value());
  // The deadline is 3602 s after the epoch: a zero creation time still gives a deadline, just one
  // in the past.
  EXPECT_LT(*epoch, time::Now());
}

// An empty map still sets Query, so the result has a query without entries, which differs from
// having none.
Telemetry withQuery(types::v1::QueryMap query) {
  Telemetry msg;
  msg.Uri.emplace();
  msg.Uri->Path = {.Project = "p1", .Callsign = "r1", .Subsystem = "s1", .Component = "arm", .Topic = "state"};
  msg.Uri->Query = std::move(query);
  msg.Uid = "u-1";
  msg.Sequence = 7;
  return msg;
}

// The comparison is exact and looks at the first value only, so "True", "1" and a later "true" do
// not switch tracing on.
TEST(MessageTelemetry, OnlyAFirstTraceValueOfExactlyTrueTraces) {
  struct Case {
    const char* name;
    types::v1::QueryMap query;
    bool traceable;
  };
  const std::vector<Case> cases = {
      {"true", {{"dbg.trace", {"true"}}}, true},
      {"True", {{"dbg.trace", {"True"}}}, false},
      {"1", {{"dbg.trace", {"1"}}}, false},
      {"only the first value counts", {{"dbg.trace", {"false", "true"}}}, false},
      {"first of two", {{"dbg.trace", {"true", "false"}}}, true},
      {"empty value", {{"dbg.trace", {""}}}, false},
      {"absent", {{"rx.p", {"unary"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Telemetry msg = withQuery(c.query);
    EXPECT_EQ(msg.IsTracable(), c.traceable);
    // The tracer must agree with the switch; the background context is enough, as no line is
    // logged.
    EXPECT_EQ(static_cast<bool>(msg.Trace(Context::Background(), "MessageRouting")), c.traceable);
  }
  // A default Telemetry has no URI, so the calls below must cope without one.
  Telemetry nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_FALSE(nil.IsTracable());
  EXPECT_EQ(nil.Source(), "");
}

// Follows one tracer over three lines, then repeats the calls on an empty tracer with the same
// context.
TEST(MessageTelemetry, ATracerLogsWithTheMessageFieldsAndAnEmptyOneDoesNothing) {
  auto out = std::make_shared<logging::MemoryOutput>();
  // Trace takes its logger from this context, so the lines end up in out.
  const Context ctx = logging::Insert(Context::Background(), logging::Root().with_output(out));
  const Telemetry msg = withQuery({{"dbg.trace", {"true"}}});
  auto tracer = msg.Trace(ctx, "MessageRoutingError");
  ASSERT_TRUE(tracer);
  tracer.Msg("routing");
  tracer.Error(Error("no receivers")).Msg("routing failed");
  tracer.Msg("after");  // the error stays on the tracer

  const auto lines = tarvo::testing::LogEntries(*out);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["level"], "info");
    EXPECT_EQ(line["traceName"], "MessageRoutingError");
    EXPECT_EQ(line["msgID"], "u-1");
    EXPECT_EQ(line["seq"], 7);
    EXPECT_EQ(line["dbg.trace"], true);
  }
  EXPECT_EQ(lines[0]["msg"], "routing");
  // The first line was logged before Error was called; the second and third must both carry the
  // error.
  EXPECT_FALSE(lines[0].contains("error"));
  EXPECT_EQ(lines[1]["error"], "no receivers");
  EXPECT_EQ(lines[2]["error"], "no receivers");

  MessageTracer none = withQuery({}).Trace(ctx, "MessageRouting");
  EXPECT_FALSE(none);
  none.Error(Error("ignored")).Msg("ignored");
  // Still the three lines from before, so the empty tracer wrote nothing.
  EXPECT_EQ(out->lines().size(), 3u);
}

// Spellings that differ in the leading slash, the key order or the escaping of a space must come
// out the same, or equal sources would not match when compared.
TEST(MessageSources, StandardizeSourceGivesOneFormForEverySpelling) {
  struct Case {
    const char* source;
    std::string want;  // "" when refused
    std::string error;
  };
  // "%20" is written back as "+". A scheme or an authority is refused, and so is a source without
  // a component, the empty one included.
  const std::vector<Case> cases = {
      {"/arm/state", "/arm/state", ""},
      {"arm/state", "/arm/state", ""},
      {"/arm/state?b=2&a=1", "/arm/state?a=1&b=2", ""},
      {"/arm/state?a=1&b=2", "/arm/state?a=1&b=2", ""},
      {"/arm/joint/0", "/arm/joint/0", ""},
      {"/arm/state?rx.p=unary&dbg.trace=true", "/arm/state?dbg.trace=true&rx.p=unary", ""},
      {"/arm/state?k=a%20b", "/arm/state?k=a+b", ""},
      {"http://gw/arm/state", "", "absolute URI cannot be local"},
      {"///gw/arm/state", "", "URI with authority cannot be local"},
      {"//arm/state", "", "local address requires component element"},
      {"", "", "local address requires component element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = StandardizeSource(c.source);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed value is read only if the assertion fails, that is when there is one.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
  // "%zz" is not a valid percent escape. Only the refusal is checked, not its wording.
  auto syntax = StandardizeSource("/arm/%zz");
  EXPECT_FALSE(syntax.has_value()) << "a URL syntax error is returned";

  auto all = StandardizeSources({"arm/state", "/cam/image?z=1&a=2"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"/arm/state", "/cam/image?a=2&z=1"}));
  // The bad source stands in the middle, so a good one before it does not save the list.
  auto one_bad = StandardizeSources({"arm/state", "http://gw/x/y", "cam/image"});
  ASSERT_FALSE(one_bad.has_value());
  EXPECT_EQ(one_bad.error().what(), "absolute URI cannot be local");
}

TEST(MessageIdentifiers, UniqueIdsAreThirtyTwoLowerCaseHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = GenerateUniqueID();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 100 entries mean that no identifier repeated.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(MessageIdentifiersDeathTest, AFailingRandomSourceEndsTheProcessWithStatusOne) {
  // In this style the child process runs the test binary anew instead of carrying on from the
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The root logger writes to standard output; the child sends it to the
  // standard error, which the death test reads.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        internal::GenerateUniqueIDFrom([]() -> Result<std::string> { return Fail("failed to generate new id"); });
      },
      ::testing::ExitedWithCode(1), "\"level\":\"fatal\".*could not generate subscriberID: failed to generate new id");
}

}  // namespace
}  // namespace tarvo::marmalade::message
