/*
 * Runs the conversion on variations of one valid three-element walk and checks what comes out: the
 * encoded document, the node numbering and positions, the error texts, the log lines and the round
 * trip of each element's bytes. The fixture holds a logger that writes to memory, and its helpers
 * turn the result and the captured lines into JSON for the tests to compare. Tests that loop over
 * cases replace both output and logger for each case, so counts of log lines never carry over. The
 * last test feeds the document to the Spot flow provider and compares the walk it reads back.
 */
#include "internal/spot/missions/flow-converter/flow_converter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/strings/strings.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/spot/autowalk-graph/autowalk_graph.h"
#include "internal/shared/embedded-types/callable.h"
#include "testing/flow/stub_host.h"
#include "internal/spot/missions/flow-converter/testdata/three_element_walk.h"
#include "testing/support/log_entries.h"

namespace tarvo::spot::flow_converter {
namespace {

namespace aw = bosdyn::api::autowalk;
using nlohmann::json;
using testdata::ThreeElementWalk;

class FlowConverterTest : public ::testing::Test {
 protected:
  // The conversion's document as JSON, or the conversion's error text.
  Result<json> Convert(const aw::Walk& walk) {
    // Goes through the encoder, so the tests see the names and number forms that a reader of the
    // document gets, not the C++ structs.
    auto spec = ConvertAutowalkToGraphJSON(walk, log_);
    if (!spec) {
      return Fail(Error(spec.error().what()));
    }
    auto text = vs::EncodeSpecification(*spec);
    if (!text) {
      return Fail(Error("not encoded: " + text.error().what()));
    }
    return json::parse(*text);
  }
  std::vector<json> Logged(const char* level) {
    std::vector<json> out;
    // Each entry is moved out of a list made for this call, so the captured output stays as it is
    // and can be read again for another level.
    for (auto& entry : tarvo::testing::LogEntries(*out_)) {
      if (entry.value("level", "") == level) {
        out.push_back(std::move(entry));
      }
    }
    return out;
  }

