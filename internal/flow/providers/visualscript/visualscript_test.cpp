// The visual-script provider on a flow instance's loader, with the native
// runtime and a package of test-only node constructors.
#include "internal/flow/providers/visualscript/visualscript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/instance/instance.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/thread_context.h"
#include "testing/support/gate.h"
#include "testing/support/temp_dir.h"
#include "testing/support/log_entries.h"
#include "testing/support/refused_threads.h"

namespace tarvo::flow::providers::visualscript {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using types::SymbolPtr;
using types::Value;
using types::ValueList;

// What the test nodes did, in order: "<node>:<what>", with the thread ids
// of each call.
struct Record {
  // The ids come from the context the entry was called with, so they name the flow thread the
  // entry ran on. An id of 0 means that the context carried none.
  struct Event {
    std::string what;
    std::uint32_t tid = 0;
    std::uint32_t ptid = 0;
  };
  // Entries call this from several hop threads at once, so the append is done under the lock. The
  // order of events is the order in which the calls got the lock, which is fixed for blocking hops
  // on one thread but not between threads.
  void add(const Context& ctx, std::string what) {
    const core::MutexLock lock(mu);
    events.push_back({std::move(what), types::ThreadIDFromContext(ctx).value_or(0),
                      types::ParentThreadIDFromContext(ctx).value_or(0)});
  }
  // Hands out a copy made under the lock, so a test can loop over the events while hop threads may
  // still be adding more. whats() builds its list from such a copy and takes no lock itself.
  std::vector<Event> all() const {
    const core::MutexLock lock(mu);
    return events;
  }
  std::vector<std::string> whats() const {
    std::vector<std::string> out;
    for (const auto& e : all()) {
      out.push_back(e.what);
    }
    return out;
  }
  // The fixtures VsFlow and InstanceFlow call this when they are built. The record outlives a
  // test, so without it the events of an earlier case would show up in the next comparison.
  void clear() {
    const core::MutexLock lock(mu);
    events.clear();
  }
  // Mutable because the const readers all() and whats() still need to lock.
  mutable core::Mutex mu;
  std::vector<Event> events TARVO_GUARDED_BY(mu);
};
// Shared by the whole process, since the entries are plain closures registered through the native
// package and have no handle on the fixture. It follows that only one flow under test may be
// recording at a time.
Record record;
// The number of "wait" entries blocked at this moment. It goes up before the entry blocks and
// comes down before the entry records ":woke", so a value of 0 alone doesn't show that the records
// are complete. The tests wait for the loader's wait group or the end of the reports first.
std::atomic<int> waiting{0};
// Counted by the "tick" entry across its calls. Building a VsFlow doesn't reset it, so a test that
// compares it must set it to 0 before each run.
std::atomic<std::int64_t> ticks{0};
// "probe": calls running now, the most that ran at once, calls done; each
// waits in the gate while a test keeps it closed.
std::atomic<std::size_t> probing{0};
// A high-water mark that only rises while probes run. Like the other two counters it survives from
// test to test until a test sets it back.
std::atomic<std::size_t> mostProbing{0};
std::atomic<std::size_t> probed{0};
::tarvo::testing::Gate probeGate;

// The test package: "vstest.construct_node" builds a node whose entries
// record what they are given and fire "$done"; the other constructors are
// broken in one way each.
class TestDef final : public native::DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "vstest"; }
  Status RegisterEntrypoints() override;
};

// Derives from enable_shared_from_this because the node passes itself as the scope when it looks
// up its own output. That works only while a shared_ptr owns the node, which is why the
// constructor entry builds it with make_shared.
class TestNode final : public types::DefaultSymbol, public std::enable_shared_from_this<TestNode> {
 public:
  explicit TestNode(types::FlowLoader* ld) : ld_(ld) {}
  // Fires "$done" as a node's last act, marked as a hand-off.
  Status HandOn(const Context& ctx) { return Done(types::WithHandOff(ctx, false)); }
  // Fires the output on the context it was given, so over a blocking connection whatever hangs on
  // "$done" runs inside this call, and its error becomes this entry's error. That is how a failure
  // far down a chain reaches the caller of "main.start".
  Status Done(const Context& ctx) {
    // The lookup is made at the time of the call, not when the node is built: the constructor only
    // registers the entries, and the "$" ports are added later from the schema. A schema without a
    // "done" output has no such callable, which counts as success.
    auto done = ld_->LookupCallable(shared_from_this(), {"$done"});
    if (!done) {
      return Ok();
    }
    auto r = (*done)->Call(ctx, {});
    return r ? Ok() : Status(Fail(r.error()));
  }

 private:
  // Not owned: the loader has to outlive calls made into the node.
  types::FlowLoader* ld_;
};

