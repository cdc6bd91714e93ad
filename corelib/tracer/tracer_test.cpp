/*
 * Checks tracing from the outside: spans are started through a DefaultTraceable holder, and the
 * SpanData handed to test processors is compared with what was set on them. Recorder keeps
 * finished spans under a lock, while StartRecorder also keeps starts and the threads they came on.
 * Processors are called synchronously, so a test may read the results right after End, with no
 * waiting. Finished spans arrive in the order they end, which puts a child before its parent in
 * the recorded list.
 */
#include "corelib/tracer/tracer.h"

#include <gtest/gtest.h>

#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::tracer {
namespace {

// Keeps every finished span.
class Recorder final : public SpanProcessor {
 public:
  void OnEnd(const SpanData& span) override {
    const core::MutexLock lock(mu_);
    spans_.push_back(span);
  }
  // Returns a copy made under the lock, so a test can index it freely while the recorder goes on
  // receiving spans. A reference taken into it lasts only as long as that copy.
  std::vector<SpanData> Spans() {
    const core::MutexLock lock(mu_);
    return spans_;
  }

 private:
  core::Mutex mu_;
  std::vector<SpanData> spans_ TARVO_GUARDED_BY(mu_);
};

TEST(DefaultTraceable, AZeroHolderUsesTheGlobalNoopProviderAndCachesItsTracer) {
  DefaultTraceable holder;
  EXPECT_EQ(holder.TracerName(), kDefaultTracerName);
  EXPECT_TRUE(holder.TracerOptions().empty());
  EXPECT_EQ(holder.Provider(), GlobalProvider());
  auto [ctx, span] = holder.StartSpan(Context::Background(), "call");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(span->ID(), SpanID{});
  const auto first = holder.Tracer();
  holder.StartSpan(ctx, "again").second->End();
  // Starting a span must not rebuild the tracer, so the pointer taken before the second start
  // still matches.
  EXPECT_EQ(holder.Tracer(), first);
}

TEST(DefaultTraceable, ChangesDropTheCachedTracerOnlyWhenTheyChangeSomething) {
  DefaultTraceable holder;
  auto recorder = std::make_shared<Recorder>();
  auto provider = NewProvider({recorder});
  holder.SetProvider(provider);
  holder.SetTracerName("gateway");
  // Holding the old tracer here keeps it alive, so a tracer made later cannot land at the same
  // address and pass for it in the pointer comparisons below.
  const auto tracer = holder.Tracer();
  holder.SetProvider(provider);
  holder.SetTracerName("gateway");
  // Setting an equal provider or name again leaves the cache alone.
  EXPECT_EQ(holder.Tracer(), tracer);
  holder.SetTracerOptions({});  // always a new tracer, even with the same options
  const auto after_options = holder.Tracer();
  EXPECT_NE(after_options, tracer);
  holder.SetTracerName("other");
  EXPECT_NE(holder.Tracer(), after_options);
  holder.StartSpan(Context::Background(), "named").second->End();
  ASSERT_EQ(recorder->Spans().size(), 1u);
  EXPECT_EQ(recorder->Spans()[0].tracerName, "other");
  auto second = std::make_shared<Recorder>();
  holder.SetProvider(NewProvider({second}));
  holder.StartSpan(Context::Background(), "moved").second->End();
  EXPECT_EQ(second->Spans().size(), 1u);
  // Still one: the span started after the switch went to the new provider's recorder only.
  EXPECT_EQ(recorder->Spans().size(), 1u);
}

TEST(DefaultTraceable, SpansCarryIdsParentsTimesAndAttributes) {
  DefaultTraceable holder;
  auto recorder = std::make_shared<Recorder>();
  holder.SetProvider(NewProvider({recorder}));
  auto [ctx, parent] = holder.StartSpan(Context::Background(), "parent", {.attributes = {{"n", std::int64_t{1}}}});
  auto [child_ctx, child] = holder.StartSpan(ctx, "child");
  child->SetAttribute("topic", std::string("agent/proc"));
  // Ending child first fixes the order below: spans[0] is the child, spans[1] the parent.
  child->End();
  child->SetAttribute("late", std::int64_t{2});  // ignored once ended
  child->End();                                  // ends once
  parent->End();
  const auto spans = recorder->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "child");
  EXPECT_EQ(spans[0].parentID, spans[1].spanID);
  EXPECT_EQ(spans[0].traceID, spans[1].traceID);
  EXPECT_EQ(spans[1].parentID, SpanID{});
  EXPECT_NE(spans[0].spanID, spans[1].spanID);
  // Compares the whole map, so the attribute set after End would show up here as an extra entry.
  EXPECT_EQ(spans[0].attributes, (std::map<std::string, AttributeValue>{{"topic", std::string("agent/proc")}}));
  EXPECT_EQ(spans[1].attributes.at("n"), AttributeValue(std::int64_t{1}));
  // Equal times are accepted, since two starts can fall on the same clock tick.
  EXPECT_LE(spans[1].start, spans[0].start);
  EXPECT_LE(spans[0].end, spans[1].end);
  EXPECT_EQ(SpanFromContext(child_ctx), child);
  // The context still carries child, so a zero parent id can only come from newRoot.
  auto [root_ctx, root] = holder.StartSpan(child_ctx, "root", {.attributes = {}, .newRoot = true});
  EXPECT_EQ(root->Parent(), SpanID{});
  root->End();
}

