// A three-element walk and the flow document its conversion gives
// (three_element_walk_flow.json beside this header), for the converter's
// tests and the end-to-end tests of the service that sends it.
//
// The document was written by hand: the "encoded" texts are the elements'
// wire bytes spelled out field by field and put through base64 outside the
// code under test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"

namespace tarvo::spot::flow_converter::testdata {

// "Patrol": dock 520 docked at "wp-dock" with its prep pose at "wp-prep";
// elements "Gauge" (to "w1"), "Door" (to "w2", a data acquisition) and
// "Pump" (to "w3", for 5 s).
inline bosdyn::api::autowalk::Walk ThreeElementWalk() {
  bosdyn::api::autowalk::Walk walk;
  walk.set_mission_name("Patrol");
  walk.set_map_name("plant");
  auto* dock = walk.add_docks();
  dock->set_dock_id(520);
  dock->set_docked_waypoint_id("wp-dock");
  dock->mutable_target_prep_pose()->mutable_navigate_to()->set_destination_waypoint_id("wp-prep");
  const struct {
    const char* name;
    const char* id;
    const char* waypoint;
  } elements[] = {{"Gauge", "e0", "w1"}, {"Door", "e1", "w2"}, {"Pump", "e2", "w3"}};
  for (const auto& e : elements) {
    auto* element = walk.add_elements();
    element->set_name(e.name);
    element->set_id(e.id);
    element->mutable_target()->mutable_navigate_to()->set_destination_waypoint_id(e.waypoint);
  }
  walk.mutable_elements(1)->mutable_action()->mutable_data_acquisition();
  walk.mutable_elements(2)->mutable_action_duration()->set_seconds(5);
  return walk;
}

// The text of the expected document.
inline std::string ThreeElementFlowText() {
  std::ifstream in(std::string(TARVO_FLOW_CONVERTER_TESTDATA) + "/three_element_walk_flow.json");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The document with each graph's "defaults" sorted, since their order is
// free; every other member keeps its order.
inline nlohmann::ordered_json Normalised(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_object() && doc.contains("graphs") && doc["graphs"].is_object()) {
    for (auto& [name, graph] : doc["graphs"].items()) {
      if (graph.is_object() && graph.contains("defaults") && graph["defaults"].is_array()) {
        auto& defaults = graph["defaults"];
        std::sort(defaults.begin(), defaults.end(),
                  [](const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) { return a.dump() < b.dump(); });
      }
    }
  }
  return doc;
}

// Whether the text is the expected document: members in the same order with
// the same values, "defaults" compared as a set.
inline ::testing::AssertionResult IsFlowDocument(const std::string& text, const std::string& expected) {
  const auto want = Normalised(expected);
  if (want.is_discarded()) {
    return ::testing::AssertionFailure() << "the expected document is no JSON";
  }
  const auto got = Normalised(text);
  if (got.is_discarded()) {
    return ::testing::AssertionFailure() << "no JSON: " << text;
  }
  if (got.dump() != want.dump()) {
    return ::testing::AssertionFailure() << "got\n" << got.dump(1) << "\nwant\n" << want.dump(1);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarvo::spot::flow_converter::testdata