// Registers the constructors under full dotted names with no parent, so that a schema finds them
// either as namespace "vstest" plus "construct_node" or as the single text
// "vstest.construct_node". The first registration that fails ends the method with its error.
Status TestDef::RegisterEntrypoints() {
  // The constructor closure captures this shared pointer by value, so the definition, and with it
  // the loader pointer read through it, stays reachable for as long as the closure exists.
  auto self = std::static_pointer_cast<TestDef>(shared_from_this());
  // The shape a node constructor must have: context, parent symbol, instance name. The node has to
  // be registered under that parent and name before the constructor returns, because the provider
  // looks it up there afterwards. The "construct_noreg" case fails on exactly that lookup.
  auto node = Native([self](const Context&, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    auto n = std::make_shared<TestNode>(self->Ld);
    (void)self->Register(parent, name, n);
    // The entry closures hold the node weakly, so a function registered on the node doesn't keep
    // that same node alive. An entry that finds the node gone returns success without firing
    // anything.
    std::weak_ptr<TestNode> weak = n;
    // Captures by reference and is therefore good only while this constructor runs. The functions
    // handed to it outlive the constructor, so they must capture by value.
    auto reg = [&](const std::string& entry, NativeFunction fn) { (void)self->RegisterCallable(n, entry, std::move(fn)); };
    // Records first and fires "$done" afterwards, so in a blocking chain the events read from
    // upstream to downstream. It calls Done and not HandOn, so the hops after it nest on the
    // stack, which the test for cyclic connections depends on.
    reg("say", Native([weak, name](const Context& ctx, std::string word) -> Status {
          record.add(ctx, name + ":" + word);
          auto s = weak.lock();
          return s == nullptr ? Status(Ok()) : s->Done(ctx);
        }));
    // Counts, and hands on until the count reaches the limit.
    reg("tick", Native([weak](const Context& ctx, std::int64_t limit) -> Status {
          // The increment sits inside the condition, so the call that reaches the limit is counted
          // too but fires nothing. With a limit of 5000, calls 1 to 4999 hand on and call 5000
          // returns, leaving the counter at 5000.
          auto s = weak.lock();
          return s == nullptr || ++ticks >= limit ? Status(Ok()) : s->HandOn(ctx);
        }));
    reg("probe", Native([](const Context&) -> Status {
          // Raises the high-water mark without a lock. When another thread changes the mark first,
          // the exchange fails and reloads "most", and the loop ends as soon as the mark is at
          // least "now". For example, with now = 3 and a mark that has meanwhile become 4, nothing
          // is written.
          const std::size_t now = ++probing;
          std::size_t most = mostProbing.load();
          while (now > most && !mostProbing.compare_exchange_weak(most, now)) {
          }
          // The call is already counted as running when it reaches the gate, so a test that keeps
          // the gate closed can read the number of occupied threads from "probing".
          probeGate.Pass();
          --probing;
          ++probed;
          return Ok();
        }));
    // Takes an integer so that a schema default given as text has to be converted on the way: "5"
    // for "n" arrives here as 5 and is recorded as "n:5" for a node named n. It fires no output.
    reg("num", Native([weak, name](const Context& ctx, std::int64_t n) -> Status {
          record.add(ctx, fmt::format("{}:{}", name, n));
          return Ok();
        }));
    reg("fail", Native([](const Context&) -> Status { return Fail("entry failed"); }));
    // Blocks until the context is cancelled and then fails with the context's own error, so the
    // entry can't end before a stop. A test that starts one must cancel its context before waiting
    // for the threads.
    reg("wait", Native([name](const Context& ctx) -> Status {
          ++waiting;
          ctx.wait();
          --waiting;
          record.add(ctx, name + ":woke");
          return Fail(ctx.status().error());
        }));
    // Returns nothing at all, which the "bOut no result" case needs: a data output bound to it has
    // no value to offer.
    reg("touch", Native([](const Context&) {}));
    // Its float64 result is what the kind checks compare with a schema's claim. A "bo" port on it
    // that states TarvoURI is refused at load.
    reg("twice", Native([](const Context&, double x) -> Result<double> { return 2 * x; }));
    // The added "!" tells data read through an output apart from a plain default. A default of "c"
    // read through this entry arrives as "c!".
    reg("text", Native([](const Context&, std::string s) -> Result<std::string> { return s + "!"; }));
    // Exists for its parameter type, a struct that a float64 input can't be converted to. The "fIn
    // kind" and "bOut arg kind" cases bind it with such an input.
    reg("uri", Native([](const Context&, tarvo::types::TarvoURI) -> Result<std::string> { return std::string(); }));
    // Described at run time: no input list at all.
    reg("any", NativeFunction{[weak, name](const Context& ctx, const ValueList& in) -> ValueList {
                                // With no input list there is no signature to hold the schema's
                                // "args" against, so "T" may name the input "ghost" that it
                                // doesn't have and still load. The missing input is found only
                                // when a connection leads into the "any" port.
                                record.add(ctx, fmt::format("{}:any/{}", name, in.size()));
                                return {};
                              },
                              std::nullopt, std::vector<types::Type>{}});
    return SymbolPtr(n);
  });
  // One working constructor and four that each break one rule: a fourth argument, a text where the
  // parent symbol belongs, nothing registered, and an error returned. The loop takes the pairs by
  // non-const reference so that the functions can be moved out of the list.
  for (auto& [name, fn] : std::vector<std::pair<std::string, NativeFunction>>{
           {"vstest.construct_node", std::move(node)},
           {"vstest.construct_four",
            Native([](const Context&, SymbolPtr, std::string, std::string) -> Status { return Ok(); })},
           {"vstest.construct_wrongscope", Native([](const Context&, std::string, std::string) -> Status { return Ok(); })},
           {"vstest.construct_noreg", Native([](const Context&, SymbolPtr, std::string) -> Status { return Ok(); })},
           {"vstest.construct_broken",
            Native([](const Context&, SymbolPtr, std::string) -> Status { return Fail("constructor broke"); })},
       }) {
    if (auto r = RegisterCallable(nullptr, name, std::move(fn)); !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

// The initializer of a local static runs once per process, however many fixtures are built, so the
// package is added a single time. The fixtures call this before they set up the native runtime,
// which has to find the package in place.
void AddTestPackage() {
  static const bool added = [] {
    native::AddNativeEntrypoint({"vstest", [] { return std::make_shared<TestDef>(); }});
    return true;
  }();
  (void)added;
}

// The node schemas every test document shares. "T" is the test node.
constexpr const char* kNodes = R"(
  "T": {"namespace": "vstest", "construct": "construct_node",
        "fi": {"say": {"entry": "say", "args": ["word"]}, "num": {"entry": "num", "args": ["n"]},
               "tick": {"entry": "tick", "args": ["n"]}, "probe": {"entry": "probe"},
               "fail": {"entry": "fail"}, "wait": {"entry": "wait"}, "any": {"entry": "any", "args": ["ghost"]}},
        "fo": {"done": {}},
        "bi": {"word": {"kind": "string", "default": "schema"}, "x": {"kind": "float64", "default": 1},
               "n": {"kind": "int64", "default": "5"}},
        "bo": {"twice": {"entry": "twice", "kind": "float64", "args": ["x"]},
               "text": {"entry": "text", "kind": "string", "args": ["word"]}}},
  "Inner": {"graph": "inner"})";

// An inner graph: its input "go" says the word read from its input "w"
// (default "inner-default" on the node entry), then leaves through "out";
// "result" offers the inner node's text.
constexpr const char* kInner = R"(
  "inner": {"n": {"i": {"name": "T", "defaults": {"word": "inner-default"}}},
            "fi": {"go": {}}, "fo": {"out": {}}, "bi": {"w": {}}, "bo": {"result": {}},
            "fc": [{"i": {"node": "i", "port": "say"}, "o": [{"fi": "go"}], "b": true},
                   {"i": {"fo": "out"}, "o": [{"node": "i", "port": "done"}], "b": true}],
            "bc": [{"i": [{"node": "i", "port": "word"}], "o": {"bi": "w"}},
                   {"i": [{"bo": "result"}], "o": {"node": "i", "port": "text"}}]})";

// A document of the shared schemas (plus extra ones) and one main graph.
std::string Doc(const std::string& main, const std::string& extraNodes = "", bool inner = false) {
  // The doubled braces are literal ones for fmt. The "Inner" schema is part of every document
  // built here, even when the graph "inner" is left out; that does no harm as long as no node uses
  // the schema, so pass inner = true whenever one does.
  return fmt::format(R"({{"nodes": {{{}{}}}, "graphs": {{"main": {}{}}}}})", kNodes,
                     extraNodes.empty() ? "" : "," + extraNodes, main, inner ? std::string(",") + kInner : "");
}

// Replaces the first occurrence only. The text to replace must be present: otherwise find gives
// npos and replace throws std::out_of_range.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Describes a source to the loader without any file behind it. The content travels beside it as
// the second member of what LoadSource is given.
class Source final : public types::FlowSourceDefinition {
 public:
  explicit Source(std::string path, std::string provider = kProviderName)
      : path_(std::move(path)), provider_(std::move(provider)) {}
  std::string Path() override { return path_; }
  std::string Provider() override { return provider_; }
  // Has to match the runtime names that VsFlow creates: "vs" for the visual-script provider, and
  // "native" for the native one, where provider and runtime share a name.
  std::string Runtime() override { return provider_ == kProviderName ? "vs" : provider_; }
  types::ValueList RuntimeOpts() override { return {}; }

 private:
  std::string path_;
  std::string provider_;
};

// A loader with the native runtime and one visual-script runtime "vs".
struct VsFlow {
  // The order of the steps matters. The test package comes first, then the providers, then a
  // runtime of each provider, and a source is loaded only once the runtime it names exists. The
  // native source goes in before any graph document, as documents look up their constructors while
  // they load.
  explicit VsFlow(bool tracing = false, tracer::ProviderPtr spans = nullptr,
                  logging::Severity level = logging::Severity::kTrace) {
    AddTestPackage();
    // Clearing here gives every case that builds its own VsFlow an empty list of events. The
    // counters such as "ticks" and "waiting" are left as they are.
    record.clear();
    loader = host.NewLoader(logging::Logger().with_output(out).with_level(level));
    if (tracing) {
      loader->SetTracingState(true, std::move(spans), "vs-test");
    }
    EXPECT_TRUE(loader->RegisterProvider("native", std::make_shared<native::Provider>()));
    EXPECT_TRUE(loader->RegisterProvider(kProviderName, std::make_shared<Provider>()));
    EXPECT_TRUE(loader->CreateRuntimeInstance(Context(), "native", "native", {}));
    auto native = loader->LoadSource(Context(), {std::make_shared<Source>("<native>", "native"), ""});
    EXPECT_TRUE(native) << native.error().what();
    EXPECT_TRUE(loader->CreateRuntimeInstance(Context(), kProviderName, "vs", {}));
  }
  // Hop threads may still be running graph code, so they are waited for before the runtimes go
  // away. The wait has no time limit: a test that leaves an entry blocked in the gate or in "wait"
  // would hang here.
  ~VsFlow() {
    loader->WG()->Wait();
    loader->ShutdownRuntimes();
  }
  // Loads on the root context, which carries no thread ids; only calls need those. The failure
  // comes back as a value so that a test can check its text. A second document goes in under a
  // path of its own, such as "again.graph".
  Status Load(std::string doc, std::string path = "main.graph") {
    return loader->LoadSource(root, {std::make_shared<Source>(std::move(path)), std::move(doc)});
  }
  // Calls a callable by its path with a flow thread's context.
  Result<Value> Call(const std::string& path, const ValueList& args = {}, const Context* ctx = nullptr) {
    // Looks the callable up from the top, so the path has to be complete, as in "main.a.$done". A
    // path that doesn't exist is returned as an error like a failed call. Without a context of its
    // own the call runs as flow thread 1, which is why tests compare thread ids with 1.
    auto c = loader->LookupCallableWithPath(nullptr, path);
    if (!c) {
      return Fail(c.error());
    }
    return (*c)->Call(ctx != nullptr ? *ctx : thread, args);
  }

  // Members are destroyed in reverse order, so the loader's pointer is released before the log
  // output and the host it was made with. The host therefore has to stay declared above them.
  testutil::HostFixture host;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<loader::Loader> loader;
  Context root = types::WithFlowRoot(Context::Background());
  // Initialized from "root", so it must stay declared after it. Thread and parent are both 1 here;
  // a hop that starts a new thread shows a different id with 1 as its parent.
  Context thread = types::ContextWithThreadInfo(root, 1, 1);
};

TEST(VisualScriptTest, ProviderSurface) {
  Provider p;
  EXPECT_EQ(p.Name(), "visualscript");
  // The provider has no options of its own: whatever it is given, the result is an empty list and
  // not an error.
  auto opts = p.ParseRuntimeOptions({Value::Of(1.0), Value::Of("x"), Value()});
  ASSERT_TRUE(opts);
  EXPECT_TRUE(opts->empty());
  // A text that is one complete JSON document is marked as JSON text, so that it can later be
  // decoded into the type of the parameter it reaches. "abc" isn't JSON and "12 13" is two
  // documents, so both stay plain texts. Values that aren't texts, null included, pass through
  // unchanged.
  EXPECT_TRUE(MarshalDefaultValue(Value::Of("12")) == Value::Of(types::JSONString{"12"}));
  EXPECT_TRUE(MarshalDefaultValue(Value::Of(R"({"a": [1]})")) == Value::Of(types::JSONString{R"({"a": [1]})"}));
  EXPECT_TRUE(MarshalDefaultValue(Value::Of("\"q\"")) == Value::Of(types::JSONString{"\"q\""}));
  EXPECT_TRUE(MarshalDefaultValue(Value::Of("abc")) == Value::Of("abc"));
  EXPECT_TRUE(MarshalDefaultValue(Value::Of("12 13")) == Value::Of("12 13"));
  EXPECT_TRUE(MarshalDefaultValue(Value::Of(12.0)) == Value::Of(12.0));
  EXPECT_TRUE(MarshalDefaultValue(Value()).absent());

  vsf::NodeSchema s;
  s.FI["f"] = {.Entry = "e", .Args = {"a"}, .Name = {}};
  s.BI["b"] = {.Kind = "int8", .Default = Value::Of(3.0), .Hidden = false, .Name = {}, .Hints = {}};
  // The lookup goes by port type first and name second: "f" is found as a forward input and is
  // unknown as a forward output of the same schema.
  auto fi = GetPortDefinition(s, vsf::PortType::kForwardInput, "f");
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->Entry, "e");
  EXPECT_EQ(GetPortDefinition(s, vsf::PortType::kBackwardInput, "b")->Kind, "int8");
  EXPECT_EQ(GetPortDefinition(s, vsf::PortType::kForwardOutput, "f").error().what(),
            "failed to find node schema port (f) for type (forward output); node port does not exist");
  // A value outside the enumeration has to give an error with its number, not fall into one of the
  // four port maps.
  EXPECT_EQ(GetPortDefinition(s, static_cast<vsf::PortType>(9), "f").error().what(),
            "failed to find node schema for unknown port type 9");
}

