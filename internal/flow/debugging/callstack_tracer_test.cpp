/*
 * Drives the tracer through real spans from its own provider and inspects the copies, sizes and
 * JSON it hands out. The first tests run on one thread and check nesting, trimming, orphans and
 * disabled tracing. Two more use threads, to check the order of the callbacks and the tracer's
 * destruction while spans keep coming. The last one checks the logged attributes.
 */
#include "internal/flow/debugging/callstack_tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::debugging {
namespace {

// Start returns the new span with a context that carries it; passing that context to the next
// Start makes the next span its child.
struct Spans {
  explicit Spans(FlowCallstackTracer& t) : tracer(t.GetTracerProvider()->GetTracer("flow", {})) {}
  std::pair<Context, tracer::SpanPtr> Start(const Context& ctx, const std::string& name) {
    return tracer->Start(ctx, name, {});
  }
  tracer::TracerPtr tracer;
};

// Lists the direct children only, in the order they were started.
std::vector<std::string> Names(const TraceData& d) {
  std::vector<std::string> out;
  for (const auto& c : d.Children) {
    out.push_back(c.Name);
  }
  return out;
}

TEST(FlowCallstackTracer, CallGraphAndSnapshotOfNestedCalls) {
  auto t = FlowCallstackTracer::New(true);
  Spans s(*t);
  // Before any span the root has had no child, so its list is null and not empty.
  EXPECT_TRUE(t->GetCallGraph().ChildrenNull);
  EXPECT_EQ(t->GetCallGraph().Name, kCallGraphRootName);
  EXPECT_EQ(t->GetSnapshot().Name, kSnapshotRootName);

  auto [a_ctx, a] = s.Start(Context::Background(), "A");
  auto [b_ctx, b] = s.Start(a_ctx, "B");
  // 2^32 + 7 does not fit the 32-bit field; the cut leaves 7, which is checked below.
  b->SetAttribute(types::ThreadIDTracingAttribute, std::int64_t{(std::int64_t{1} << 32) + 7});  // low 32 bits
  b->SetAttribute(types::ParentThreadIDTracingAttribute, std::int64_t{3});
  b->SetAttribute(types::NodeTracingAttribute, std::string("wait"));
  b->SetAttribute(types::ResourceNameTracingAttribute, std::string("main.vs"));
  const TraceData running = t->GetSnapshot();
  ASSERT_EQ(Names(running), std::vector<std::string>{"A"});
  ASSERT_EQ(Names(running.Children[0]), std::vector<std::string>{"B"});
  EXPECT_EQ(running.Children[0].Children[0].End, 0);

  // The attributes set above are read only now, when the span ends.
  b->End();
  const TraceData after_b = t->GetSnapshot();
  ASSERT_EQ(Names(after_b), std::vector<std::string>{"A"});
  EXPECT_TRUE(after_b.Children[0].Children.empty());
  a->End();

  const TraceData graph = t->GetCallGraph();
  ASSERT_EQ(Names(graph), std::vector<std::string>{"A"});
  const TraceData& ga = graph.Children[0];
  ASSERT_EQ(Names(ga), std::vector<std::string>{"B"});
  const TraceData& gb = ga.Children[0];
  EXPECT_EQ(gb.ThreadID, 7U);
  EXPECT_EQ(gb.ParentThreadID, 3U);
  EXPECT_EQ(gb.Node, "wait");
  EXPECT_EQ(gb.Resource, "main.vs");
  EXPECT_NE(gb.End, 0);
  EXPECT_EQ(graph.Start, ga.Start);
  // The root's end is the latest end seen at any depth, whichever of the two spans that came from.
  EXPECT_EQ(graph.End, std::max(ga.End, gb.End));
  const TraceData snap = t->GetSnapshot();
  EXPECT_TRUE(snap.Children.empty());
  EXPECT_FALSE(snap.ChildrenNull);  // written []

  const auto json = nlohmann::json::parse(TraceDataJSON(graph));
  EXPECT_EQ(json["children"][0]["children"][0]["node"], "wait");
  EXPECT_EQ(json["children"][0]["children"][0]["tid"], 7);
  EXPECT_FALSE(json["children"][0].contains("node"));  // left out when empty
  EXPECT_EQ(json["children"][0]["children"][0]["children"], nlohmann::json::array());
  EXPECT_TRUE(nlohmann::json::parse(TraceDataJSON(FlowCallstackTracer::New(true)->GetCallGraph()))["children"].is_null());
}

TEST(FlowCallstackTracer, TheBoundTrimsTheOldestLeafThatIsNotTheParent) {
  auto t = FlowCallstackTracer::New(true);
  // Room for the root and two calls: A and B fill it.
  t->SetMaxTraceSize(3);
  Spans s(*t);
  auto [a_ctx, a] = s.Start(Context::Background(), "A");
  auto [b_ctx, b] = s.Start(a_ctx, "B");
  // Ending B takes it out of the snapshot only, so the call graph still counts 3.
  b->End();
  EXPECT_EQ(t->CallGraphSize(), 3U);
  // A is the new call's parent and not a leaf, so B is the first leaf found: 3 - 1 + 1 = 3.
  auto [c_ctx, c] = s.Start(a_ctx, "C");  // B goes
  EXPECT_EQ(t->CallGraphSize(), 3U);
  TraceData g = t->GetCallGraph();
  ASSERT_EQ(Names(g), std::vector<std::string>{"A"});
  EXPECT_EQ(Names(g.Children[0]), std::vector<std::string>{"C"});
  // C's own child: the only leaf is its parent, so nothing can go; the
  // insert still happens.
  auto [d_ctx, d] = s.Start(c_ctx, "D");
  // Nothing was trimmed, so the insert takes the size from 3 to 4, one over the bound.
  EXPECT_EQ(t->CallGraphSize(), 4U);
  d->End();
  c->End();
  a->End();
  g = t->GetCallGraph();
  ASSERT_EQ(Names(g.Children[0]), std::vector<std::string>{"C"});
  EXPECT_EQ(Names(g.Children[0].Children[0]), std::vector<std::string>{"D"});
}

TEST(FlowCallstackTracer, OrphansDisabledTracingAndCopies) {
  auto t = FlowCallstackTracer::New(true);
  Spans s(*t);
  // A parent from another provider never started here: its child is dropped.
  auto other = tracer::NewProvider({})->GetTracer("x", {});
  auto [o_ctx, o] = other->Start(Context::Background(), "elsewhere", {});
  // The context carries a span id that neither tree has indexed, so the child finds no parent.
  auto [c_ctx, c] = s.Start(o_ctx, "child");
  EXPECT_TRUE(t->GetCallGraph().Children.empty());
  EXPECT_TRUE(t->GetSnapshot().Children.empty());
  c->End();
  o->End();

  auto [a_ctx, a] = s.Start(Context::Background(), "A");
  // Taken while only A runs; B's start and both ends must not show up in it later.
  const TraceData copy = t->GetSnapshot();
  auto [b_ctx, b] = s.Start(a_ctx, "B");
  b->End();
  a->End();
  ASSERT_EQ(copy.Children.size(), 1U);
  EXPECT_TRUE(copy.Children[0].Children.empty());
  EXPECT_EQ(copy.Children[0].End, 0);

  // With tracing off the provider does nothing, so no span reaches the trees or the callback.
  auto off = FlowCallstackTracer::New(false);
  int calls = 0;
  off->SetOnCallGraphUpdate([&] { ++calls; });
  Spans none(*off);
  auto [n_ctx, n] = none.Start(Context::Background(), "n");
  n->End();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(off->GetCallGraph().ChildrenNull);
  EXPECT_TRUE(off->GetSnapshot().ChildrenNull);
}

// The callbacks run without the tracer's locks, one change at a time, so a
// callback can take its copy while spans start and end on other threads,
// and the copies it takes grow in order.
TEST(FlowCallstackTracer, CallbacksTakeCopiesInOrderWhileThreadsTrace) {
  auto t = FlowCallstackTracer::New(true);
  std::vector<std::size_t> sizes;
  std::atomic<int> snapshots{0};
  // Counts the nodes by walking the copy, which also proves that the callback can take the reader
  // lock without deadlock.
  t->SetOnCallGraphUpdate([&] {
    std::size_t n = 0;
    const TraceData g = t->GetCallGraph();
    std::vector<const TraceData*> pending{&g};
    while (!pending.empty()) {
      const TraceData* d = pending.back();
      pending.pop_back();
      ++n;
      for (const auto& c : d->Children) {
        pending.push_back(&c);
      }
    }
    // A plain vector is enough although four threads add to it, because the tracer's notify lock
    // is held around the callback.
    sizes.push_back(n);  // the callbacks run one at a time
  });
  t->SetOnSnapshotUpdate([&] {
    (void)t->GetSnapshot();
    ++snapshots;
  });
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      Spans s(*t);
      for (int k = 0; k < kCalls; ++k) {
        auto [ctx, outer] = s.Start(Context::Background(), "outer");
        auto [inner_ctx, inner] = s.Start(ctx, "inner");
        inner->End();
        outer->End();
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Each round has two starts and two ends, so four updates: 4 * 50 * 4 = 800.
  ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kThreads * kCalls * 4));
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    // An end leaves the size as it was and a start adds one. The default bound is far above this
    // count, so nothing is trimmed and the sizes cannot fall.
    EXPECT_LE(sizes[i - 1], sizes[i]) << i;
  }
  // The root plus two calls a round: 1 + 4 * 50 * 2 = 401.
  EXPECT_EQ(sizes.back(), static_cast<std::size_t>(1 + kThreads * kCalls * 2));
  EXPECT_EQ(snapshots.load(), kThreads * kCalls * 4);
  EXPECT_TRUE(t->GetSnapshot().Children.empty());
}

