// The Spot provider on a flow instance's loader: option parsing, the graph
// conversion with its report services, the load and its failures, and the
// start sequence against a host whose service caller answers from a table.
#include "internal/flow/providers/spot/spot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/strings/strings.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/spot/spot_test_util.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::providers::spot {
namespace {

namespace aw = bosdyn::api::autowalk;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ChainDoc;
using testutil::ChainNode;
using testutil::Loaded;
using types::Value;

// Lowercase, dashed form with the version digit fixed to 4 and the variant digit limited to 8, 9,
// a or b. It is used with regex_match, which has to consume the whole string, so no anchors are
// needed. Ids of report elements take this form.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Ids generated for elements converted from goTo nodes: 32 hex digits without dashes, so an id
// that matches here cannot match kUUID.
const std::regex kRandomID("[0-9a-f]{32}");

Value MapValue(types::ValueMap m) { return Value::MapOf(std::move(m)); }

// Wire bytes in Base64, the form the "encoded" default of an element node carries; the conversion
// undoes both steps to get the element back.
std::string Encoded(const aw::Element& e) { return strings::Base64Encode(e.SerializeAsString()); }

// Id and waypoint are derived from the name, so "Gauge" gives "id-Gauge" and "wp-Gauge", and a
// test can tell that the conversion kept the element's own values. With acquires set, the
// converted walk gets a "Report Step Data" element between the inspection and its success report;
// without it only the start and success reports frame the element.
aw::Element Inspection(const std::string& name, bool acquires) {
  aw::Element e;
  e.set_name(name);
  e.set_id("id-" + name);
  e.mutable_target()->mutable_navigate_to()->set_destination_waypoint_id("wp-" + name);
  if (acquires) {
    // Calling the mutable accessor is enough to mark the submessage as present; its content stays
    // empty.
    e.mutable_action()->mutable_data_acquisition();
  }
  return e;
}

std::vector<std::string> Names(const aw::Walk& walk) {
  std::vector<std::string> out;
  for (const auto& e : walk.elements()) {
    out.push_back(e.name());
  }
  return out;
}

// Returns an empty text for an element that is not a remote call with exactly one input, so
// callers can use the result as a filter for report elements as well as for the address.
std::string ReportURI(const aw::Element& e) {
  if (!e.action().has_remote_grpc() || e.action().remote_grpc().inputs_size() != 1) {
    return "";
  }
  // The address travels as a constant string in the single input, which is what the report service
  // is later called by.
  return e.action().remote_grpc().inputs(0).value().constant().string_value();
}

// Joins one loader to a host whose outgoing service calls land in caller_, where tests set the
// answers and read back the payloads. Instances spawned here share that loader, so a symbol
// registered through helper_ is found by the instance under test, and a failed load of one
// instance can affect the services of another. Callbacks may run on other threads than the test
// body, so what they record goes through mu_.
class SpotProviderTest : public ::testing::Test {
 protected:
  SpotProviderTest() {
    // The host gets a plain pointer to the component inside fx_, so fx_ has to outlive it. caller_
    // already exists here because its member initializer runs before the constructor body.
    host_ = std::make_shared<testutil::CallerHost>(&fx_.component, caller_);
    // The flow and instance ids reappear in the report service names, as in "flows/f1/i1/<element
    // id>". Logging is at trace level into lines_ so that tests can count the entries a failed
    // load writes.
    ld_ = loader::Loader::New({.host = host_,
                               .definition = nullptr,
                               .log = logging::Logger().with_output(lines_).with_level(logging::Severity::kTrace),
                               .instanceID = "i1",
                               .flowID = "f1",
                               .tracing = false,
                               .tracerProvider = nullptr});
    // A helper instance of the provider registers the flow's other symbols:
    // the static map's load node and the reporting entry points.
    helper_ = Spawn({});
  }

  // Parses raw options and spawns from the result, the two steps a loader user goes through. A new
  // instance comes back each time, and the caller holds the pointer that keeps it alive.
  std::shared_ptr<Instance> Spawn(const types::ValueList& raw) {
    Provider p;
    auto options = p.ParseRuntimeOptions(raw);
    EXPECT_TRUE(options.has_value()) << options.error().what();
    // EXPECT does not leave the function, so after a parse failure the spawn still runs, with an
    // empty option list instead of a read of a missing value.
    auto spawned = p.SpawnInstance(ctx(), "walks", *ld_, options.value_or(std::vector<types::RuntimeOption>{}));
    EXPECT_TRUE(spawned.has_value());
    return std::dynamic_pointer_cast<Instance>(*spawned);
  }
  // Both texts go into one map because the parser wants them together in the same object. Empty
  // texts get through parsing and are refused only by the load, which the load test relies on.
  std::shared_ptr<Instance> SpawnWith(const std::string& dynamicMap, const std::string& staticMap) {
    return Spawn({MapValue({{"dynamicMapId", Value::Of(dynamicMap)}, {"staticMapHash", Value::Of(staticMap)}})});
  }

  // The load node of the static map registered as the map provider does.
  void AddStaticMap(const std::string& hash) {
    // The null parent places the node at the root under the prefix plus the hash, which is where
    // the load looks for it. The callable records its argument, so an event "map:dm" proves that
    // the dynamic map id was handed over.
    auto r = helper_->RegisterCallable(nullptr, kStaticMapPrefix + hash, "site.map",
                                       Native([this](const Context&, std::string dynamicMap) -> Status {
                                         const core::MutexLock lock(mu_);
                                         events_.push_back("map:" + dynamicMap);
                                         return Ok();
                                       }));
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(r.has_value()) << r.error().what();
  }
  // Registers the three entry points the report services call. They differ in arguments: step
  // start gets the element's name, step data its id, and success gets nothing, which the recorded
  // events make visible.
  void AddReporting() {
    auto add = [&](const std::string& name, NativeFunction fn) {
      ASSERT_TRUE(helper_->RegisterCallable(nullptr, name, "<reporting>", std::move(fn)).has_value());
    };
    add("reporting.report_step_start", Native([this](const Context&, std::string n) -> Status {
          // An inspection named "fails" makes its start report fail. It returns before recording,
          // so a failed report leaves no event.
          if (n == "fails") {
            return Fail("boom");
          }
          return Event("start:" + n);
        }));
    add("reporting.report_step_data", Native([this](const Context&, std::string id) { return Event("data:" + id); }));
    add("reporting.report_step_success", Native([this](const Context&) { return Event("success"); }));
  }
  // Returning Ok lets a callback record and answer in one expression.
  Status Event(std::string e) {
    const core::MutexLock lock(mu_);
    events_.push_back(std::move(e));
    return Ok();
  }
  // Returns a copy taken under the lock, so a test can compare it while callbacks on other threads
  // go on appending.
  std::vector<std::string> Events() {
    const core::MutexLock lock(mu_);
    return events_;
  }

