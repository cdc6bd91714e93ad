/*
 * Converts flow vocabulary types to and from text: the registry tree, the restart policy and a
 * flow's return data. Incoming JSON goes through ParseJSONText and flow values go out through
 * ToJSONText, so both follow the rules of the shared JSON code. Failures are returned as Result
 * errors.
 */
#include "internal/flow/types/interfaces.h"

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/flow/types/json.h"
#include "internal/flow/types/json_tree.h"

namespace tarvo::flow::types {

const ErrorKind ErrFlowCanceled{"flow canceled"};

namespace {

// Builds the subtree depth first, one call per node. ordered_json keeps the keys as listed here,
// and a leaf gets an empty array, not null.
nlohmann::ordered_json TreeJSON(const SymbolRegistryTreeNode& node) {
  nlohmann::ordered_json children = nlohmann::ordered_json::array();
  for (const auto& child : node.Children) {
    children.push_back(TreeJSON(child));
  }
  return nlohmann::ordered_json{{"id", node.Id}, {"resource", node.Resource}, {"children", std::move(children)}};
}

}  // namespace

std::string SymbolRegistryTreeJSON(const SymbolRegistryTreeNode& node) {
  return canonical_json::LenientDump(TreeJSON(node));
}

std::string RestartFlowPolicyString(RestartFlowPolicy policy) {
  switch (policy) {
    case RestartFlowPolicy::kNo:
      return "no";
    case RestartFlowPolicy::kAlways:
      return "always";
    case RestartFlowPolicy::kOnFailure:
      return "on-failure";
    case RestartFlowPolicy::kOnSuccess:
      return "on-success";
    // Covers kUnknown and any number cast to the enum, such as 7.
    default:
      return "unknown";
  }
}

Result<RestartFlowPolicy> RestartFlowPolicyFromJSON(std::string_view json) {
  auto tree = ParseJSONText(json);
  if (!tree) {
    return Fail(tree.error(), "failed to unmarshal restart policy into string");
  }
  if (!tree->is_string()) {
    return Fail(Error(fmt::format("json: cannot unmarshal {} into value of type string",
                                  tree->is_number() ? "number" : tree->type_name())),
                "failed to unmarshal restart policy into string");
  }
  const auto text = tree->get<std::string>();
  // Matching is exact: "Always" matches nothing below and ends as kUnknown without an error.
  if (text.empty() || text == "no") {
    return RestartFlowPolicy::kNo;
  }
  if (text == "always") {
    return RestartFlowPolicy::kAlways;
  }
  if (text == "on-failure") {
    return RestartFlowPolicy::kOnFailure;
  }
  if (text == "on-success") {
    return RestartFlowPolicy::kOnSuccess;
  }
  return RestartFlowPolicy::kUnknown;
}

Result<std::string> FlowReturnDataJSON(const FlowReturnData& data) {
  auto val = ToJSONText(data.Val);
  if (!val) {
    return Fail(val.error());
  }
  std::string err = "null";
  if (data.Err) {
    // The error's text: the topic's schema has string or null, and an empty
    // object would lose why the flow failed.
    auto quoted = canonical_json::Encode(nlohmann::json(data.Err->what()));
    err = quoted ? *quoted : "null";
  }
  // Both parts are already JSON text, so joining them is enough: Val 5 without an error gives
  // {"val":5,"err":null}.
  return "{\"val\":" + *val + ",\"err\":" + err + "}";
}

}  // namespace tarvo::flow::types