  // Declared before log_, whose initializer uses it; members are initialized in order of
  // declaration.
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_ = logging::Root().with_output(out_).with_level(logging::Severity::kTrace);
};

// The whole document of a three-element walk, as the flow editor and the
// flow engine read it.
TEST_F(FlowConverterTest, AThreeElementWalkGivesTheWholeFlowDocument) {
  // Calls the conversion directly because the specification itself is checked too: its top-level
  // nodes must be unset, since the nodes belong inside the named graph.
  auto spec = ConvertAutowalkToGraphJSON(ThreeElementWalk(), log_);
  ASSERT_TRUE(spec.has_value()) << spec.error().what();
  EXPECT_FALSE(spec->Nodes.has_value());
  auto text = vs::EncodeSpecification(*spec);
  ASSERT_TRUE(text.has_value()) << text.error().what();
  EXPECT_TRUE(testdata::IsFlowDocument(*text, testdata::ThreeElementFlowText()));

  const auto infos = Logged("info");
  // Exactly the opening and the closing line; the lines for single nodes are logged at debug level
  // and so do not count here.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].value("msg", ""), "converting autowalk to graph json...");
  EXPECT_EQ(infos[1].value("msg", ""), "successfully converted autowalk to graph json");
  EXPECT_EQ(infos[1].value("name", ""), "Patrol");
  EXPECT_TRUE(Logged("error").empty());
}

// Node ids run without gaps while x keeps each element's place in the walk;
// "done" stands 400 beyond the last node.
TEST_F(FlowConverterTest, NodesAreNumberedInOrderAndPlacedByTheirElementsIndex) {
  struct Node {
    std::string id;
    double x;
    std::string name;
  };
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, bool>> elements;  // name, skipped
    std::vector<Node> nodes;                             // after the dock node
    double doneX;
  };
  // The exit follows the last node that was kept, not the last element. With B skipped, C stays at
  // 3 × 350 = 1050 and the exit at 1050 + 400 = 1450; with the last of two skipped it moves back
  // to 350 + 400 = 750; with nothing kept it stands at 0 + 400 = 400, measured from the dock.
  const Case cases[] = {
      {"none skipped", {{"A", false}, {"B", false}, {"C", false}},
       {{"1001", 350, "A"}, {"1002", 700, "B"}, {"1003", 1050, "C"}}, 1450},
      {"the middle one skipped", {{"A", false}, {"B", true}, {"C", false}},
       {{"1001", 350, "A"}, {"1002", 1050, "C"}}, 1450},
      {"the last one skipped", {{"A", false}, {"B", true}}, {{"1001", 350, "A"}}, 750},
      {"all skipped", {{"A", true}, {"B", true}, {"C", true}}, {}, 400},
      {"no elements", {}, {}, 400},
      {"one name twice", {{"same", false}, {"same", false}}, {{"1001", 350, "same"}, {"1002", 700, "same"}}, 1100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Keeps the valid dock and the mission name "Patrol" of the shared walk and replaces only its
    // elements.
    aw::Walk walk = ThreeElementWalk();
    walk.clear_elements();
    for (const auto& [name, skipped] : c.elements) {
      auto* element = walk.add_elements();
      element->set_name(name);
      element->set_is_skipped(skipped);
    }
    // A new output for each case, so that the skip warnings counted at the end are this case's
    // own. The logger must be rebuilt with it, or it would go on writing to the old one.
    out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(out_).with_level(logging::Severity::kTrace);
    auto doc = Convert(walk);
    ASSERT_TRUE(doc.has_value()) << doc.error().what();
    const json& graph = (*doc)["graphs"]["Patrol"];

    // The nodes: the dock at 0, then the elements.
    std::vector<Node> want = {{"1000", 0, ""}};
    want.insert(want.end(), c.nodes.begin(), c.nodes.end());
    ASSERT_EQ(graph["n"].size(), want.size()) << graph["n"].dump();
    std::string previous = "1000";
    // One connection into each node plus one to the exit: the dock and three elements give 4 + 1 =
    // 5.
    ASSERT_EQ(graph["fc"].size(), want.size() + 1);
    EXPECT_EQ(graph["fc"][0],
              json::parse(R"({"i": {"node": "1000", "port": "start"}, "o": [{"fi": "start"}], "b": true})"));
    // Connections are listed in the order they were made, so entry i is the one leading into node
    // i, and entry 0 is the graph's own start, checked above.
    for (std::size_t i = 0; i < want.size(); ++i) {
      const json& node = graph["n"][want[i].id];
      EXPECT_EQ(node["ui"]["position"], (json{{"x", want[i].x}, {"y", 0}})) << want[i].id;
      // The UI graph repeats the position, but as an [x, y] array where the graph uses an object.
      EXPECT_EQ((*doc)["uiGraph"]["nodes"][want[i].id]["position"], json::array({want[i].x, 0}));
      // The dock has no element name, and its incoming connection has been checked already.
      if (i == 0) {
        continue;
      }
      EXPECT_EQ(node["name"], "element");
      EXPECT_EQ(node["defaults"]["name"], want[i].name);
      EXPECT_EQ(graph["fc"][i], (json{{"i", {{"node", want[i].id}, {"port", "start"}}},
                                      {"o", json::array({{{"node", previous}, {"port", "done"}}})},
                                      {"b", true}}));
      // Carries the id on, so the next round expects its link from this node. After the loop it is
      // the last node, or still the dock if no element was kept.
      previous = want[i].id;
    }
    EXPECT_EQ(graph["fc"].back(), (json{{"i", {{"fo", "done"}}},
                                        {"o", json::array({{{"node", previous}, {"port", "done"}}})},
                                        {"b", true}}));
    EXPECT_EQ(graph["bc"], json::array());
    EXPECT_EQ(graph["fo"]["done"]["ui"]["position"], (json{{"x", c.doneX}, {"y", 300}}));
    EXPECT_EQ(graph["fi"]["start"]["ui"]["position"], (json{{"x", -400}, {"y", -600}}));
    EXPECT_EQ((*doc)["uiGraph"]["nodes"]["1"]["position"], json::array({c.doneX, 300}));
    // The UI graph writes the node id as a number here, while the graph uses strings, hence the
    // conversion.
    EXPECT_EQ((*doc)["uiGraph"]["nodes"]["1"]["inputs"]["in"]["connections"][0]["node"], std::stoi(previous));

    std::size_t skipped = 0;
    for (const auto& [name, skip] : c.elements) {
      skipped += skip ? 1 : 0;
    }
    EXPECT_EQ(tarvo::testing::LogEntriesWith(*out_, "skipping element node due to isSkipped flag").size(), skipped);
  }
}

// Each failure ends the conversion with its own text in the steps' nesting;
// only a failure after the name check is logged, once, at error level.
TEST_F(FlowConverterTest, ABadWalkFailsWithItsTextAndOneErrorLine) {
  // The prefixes grow with the depth of the failing step, so an expected text shows how far the
  // conversion got before it stopped.
  const std::string outer = "error converting autowalk to graph json: ";
  const std::string dock = outer + "error creating dock node: ";
  const std::string prep = dock + "error getting dock prep pose id: ";
  struct Case {
    const char* label;
    std::function<void(aw::Walk&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no mission name", [](aw::Walk& w) { w.clear_mission_name(); }, "mission name is empty"},
      {"no dock", [](aw::Walk& w) { w.clear_docks(); }, outer + "expected 1 dock in autowalk; found: 0"},
      {"two docks", [](aw::Walk& w) { *w.add_docks() = w.docks(0); }, outer + "expected 1 dock in autowalk; found: 2"},
      {"dock id 0", [](aw::Walk& w) { w.mutable_docks(0)->set_dock_id(0); }, dock + "dock id is empty"},
      {"no docked waypoint", [](aw::Walk& w) { w.mutable_docks(0)->clear_docked_waypoint_id(); },
       dock + "docked waypoint id is empty"},
      {"an empty route", [](aw::Walk& w) { w.mutable_docks(0)->mutable_target_prep_pose()->mutable_navigate_route(); },
       prep + "dock prep pose route has no waypoint ids"},
      {"no prep pose", [](aw::Walk& w) { w.mutable_docks(0)->clear_target_prep_pose(); },
       prep + "dock prep pose route has no waypoint ids"},
      {"a navigate-to target without waypoint",
       [](aw::Walk& w) {
         // The target remains a navigate-to, only without a destination. The converter then looks
         // for a route, finds none, and reports the same text as for a missing prep pose.
         w.mutable_docks(0)->mutable_target_prep_pose()->mutable_navigate_to()->clear_destination_waypoint_id();
       },
       prep + "dock prep pose route has no waypoint ids"},
      {"a route ending in an empty id",
       [](aw::Walk& w) {
         // Asking for the route replaces the navigate-to target of the shared walk, so the
         // converter has only these ids to use. The usable "r1" must not stand in for the empty
         // last one.
         auto* route = w.mutable_docks(0)->mutable_target_prep_pose()->mutable_navigate_route()->mutable_route();
         route->add_waypoint_id("r1");
         route->add_waypoint_id("");
       },
       prep + "dock prep pose id is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(out_).with_level(logging::Severity::kTrace);
    aw::Walk walk = ThreeElementWalk();
    c.change(walk);
    auto spec = ConvertAutowalkToGraphJSON(walk, log_);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().what(), c.error);
    const auto errors = Logged("error");
    // Tells the two kinds of failure apart by the expected text: only the missing mission name
    // comes without the outer prefix.
    if (c.error.starts_with(outer)) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].value("msg", ""), "error converting autowalk to graph json");
      // The name comes from the logger bound to the mission, not from the message.
      EXPECT_EQ(errors[0].value("name", ""), "Patrol");
      EXPECT_TRUE(tarvo::testing::LogEntriesWith(*out_, "successfully converted autowalk to graph json").empty());
    } else {
      // Checks for no line at all, debug and info included, since this failure comes before the
      // first log call.
      EXPECT_TRUE(out_->lines().empty()) << out_->last();
    }
  }
}