TEST(VisualScriptTest, LoadFailuresNameWhatAndWhere) {
  struct Case {
    std::string name;
    std::string doc;
    // Errors are wrapped from the outside in, so the expected texts go from the general stage to
    // the particular cause. Texts that change between runs or belong to another layer are left out
    // between two entries.
    std::vector<std::string> texts;  // each must appear, in this order
  };
  // A valid input with its connection. Cases about another missing connection or a bad namespace
  // put it in front, so that the load gets past the forward input and fails on the part the case
  // is about.
  const std::string start = R"("fi": {"start": {}}, "fc": [{"i": {"node": "a", "port": "say"}, "o": [{"fi": "start"}]}])";
  // Wraps node entries, and optionally further members, into a graph object. The comma is added
  // only when there are further members, since a trailing one wouldn't parse.
  auto graph = [&](const std::string& nodes, const std::string& rest = "") {
    return fmt::format(R"({{"n": {{{}}}{}}})", nodes, rest.empty() ? "" : "," + rest);
  };
  const std::vector<Case> cases = {
      {"not json", "{nodes", {"failed to load sources; could not create dependency graph: could not unmarshal source "
                              "(main.graph): json:"}},
      {"wrong member type", R"({"graphs": {"main": {"fc": {}}}})",
       {"could not unmarshal source (main.graph): json: cannot unmarshal object into field fc"}},
      {"embedding cycle",
       R"({"nodes": {"UseMain": {"graph": "main"}, "UseInner": {"graph": "inner"}},
           "graphs": {"main": {"n": {"e": {"name": "UseInner"}}}, "inner": {"n": {"m": {"name": "UseMain"}}}}})",
       {"failed to load sources; could not create dependency graph: cycle detected within graph"}},
      {"unknown schema", Doc(graph(R"("a": {"name": "Nope"})")),
       {"failed to load sources; could not initialize graph (main) for the root node",
        "failed to create nodes for graph instance (main) for graph schema (main)",
        "failed to create node (a) for graph (main): no such node schema (Nope)"}},
      {"dotted schema name", Doc(graph(R"("a": {"name": "a.b"})"), R"("a.b": {"construct": "vstest.construct_node"})"),
       {"for node (a.b): invalid node name (a.b): node names can not contain '.' character"}},
      {"unknown kind", Doc(graph(R"("a": {"name": "K"})"),
                           R"("K": {"construct": "vstest.construct_node", "bi": {"x": {"kind": "float"}}})"),
       {"for node (K): failed to lookup kind (float) for bIn (x)"}},
      {"unknown bOut kind", Doc(graph(R"("a": {"name": "K"})"),
                                R"("K": {"construct": "vstest.construct_node", "bo": {"y": {"kind": "int"}}})"),
       {"failed to lookup kind (int) for bOut (y)"}},
      {"both ways", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"construct": "vstest.construct_node", "graph": "inner"})"),
       {"failed to create node (a) for graph (main): must have a constructor or be an embedded graph"}},
      {"neither way", Doc(graph(R"("a": {"name": "K"})"), R"("K": {})"), {"must have a constructor or be an embedded graph"}},
      {"missing constructor", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"namespace": "vstest", "construct": "nothing"})"),
       {"failed to create node (a) for graph (main): could not validate constructor: failed to lookup constructor "
        "(vstest.nothing): "}},
      {"four inputs", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"construct": "vstest.construct_four"})"),
       {"could not validate constructor: constructors should take 3 arguments"}},
      {"wrong scope type", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"construct": "vstest.construct_wrongscope"})"),
       {"could not validate constructor: expected arg1 (Symbol) to be the scope (string)"}},
      {"constructor registers nothing", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"construct": "vstest.construct_noreg"})"),
       {"failed to create node (a) for graph (main): failed to lookup constructed node (a): "}},
      {"constructor fails", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"construct": "vstest.construct_broken"})"),
       {"failed to create node (a) for graph (main): failed to call constructor (vstest.construct_broken): "
        "constructor broke"}},
      {"missing entry", Doc(graph(R"("a": {"name": "K"})"),
                            R"("K": {"construct": "vstest.construct_node", "fi": {"go": {"entry": "nothing"}}})"),
       {"failed to configure node (a) for graph (main): failed to lookup entrypoint (nothing) for fIn (go): "}},
      {"too few args", Doc(graph(R"("a": {"name": "K"})"),
                           R"("K": {"construct": "vstest.construct_node", "fi": {"go": {"entry": "say"}}})"),
       {"failed to configure node (a) for graph (main): no bIn named for fIn (go) arg 1"}},
      {"arg no bIn", Doc(graph(R"("a": {"name": "K"})"),
                         R"("K": {"construct": "vstest.construct_node", "fi": {"go": {"entry": "say", "args": ["zz"]}}})"),
       {"no such bIn (zz) for fIn (go) arg 1"}},
      {"fIn kind", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"construct": "vstest.construct_node",
           "fi": {"go": {"entry": "uri", "args": ["v"]}}, "bi": {"v": {"kind": "float64"}}})"),
       {"bIn kind (float64) is not convertible to signature input kind (TarvoURI)"}},
      {"bOut arg kind", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"construct": "vstest.construct_node",
           "bo": {"o": {"entry": "uri", "kind": "string", "args": ["v"]}}, "bi": {"v": {"kind": "float64"}}})"),
       {"bIn kind (float64) is not convertible to signature arg kind (struct)"}},
      {"bOut no result", Doc(graph(R"("a": {"name": "K"})"),
                             R"("K": {"construct": "vstest.construct_node", "bo": {"o": {"entry": "touch", "kind": "string"}}})"),
       {"no output defined for (o) entry (touch) kind (string)"}},
      {"bOut result kind", Doc(graph(R"("a": {"name": "K"})"), R"("K": {"construct": "vstest.construct_node",
           "bo": {"o": {"entry": "twice", "kind": "TarvoURI", "args": ["x"]}}, "bi": {"x": {"kind": "float64"}}})"),
       {"bOut kind (struct) is not convertible to signature output kind (float64)"}},
      {"fc unknown node", Doc(graph(R"("a": {"name": "T"})", R"("fc": [{"i": {"node": "zz", "port": "say"}, "o": []}])")),
       {"failed to create graph connections for graph instance (main) for graph schema (main): failed to validate "
        "forward connection for graph (main): inward node (zz) does not exist"}},
      {"fc unknown fIn", Doc(graph(R"("a": {"name": "T"})", R"("fc": [{"i": {"node": "a", "port": "nope"}, "o": []}])")),
       {"inward node (a) has no fIn (nope): failed to find node schema port (nope) for type (forward input); node port "
        "does not exist"}},
      {"fc extra arg", Doc(graph(R"("a": {"name": "T"})", R"("fc": [{"i": {"node": "a", "port": "any"}, "o": []}])")),
       {"inward node (a) has no bIn (ghost): failed to find node schema port (ghost) for type (backward input)"}},
      {"fc graph fOut", Doc(graph(R"("a": {"name": "T"})", R"("fc": [{"i": {"fo": "x"}, "o": []}])")),
       {"graph has no fOut (x)"}},
      {"fc graph fIn", Doc(graph(R"("a": {"name": "T"})", R"("fc": [{"i": {"node": "a", "port": "say"}, "o": [{"fi": "x"}]}])")),
       {"graph has no fIn (x)"}},
      {"fc outward node", Doc(graph(R"("a": {"name": "T"})",
                                    R"("fc": [{"i": {"node": "a", "port": "say"}, "o": [{"node": "zz", "port": "done"}]}])")),
       {"outward node (zz) does not exist"}},
      {"fc outward port", Doc(graph(R"("a": {"name": "T"})",
                                    R"("fc": [{"i": {"node": "a", "port": "say"}, "o": [{"node": "a", "port": "nope"}]}])")),
       {"outward node (a) has no fOut (nope): failed to find node schema port (nope) for type (forward output)"}},
      {"fc straight through", Doc(graph("", R"("fi": {"s": {}}, "fo": {"e": {}}, "fc": [{"i": {"fo": "e"}, "o": [{"fi": "s"}]}])")),
       {"failed to validate forward connection for graph (main): graph fIn (s) can not connect straight to graph fOut (e)"}},
      {"bc kinds", Doc(graph(R"("a": {"name": "T"}, "b": {"name": "L"})",
                             R"("bc": [{"i": [{"node": "b", "port": "l"}], "o": {"node": "a", "port": "twice"}}])"),
                       R"("L": {"construct": "vstest.construct_node", "bi": {"l": {"kind": "[]string"}}})"),
       {"failed to validate backward connection for graph (main): bIn type ([]string) does not match (float64)"}},
      {"bc outward port", Doc(graph(R"("a": {"name": "T"})",
                                    R"("bc": [{"i": [{"node": "a", "port": "word"}], "o": {"node": "a", "port": "nope"}}])")),
       {"outward node (a) has no bOut (nope): failed to find node schema port (nope) for type (backward output)"}},
      {"bc graph bIn", Doc(graph(R"("a": {"name": "T"})", R"("bc": [{"i": [{"node": "a", "port": "word"}], "o": {"bi": "q"}}])")),
       {"graph has no bIn (q)"}},
      {"bc inward port", Doc(graph(R"("a": {"name": "T"})",
                                   R"("bc": [{"i": [{"node": "a", "port": "nope"}], "o": {"node": "a", "port": "text"}}])")),
       {"inward node (a) has no bIn (nope)"}},
      {"bc straight through", Doc(graph("", R"("bi": {"s": {}}, "bo": {"e": {}}, "bc": [{"i": [{"bo": "e"}], "o": {"bi": "s"}}])")),
       {"graph bIn (s) can not connect straight to graph bOut (e)"}},
      {"fIn without connection", Doc(graph(R"("a": {"name": "T"})", R"("fi": {"start2": {}})")),
       {"failed to create node; could not create interface for graph instance (main) for graph schema (main): failed to "
        "validate forward input for graph (main): graph has no forward connection (start2)"}},
      {"bOut without connection", Doc(graph(R"("a": {"name": "T"})", start + R"(, "bo": {"out": {}})")),
       {"failed to validate backward output for graph (main): graph has no backward connection (out)"}},
      {"bIn without connection", Doc(graph(R"("a": {"name": "T"})", start + R"(, "bi": {"in": {}})")),
       {"failed to validate backward input for graph (main): graph has no backward connection (in)"}},
      {"missing namespace", Doc(graph(R"("a": {"name": "T"})", start + R"(, "namespace": "no.where")")),
       {"failed to create graph instance (main) for graph schema (main): failed to register graph instance (main) for "
        "graph (main); could not find namespace (no.where)"}},
      {"inner failure", Replaced(Doc(graph(R"("e": {"name": "Inner"})"), "", true), R"("fi": {"go": {}})",
                                 R"("fi": {"go": {}, "gone": {}})"),
       {"failed to create node (e) for graph (main): could not initialize graph (inner) for node instance (e): failed to "
        "create node; could not create interface for graph instance (e) for graph schema (inner)",
        "graph has no forward connection (gone)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loader for each case, because a failed load leaves behind what it had already
    // registered, and names such as "main.a" would carry over into the next case.
    VsFlow f;
    auto loaded = f.Load(c.doc);
    ASSERT_FALSE(loaded) << c.doc;
    const std::string text = loaded.error().what();
    std::size_t at = 0;
    for (const std::string& want : c.texts) {
      // The search starts behind the previous match, so the texts must follow one another without
      // overlapping. Looking for each one from the beginning would also accept a chain wrapped in
      // the wrong order.
      const std::size_t found = text.find(want, at);
      ASSERT_NE(found, std::string::npos) << "\"" << want << "\" not in order in: " << text;
      at = found + want.size();
    }
    // These three fail while the source is read or the graphs are put in order, before a root
    // graph exists to initialize. The other failures must carry the prefix that names the root
    // graph.
    if (c.name != "not json" && c.name != "wrong member type" && c.name != "embedding cycle") {
      EXPECT_THAT(text, StartsWith("failed to load sources; could not initialize graph (main) for the root node: "));
    }
  }
}