TEST(DefaultTraceable, WithSpanEndsTheSpanReturnsTheErrorAndAllowsNestedSpans) {
  DefaultTraceable holder;
  auto recorder = std::make_shared<Recorder>();
  holder.SetProvider(NewProvider({recorder}));
  const Status failed = holder.WithSpan(Context::Background(), "outer", [&](const Context& ctx) -> Status {
    // Runs on the same holder while the outer WithSpan is still in progress; it could deadlock if
    // WithSpan held the tracer lock while calling op.
    auto inner = holder.WithSpan(ctx, "inner", [](const Context&) -> Status { return Ok(); });
    EXPECT_TRUE(inner.has_value());
    return Fail("it broke");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "it broke");
  const auto spans = recorder->Spans();
  // The count covers outer too: its op failed, and its span was ended all the same.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "inner");
  EXPECT_EQ(spans[1].name, "outer");
  EXPECT_EQ(spans[0].parentID, spans[1].spanID);
}

// Sees each start, on the starting thread, before Start returns, with the
// span's ids and its attributes so far; ends still arrive as before.
class StartRecorder final : public SpanProcessor {
 public:
  // Takes no lock, unlike Recorder: its test starts and ends spans on a single thread.
  void OnStart(const SpanData& span) override {
    starts.push_back(span);
    threads.push_back(std::this_thread::get_id());
  }
  void OnEnd(const SpanData& span) override { ends.push_back(span); }
  std::vector<SpanData> starts;
  std::vector<std::thread::id> threads;
  std::vector<SpanData> ends;
};

TEST(DefaultTraceable, ProcessorsSeeEachStartWithIdsParentAndAttributes) {
  DefaultTraceable holder;
  auto recorder = std::make_shared<StartRecorder>();
  auto ends_only = std::make_shared<Recorder>();  // keeps the default OnStart
  holder.SetProvider(NewProvider({recorder, ends_only}));
  auto [ctx, parent] = holder.StartSpan(Context::Background(), "parent", {.attributes = {{"ThreadID", std::int64_t{3}}}});
  ASSERT_EQ(recorder->starts.size(), 1u);  // before the caller can end it
  EXPECT_TRUE(recorder->ends.empty());
  auto [child_ctx, child] = holder.StartSpan(ctx, "child");
  ASSERT_EQ(recorder->starts.size(), 2u);
  // p and c refer into the vector, where another recorded start could reallocate and leave them
  // dangling. The only later start in this test uses the no-op provider, after their last use.
  const SpanData& p = recorder->starts[0];
  const SpanData& c = recorder->starts[1];
  EXPECT_EQ(p.name, "parent");
  EXPECT_EQ(p.spanID, parent->ID());
  EXPECT_EQ(p.parentID, SpanID{});
  EXPECT_EQ(p.attributes.at("ThreadID"), AttributeValue(std::int64_t{3}));
  EXPECT_EQ(p.end, std::chrono::system_clock::time_point{});
  EXPECT_NE(p.start, std::chrono::system_clock::time_point{});
  EXPECT_EQ(c.spanID, child->ID());
  EXPECT_EQ(c.parentID, parent->ID());
  EXPECT_EQ(recorder->threads[0], std::this_thread::get_id());
  child->End();
  parent->End();
  EXPECT_EQ(recorder->ends.size(), 2u);
  EXPECT_EQ(ends_only->Spans().size(), 2u);
  // The no-op provider calls nothing.
  holder.SetProvider(NoopProvider());
  auto [n_ctx, n] = holder.StartSpan(Context::Background(), "nothing");
  n->End();
  EXPECT_EQ(recorder->starts.size(), 2u);
}

TEST(DefaultTraceable, SpansCarryBooleanAttributesEventsAndRecordedErrors) {
  DefaultTraceable holder;
  auto recorder = std::make_shared<Recorder>();
  holder.SetProvider(NewProvider({recorder}));
  auto [ctx, span] = holder.StartSpan(Context::Background(), "call", {.attributes = {{"traced", true}}});
  span->SetAttribute("source", "/arm/state");  // a literal is text, not a boolean
  span->SetAttribute("count", std::int64_t{2});
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  span->AddEvent("log", {{"level", "info"}}, at);
  span->AddEvent("plain");
  span->RecordError(Ok());  // nothing to record
  span->RecordError(Fail("receiver gone"));
  span->End();
  span->AddEvent("late");
  span->RecordError(Fail("late"));
  const auto spans = recorder->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& d = spans[0];
  EXPECT_EQ(d.attributes.at("traced"), AttributeValue(true));
  EXPECT_EQ(d.attributes.at("source"), AttributeValue(std::string("/arm/state")));
  EXPECT_EQ(d.attributes.at("count"), AttributeValue(std::int64_t{2}));
  ASSERT_EQ(d.events.size(), 2u);
  // Compares name, time and attributes together, so the time given to AddEvent must be kept
  // exactly.
  EXPECT_EQ(d.events[0], (SpanEvent{"log", at, {{"level", "info"}}}));
  EXPECT_EQ(d.events[1].name, "plain");
  EXPECT_GE(d.events[1].time, d.start);
  EXPECT_LE(d.events[1].time, d.end);
  EXPECT_EQ(d.errors, std::vector<std::string>{"receiver gone"});

  const std::string hex = TraceIDString(span->Trace());
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_NE(hex, std::string(32, '0'));
  // Sets only the outer bytes: 0xAB gives "ab", the 14 zero bytes between give 28 zeros, and 0x0F
  // gives "0f" with its leading zero, 32 characters in all.
  TraceID known{};
  known[0] = 0xAB;
  known[15] = 0x0F;
  EXPECT_EQ(TraceIDString(known), "ab00000000000000000000000000000f");
  EXPECT_EQ(TraceIDString(TraceID{}), std::string(32, '0')) << "tracing off";
}

}  // namespace
}  // namespace tarvo::tracer