  // The dynamic services now on the host, without the built-in ones.
  std::vector<std::string> ReportServices() {
    std::vector<std::string> out;
    tarvo::types::TreelikeQuery all;
    all.Type = tarvo::types::kTreelikeQueryAll;
    for (const auto& [name, _] : fx_.component.GetCallableDefinitions(all)) {
      // Report services are named with the flow path first, so the prefix separates them from the
      // rest of what the component lists.
      if (name.starts_with("flows/")) {
        out.push_back(name);
      }
    }
    return out;
  }

  // Calls the host's service at the report element's URI, as the remote
  // mission server does: the final response's status and text.
  std::pair<tarvo::types::CallableResultStatus, std::string> CallReport(const std::string& uri) {
    // The address inside a walk is local, such as "/flow-engine/flows/f1/i1/<id>"; the project and
    // callsign complete it to an endpoint the component can route.
    auto builder = tarvo::types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
    auto endpoint = builder->FromLocal(uri);
    EXPECT_TRUE(endpoint.has_value());
    auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
        std::make_shared<tarvo::types::TarvoURI>(*endpoint), "", "tx", std::map<std::string, std::string>{},
        time::Now());
    auto q = fx_.component.HandleCall(ctx(), request);
    // A call refused outright, for example because the service is gone, is folded into the same
    // pair as a service that answers with a failure, so tests check both the same way.
    if (!q) {
      return {tarvo::types::CallableStatusFailed, q.error().what()};
    }
    tarvo::types::CallableResponse last;
    // Receives until the queue has no more to give and keeps the latest response, because only the
    // last one carries the outcome.
    while (auto r = (*q)->receive(ctx())) {
      last = *r;
    }
    return {last.Status, last.Status == tarvo::types::CallableStatusSuccess ? last.Payload : last.Msg};
  }