TEST(VisualScriptTest, LoadsRegisterEveryPortWhereTheGraphsLive) {
  VsFlow f;
  // Node schemas alone load and build nothing; a later source uses them.
  ASSERT_TRUE(f.Load(R"({"nodes": {"Extra": {"construct": "vstest.construct_node", "fi": {"s": {"entry": "say", "args": ["w"]}},
                                               "bi": {"w": {"kind": "string"}}}}})", "lib.graph"));
  // The namespace a graph asks for must exist before the document loads; the provider looks it up
  // and doesn't create it. The "missing namespace" case shows the failure.
  ASSERT_TRUE(f.loader->Register(nullptr, "ns.deep", "<test>", std::make_shared<types::DefaultSymbol>()));
  const std::string doc = Doc(R"({"namespace": "ns.deep",
      "n": {"a": {"name": "T"}, "e": {"name": "Inner"}, "x": {"name": "Extra"}},
      "fi": {"start": {}}, "fo": {"end": {}}, "bi": {"in": {}}, "bo": {"out": {}},
      "fc": [{"i": {"node": "e", "port": "go"}, "o": [{"fi": "start"}], "b": true}],
      "bc": [{"i": [{"node": "a", "port": "word"}], "o": {"bi": "in"}},
             {"i": [{"bo": "out"}], "o": {"node": "e", "port": "result"}}]})",
                              "", true);
  auto loaded = f.Load(doc);
  ASSERT_TRUE(loaded) << loaded.error().what();
  // A port of a graph is registered under its plain name and a port of a node with a "$" in front.
  // The embedded node "e" is both: "e.out" is the inner graph's own output, while "e.$out" is the
  // same port seen as a node's output from the outer graph. "e.i.say" has no "$" because the
  // constructor registered it as an entry.
  for (const char* path : {"ns.deep.main.start", "ns.deep.main.end", "ns.deep.main.in", "ns.deep.main.out",
                           "ns.deep.main.a.$done", "ns.deep.main.a.$word", "ns.deep.main.e.go", "ns.deep.main.e.out",
                           "ns.deep.main.e.w", "ns.deep.main.e.result", "ns.deep.main.e.$out", "ns.deep.main.e.$w",
                           "ns.deep.main.e.i.$done", "ns.deep.main.e.i.say", "ns.deep.main.x.$w"}) {
    auto c = f.loader->LookupCallableWithPath(nullptr, path);
    EXPECT_TRUE(c) << path << ": " << c.error().what();
  }
  auto rootSym = f.loader->LookupWithPath(nullptr, "ns.deep.main");
  ASSERT_TRUE(rootSym);
  EXPECT_EQ((*rootSym)->Path(), "main.graph");
  EXPECT_THAT((*rootSym)->Hash(), StartsWith("0x"));
  auto rootInst = f.loader->GetRuntimeInstances(kProviderName);
  EXPECT_THAT(rootInst, ElementsAre("vs"));
  auto out = f.loader->LookupCallableWithPath(nullptr, "ns.deep.main.e.$out");
  EXPECT_EQ((*out)->Path(), "main.graph");
  EXPECT_THAT((*out)->Hash(), StartsWith("0x"));
  // The schema that stands for the embedded graph now has the graph's ports.
  auto graphs = std::dynamic_pointer_cast<GraphInstance>(*rootSym);
  ASSERT_NE(graphs, nullptr);
  // The document says no more about "Inner" than the name of its graph, so the ports checked below
  // were filled in from the "fi", "bi" and "bo" members of that graph while it loaded.
  const auto& inner = graphs->nodes.at("e").schema;
  EXPECT_EQ(inner->FI.size(), 1U);
  // A graph's inputs are declared without a kind, so the kind becomes the one that accepts any
  // value.
  EXPECT_EQ(inner->BI.at("w").Kind, "interface{}");
  // Having no default is kept as an error value, which is different from a default of null. A null
  // is a value and wins over what lies behind it, whereas this marker lets the inner node's own
  // default apply, as the run case for the inner entry's default shows.
  ASSERT_NE(ErrorFromValue(inner->BI.at("w").Default), nullptr);
  EXPECT_TRUE(ErrorFromValue(inner->BI.at("w").Default)->is(ErrDefaultNotFound));
  EXPECT_EQ(inner->BO.at("result").Entry, "result");
  // Graph forward inputs take the context alone.
  auto extra = f.Call("ns.deep.main.start", {Value::Of(1.0)});
  // The context counts as an input in this message: the context plus the one value passed makes 2
  // found, against the 1 expected.
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().what(),
            fmt::format("vs calling 'start' (hash={}); failed to map args for call signature: not enough inputs: found 2, "
                        "expected 1",
                        (*f.loader->LookupCallableWithPath(nullptr, "ns.deep.main.start"))->Hash()));
}