// The dock node carries the dock's identity: its id as an unsigned 32-bit
// number (past the signed range too) and the prep pose from a route's last
// waypoint.
TEST_F(FlowConverterTest, TheDockNodeHoldsTheDocksIdentity) {
  aw::Walk walk = ThreeElementWalk();
  auto* dock = walk.mutable_docks(0);
  // Above the signed 32-bit limit of 2147483647 but within the unsigned one of 4294967295, so a
  // signed step on the way would show up as a negative number.
  dock->set_dock_id(4'000'000'000u);
  // Replaces the navigate-to target, whose destination would otherwise win over the route.
  auto* route = dock->mutable_target_prep_pose()->mutable_navigate_route()->mutable_route();
  for (const char* id : {"r1", "r2", "r3"}) {
    route->add_waypoint_id(id);
  }
  auto doc = Convert(walk);
  ASSERT_TRUE(doc.has_value()) << doc.error().what();
  const json& node = (*doc)["graphs"]["Patrol"]["n"]["1000"];
  EXPECT_EQ(node["name"], "configureDock");
  EXPECT_EQ(node["defaults"],
            json::parse(R"({"dockPrepPoseId": "r3", "dockedWaypointId": "wp-dock", "dockingStationId": 4000000000})"));
  // The UI graph holds its own copy of the default, which must stay unsigned as well.
  EXPECT_EQ((*doc)["uiGraph"]["nodes"]["1000"]["inputs"]["dockingStationId"]["defaultValue"], 4000000000u);
}

// "encoded" is the whole element: base64 then the wire form give it back,
// every field included; a skipped element before it changes nothing.
TEST_F(FlowConverterTest, AnEncodedElementDecodesBackToTheSameElement) {
  aw::Walk walk = ThreeElementWalk();
  // Shifts the numbering against the indexes: element 1 becomes node 1001 and element 2 becomes
  // node 1002, which the pairs below spell out.
  walk.mutable_elements(0)->set_is_skipped(true);
  aw::Element* full = walk.mutable_elements(1);
  full->mutable_target()->mutable_navigate_route()->mutable_route()->add_waypoint_id("x");
  full->mutable_target()->mutable_navigate_route()->mutable_travel_params()->set_max_distance(0.5);
  full->mutable_target_failure_behavior()->set_retry_count(3);
  // Sets an empty message, where presence is the only content; a copy made from field values alone
  // would lose it.
  full->mutable_action_failure_behavior()->mutable_proceed_if_able();
  full->mutable_battery_monitor()->set_battery_start_threshold(60);
  auto* remote = full->mutable_action()->mutable_remote_grpc();
  remote->set_service_name("gauge-reader");
  remote->add_inputs()->set_key("unit");
  full->mutable_action_duration()->set_nanos(250);
  // Quotes and angle brackets have to survive both ways the name travels: as plain text in "name"
  // and within the encoded bytes.
  full->set_name("Door <&> \"quoted\"");
  full->set_is_skipped(false);

  auto doc = Convert(walk);
  ASSERT_TRUE(doc.has_value()) << doc.error().what();
  const json& n = (*doc)["graphs"]["Patrol"]["n"];
  ASSERT_EQ(n.size(), 3u);  // the dock, elements 1 and 2
  const std::pair<const char*, int> nodes[] = {{"1001", 1}, {"1002", 2}};
  for (const auto& [id, index] : nodes) {
    SCOPED_TRACE(id);
    const std::string encoded = n[id]["defaults"]["encoded"].get<std::string>();
    // Padded base64 comes in groups of four characters, so another length would mean that the
    // padding is gone.
    EXPECT_EQ(encoded.size() % 4, 0u) << "padded: " << encoded;
    auto bytes = strings::Base64Decode(encoded);
    ASSERT_TRUE(bytes.has_value()) << encoded;
    aw::Element back;
    ASSERT_TRUE(back.ParseFromString(*bytes));
    // Compares the messages field by field, so the check does not depend on the order in which
    // bytes were written.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, walk.elements(index)))
        << back.DebugString();
    EXPECT_EQ(n[id]["defaults"]["name"], walk.elements(index).name());
  }

}

// A long walk converts in one pass without deep recursion: every element
// is a node and the chain reaches the exit.
TEST_F(FlowConverterTest, ATenThousandElementWalkConverts) {
  constexpr int kElements = 10'000;
  aw::Walk walk = ThreeElementWalk();
  walk.clear_elements();
  for (int i = 0; i < kElements; ++i) {
    auto* element = walk.add_elements();
    element->set_name("step " + std::to_string(i));
    element->mutable_target()->mutable_navigate_to()->set_destination_waypoint_id("w" + std::to_string(i));
  }
  // Leaves out the debug line per element, which would otherwise put ten thousand entries into the
  // memory output.
  log_ = log_.with_level(logging::Severity::kInfo);
  auto spec = ConvertAutowalkToGraphJSON(walk, log_);
  ASSERT_TRUE(spec.has_value()) << spec.error().what();
  const auto& graph = spec->Graphs->at("Patrol");
  // The dock takes 1000, so the last of the 10,000 elements gets 11000.
  const std::string last = std::to_string(1000 + kElements);
  EXPECT_EQ(graph.Nodes.size(), kElements + 1u);
  // The dock has three defaults and each element two, its name and its encoded form: 3 + 20,000 =
  // 20,003.
  EXPECT_EQ(graph.DefaultsV1.size(), 3u + 2u * kElements);
  // The entry into the dock, one link into each element and one to the exit: 1 + 10,000 + 1 =
  // 10,002.
  ASSERT_EQ(graph.FC.size(), kElements + 2u);
  EXPECT_EQ(graph.FC.back().O.at(0).Node, last);
  EXPECT_EQ(graph.FC.back().I.FO, "done");
  // The last element stands at 10,000 × 350 = 3,500,000 and the exit 400 beyond it.
  EXPECT_EQ(graph.FO.at("done").UI.position.X, kElements * 350.0 + 400);
  EXPECT_EQ(graph.Nodes.at(last).Defaults.at("name").get<std::string>(), "step 9999");
  // The UI graph also counts the graph's entry and exit as nodes, so it holds two more than the
  // 10,001 above.
  EXPECT_EQ(spec->UiGraph->Nodes.size(), kElements + 3u);
}

// What the service sends is what this agent's Spot flow provider reads: the
// same dock, and the same elements in order between its report elements.
TEST_F(FlowConverterTest, TheSpotFlowProviderReadsTheDocumentBackIntoTheWalk) {
  const aw::Walk walk = ThreeElementWalk();
  auto spec = ConvertAutowalkToGraphJSON(walk, log_);
  ASSERT_TRUE(spec.has_value()) << spec.error().what();
  // The provider takes the encoded text, so this covers the encoder and the provider's reading
  // along with the conversion.
  auto text = vs::EncodeSpecification(*spec);
  ASSERT_TRUE(text.has_value()) << text.error().what();

  auto host = std::make_shared<::tarvo::testing::StubFlowHost>();
  auto loader = flow::loader::Loader::New(
      {.host = host, .definition = nullptr, .log = logging::Nop(), .instanceID = "i", .flowID = "f"});
  auto graphs = flow::providers::spot::autowalkgraph::ExtractAutowalkGraphs(
      *loader, {std::make_shared<::tarvo::testing::StubFlowSource>("walks/patrol.graph", "spot", "walks"), *text}, logging::Nop());
  ASSERT_TRUE(graphs.has_value()) << graphs.error().what();
  ASSERT_EQ(graphs->size(), 1u);
  const auto& graph = graphs->at("Patrol");
  ASSERT_NE(graph.dock, nullptr);
  EXPECT_EQ(graph.dock->dock_id(), 520u);
  EXPECT_EQ(graph.dock->docked_waypoint_id(), "wp-dock");
  EXPECT_EQ(graph.dock->target_prep_pose().navigate_to().destination_waypoint_id(), "wp-prep");
  std::vector<const aw::Element*> carried;
  for (const auto& element : graph.elementsInOrder) {
    // The provider's report elements are told apart by their remote call action. This works only
    // while the shared walk's own elements have no such action; one that did would be dropped here
    // and fail the count below.
    if (!element->action().has_remote_grpc()) {
      carried.push_back(element.get());
    }
  }
  // Stops the test on a wrong count, since the loop below indexes carried by the walk's size.
  ASSERT_EQ(carried.size(), static_cast<std::size_t>(walk.elements_size()));
  for (int i = 0; i < walk.elements_size(); ++i) {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*carried[i], walk.elements(i)))
        << carried[i]->DebugString();
  }
  loader->RemoveAllDynamicServices();
}

}  // namespace
}  // namespace tarvo::spot::flow_converter
