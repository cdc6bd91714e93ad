/*
 * Turns nodes and edges into the details of map events, and events into JSON. Details are made by
 * letting the object write its own JSON and reading that text back, so they share nothing with the
 * live object and can be kept while it changes. The price is a full write and parse for each set
 * of details, and an object that cannot be written has none. MarshalJSON then writes an event from
 * its details alone, without going back to the map.
 */
#include "corelib/graph/events.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/graph/internal.h"
#include "corelib/graph/map_imp.h"

namespace tarvo::graph {

NodeEventDetails::NodeEventDetails() = default;
NodeEventDetails::~NodeEventDetails() = default;
NodeEventDetails::NodeEventDetails(const NodeEventDetails&) = default;
NodeEventDetails::NodeEventDetails(NodeEventDetails&&) noexcept = default;
NodeEventDetails& NodeEventDetails::operator=(const NodeEventDetails&) = default;
NodeEventDetails& NodeEventDetails::operator=(NodeEventDetails&&) noexcept = default;

EdgeEventDetails::EdgeEventDetails() = default;
EdgeEventDetails::~EdgeEventDetails() = default;
EdgeEventDetails::EdgeEventDetails(const EdgeEventDetails&) = default;
EdgeEventDetails::EdgeEventDetails(EdgeEventDetails&&) noexcept = default;
EdgeEventDetails& EdgeEventDetails::operator=(const EdgeEventDetails&) = default;
EdgeEventDetails& EdgeEventDetails::operator=(EdgeEventDetails&&) noexcept = default;

mapEvent::mapEvent(Context ctx, MapEventType type, EventDetails details)
    : EventType(std::move(type)), Details(std::move(details)), ctx_(std::move(ctx)) {}

namespace {

// The fields of a node's or an edge's record as its JSON text gives them.
Result<RecordFields> ReadRecord(const Result<std::string>& text, nlohmann::json& record) {
  // A failed write is passed on as its own error, without an attempt to parse.
  auto parsed = text ? ParseRecord(*text) : Fail(text.error());
  if (!parsed) {
    return Fail(parsed.error());
  }
  // The whole record goes back to the caller too, because the members particular to one kind are
  // read from it there: edges for a node, from and to for an edge.
  record = std::move(*parsed);
  return ReadFields(record);
}

std::map<std::string, DefaultExternalData> ExternalDataRecords(const ExternalDataMap& references) {
  std::map<std::string, DefaultExternalData> out;
  for (const auto& [name, reference] : references) {
    // Id, hash and encoding are copied into a plain value, so the details do not hold on to the
    // object's references. The references must not be null.
    out.emplace(name, DefaultExternalData(reference->ID(), reference->Hash(), reference->Encoding()));
  }
  return out;
}

}  // namespace

Result<NodeEventDetails> createNodeEventDetails(const Node& node) {
  nlohmann::json record;
  auto fields = ReadRecord(node.MarshalJSON(), record);
  if (!fields) {
    return Fail(fields.error());
  }
  NodeEventDetails details;
  // A missing or null member means a node without edges; another kind of value is an error. Just
  // the keys matter: {"link_a_to_b":{}} gives the one id link_a_to_b.
  if (auto edges = record.find("edges"); edges != record.end() && !edges->is_null()) {
    if (!edges->is_object()) {
      return Fail("member \"edges\" is not an object");
    }
    for (const auto& entry : edges->items()) {
      details.Edges.insert(entry.key());
    }
  }
  details.ID = std::move(fields->id);
  details.NodeType = std::move(fields->type);
  details.Data = std::move(fields->data);
  details.ExternalData = ExternalDataRecords(fields->externalData);
  return details;
}

Result<EdgeEventDetails> createEdgeEventDetails(const Edge& edge) {
  nlohmann::json record;
  auto fields = ReadRecord(edge.MarshalJSON(), record);
  if (!fields) {
    return Fail(fields.error());
  }
  auto from = StringMember(record, "from");
  auto to = StringMember(record, "to");
  // Both ends are required. If both fail, the error of from is the one returned.
  if (!from || !to) {
    return Fail(!from ? from.error() : to.error());
  }
  EdgeEventDetails details;
  details.ID = std::move(fields->id);
  details.EdgeType = std::move(fields->type);
  details.From = std::move(*from);
  details.To = std::move(*to);
  details.Data = std::move(fields->data);
  details.ExternalData = ExternalDataRecords(fields->externalData);
  return details;
}
Result<std::string> mapEvent::MarshalJSON() const {
  std::string out = "{\"type\":";
  AppendString(out, EventType);
  // Stays Ok for events without details or with a failure text, since writing data is the one step
  // here that reports an error.
  Status written = Ok();
  if (const auto* node = std::get_if<NodeEventDetails>(&Details)) {
    out += ",\"details\":{\"id\":";
    AppendString(out, node->ID);
    out += ",\"type\":";
    AppendString(out, node->NodeType);
    AppendEdgeIDs(out, node->Edges);
    written = AppendData(out, "data", node->Data);
    AppendExternalData(out, node->ExternalData);
    out += '}';
  } else if (const auto* edge = std::get_if<EdgeEventDetails>(&Details)) {
    out += ",\"details\":{\"id\":";
    AppendString(out, edge->ID);
    out += ",\"type\":";
    AppendString(out, edge->EdgeType);
    out += ",\"from\":";
    AppendString(out, edge->From);
    out += ",\"to\":";
    AppendString(out, edge->To);
    written = AppendData(out, "data", edge->Data);
    AppendExternalData(out, edge->ExternalData);
    out += '}';
  } else if (const auto* text = std::get_if<std::string>(&Details)) {
    out += ",\"details\":";
    AppendString(out, *text);
  }
  // Checked after the branches have closed their braces; on failure the partly written text in out
  // is dropped with the return.
  if (!written) {
    return Fail(written.error(), "unable to write map event {}", EventType);
  }
  out += '}';
  return out;
}

}  // namespace tarvo::graph