TEST(VisualScriptTest, RegistrationsFromARunTimeDescriptionAreChecked) {
  VsFlow f;
  // Registers straight on a runtime instance, past the document loader, because a document can't
  // describe a callable with a signature of these shapes.
  auto i = std::make_shared<Instance>("vs", *f.loader);
  auto target = [](const Context&, const ValueList&) -> ValueList { return {}; };
  const types::Type text = types::Type::Of(types::Kind::kString);
  // The results may be at most two, and of two the last must be the error type: (string, string,
  // error) is too many, (string, string) lacks the error, and (string, error) is accepted. A
  // missing function is refused as well.
  struct Case {
    NativeFunction fn;
    std::string error;
  } cases[] = {
      {NativeFunction{nullptr, std::nullopt, std::nullopt}, "vs; target not a function"},
      {NativeFunction{target, std::nullopt, std::vector<types::Type>{text, text, ErrorType()}}, "vs; too many return values"},
      {NativeFunction{target, std::nullopt, std::vector<types::Type>{text, text}},
       "vs; return value does not contain an error type"},
      {NativeFunction{target, std::nullopt, std::vector<types::Type>{text, ErrorType()}}, ""},
  };
  for (auto& c : cases) {
    // The rejected descriptions and the accepted one share the name "fn", so the lookup at the end
    // also shows that the earlier refusals don't stand in the way of a later registration.
    auto r = i->RegisterCallable(nullptr, "fn", "<test>", std::move(c.fn));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_THAT((*r)->Hash(), StartsWith("0x"));
      EXPECT_TRUE(f.loader->LookupCallableWithPath(nullptr, "fn"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.error);
    }
  }
}

TEST(VisualScriptTest, AFailedLoadKeepsWhatItRegisteredAndLaterSourcesLoad) {
  VsFlow f;
  // The graph and its node are registered before its interface fails.
  auto failed = f.Load(Doc(R"({"n": {"a": {"name": "T"}}, "fi": {"lonely": {}}})"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().what(), HasSubstr("graph has no forward connection (lonely)"));
  // The second document below defines "main" and "a" again and must still load, so names left over
  // from a failed load may not block a later source.
  EXPECT_TRUE(f.loader->LookupWithPath(nullptr, "main.a"));
  EXPECT_TRUE(f.loader->LookupCallableWithPath(nullptr, "main.a.$done"));
  // A destination carrying both forms is the graph's own output.
  auto loaded = f.Load(Doc(R"({"n": {"a": {"name": "T"}, "b": {"name": "T"}}, "fi": {"start": {}}, "fo": {"end": {}},
      "fc": [{"i": {"node": "a", "port": "say"}, "o": [{"fi": "start"}], "b": true},
             {"i": {"node": "b", "port": "say", "fo": "end"}, "o": [{"node": "a", "port": "done"}], "b": true}]})"),
                       "again.graph");
  ASSERT_TRUE(loaded) << loaded.error().what();
  ASSERT_TRUE(f.Call("main.start"));
  // Node b has a "say" that would record, yet only a's event appears. The connection from a's
  // "done" went to the graph output "end" because "fo" takes precedence over "node" and "port" in
  // one address.
  EXPECT_THAT(record.whats(), ElementsAre("a:schema"));
}

// One main graph: "start" enters a's "say"; the rest is the case's.
struct RunCase {
  std::string name;
  std::string nodes;        // node entries of "main"
  // One text that starts with a JSON array of connections and may go on with a comma and a "bc"
  // member. The test splices it into the graph, so it has to begin with "[", even when it is only
  // "[]".
  std::string connections;  // further "fc" entries, and "bc"
  std::vector<std::string> events;
  std::string error;        // a text the start's error holds; empty: no error
};

TEST(VisualScriptTest, ControlAndDataMoveAlongConnections) {
  // Connects the "done" of one node to the "say" of another. The doubled braces are fmt's escapes
  // for literal ones.
  auto fc = [](const std::string& from, const std::string& to, bool b = true) {
    return fmt::format(R"({{"i": {{"node": "{}", "port": "say"}}, "o": [{{"node": "{}", "port": "done"}}], "b": {}}})", to,
                       from, b ? "true" : "false");
  };
  const std::vector<RunCase> cases = {
      {"defaults chain", R"("a": {"name": "T", "defaults": {"word": "entry"}}, "b": {"name": "T"})", "[" + fc("a", "b") + "]",
       {"a:entry", "b:schema"}, ""},
      {"null node default wins over the schema", R"("a": {"name": "T", "defaults": {"word": null}})", "[]", {"a:"}, ""},
      {"data from an output, evaluated on demand",
       R"("a": {"name": "T", "defaults": {"word": "w"}}, "c": {"name": "T", "defaults": {"word": "c"}})", R"([],
        "bc": [{"i": [{"node": "a", "port": "word"}], "o": {"node": "c", "port": "text"}}])",
       {"a:c!"}, ""},
      {"unconnected output does nothing", R"("a": {"name": "T"})", "[]", {"a:schema"}, ""},
      {"output into the root graph's own output", R"("a": {"name": "T"})",
       R"([{"i": {"fo": "end"}, "o": [{"node": "a", "port": "done"}], "b": true}])", {"a:schema"}, ""},
      {"last connection of a source wins", R"("a": {"name": "T"}, "b": {"name": "T"}, "c": {"name": "T"})",
       "[" + fc("a", "b") + "," + fc("a", "c") + "]", {"a:schema", "c:schema"}, ""},
      {"an address with extra members never matches", R"("a": {"name": "T"}, "b": {"name": "T"})",
       R"([{"i": {"node": "b", "port": "say"}, "o": [{"node": "a", "port": "done", "fo": "x"}], "b": true}])",
       {"a:schema"}, ""},
      {"blocking error returns wrapped", R"("a": {"name": "T"}, "x": {"name": "T"})",
       R"([{"i": {"node": "x", "port": "fail"}, "o": [{"node": "a", "port": "done"}], "b": true}])", {"a:schema"},
       "failed to call graph fIn (start): an error occurred calling node fIn (a) with port (done): entry failed"},
      {"json text default reaches a number", R"("a": {"name": "T"}, "n": {"name": "T"})",
       R"([{"i": {"node": "n", "port": "num"}, "o": [{"node": "a", "port": "done"}], "b": true}])", {"a:schema", "n:5"},
       ""},
      {"json text default reaches a text decoded", R"("a": {"name": "T", "defaults": {"word": "\"quoted\""}})", "[]",
       {"a:quoted"}, ""},
      {"entry without an input list", R"("a": {"name": "T"}, "y": {"name": "T"})",
       R"([{"i": {"node": "y", "port": "any"}, "o": [{"node": "a", "port": "done"}], "b": true}])", {"a:schema"},
       "inward node (y) has no bIn (ghost)"},
      {"embedded graph: the outer entry's default", R"("a": {"name": "T"}, "e": {"name": "Inner", "defaults": {"w": "outer"}})",
       R"([{"i": {"node": "e", "port": "go"}, "o": [{"node": "a", "port": "done"}], "b": true}])", {"a:schema", "i:outer"},
       ""},
      {"embedded graph: the inner entry's default", R"("a": {"name": "T"}, "e": {"name": "Inner"}, "b": {"name": "T"})",
       R"([{"i": {"node": "e", "port": "go"}, "o": [{"node": "a", "port": "done"}], "b": true},
           {"i": {"node": "b", "port": "say"}, "o": [{"node": "e", "port": "out"}], "b": true}],
         "bc": [{"i": [{"node": "b", "port": "word"}], "o": {"node": "e", "port": "result"}}])",
       {"a:schema", "i:inner-default", "b:inner-default!"}, ""},
      {"embedded graph: data from the outer graph", R"("a": {"name": "T"}, "e": {"name": "Inner"}, "c": {"name": "T", "defaults": {"word": "c"}})",
       R"([{"i": {"node": "e", "port": "go"}, "o": [{"node": "a", "port": "done"}], "b": true}],
         "bc": [{"i": [{"node": "e", "port": "w"}], "o": {"node": "c", "port": "text"}}])",
       {"a:schema", "i:c!"}, ""},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    VsFlow f;
    // The first "]" may be the one that closes an inner "o" list, and that does no harm: the two
    // pieces are joined again below in the same order. The cut matters only for an empty list,
    // where it yields "[]" and leaves the "bc" part in "rest".
    const std::string fcs = c.connections.substr(0, c.connections.find(']') + 1);
    const std::string rest = c.connections.substr(fcs.size());
    std::string list = R"([{"i": {"node": "a", "port": "say"}, "o": [{"fi": "start"}], "b": true})";
    // Size 2 means "[]", so the list with the start connection is simply closed. Otherwise the
    // opening bracket is dropped and the case's connections follow a comma: "[X]" turns the list
    // into "[start,X]". Whatever closes the array after an inner "]" arrives with "rest".
    list += fcs.size() > 2 ? "," + fcs.substr(1) : "]";
    const std::string main = fmt::format(R"({{"n": {{{}}}, "fi": {{"start": {{}}}}, "fo": {{"end": {{}}}}, "fc": {}{}}})",
                                         c.nodes, list, rest);
    auto loaded = f.Load(Doc(main, "", true));
    // A connection into a port whose schema names a missing input is refused when the document
    // loads, so for this case there is nothing to call.
    if (!c.error.empty() && c.error.starts_with("inward node")) {
      ASSERT_FALSE(loaded);
      EXPECT_THAT(loaded.error().what(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().what() << "\n" << main;
    auto r = f.Call("main.start");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().what();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().what(), HasSubstr(c.error));
    }
    EXPECT_EQ(record.whats(), c.events);
    for (const auto& e : record.all()) {
      // A blocking connection is a plain nested call, so the ids of the caller must come through
      // the whole chain unchanged, into embedded graphs as well.
      EXPECT_EQ(e.tid, 1U) << "blocking hops stay on the calling thread";
    }
  }
}