  // Loads the document into a new instance with the static map "site";
  // the walk the compile service was given.
  Status Load(const std::shared_ptr<Instance>& inst, const std::string& doc, const std::string& path = "walks/patrol.graph") {
    // The path matters as well as the document: directory and last extension are cut from it to
    // name the mission, so "walks/patrol.graph" gives "patrol".
    return inst->LoadSource(ctx(), Loaded(path, doc));
  }
  // Decodes the walk from the index-th compile call recorded since the caller was last cleared.
  // Loads that fail before the compile do not take up an index.
  aw::Walk Compiled(std::size_t index = 0) {
    const auto payloads = caller_->Payloads(kAutowalkCompile);
    aw::Walk walk;
    if (index >= payloads.size()) {
      // ASSERT needs a function returning void, so a missing call is reported this way and an
      // empty walk is returned instead of reading past the end.
      ADD_FAILURE() << "no compile call " << index;
      return walk;
    }
    // Undoes the payload from the outside in: JSON object, Base64 text under "walk", then the wire
    // bytes.
    auto bytes = strings::Base64Decode(json::parse(payloads[index]).at("walk").get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    EXPECT_TRUE(walk.ParseFromString(bytes.value_or("")));
    return walk;
  }

  // Constructs node "n1" of the graph's constructor under the root and
  // returns it; with done, "$done" is connected and records "done".
  types::SymbolPtr Construct(const std::string& graph, bool done) {
    // The constructor is registered at the root under the prefix plus the graph's name, so this
    // works only after a successful load of a document with that graph.
    auto ctor = ld_->LookupCallableWithPath(nullptr, kConstructorPrefix + graph);
    EXPECT_TRUE(ctor.has_value());
    if (!ctor) {
      return nullptr;
    }
    // The first argument is the parent symbol, null for the root, and the second the name of the
    // node to create.
    auto node = (*ctor)->Call(ctx(), {SymbolValue(nullptr), Value::Of("n1")});
    EXPECT_TRUE(node.has_value()) << node.error().what();
    auto symbol = SymbolFromValue(node.value_or(Value()));
    if (done && symbol != nullptr) {
      // "$done" is registered as a child of the constructed node, which is where a start looks for
      // what follows it. It is optional, so tests pass false to see a start without a successor.
      EXPECT_TRUE(helper_->RegisterCallable(symbol, "$done", "vs", Native([this](const Context&) { return Event("done"); }))
                      .has_value());
    }
    return symbol;
  }
  // A failed lookup of "start" and a failed start come back through the same Result, so a test
  // that expects a failure has to compare the text.
  Result<Value> StartNode(const types::SymbolPtr& node) {
    auto start = ld_->LookupCallable(node, {"start"});
    if (!start) {
      return Fail(start.error());
    }
    return (*start)->Call(ctx(), {});
  }

  const Context& ctx() { return fx_.env.ctx; }

  // Declared first and so destroyed last, after the host, loader and instances that work on its
  // component.
  flow::testutil::HostFixture fx_;
  // Shared with the host, so answers set by a test after construction apply to later calls.
  std::shared_ptr<testutil::TableCaller> caller_ = std::make_shared<testutil::TableCaller>();
  std::shared_ptr<testutil::CallerHost> host_;
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<loader::Loader> ld_;
  // Has to be kept for the whole test: registered callables hold their instance weakly, and
  // without this owner the map and reporting entry points would find it gone.
  std::shared_ptr<Instance> helper_;
  core::Mutex mu_;
  std::vector<std::string> events_ TARVO_GUARDED_BY(mu_);
};

// ---- options ---------------------------------------------------------------

TEST_F(SpotProviderTest, OptionsTakeTwoTextsCheckedInOrderAndTheLastObjectWins) {
  Provider p;
  struct Case {
    types::ValueList raw;
    std::string error;  // empty: parses
    // Number of options expected from a successful parse; it is not looked at when an error is
    // expected.
    std::size_t options = 0;
  };
  const Value both = MapValue({{"dynamicMapId", Value::Of("dm")}, {"staticMapHash", Value::Of("h1")}});
  // A raw value that is no object is skipped, so 7.0 plus one object gives one option. A value of
  // the wrong type counts as missing, and with both wrong the dynamicMapId is reported, which
  // fixes the order of the checks. Empty texts parse; refusing them is left to the load.
  const std::vector<Case> cases = {
      {{}, "", 0},
      {{Value::Of(7.0), both}, "", 1},
      {{MapValue({{"dynamicMapId", Value::Of(1.0)}, {"staticMapHash", Value::Of(2.0)}})},
       "missing 'dynamicMapId' argument in map options"},
      {{MapValue({{"dynamicMapId", Value::Of("dm")}})}, "missing 'staticMapHash' argument in map options"},
      {{MapValue({{"dynamicMapId", Value::Of("")}, {"staticMapHash", Value::Of("")}})}, "", 1},
  };
  for (const auto& c : cases) {
    auto r = p.ParseRuntimeOptions(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().what();
      EXPECT_EQ(r->size(), c.options);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(std::string(r.error().what()), c.error);
    }
  }
  // Two complete objects are accepted together, and the later pair replaces the earlier one as a
  // whole.
  auto inst = Spawn({both, MapValue({{"dynamicMapId", Value::Of("dm2")}, {"staticMapHash", Value::Of("h2")}})});
  ASSERT_TRUE(inst->GetMapOptions().has_value());
  EXPECT_EQ(inst->GetMapOptions()->dynamicMapId, "dm2");
  EXPECT_EQ(inst->GetMapOptions()->staticMapHash, "h2");

  // Applied to another provider's instance, an option refuses.
  auto options = p.ParseRuntimeOptions({both});
  ASSERT_TRUE(options.has_value());
  // Options are applied while an instance is spawned, so the mismatch shows up as the error of the
  // other provider's SpawnInstance.
  native::Provider other;
  auto spawned = other.SpawnInstance(ctx(), "n", *ld_, *options);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(std::string(spawned.error().what()), "invalid runtime instance type");
}

// ---- conversion ------------------------------------------------------------

TEST_F(SpotProviderTest, AChainBecomesAWalkWithEveryElementFramedByReportsAndTheReturnToDockLast) {
  // Has to come before the load, which refuses a walk whose static map node is not registered.
  AddStaticMap("site");
  auto inst = SpawnWith("dm", "site");
  // The dock node stands first in the chain but becomes no element in its place: it fills the
  // walk's dock entry and causes the return to the dock at the end. The fractional station id also
  // shows up truncated in that element's name.
  const std::string doc = ChainDoc({{"configureDock", {{"dockingStationId", 7.9}, {"dockedWaypointId", "wd"},
                                                       {"dockPrepPoseId", "wp-prep"}}},
                                    {"goTo", {{"waypointID", "w1"}}},
                                    {"element", {{"encoded", Encoded(Inspection("Gauge", true))}}}});
  // Two dots in the file name show that only the last extension is cut: "walks/patrol.north.graph"
  // gives "patrol.north".
  ASSERT_TRUE(Load(inst, doc, "walks/patrol.north.graph")) << "load";
  const aw::Walk walk = Compiled();
  // Ten elements: the goTo with two reports, the acquiring inspection with three, and the dock
  // return with two. The fixed indexes below follow from this order: 1 is the goTo, 4 the
  // inspection and 8 the dock return.
  EXPECT_THAT(Names(walk),
              ElementsAre("Go to Waypoint: w1 - Report Step Start", "Go to Waypoint: w1",
                          "Go to Waypoint: w1 - Report Step Success", "Gauge - Report Step Start", "Gauge",
                          "Gauge - Report Step Data", "Gauge - Report Step Success",
                          "Return to Dock 7 - Report Step Start", "Return to Dock 7",
                          "Return to Dock 7 - Report Step Success"));
  EXPECT_EQ(walk.global_parameters().group_name(), "patrol.north");
  EXPECT_TRUE(walk.global_parameters().should_autofocus_ptz());
  EXPECT_TRUE(walk.playback_mode().has_once());
  EXPECT_EQ(walk.map_name(), "site");
  EXPECT_EQ(walk.mission_name(), "patrol.north");
  // An ASSERT, because the lines below read docks(0), which must exist.
  ASSERT_EQ(walk.docks_size(), 1);
  EXPECT_EQ(walk.docks(0).dock_id(), 7u);
  EXPECT_EQ(walk.docks(0).docked_waypoint_id(), "wd");
  EXPECT_EQ(walk.docks(0).target_prep_pose().navigate_to().destination_waypoint_id(), "wp-prep");
  EXPECT_EQ(walk.docks(0).prompt_duration().seconds(), 60);

  const auto& go = walk.elements(1);
  // A goTo node has no id of its own to keep, so the conversion generates one.
  EXPECT_TRUE(std::regex_match(go.id(), kRandomID)) << go.id();
  // The node supplies just the waypoint; the travel, failure and battery values checked from here
  // on are filled in by the conversion.
  const auto& travel = go.target().navigate_to().travel_params();
  EXPECT_EQ(go.target().navigate_to().destination_waypoint_id(), "w1");
  EXPECT_DOUBLE_EQ(travel.max_distance(), 0.2);
  EXPECT_DOUBLE_EQ(travel.max_yaw(), 0.09);
  EXPECT_EQ(travel.blocked_path_wait_time().seconds(), 20);
  EXPECT_EQ(travel.ground_clutter_mode(), bosdyn::api::graph_nav::Edge::Annotations::GROUND_CLUTTER_FROM_FOOTFALLS);
  EXPECT_EQ(go.target_failure_behavior().retry_count(), 3);
  EXPECT_EQ(go.action_failure_behavior().prompt_duration().seconds(), 60);
  EXPECT_TRUE(go.action_failure_behavior().has_proceed_if_able());
  EXPECT_EQ(go.battery_monitor().battery_start_threshold(), 60);
  EXPECT_EQ(go.battery_monitor().battery_stop_threshold(), 15);
  // The encoded element keeps its own id and content.
  EXPECT_EQ(walk.elements(4).id(), "id-Gauge");
  EXPECT_EQ(walk.elements(4).target().navigate_to().destination_waypoint_id(), "wp-Gauge");
  // The return to the dock travels to the prep pose.
  EXPECT_EQ(walk.elements(8).target().navigate_to().destination_waypoint_id(), "wp-prep");

  // Every report element calls one advertised report service of this
  // flow instance, named by its own UUID.
  std::vector<std::string> advertised = ReportServices();
  std::size_t reports = 0;
  for (const auto& e : walk.elements()) {
    if (!e.action().has_remote_grpc()) {
      continue;
    }
    ++reports;
    EXPECT_TRUE(std::regex_match(e.id(), kUUID)) << e.id();
    EXPECT_EQ(e.action().remote_grpc().service_name(), "CallService");
    // The address is "/flow-engine/" followed by the service name, and the name ends in the
    // element's id. A change to one of the two forms without the other would leave the robot
    // calling a service that does not exist.
    EXPECT_EQ(ReportURI(e), "/flow-engine/flows/f1/i1/" + e.id());
    EXPECT_EQ(e.action_duration().seconds(), 60);
    // A report carries no target, so it asks for no travel of its own between the steps it frames.
    EXPECT_FALSE(e.has_target());
    EXPECT_THAT(advertised, ::testing::Contains("flows/f1/i1/" + e.id()));
  }
  EXPECT_EQ(reports, 7u);
  // Seven reports, each found among seven advertised names, so no service was registered beyond
  // those the walk calls.
  EXPECT_EQ(advertised.size(), 7u);
}

// Converting a double outside the range of a 32-bit unsigned integer is undefined in C++, so the
// conversion has to clamp. The cases cover truncation (3.9 gives 3), the lower end (-1 gives 0),
// the largest value that fits (4294967295) and one beyond it (1e12 gives that same maximum).
TEST_F(SpotProviderTest, DockIdsAreTruncatedAndSaturated) {
  AddStaticMap("site");
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {3.9, 3}, {-1, 0}, {0.5, 0}, {4294967295.0, 4294967295u}, {1e12, 4294967295u}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto inst = SpawnWith("dm", "site");
    const std::string doc = ChainDoc({{"configureDock", {{"dockingStationId", cases[i].first},
                                                         {"dockedWaypointId", "wd"}, {"dockPrepPoseId", "wp"}}},
                                      {"goTo", {{"waypointID", "w1"}}}});
    ASSERT_TRUE(Load(inst, doc)) << cases[i].first;
    // Each round loads once and the caller is not cleared, so round i finds its walk at compile
    // call i.
    EXPECT_EQ(Compiled(i).docks(0).dock_id(), cases[i].second) << cases[i].first;
  }
}