// The loader keeps the provider after the run has dropped its tracer: spans
// under way when the tracer goes are waited for, and later ones go nowhere.
TEST(FlowCallstackTracer, TheProviderOutlivesItsTracer) {
  auto t = FlowCallstackTracer::New(true);
  std::atomic<int> updates{0};
  t->SetOnCallGraphUpdate([&] { ++updates; });
  const tracer::TracerPtr spans = t->GetTracerProvider()->GetTracer("flow", {});
  std::atomic<int> calls{0};
  std::atomic<int> stopAt{-1};
  std::thread caller([&] {
    // A negative stopAt means no limit yet, so the caller keeps making spans while the tracer is
    // destroyed.
    while (stopAt.load() < 0 || calls.load() < stopAt.load()) {
      auto [ctx, span] = spans->Start(Context::Background(), "call", {});
      span->End();
      ++calls;
    }
  });
  // Wait for a first update, so that the tracer is known to be receiving spans before it goes.
  while (updates.load() == 0) {
    std::this_thread::yield();
  }
  t.reset();
  // Read after the destructor has returned; from here on the count must stand still.
  const int after = updates.load();
  // Makes the caller go on for about 100 more calls, so that spans do hit the provider without its
  // tracer.
  stopAt = calls.load() + 100;
  caller.join();
  EXPECT_EQ(updates.load(), after);
}

TEST(FlowCallstackTracer, TheDebuggerNamesItsLoggers) {
  auto out = std::make_shared<logging::MemoryOutput>();
  FlowDebugger debugger;
  // Attributes are logged at info, so a higher level would leave the output empty.
  debugger.SetLog(logging::Logger().with_output(out).with_level(logging::Severity::kInfo));
  auto t = debugger.CreateCallstackTracer(true);
  auto [ctx, span] = t->GetTracerProvider()->GetTracer("x", {})->Start(
      Context::Background(), "call", {.attributes = {{"ResourceName", std::string("main.js")}}});
  span->End();
  const auto lines = out->lines();
  // One line for the single attribute of the start; the end logs nothing.
  ASSERT_EQ(lines.size(), 1U);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["attr"], "ResourceName");
  EXPECT_EQ(line["val"], "main.js");
  EXPECT_EQ(line["utility"], "flow_callstack_tracer");
}

}  // namespace
}  // namespace tarvo::flow::debugging