TEST(VisualScriptTest, RootGraphInputsGiveNullWithoutConsultingTheNodesDefaults) {
  VsFlow f;
  // Node a has a default for "word", but the connection to the graph input "in" takes its place.
  // No node stands outside the root graph to supply a value, so the input gives null and the
  // default isn't used as a fallback.
  ASSERT_TRUE(f.Load(Doc(R"({"n": {"a": {"name": "T", "defaults": {"word": "ignored"}}}, "fi": {"start": {}}, "bi": {"in": {}},
      "fc": [{"i": {"node": "a", "port": "say"}, "o": [{"fi": "start"}], "b": true}],
      "bc": [{"i": [{"node": "a", "port": "word"}], "o": {"bi": "in"}}]})")));
  ASSERT_TRUE(f.Call("main.start"));
  // null reaches a text parameter as the empty text.
  EXPECT_THAT(record.whats(), ElementsAre("a:"));
  // The graph input can also be called by its path. Here the null is seen directly, before any
  // conversion to a text parameter.
  auto in = f.Call("main.in");
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->absent());
}

TEST(VisualScriptTest, NonBlockingHopsRunOnNewFlowThreads) {
  auto spans = std::make_shared<std::vector<tracer::SpanData>>();
  // Collects the finished spans. Spans end on the hop threads as well as on the calling one, so
  // the shared vector is changed under the lock, and the test takes the same lock to read it.
  struct Spans final : tracer::SpanProcessor {
    explicit Spans(std::shared_ptr<std::vector<tracer::SpanData>> s) : out(std::move(s)) {}
    void OnEnd(const tracer::SpanData& span) override {
      const core::MutexLock lock(mu);
      out->push_back(span);
    }
    core::Mutex mu;
    std::shared_ptr<std::vector<tracer::SpanData>> out;
  };
  auto processor = std::make_shared<Spans>(spans);
  VsFlow f(true, tracer::NewProvider({processor}));
  // The connection from a to b has no "b" member, which makes it non-blocking just as the explicit
  // false on the one to x does. The chain therefore uses thread 1 for a, a second thread for b and
  // a third hop for the failing x.
  ASSERT_TRUE(f.Load(Doc(R"({"n": {"a": {"name": "T", "defaults": {"word": "first"}}, "b": {"name": "T"},
                                    "x": {"name": "T"}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "a", "port": "say"}, "o": [{"fi": "start"}], "b": true},
             {"i": {"node": "b", "port": "say"}, "o": [{"node": "a", "port": "done"}]},
             {"i": {"node": "x", "port": "fail"}, "o": [{"node": "b", "port": "done"}], "b": false}],
      "bc": [{"i": [{"node": "b", "port": "word"}], "o": {"node": "a", "port": "text"}}]})")));
  ASSERT_TRUE(f.Call("main.start"));
  // The call returns without waiting for b or x. Only after the wait group is done are the
  // recorded events complete and may be counted.
  f.loader->WG()->Wait();
  const auto events = record.all();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].what, "a:first");
  EXPECT_EQ(events[0].tid, 1U);
  // b's argument was read on a's thread; b ran on a thread of its own.
  EXPECT_EQ(events[1].what, "b:first!");
  // The new thread gets an id of its own and names the thread that fired the output as its parent.
  EXPECT_NE(events[1].tid, 1U);
  EXPECT_EQ(events[1].ptid, 1U);
  // x's error only shows in the log and as a debug entry of the flow.
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return f.out->count("vs entrypoint returned err") == 1; }));
  // The failure of x has no caller to return to, so it must not show in the result of
  // "main.start", which succeeded above. It is looked for in the log instead, where the entry
  // names the entrypoint and the bare error.
  const auto logged = ::tarvo::testing::LogEntriesWith(*f.out, "vs entrypoint returned err");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].value("entrypoint", ""), "fail");
  EXPECT_EQ(logged[0].value("error", ""), "entry failed");
  bool published = false;
  for (const auto& entry : f.host.On("flows/f1/i1/logs")) {
    published = published || entry.payload.dump().find("vs entrypoint returned err") != std::string::npos;
  }
  EXPECT_TRUE(published);
  // The port callables b's thread ran name that thread, its parent and b.
  const core::MutexLock lock(processor->mu);
  // Without this flag the checks inside the loop would pass even if no span matched.
  bool sawB = false;
  for (const auto& s : *spans) {
    if (s.name == "$done" && s.attributes.contains("Node") &&
        std::get<std::int64_t>(s.attributes.at("ThreadID")) == events[1].tid) {
      sawB = true;
      EXPECT_EQ(std::get<std::int64_t>(s.attributes.at("ParentThreadID")), 1);
      EXPECT_EQ(std::get<std::string>(s.attributes.at("Node")), "b");
      EXPECT_EQ(std::get<std::string>(s.attributes.at("ResourceName")), "main.graph");
    }
  }
  EXPECT_TRUE(sawB);
}

TEST(VisualScriptTest, CallsFailWithoutAThreadIdOrAfterCancellation) {
  VsFlow f;
  ASSERT_TRUE(f.Load(Doc(R"({"n": {"a": {"name": "T"}, "b": {"name": "T"}}, "fi": {"start": {}},
      "fc": [{"i": {"node": "a", "port": "say"}, "o": [{"fi": "start"}], "b": true},
             {"i": {"node": "b", "port": "say"}, "o": [{"node": "a", "port": "done"}]}]})")));
  // A non-blocking hop has to name the thread it comes from as the parent of the new one. With no
  // id in the context the call fails before b is started, and the error says which connection
  // wanted it.
  const Context bare = Context::Background();
  auto noThread = f.Call("main.a.$done", {}, &bare);
  ASSERT_FALSE(noThread);
  EXPECT_EQ(noThread.error().what(),
            "an error occurred calling node fIn (a) with port (done): thread ID missing for connection node (b), port "
            "(say): context does not have a threadID");
  // Cancelled before the call, so the check happens on entry to "start" and node a never runs. The
  // empty record at the end covers this call and the one without a thread id.
  auto [ctx, cancel] = WithCancel(f.thread);
  cancel();
  auto start = f.loader->LookupCallableWithPath(nullptr, "main.start");
  ASSERT_TRUE(start);
  auto late = (*start)->Call(ctx, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), fmt::format("vs calling 'start' ({}): context canceled", (*start)->Hash()));
  EXPECT_TRUE(record.whats().empty());
}

TEST(VisualScriptTest, CyclicConnectionsFailTheCallInsteadOfTheStack) {
  struct Case {
    std::string name;
    std::string graph;
    // The place the error has to name. It is empty for the forward cycle, where any text matches;
    // the backward cycle has one port that asks for itself, so the place is known.
    std::string node;
  } cases[] = {
      {"blocking forward cycle", R"({"n": {"a": {"name": "T"}, "b": {"name": "T"}}, "fi": {"start": {}},
          "fc": [{"i": {"node": "a", "port": "say"}, "o": [{"fi": "start"}, {"node": "b", "port": "done"}], "b": true},
                 {"i": {"node": "b", "port": "say"}, "o": [{"node": "a", "port": "done"}], "b": true}]})",
       ""},
      {"backward cycle", R"({"n": {"a": {"name": "T"}}, "fi": {"start": {}},
          "fc": [{"i": {"node": "a", "port": "say"}, "o": [{"fi": "start"}], "b": true}],
          "bc": [{"i": [{"node": "a", "port": "word"}], "o": {"node": "a", "port": "text"}}]})",
       "at node (a) port (word)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the trace lines of every one of the nested calls.
    VsFlow f(false, nullptr, logging::Severity::kInfo);
    ASSERT_TRUE(f.Load(Doc(c.graph)));
    // In the forward case each "say" fires "$done" inside its own call, so a and b pile up on the
    // stack. In the backward case reading a's "word" needs a's "text", whose argument is "word"
    // again. Both must end at the nesting bound with an error, before the stack runs out.
    auto r = f.Call("main.start");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().what(), HasSubstr("port operations nested too deep ("));
    EXPECT_THAT(r.error().what(), HasSubstr(c.node));
    // The flow's loader is still usable: the same graph answers again.
    EXPECT_FALSE(f.Call("main.start"));
  }
}

// The delay node of the native package, with the duration as a text.
constexpr const char* kDelay = R"(
  "Delay": {"namespace": "flow-control", "construct": "construct_node_delay",
            "fi": {"delay": {"entry": "delay", "args": ["duration"]}}, "fo": {"done": {}},
            "bi": {"duration": {"kind": "Duration", "default": "0s"}}})";