TEST_F(SpotProviderTest, IncomingReportElementsAreDroppedAndACarriedReturnToDockIsNotAddedTwice) {
  AddStaticMap("site");
  auto inst = SpawnWith("dm", "site");
  // The name is exactly what the conversion would give the return to station 4, which is how the
  // carried element is recognized and kept as the only one.
  aw::Element dockReturn = Inspection("Return to Dock 4", false);
  const std::string doc = ChainDoc({{"configureDock", {{"dockingStationId", 4}, {"dockedWaypointId", "wd"},
                                                       {"dockPrepPoseId", "wp"}}},
                                    {"element", {{"encoded", Encoded(Inspection("Old - Report Step Start", false))}}},
                                    {"element", {{"encoded", Encoded(dockReturn)}}}});
  ASSERT_TRUE(Load(inst, doc));
  // The old report carries no action at all, so its name alone marks it for dropping; if kept, it
  // would be framed by reports again. What remains is the carried return and its two fresh
  // reports.
  EXPECT_THAT(Names(Compiled()), ElementsAre("Return to Dock 4 - Report Step Start", "Return to Dock 4",
                                             "Return to Dock 4 - Report Step Success"));
}

// Each case stops in the conversion, before a compile is asked for. The nested texts show which
// stage refused: graph inputs and outputs, then connections, then the nodes one by one.
TEST_F(SpotProviderTest, BadGraphsFailTheLoadWithTheirWrappedTextAndLeaveNoReportService) {
  AddStaticMap("site");
  const std::string prefix = "error extracting autowalk graphs: ";
  const std::string chain = prefix + "error constructing autowalk graph: main: ";
  json twoInputs = testutil::ChainGraph({{"goTo", {{"waypointID", "w1"}}}});
  // A second forward input next to the one ChainGraph sets up; the error reports the count, 2.
  twoInputs["fi"]["other"] = json::object();
  json noOutput = testutil::ChainGraph({{"goTo", {{"waypointID", "w1"}}}});
  noOutput["fo"] = json::object();
  json twoSources = testutil::ChainGraph({{"goTo", {{"waypointID", "w1"}}}});
  // Gives the first connection a second source. A walk is a single line of steps, so an input fed
  // from two outputs cannot be ordered.
  twoSources["fc"][0]["o"].push_back({{"node", "x"}, {"port", "p"}});
  // n0 -> n1 -> n0 again: the second visit of n0 finds its name taken.
  json loop = testutil::ChainGraph({{"goTo", {{"waypointID", "w1"}}}, {"goTo", {{"waypointID", "w2"}}}});
  // Leads the output of n1 back into n0. The refusal of duplicate names is what ends the traversal
  // here, so the expected error is the duplicate one and not a text about cycles.
  loop["fc"][2] = {{"i", {{"node", "n0"}, {"port", "in"}}}, {"o", json::array({{{"node", "n1"}, {"port", "out"}}})}};
  // Wraps one altered graph as "main" in a document, so it takes the same route as the documents
  // ChainDoc builds.
  auto doc = [](const json& graph) { return json{{"nodes", json::object()}, {"graphs", {{"main", graph}}}}.dump(); };
  // 600 nested arrays with matching brackets, so the text is well formed and is refused for
  // something other than its syntax.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  aw::Element plain = Inspection("Same", false);

  struct Case {
    std::string doc;
    // Empty means that just the common prefix is checked, because the rest of the text comes from
    // parsing the document.
    std::string error;
  };
  // Some pairs tell stages apart. A goTo without waypointID fails while the node is created, an
  // empty waypointID only while it is converted. "%%%" is no Base64, whereas three 0xff bytes
  // decode well and then break off inside a varint. The station id "1" counts as missing because
  // it is a text and not a number.
  const std::vector<Case> cases = {
      {"not json", ""},
      {deep, ""},
      {doc(twoInputs), prefix + "error finding graph IO: expected a single forward input for graph, got 2"},
      {doc(noOutput), prefix + "error finding graph IO: expected a single forward output for graph, got 0"},
      {doc(twoSources), prefix + "error converting forward connections to map: "
                                 "multiple outputs detected on forward connection for autowalk graph: 2"},
      {ChainDoc({{"configureDock", {{"dockingStationId", 1}, {"dockedWaypointId", "a"}, {"dockPrepPoseId", "b"}}},
                 {"configureDock", {{"dockingStationId", 2}, {"dockedWaypointId", "a"}, {"dockPrepPoseId", "b"}}}}),
       chain + "error adding autowalk setting to graph: multiple dock configurations found"},
      {ChainDoc({{"configureDock", {{"dockingStationId", "1"}, {"dockedWaypointId", "a"}, {"dockPrepPoseId", "b"}}}}),
       chain + "error adding autowalk setting to graph: error converting node to dock config: "
               "missing dockingStationId in configureDock node defaults"},
      {ChainDoc({{"configureDock", {{"dockingStationId", 1}, {"dockPrepPoseId", "b"}}}}),
       chain + "error adding autowalk setting to graph: error converting node to dock config: "
               "missing dockedWaypointId in configureDock node defaults"},
      {ChainDoc({{"goTo", {{"waypoint", "w1"}}}}),
       chain + "error adding element to graph: error creating bd node goTo: missing waypointID in goTo node defaults"},
      {ChainDoc({{"goTo", {{"waypointID", ""}}}}),
       chain + "error adding element to graph: error converting bd node goTo to element: waypointID is required"},
      {ChainDoc({{"element", {{"encoded", 5}}}}),
       chain + "error adding element to graph: error creating bd node element: "
               "missing field \"encoded\" in element node defaults"},
      {ChainDoc({{"element", {{"encoded", "%%%"}}}}),
       chain + "error adding element to graph: error converting bd node element to element: "
               "failed to base64 decode encoded value: %%%: illegal base64 data at input byte 0"},
      {ChainDoc({{"element", {{"encoded", strings::Base64Encode("\xff\xff\xff")}}}}),
       chain + "error adding element to graph: error converting bd node element to element: "
               "failed to unmarshal element: the bytes are not an element in wire form"},
      {ChainDoc({{"walkOnWater", json::object()}}),
       chain + "error adding element to graph: error creating bd node walkOnWater: unsupported node type: walkOnWater"},
      {ChainDoc({{"element", {{"encoded", Encoded(plain)}}}, {"element", {{"encoded", Encoded(plain)}}}}),
       chain + "error adding element to graph: duplicate element name found: Same"},
      {doc(loop), chain + "error adding element to graph: duplicate element name found: Go to Waypoint: w1"},
  };
  for (const auto& c : cases) {
    auto inst = SpawnWith("dm", "site");
    // lines_ collects over all cases, so the count is taken before each load and compared
    // afterwards: a failed load logs this entry exactly once.
    const std::size_t logged = tarvo::testing::LogEntriesWith(*lines_, "error loading sources").size();
    Status s = Load(inst, c.doc);
    ASSERT_FALSE(s) << c.doc;
    const std::string text = s.error().what();
    if (c.error.empty()) {
      EXPECT_TRUE(text.starts_with(prefix)) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(tarvo::testing::LogEntriesWith(*lines_, "error loading sources").size(), logged + 1) << text;
    // Checked per case, so that a conversion failing part way cannot leave behind services for
    // elements it had already framed.
    EXPECT_TRUE(ReportServices().empty()) << text;
  }
  EXPECT_TRUE(caller_->Payloads(kAutowalkCompile).empty());
}

// ---- load ------------------------------------------------------------------

TEST_F(SpotProviderTest, LoadChecksOptionsTheStaticMapAndTheCompileAndRegistersOneConstructor) {
  const std::string doc = ChainDoc({{"goTo", {{"waypointID", "w1"}}}});
  struct Case {
    std::shared_ptr<Instance> inst;
    std::string error;
  };
  // No static map is registered yet, and still the errors are about the options, so those are
  // checked first.
  const std::vector<Case> cases = {
      {Spawn({}), "error validating map options: nil mapOptions"},
      {SpawnWith("", "site"), "error validating map options: empty dynamicMapId"},
      {SpawnWith("dm", ""), "error validating map options: empty staticMapHash"},
  };
  for (const auto& c : cases) {
    Status s = Load(c.inst, doc);
    ASSERT_FALSE(s);
    EXPECT_EQ(std::string(s.error().what()), c.error);
  }

  // Loaded before the map resource, the walk fails, and loads once the
  // static map is there; the map's extension is cut for the lookup.
  auto inst = SpawnWith("dm", "site.zip");
  // A failed load leaves the instance usable: the same one is loaded again below once the map is
  // there.
  Status early = Load(inst, doc);
  ASSERT_FALSE(early);
  EXPECT_THAT(std::string(early.error().what()),
              ::testing::StartsWith("error confirming static map entrypoint exists: "
                                    "error looking up static map node for map file: site.zip: "));
  AddStaticMap("site");
  ASSERT_TRUE(Load(inst, doc));
  // The extension is cut for the lookup alone; the walk keeps the name as configured.
  EXPECT_EQ(Compiled().map_name(), "site.zip");
  EXPECT_TRUE(ld_->LookupCallableWithPath(nullptr, "autowalk.construct_node_main").has_value());

  // Two graphs in one source.
  json two = json::parse(doc);
  // An exact copy under another name, so that the number of graphs is the only thing wrong with
  // the document.
  two["graphs"]["second"] = two["graphs"]["main"];
  Status s = Load(SpawnWith("dm", "site"), two.dump());
  ASSERT_FALSE(s);
  EXPECT_EQ(std::string(s.error().what()), "multiple autowalk graphs not supported");

  // A walk the Spot component refuses fails the load and takes every report
  // service of the loader with it.
  caller_->Set(kAutowalkCompile, [](const Context&, const std::string&) -> Result<std::string> {
    return Fail("failed to compile autowalk: bad waypoint");
  });
  s = Load(SpawnWith("dm", "site"), ChainDoc({{"goTo", {{"waypointID", "w9"}}}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(std::string(s.error().what()),
            "error registering autowalk entrypoints: error validating autowalk: error compiling autowalk: "
            "error calling compile autowalk service: failed to compile autowalk: bad waypoint");
  // The earlier successful load on this loader had advertised services too, so an empty list means
  // more than the failed load cleaning up after itself.
  EXPECT_TRUE(ReportServices().empty());
}

// ---- report services ---------------------------------------------------------

TEST_F(SpotProviderTest, ReportServicesRunTheReportingEntryPointsOnceAndComeBackAtTheNextStart) {
  AddStaticMap("site");
  AddReporting();
  auto inst = SpawnWith("dm", "site");
  // Gives five reports: start, data and success for "Gauge", then start and success for "fails".
  // In uris these are indexes 0 to 2 and 3 to 4, and with the two inspections the walk has seven
  // elements.
  ASSERT_TRUE(Load(inst, ChainDoc({{"element", {{"encoded", Encoded(Inspection("Gauge", true))}}},
                                   {"element", {{"encoded", Encoded(Inspection("fails", false))}}}})));
  const aw::Walk walk = Compiled();
  ASSERT_EQ(walk.elements_size(), 7);
  std::vector<std::string> uris;
  for (const auto& e : walk.elements()) {
    if (!ReportURI(e).empty()) {
      uris.push_back(ReportURI(e));
    }
  }
  ASSERT_EQ(uris.size(), 5u);
  // Runs the reports of "Gauge" in walk order, the order in which the robot would reach them.
  for (std::size_t i = 0; i < 3; ++i) {
    auto [status, text] = CallReport(uris[i]);
    EXPECT_EQ(status, tarvo::types::CallableStatusSuccess) << text;
  }
  EXPECT_THAT(Events(), ElementsAre("start:Gauge", "data:id-Gauge", "success"));
  // Answered once: the service is gone.
  auto again = CallReport(uris[0]);
  EXPECT_EQ(again.first, tarvo::types::CallableStatusFailed);
  EXPECT_THAT(again.second, HasSubstr("no such service definition"));
  // A failing report answers with its wrapped error.
  auto failed = CallReport(uris[3]);
  EXPECT_EQ(failed.first, tarvo::types::CallableStatusFailed);
  EXPECT_EQ(failed.second, "error triggering spot reporting entrypoint: error calling report step start for element: "
                           "fails: boom");
  // Of five services, three succeeded and one failed, and a failed report is used up as well. Only
  // the success report of "fails" is left.
  EXPECT_EQ(ReportServices().size(), 1u);

  // The next start offers every used report service again, under its path.
  auto node = Construct("main", false);
  ASSERT_TRUE(StartNode(node).has_value());
  EXPECT_EQ(ReportServices().size(), 5u);
  // The old address works again. It has to, because the addresses are written into the compiled
  // walk, which a later start loads unchanged.
  auto [status, text] = CallReport(uris[0]);
  EXPECT_EQ(status, tarvo::types::CallableStatusSuccess) << text;
}

TEST_F(SpotProviderTest, ReportServicesThatAFailedLoadTookAwayComeBackAtTheNextStart) {
  AddStaticMap("site");
  auto inst = SpawnWith("dm", "site");
  ASSERT_TRUE(Load(inst, ChainDoc({{"goTo", {{"waypointID", "w1"}}}})));
  // The start and success reports around the single goTo.
  ASSERT_EQ(ReportServices().size(), 2u);
  // Another resource of the flow fails its load: every dynamic service of
  // the loader goes, this walk's included.
  ASSERT_FALSE(Load(SpawnWith("dm", "site"), "not json"));
  ASSERT_TRUE(ReportServices().empty());
  auto node = Construct("main", false);
  ASSERT_TRUE(StartNode(node).has_value());
  EXPECT_EQ(ReportServices().size(), 2u);
}

// ---- start -------------------------------------------------------------------

TEST_F(SpotProviderTest, StartRunsTheSequenceInOrderForAnUndockedAndADockedRobot) {
  AddStaticMap("site");
  auto inst = SpawnWith("dm", "site.zip");
  ASSERT_TRUE(Load(inst, ChainDoc({{"goTo", {{"waypointID", "w1"}}}})));
  auto node = Construct("main", true);
  // Copied now because the rounds below clear the caller's records, while the payload is still
  // needed to compare with what each start loads.
  const std::string compiled = caller_->Payloads(kAutowalkCompile).at(0);
  struct Case {
    std::string dockState;
    std::vector<std::string> calls;
  };
  // Only status 1 counts as docked and adds the undock call before localizing. A missing
  // dock_state and another status are both taken as undocked, and a field the provider does not
  // know is ignored.
  const std::vector<Case> cases = {
      {R"({})", {kEstopRegister, kLeaseAcquire, kDockingState, kLocalize, kAutowalkLoad, kAutowalkStart}},
      {R"({"dock_state":{"status":2}})",
       {kEstopRegister, kLeaseAcquire, kDockingState, kLocalize, kAutowalkLoad, kAutowalkStart}},
      {R"({"dock_state":{"status":1},"other":true})",
       {kEstopRegister, kLeaseAcquire, kDockingState, kUndock, kLocalize, kAutowalkLoad, kAutowalkStart}},
  };
  for (const auto& c : cases) {
    // Each round starts from empty records, so the call list compared below belongs to one start.
    caller_->Clear();
    {
      // The inner block ends the lock before the start, whose callbacks take the same mutex.
      const core::MutexLock lock(mu_);
      events_.clear();
    }
    caller_->Set(kDockingState, [&](const Context&, const std::string&) -> Result<std::string> { return c.dockState; });
    auto r = StartNode(node);
    ASSERT_TRUE(r.has_value()) << r.error().what();
    EXPECT_EQ(caller_->Calls(), c.calls) << c.dockState;
    // The map node runs first, with the dynamic map id as its argument, and "done" follows once
    // the walk has been started.
    EXPECT_THAT(Events(), ElementsAre("map:dm", "done")) << c.dockState;
    // The walk loaded is the one compiled at load; only the robot's
    // services get a payload.
    EXPECT_EQ(caller_->Payloads(kAutowalkLoad), std::vector<std::string>{compiled});
    EXPECT_EQ(caller_->Payloads(kEstopRegister), std::vector<std::string>{""});
  }

  // Without a connected "done" the start succeeds after starting the walk.
  auto bare = Construct("main", false);
  caller_->Clear();
  ASSERT_TRUE(StartNode(bare).has_value());
  EXPECT_EQ(caller_->Calls().back(), kAutowalkStart);
}

TEST_F(SpotProviderTest, StartFailuresNestTheirTextsAndOnlyTheRedockIsUndone) {
  AddStaticMap("site");
  auto inst = SpawnWith("dm", "site");
  ASSERT_TRUE(Load(inst, ChainDoc({{"goTo", {{"waypointID", "w1"}}}})));
  auto node = Construct("main", true);
  auto refuse = [](std::string text) {
    // The text goes in as an argument of "{}", so braces in it would not be read as placeholders.
    // It is captured by value because the handler is kept after refuse returns.
    return [text](const Context&, const std::string&) -> Result<std::string> { return Fail("{}", text); };
  };
  auto answer = [](std::string payload) {
    return [payload](const Context&, const std::string&) -> Result<std::string> { return payload; };
  };
  struct Case {
    std::string name;
    std::map<std::string, testutil::TableCaller::Handler> table;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string docked = R"({"dock_state":{"status":1}})";
  // The expected calls stop at the service that refuses, with one exception: when localizing fails
  // after an undock, the dock service is called as well. If that succeeds, the localization error
  // is still the result; if it fails too, the docking error takes its place. A robot that was
  // undocked to begin with is not sent to a dock.
  const std::vector<Case> cases = {
      {"estop", {{kEstopRegister, refuse("no estop")}}, "error acquiring control: error registering estop: no estop",
       {kEstopRegister}},
      {"lease", {{kLeaseAcquire, refuse("lease held")}}, "error acquiring control: error acquiring lease: lease held",
       {kEstopRegister, kLeaseAcquire}},
      {"state", {{kDockingState, refuse("down")}},
       "error checking if spot is undocked: error getting docking state: down",
       {kEstopRegister, kLeaseAcquire, kDockingState}},
      {"state json", {{kDockingState, answer("[1]")}},
       "error checking if spot is undocked: error unmarshaling docking state",
       {kEstopRegister, kLeaseAcquire, kDockingState}},
      {"undock", {{kDockingState, answer(docked)}, {kUndock, refuse("stuck")}},
       "error undocking spot: error undocking spot: stuck", {kEstopRegister, kLeaseAcquire, kDockingState, kUndock}},
      {"localize undocked", {{kLocalize, refuse("no fiducial")}},
       "error localizing spot: error localizing spot: no fiducial",
       {kEstopRegister, kLeaseAcquire, kDockingState, kLocalize}},
      {"localize docked", {{kDockingState, answer(docked)}, {kLocalize, refuse("no fiducial")}},
       "error localizing spot: error localizing spot: no fiducial",
       {kEstopRegister, kLeaseAcquire, kDockingState, kUndock, kLocalize, kDock}},
      {"redock", {{kDockingState, answer(docked)}, {kLocalize, refuse("no fiducial")}, {kDock, refuse("blocked")}},
       "error docking spot after localization failure: error docking spot: blocked",
       {kEstopRegister, kLeaseAcquire, kDockingState, kUndock, kLocalize, kDock}},
      {"load", {{kAutowalkLoad, refuse("failed to load autowalk: x")}},
       "error loading and starting autowalk: error loading autowalk: error calling load autowalk service: "
       "failed to load autowalk: x",
       {kEstopRegister, kLeaseAcquire, kDockingState, kLocalize, kAutowalkLoad}},
      {"play", {{kAutowalkStart, refuse("error playing autowalk: y")}},
       "error loading and starting autowalk: error starting autowalk: error starting autowalk: "
       "error playing autowalk: y",
       {kEstopRegister, kLeaseAcquire, kDockingState, kLocalize, kAutowalkLoad, kAutowalkStart}},
  };
  for (const auto& c : cases) {
    caller_->Clear();
    // Handlers set by the previous case would otherwise stay in place and fail this one at the
    // wrong service.
    for (const char* s : {kEstopRegister, kLeaseAcquire, kDockingState, kUndock, kDock, kLocalize, kAutowalkLoad,
                          kAutowalkStart}) {
      caller_->Set(s, nullptr);
    }
    for (const auto& [service, handler] : c.table) {
      caller_->Set(service, handler);
    }
    {
      const core::MutexLock lock(mu_);
      events_.clear();
    }
    auto r = StartNode(node);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(std::string(r.error().what()), c.error) << c.name;
    EXPECT_EQ(caller_->Calls(), c.calls) << c.name;
    // The static map is loaded only once control is taken, and "done"
    // never fires.
    const bool mapLoaded = c.calls.size() > 2;
    // The failures at estop and lease have one and two calls and no map event. The failure at the
    // docking state has three calls and does have one, so the map is loaded between taking the
    // lease and asking for the state.
    EXPECT_EQ(Events(), mapLoaded ? std::vector<std::string>{"map:dm"} : std::vector<std::string>{}) << c.name;
    // A redock ends the call list in its two cases, so the last call tells whether a dock payload
    // is expected.
    EXPECT_EQ(caller_->Payloads(kDock), c.calls.back() == kDock ? std::vector<std::string>{"{}"}
                                                                : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(SpotProviderTest, AStartWaitingOnAServiceEndsWithItsContext) {
  AddStaticMap("site");
  auto inst = SpawnWith("dm", "site");
  ASSERT_TRUE(Load(inst, ChainDoc({{"goTo", {{"waypointID", "w1"}}}})));
  auto node = Construct("main", true);
  // Blocks until the context passed to the service ends, then reports that context's status. If
  // the start did not hand its own context on, the cancel below would not reach this handler.
  caller_->Set(kLocalize, [](const Context& c, const std::string&) -> Result<std::string> {
    c.wait();
    return Fail(c.status().error());
  });
  auto [callCtx, cancel] = WithCancel(ctx());
  auto start = ld_->LookupCallable(node, {"start"});
  ASSERT_TRUE(start.has_value());
  std::thread runner([&, c = callCtx] {
    auto r = (*start)->Call(c, {});
    EXPECT_FALSE(r.has_value());
    EXPECT_THAT(std::string(r.error().what()), ::testing::StartsWith("error localizing spot: error localizing spot: "));
  });
  // The cancel has to wait until the start sits in the localize call. Sent earlier, it could end
  // the start at another step and give a different text.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] {
    auto calls = caller_->Calls();
    return !calls.empty() && calls.back() == kLocalize;
  }, std::chrono::seconds(10)));
  cancel();
  // The thread uses the test's locals by reference and writes events, so it has to finish before
  // the events are compared.
  runner.join();
  EXPECT_EQ(Events(), std::vector<std::string>{"map:dm"});
}

// The instance has one owner; the callables it registered hold it weakly.
// Dropping it waits for a start under way, which finishes the walk, and
// afterwards the kept constructor and "start" find no instance.
TEST_F(SpotProviderTest, DroppingTheInstanceWaitsForAStartUnderWayAndLaterCallsFindItGone) {
  AddStaticMap("site");
  auto inst = SpawnWith("dm", "site");
  ASSERT_TRUE(Load(inst, ChainDoc({{"goTo", {{"waypointID", "w1"}}}})));
  auto node = Construct("main", true);
  // Constructor and start are looked up while the instance lives and kept beyond it, to be called
  // after it is gone.
  auto ctor = ld_->LookupCallableWithPath(nullptr, std::string(kConstructorPrefix) + "main");
  ASSERT_TRUE(ctor.has_value()) << ctor.error().what();
  auto start = ld_->LookupCallable(node, {"start"});
  ASSERT_TRUE(start.has_value()) << start.error().what();
  std::promise<void> release;
  // A shared future can be copied, so the handler can be stored and copied where a plain future
  // could only be moved.
  std::shared_future<void> released = release.get_future().share();
  // The wait has a limit of 60 seconds, so a test that ends early without releasing does not hang
  // for good.
  caller_->Set(kLocalize, [released](const Context&, const std::string&) -> Result<std::string> {
    (void)released.wait_for(std::chrono::seconds(60));
    return std::string("{}");
  });

  // Starts out as an error, so that a call that left no result would not pass for a success.
  Result<Value> first = Fail("not called");
  std::thread runner([&] { first = (*start)->Call(ctx(), {}); });
  // Ensures the start is under way and using the instance before the only owner lets go; otherwise
  // the drop could win and the call would find nothing to run.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] {
    auto calls = caller_->Calls();
    return !calls.empty() && calls.back() == kLocalize;
  }, std::chrono::seconds(10)));
  std::atomic<bool> gone{false};
  // The drop blocks, so it runs on its own thread and leaves this one free to release the service.
  // The flag is atomic because it is polled from here while that thread sets it.
  std::thread dropper([&] {
    inst.reset();
    gone = true;
  });
  // Watches for 200 milliseconds that the drop does not get through. The service is still held at
  // this point, so returning early would mean the instance was destroyed under a running start.
  EXPECT_FALSE(::tarvo::testing::Eventually([&] { return gone.load(); }, std::chrono::milliseconds(200)));
  release.set_value();
  // Joining both threads makes the result written by the runner visible here before it is read.
  runner.join();
  dropper.join();
  ASSERT_TRUE(first.has_value()) << first.error().what();
  EXPECT_EQ(caller_->Calls().back(), kAutowalkStart);
  EXPECT_THAT(Events(), ElementsAre("map:dm", "done"));

  // Both get the constructor's arguments although start is called without any elsewhere. The error
  // is still the missing instance, so that is what a caller learns first.
  for (const auto& kept : {*start, *ctor}) {
    auto later = kept->Call(ctx(), {SymbolValue(nullptr), Value::Of("n2")});
    ASSERT_FALSE(later.has_value()) << kept->Name();
    EXPECT_EQ(std::string(later.error().what()),
              "spot calling '" + kept->Name() + "' (" + kept->Hash() + "): spot runtime instance is gone");
  }
}

TEST_F(SpotProviderTest, CallablesRefuseWhatIsNoFunctionAndGetHashesOfTheirOwn) {
  auto inst = Spawn({});
  // Default-constructed, so it holds no target to call.
  NativeFunction none;
  auto r = inst->RegisterCallable(nullptr, "x.none", "p", none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::string(r.error().what()), "spot; target not a function");
  NativeFunction three = Native([](const Context&) { return Ok(); });
  // Only the declared results are changed; the target still returns a single status. Registration
  // judges by this list, without calling the target.
  three.Out = std::vector<types::Type>{ErrorType(), ErrorType(), ErrorType()};
  r = inst->RegisterCallable(nullptr, "x.three", "p", three);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::string(r.error().what()), "spot; too many return values");
  NativeFunction noError = Native([](const Context&) { return Ok(); });
  // Two results are within the limit, so this gets past the count check and fails because neither
  // of them is an error.
  noError.Out = std::vector<types::Type>{types::Type::Of(types::Kind::kString), types::Type::Of(types::Kind::kString)};
  r = inst->RegisterCallable(nullptr, "x.noerror", "p", noError);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::string(r.error().what()), "spot; return value does not contain an error type");

  auto fn = Native([](const Context&) { return Ok(); });
  auto a = inst->RegisterCallable(nullptr, "x.a", "p", fn);
  auto b = inst->RegisterCallable(nullptr, "x.b", "p", fn);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The same function under two names gives two hashes, so a hash found in an error text points to
  // one registration.
  EXPECT_NE((*a)->Hash(), (*b)->Hash());
  EXPECT_TRUE((*a)->Hash().starts_with("0x"));

  auto [ended, cancel] = WithCancel(ctx());
  // The context has ended before the call, and the callable answers with the context's own status
  // behind its usual prefix.
  cancel();
  auto callable = std::dynamic_pointer_cast<types::CallableSymbol>(*a);
  auto called = callable->Call(ended, {});
  ASSERT_FALSE(called.has_value());
  // Registered as "x.a", the callable names itself by the last part of the path, "a".
  EXPECT_EQ(std::string(called.error().what()),
            "spot calling 'a' (" + (*a)->Hash() + "): " + std::string(ended.status().error().what()));
}

}  // namespace
}  // namespace tarvo::flow::providers::spot