// A delay's "$done" hands on: chains and loops of delays run from the
// blocking call's work list instead of deeper on its stack, and only a
// cycle without a wait is cut off.
TEST(VisualScriptTest, DelaysHandOnWithoutNesting) {
  // Chains and loops well past the bound of nested port operations (a few
  // thousand turns: each costs most of a millisecond in an instrumented
  // build). 5,000 delays of no time one after another, then "end".
  constexpr int kChain = 5000;
  // Starts with the "end" node and the connection from "start" to d0. The loop below adds the
  // delays and their links.
  json chain = {{"n", {{"end", {{"name", "T"}, {"defaults", {{"word", "end"}}}}}}},
                {"fi", {{"start", json::object()}}},
                {"fc", json::array({{{"i", {{"node", "d0"}, {"port", "delay"}}}, {"o", {{{"fi", "start"}}}}, {"b", true}}})}};
  for (int i = 0; i < kChain; ++i) {
    chain["n"]["d" + std::to_string(i)] = {{"name", "Delay"}};
    // Each turn adds delay i and the connection out of its "done". Turn 0 leads from d0 to d1, and
    // the last one, turn 4999, leads from d4999 to "end". Together with the first connection that
    // makes 5001 connections for 5001 nodes.
    const json next = i + 1 < kChain ? json{{"node", "d" + std::to_string(i + 1)}, {"port", "delay"}}
                                     : json{{"node", "end"}, {"port", "say"}};
    chain["fc"].push_back({{"i", next}, {"o", {{{"node", "d" + std::to_string(i)}, {"port", "done"}}}}, {"b", true}});
  }
  // A polling loop: a delay of 1 ns, then a check that goes round again
  // until its 5,000th turn.
  const std::string polling = R"({"n": {"wait": {"name": "Delay", "defaults": {"duration": "1ns"}},
                                        "check": {"name": "T", "defaults": {"n": 5000}}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "wait", "port": "delay"}, "o": [{"fi": "start"}, {"node": "check", "port": "done"}], "b": true},
             {"i": {"node": "check", "port": "tick"}, "o": [{"node": "wait", "port": "done"}], "b": true}]})";
  // Two delays of no time that hand on to each other: no wait ever.
  const std::string cycle = R"({"n": {"a": {"name": "Delay"}, "b": {"name": "Delay"}}, "fi": {"start": {}},
      "fc": [{"i": {"node": "a", "port": "delay"}, "o": [{"fi": "start"}, {"node": "b", "port": "done"}], "b": true},
             {"i": {"node": "b", "port": "delay"}, "o": [{"node": "a", "port": "done"}], "b": true}]})";
  struct Case {
    std::string name;
    std::string graph;
    // In the endless case the text carries the bound itself, taken from kMaxPortNesting, so the
    // expectation follows when that constant changes.
    std::string failure;  // empty: the call succeeds
    std::vector<std::string> events;
    std::int64_t ticks;
  } cases[] = {
      {"chain", chain.dump(), "", {"end:end"}, 0},
      {"polling loop", polling, "", {}, 5000},
      {"cycle without a wait", cycle,
       fmt::format("port operations nested too deep ({} levels) at node (", kMaxPortNesting), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VsFlow f(false, nullptr, logging::Severity::kInfo);
    // Not reset by VsFlow. Left alone, the count of the polling case would add to the cases after
    // it.
    ticks = 0;
    ASSERT_TRUE(f.Load(Doc(c.graph, kDelay)));
    auto r = f.Call("main.start");
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << r.error().what();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().what(), HasSubstr(c.failure));
    }
    // Delays record nothing, so the single event "end:end" shows that the whole chain was walked
    // to its last link exactly once.
    EXPECT_EQ(record.whats(), c.events);
    // The polling loop must have made its 5000 turns, neither cut short by the nesting bound nor
    // continued past the limit.
    EXPECT_EQ(ticks.load(), c.ticks);
  }
}

// The for node of the native package, with its "done" output.
constexpr const char* kFor = R"(
  "For": {"namespace": "flow-control", "construct": "construct_ForNode",
          "fi": {"run": {"entry": "run", "args": ["count"]}}, "fo": {"tick": {}, "done": {}},
          "bi": {"count": {"kind": "uint64", "default": 1}}})";

// A loop whose tick fails still goes on with "done", but the failure is the
// loop's result: a cycle without a wait that runs through a loop fails the
// call, whether the loop's ticks enter it directly or through a delay.
TEST(VisualScriptTest, ACycleThroughALoopFailsTheCall) {
  // One tick each: a loop that went on after a failed tick would run the
  // cycle again from every level.
  const std::string direct = R"({"n": {"loop": {"name": "For", "defaults": {"count": 1}}}, "fi": {"start": {}},
      "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}, {"node": "loop", "port": "tick"}], "b": true}]})";
  // The connection into the loop's "run" has two sources, the graph's "start" and the delay's
  // "done", which closes the cycle. The numeric duration 0 on the node replaces the schema's text
  // "0s".
  const std::string throughDelay = R"({"n": {"loop": {"name": "For", "defaults": {"count": 1}},
                                             "wait": {"name": "Delay", "defaults": {"duration": 0}}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}, {"node": "wait", "port": "done"}], "b": true},
             {"i": {"node": "wait", "port": "delay"}, "o": [{"node": "loop", "port": "tick"}], "b": true}]})";
  // A loop that ends well: "done" runs once, after both ticks.
  const std::string bounded = R"({"n": {"loop": {"name": "For", "defaults": {"count": 2}},
                                        "t": {"name": "T", "defaults": {"word": "tick"}},
                                        "end": {"name": "T", "defaults": {"word": "end"}}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}], "b": true},
             {"i": {"node": "t", "port": "say"}, "o": [{"node": "loop", "port": "tick"}], "b": true},
             {"i": {"node": "end", "port": "say"}, "o": [{"node": "loop", "port": "done"}], "b": true}]})";
  struct Case {
    std::string name;
    std::string graph;
    std::string failure;  // empty: the call succeeds
    std::vector<std::string> events;
  } cases[] = {
      {"tick runs the loop again", direct, "port operations nested too deep (", {}},
      {"tick runs a delay of no time that runs the loop again", throughDelay, "port operations nested too deep (", {}},
      {"loop without a cycle", bounded, "", {"t:tick", "t:tick", "end:end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VsFlow f(false, nullptr, logging::Severity::kInfo);
    ASSERT_TRUE(f.Load(Doc(c.graph, std::string(kDelay) + "," + kFor)));
    auto r = f.Call("main.start");
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << r.error().what();
    } else {
      // A soft check, so the events below are still compared when it fails. The next line then has
      // to ask whether there is a value before it reads the error.
      EXPECT_FALSE(r);
      EXPECT_THAT(r ? std::string() : r.error().what(), HasSubstr(c.failure));
    }
    // The two cyclic graphs contain no recording node, so their lists are empty. For the bounded
    // loop the order counts: both ticks come before "end", and "end" comes once.
    EXPECT_EQ(record.whats(), c.events);
  }
}

// A fan-out of non-blocking hops runs on a bounded set of threads: hops
// past the bound wait for a thread instead of starting one, and all run.
TEST(VisualScriptTest, NonBlockingHopsShareABoundedSetOfThreads) {
  // Far above kMaxHopThreads, so most hops have to wait. It must also stay within kMaxHopThreads
  // plus kMaxWaitingHops: the gate lets no hop finish while the loop runs, and one hop more would
  // fail the loop itself, as the next test shows.
  constexpr std::size_t kHops = 10000;
  VsFlow f(false, nullptr, logging::Severity::kInfo);
  // These counters belong to the process and aren't cleared by the fixture, so they are set back
  // before any hop can run.
  probing = 0;
  mostProbing = 0;
  probed = 0;
  ASSERT_TRUE(f.Load(Doc(fmt::format(R"({{"n": {{"loop": {{"name": "For", "defaults": {{"count": {}}}}}, "p": {{"name": "T"}}}},
      "fi": {{"start": {{}}}},
      "fc": [{{"i": {{"node": "loop", "port": "run"}}, "o": [{{"fi": "start"}}], "b": true}},
             {{"i": {{"node": "p", "port": "probe"}}, "o": [{{"node": "loop", "port": "tick"}}], "b": false}}]}})",
                                     kHops),
                         R"("For": {"namespace": "flow-control", "construct": "construct_ForNode",
                                    "fi": {"run": {"entry": "run", "args": ["count"]}}, "fo": {"tick": {}, "done": {}},
                                    "bi": {"count": {"kind": "uint64", "default": 1}}})")));
  // Closed before the call, so that no hop can finish and free its thread while the others are
  // being handed on.
  probeGate.Close();
  // Opens the gate even when an ASSERT leaves the test early. It is declared after the flow and so
  // is destroyed before it; otherwise the flow's destructor would wait forever for hops that are
  // stuck in the gate.
  struct Open {
    ~Open() { probeGate.Open(); }
  } open;
  // The loop hands every tick on and returns.
  ASSERT_TRUE(f.Call("main.start"));
  // The first hops hold every thread the runtime may start; the others wait.
  ASSERT_TRUE(::tarvo::testing::Eventually([] { return probing.load() == kMaxHopThreads; }));
  // The absence of a further thread can't be waited for, so the test watches for 200 ms and
  // expects the condition not to come true.
  EXPECT_FALSE(::tarvo::testing::Eventually([] { return probing.load() > kMaxHopThreads; }, std::chrono::milliseconds(200)));
  probeGate.Open();
  f.loader->WG()->Wait();
  // The hops past the bound were only delayed: once threads became free, each of them ran, and
  // none was lost or run twice.
  EXPECT_EQ(probed.load(), kHops);
  EXPECT_LE(mostProbing.load(), kMaxHopThreads);
}

// The hops that wait for a flow thread are bounded: a loop that fires more
// fails at the first one past the bound. A stop ends the running hops and
// drops the waiting ones without running them.
TEST(VisualScriptTest, WaitingHopsAreBoundedAndAStopDropsThem) {
  // No hop ends before the stop, so the first kMaxHopThreads ticks take the threads, the next
  // kMaxWaitingHops ticks fill the queue, and the tick after that fails. The extra 10 is only a
  // margin that keeps the loop from finishing before it hits the bound.
  constexpr std::size_t kTicks = kMaxHopThreads + kMaxWaitingHops + 10;
  VsFlow f(false, nullptr, logging::Severity::kInfo);
  waiting = 0;
  ASSERT_TRUE(f.Load(Doc(fmt::format(R"({{"n": {{"loop": {{"name": "For", "defaults": {{"count": {}}}}}, "w": {{"name": "T"}}}},
      "fi": {{"start": {{}}}},
      "fc": [{{"i": {{"node": "loop", "port": "run"}}, "o": [{{"fi": "start"}}], "b": true}},
             {{"i": {{"node": "w", "port": "wait"}}, "o": [{{"node": "loop", "port": "tick"}}], "b": false}}]}})",
                                     kTicks),
                         kFor)));
  // Derived from the flow thread's context, so the call has its thread id and the hops it starts
  // are ended by the same stop.
  auto [ctx, stop] = WithCancel(f.thread);
  auto r = f.Call("main.start", {}, &ctx);
  EXPECT_FALSE(r);
  EXPECT_THAT(r ? std::string() : r.error().what(),
              HasSubstr(fmt::format("too many hops wait for a flow thread (at most {})", kMaxWaitingHops)));
  // The failure of the loop doesn't end the hops it had already started; they stay blocked until
  // the stop. Waiting for the full number here also makes sure that the stop doesn't come before
  // some of them have begun.
  ASSERT_TRUE(::tarvo::testing::Eventually([] { return waiting.load() == static_cast<int>(kMaxHopThreads); }));
  // Must come before the wait: the hops end only through the cancelled context.
  stop();
  f.loader->WG()->Wait();
  EXPECT_EQ(waiting.load(), 0);
  // Each "wait" that ran left one ":woke" event. A waiting hop that was started after the stop
  // would add another, so a higher count would show that the queue was run and not dropped.
  EXPECT_EQ(record.whats().size(), kMaxHopThreads) << "only the running hops woke; the waiting ones were dropped";
}

// A hop whose thread the system refuses waits for a running hop thread, and
// those waiting hops keep their bound.
TEST(VisualScriptTest, HopsRefusedAThreadWaitWithinTheBound) {
  // There is no share for kMaxHopThreads here, since during the refusal no hop gets a thread of
  // its own and each one goes to the waiting hops. The first kMaxWaitingHops fit, and the next one
  // fails.
  constexpr std::size_t kTicks = kMaxWaitingHops + 10;
  VsFlow f(false, nullptr, logging::Severity::kInfo);
  waiting = 0;
  ASSERT_TRUE(f.Load(Doc(fmt::format(R"({{"n": {{"one": {{"name": "For", "defaults": {{"count": 1}}}},
                                               "many": {{"name": "For", "defaults": {{"count": {}}}}},
                                               "w": {{"name": "T"}}}},
      "fi": {{"first": {{}}, "more": {{}}}},
      "fc": [{{"i": {{"node": "one", "port": "run"}}, "o": [{{"fi": "first"}}], "b": true}},
             {{"i": {{"node": "many", "port": "run"}}, "o": [{{"fi": "more"}}], "b": true}},
             {{"i": {{"node": "w", "port": "wait"}}, "o": [{{"node": "one", "port": "tick"}}, {{"node": "many", "port": "tick"}}],
              "b": false}}]}})",
                                     kTicks),
                         kFor)));
  auto [ctx, stop] = WithCancel(f.thread);
  // One hop thread runs and waits.
  ASSERT_TRUE(f.Call("main.first", {}, &ctx));
  // The hop must have its thread before threads are refused. It is the one running hop thread that
  // the later hops can wait for.
  ASSERT_TRUE(::tarvo::testing::Eventually([] { return waiting.load() == 1; }));
  // Declared outside the block so that the result outlives the refusal: threads can be started
  // again by the time it is checked and the flow is stopped.
  Result<Value> r;
  {
    const ::tarvo::testing::RefusedThreads refused;
    r = f.Call("main.more", {}, &ctx);
  }
  EXPECT_FALSE(r);
  EXPECT_THAT(r ? std::string() : r.error().what(),
              HasSubstr(fmt::format("too many hops wait for a flow thread (at most {})", kMaxWaitingHops)));
  stop();
  f.loader->WG()->Wait();
  EXPECT_EQ(waiting.load(), 0);
}

// The flow instance: a manifest whose main is the root graph's input.
struct InstanceFlow {
  // Unlike VsFlow this creates no runtime by hand. The manifest names the graph resource and its
  // provider, and the instance does the rest when it is instantiated. The "waiting" counter isn't
  // reset, so a test that uses it relies on earlier runs having brought it back to 0.
  explicit InstanceFlow(const std::string& doc) {
    AddTestPackage();
    record.clear();
    // "main" is the path to the callable that starts the flow, here the input "start" of the graph
    // "main". The resource path must equal the Path of the graph resource added below.
    def->Resources["manifest"] = engine::definition::Resource{
        .Path = "manifest.json",
        .Type = "Manifest",
        .Data = R"({"main": ["main", "start"], "resources": [{"path": "main.graph", "provider": "visualscript"}]})"};
    def->Resources["main.graph"] = engine::definition::Resource{.Path = "main.graph", .Data = doc};
    loader = def->NewFlowLoader(host.host, logging::Nop(), "i1", "f1", false, nullptr);
    flow = std::make_shared<instance::Instance>(loader);
  }
  testutil::HostFixture host;
  std::shared_ptr<engine::definition::Definition> def = std::make_shared<engine::definition::Definition>();
  types::FlowLoaderPtr loader;
  std::shared_ptr<instance::Instance> flow;
};

TEST(VisualScriptTest, StoppingAFlowEndsItsThreadsAndItsWaitGroup) {
  // Every firing of a's output starts a waiting thread; the main input
  // fires it three times.
  InstanceFlow f(Doc(R"({"n": {"a": {"name": "T"}, "w": {"name": "T"}, "s1": {"name": "T"}, "s2": {"name": "T"}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "s1", "port": "say"}, "o": [{"fi": "start"}], "b": true},
             {"i": {"node": "s2", "port": "say"}, "o": [{"node": "s1", "port": "done"}], "b": true},
             {"i": {"node": "a", "port": "say"}, "o": [{"node": "s2", "port": "done"}], "b": true},
             {"i": {"node": "w", "port": "wait"}, "o": [{"node": "a", "port": "done"}]}]})"));
  // The load happens in this step. The run gets a context of its own below, so cancelling it stops
  // the run and leaves the instantiation untouched.
  auto made = f.flow->InstantiateFlow(Context::Background(), {});
  ASSERT_TRUE(made) << made.error().what();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reports = f.flow->Start(ctx);
  std::vector<int> seen;
  // Main returns once the blocking part is done; the thread waits on.
  while (auto r = reports->receive()) {
    seen.push_back(r->Type);
    // s1, s2 and a run one after the other on the main thread, and a's "done" starts a single
    // thread for w. The test waits until that thread is blocked before it cancels, as otherwise
    // the stop could arrive before w had begun and "w:woke" would be missing.
    if (r->Type == instance::kReportMainDone) {
      ASSERT_TRUE(::tarvo::testing::Eventually([] { return waiting.load() == 1; }));
      cancel();
    }
  }
  // Each type of report comes once and in ascending order, also for a run that ends by being
  // stopped.
  EXPECT_THAT(seen, ElementsAre(6, 7, 8, 9, 10, 11, 12));
  EXPECT_EQ(waiting.load(), 0);
  // "w:woke" must come last: w records it only once the cancellation has released it, long after
  // the blocking part was done.
  EXPECT_THAT(record.whats(), ElementsAre("s1:schema", "s2:schema", "a:schema", "w:woke"));
}

TEST(VisualScriptTest, AFlowWhoseDocumentFailsReportsTheLoadError) {
  InstanceFlow f(R"({"graphs": {"main": {"n": {"a": {"name": "nothing"}}}}})");
  // The document is valid JSON but uses a schema that it doesn't define. The failure has to come
  // out of InstantiateFlow, before Start could be called, with the provider's chain of causes
  // intact inside it.
  auto made = f.flow->InstantiateFlow(Context::Background(), {});
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().what(),
              HasSubstr("failed to load sources; could not initialize graph (main) for the root node: failed to create "
                        "nodes for graph instance (main) for graph schema (main): failed to create node (a) for graph "
                        "(main): no such node schema (nothing)"));
}

}  // namespace
}  // namespace tarvo::flow::providers::visualscript
