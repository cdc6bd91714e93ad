/*
 * Builds the plain nodes, edges and external-data references of a graph and turns them to and from
 * JSON text. A factory copies the caller's maps into a new object, runs the options on it and
 * hands it out only if none of them failed. Later changes go through the setters, which store
 * first and then call the content-change hook, so a refused change is never announced. Reading a
 * record parses everything before touching the object, and it calls no hook. Nodes also keep a
 * table of their edges, with a counter that lets a walk notice changes made while it runs.
 */
#include "corelib/graph/objects.h"

#include <cstdint>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/internal.h"

namespace tarvo::graph {

// The "b64" default is filled in here, so every path through this constructor gets it,
// UnmarshalJSON included. A default-constructed reference bypasses it and keeps an empty encoding
// until it is read or assigned.
DefaultExternalData::DefaultExternalData(std::string id, std::string hash, graph::Encoding encoding)
    : id_(std::move(id)), hash_(std::move(hash)), encoding_(encoding.empty() ? std::string(kEncodingB64) : encoding) {}

std::shared_ptr<const ExternalData> NewExternalData(std::string id, std::string hash, Encoding encoding) {
  return std::make_shared<const DefaultExternalData>(std::move(id), std::move(hash), std::move(encoding));
}

Result<std::string> DefaultExternalData::MarshalJSON() const {
  std::string out;
  AppendExternalDataRecord(out, this);
  return out;
}

// All three members are read and checked before the assignment, so a failed read leaves the old
// id, hash and encoding in place.
Status DefaultExternalData::UnmarshalJSON(std::string_view text) {
  auto record = ParseRecord(text);
  if (!record) {
    return Fail(record.error());
  }
  auto id = StringMember(*record, "id");
  auto hash = StringMember(*record, "hash");
  auto encoding = StringMember(*record, "encoding");
  // The first failed member in the order id, hash, encoding gives the error. The results must be
  // checked here because they are dereferenced and moved from right after the loop.
  for (const auto* member : {&id, &hash, &encoding}) {
    if (!*member) {
      return Fail(member->error());
    }
  }
  *this = DefaultExternalData(std::move(*id), std::move(*hash), std::move(*encoding));
  return Ok();
}

// The text is put together by hand to fix the member order: id, type, from, to, then data and
// external data. An nlohmann::json object would sort its keys by default and put "from" before
// "id".
Result<std::string> EdgeFields::Record(const DataMap& data) const {
  // Both ends are dereferenced below for their ids, so an edge that has not been linked yet must
  // stop here.
  if (from == nullptr || to == nullptr) {
    return Fail("unable to write edge '{}': it is not linked to its nodes", id);
  }
  std::string out = "{\"id\":";
  AppendString(out, id);
  out += ",\"type\":";
  AppendString(out, type);
  out += ",\"from\":";
  AppendString(out, from->ID());
  out += ",\"to\":";
  AppendString(out, to->ID());
  // On failure the half-written text is dropped with the local string, and the caller sees only
  // the error, which names the edge.
  if (auto written = AppendData(out, "data", data); !written) {
    return Fail(written.error(), "unable to write edge '{}'", id);
  }
  AppendExternalData(out, externalData);
  out += '}';
  return out;
}

// The end nodes are not set here; until the map links the edge, Record refuses to write it. The
// external-data map is copied, but its entries still share the same constant references.
EdgeFields NewEdgeFields(const std::string& id, const std::string& type, const ExternalDataMap& externalData,
                         ContentChangeHook reportContentChange) {
  EdgeFields fields;
  fields.id = id;
  fields.type = type;
  fields.externalData = externalData;
  fields.reportContentChange = std::move(reportContentChange);
  return fields;
}

namespace {

class DefaultNode final : public Node, public CanonicalRecord {
 public:
  DefaultNode(std::string id, std::string type, ContentChangeHook hook, const DataMap& data,
              const ExternalDataMap& externalData)
      : id_(std::move(id)), type_(std::move(type)), data_(data), externalData_(externalData), hook_(std::move(hook)) {}

  // The table key is the edge's id at the moment of listing. Edges looks an edge up again by its
  // current id, so that id must stay the same while the edge is listed.
  void AddEdge(XXX /*key*/, std::shared_ptr<Edge> edge) override {
    std::string edgeID = edge->ID();
    edges_.insert_or_assign(std::move(edgeID), std::move(edge));
    ++edgesChanged_;
  }
  void Data(XXX /*key*/, const DataVisitor& visit) const override { Walk(data_, visit); }
  void Edges(XXX /*key*/, const EdgeVisitor& visit) const override {
    // A snapshot, so that the visitor may delete the edges it is given;
    // each is looked for again only once the table has changed.
    std::vector<std::shared_ptr<Edge>> held;
    held.reserve(edges_.size());
    for (const auto& entry : edges_) {
      held.push_back(entry.second);
    }
    // With e1, e2 and e3 listed, a visitor that removes e2 while at e1 moves the counter; e2 is
    // then no longer found and is skipped, while e3 is found and visited. As long as the counter
    // stands still, no lookup is made. Edges added during the walk are not in the snapshot and are
    // not visited.
    const std::uint64_t changed = edgesChanged_;
    for (const auto& edge : held) {
      if (edgesChanged_ != changed) {
        auto now = edges_.find(edge->ID());
        // Comparing the pointer as well as the id skips an edge that was replaced by another one
        // under the same id.
        if (now == edges_.end() || now->second != edge) {
          continue;  // unlisted on the way
        }
      }
      if (!visit(edge)) {
        return;
      }
    }
  }
  void ExternalData(XXX /*key*/, const ExternalDataVisitor& visit) const override { Walk(externalData_, visit); }
  Result<nlohmann::json> GetData(XXX /*key*/, std::string_view name) const override { return GetFrom(data_, name); }
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(XXX /*key*/,
                                                                     std::string_view name) const override {
    return GetFrom(externalData_, name);
  }
  std::string ID() const override { return id_; }
  Result<std::string> MarshalJSON() const override {
    std::string out = "{\"id\":";
    AppendString(out, id_);
    out += ",\"type\":";
    AppendString(out, type_);
    // Only the ids of the edges go into the node's record, in the sorted order of the table; the
    // edges write their own records.
    AppendEdgeIDs(out, std::views::keys(edges_));
    if (auto written = AppendData(out, "data", data_); !written) {
      return Fail(written.error(), "unable to write node '{}'", id_);
    }
    AppendExternalData(out, externalData_);
    out += '}';
    return out;
  }
  void OnAdded(XXX /*key*/, const Context& /*ctx*/) override {}
  void OnRemoved(XXX /*key*/, const Context& /*ctx*/) override {}
  void RemoveEdge(XXX /*key*/, std::string_view edgeID) override {
    // An unknown id is ignored and leaves the counter alone, so a walk in progress does no
    // needless lookups.
    if (auto it = edges_.find(edgeID); it != edges_.end()) {
      edges_.erase(it);
      ++edgesChanged_;
    }
  }
  Status SetData(XXX /*key*/, const Context& ctx, std::string_view name, const nlohmann::json& value) override {
    // The hook runs after the store, so it already sees the new content. It runs even if a null
    // value named a key that was not there.
    SetDefaultData(data_, name, value);
    report(ctx);
    return Ok();
  }
  Status SetExternalData(XXX /*key*/, const Context& ctx, std::string_view name,
                         std::shared_ptr<const graph::ExternalData> reference) override {
    // A refused reference returns before the report, so listeners hear nothing of it.
    if (auto set = SetDefaultExternalData(externalData_, name, std::move(reference)); !set) {
      return set;
    }
    report(ctx);
    return Ok();
  }
  std::string Type() const override { return type_; }
  Status UnmarshalJSON(std::string_view text) override {
    auto record = ParseRecord(text);
    // A parse error and a field error end up in the same result, so the one check below covers
    // both before any member is overwritten.
    auto fields = record ? ReadFields(*record) : Fail(record.error());
    if (!fields) {
      return Fail(fields.error());
    }
    id_ = std::move(fields->id);
    type_ = std::move(fields->type);
    data_ = std::move(fields->data);
    externalData_ = std::move(fields->externalData);
    // Edges named in the text are not linked again; the node starts with an empty table, and the
    // counter tells a running walk that its snapshot is out of date.
    edges_.clear();
    ++edgesChanged_;
    return Ok();
  }

 private:
  void report(const Context& ctx) const {
    // A node may be built without a hook, and calling an empty std::function would throw.
    if (hook_) {
      hook_(ctx);
    }
  }

  std::string id_;
  std::string type_;
  std::map<std::string, std::shared_ptr<Edge>, std::less<>> edges_;
  // Moves with every change of edges_: a walk over it knows whether what it
  // listed is still there.
  std::uint64_t edgesChanged_ = 0;
  DataMap data_;
  ExternalDataMap externalData_;
  ContentChangeHook hook_;
};

// The base keeps the id, type, end nodes, external data and hook in f_; the data map lives here
// and is passed to Record when the edge is written.
class DefaultEdge final : public EdgeBase<Edge> {
 public:
  DefaultEdge(EdgeFields fields, const DataMap& data) : EdgeBase(std::move(fields)), data_(data) {}

  void Data(XXX /*key*/, const DataVisitor& visit) const override { Walk(data_, visit); }
  Result<nlohmann::json> GetData(XXX /*key*/, std::string_view name) const override { return GetFrom(data_, name); }
  Result<std::string> MarshalJSON() const override { return f_.Record(data_); }
  Status SetData(XXX /*key*/, const Context& ctx, std::string_view name, const nlohmann::json& value) override {
    SetDefaultData(data_, name, value);
    report(ctx);
    return Ok();
  }
  Status SetExternalData(XXX /*key*/, const Context& ctx, std::string_view name,
                         std::shared_ptr<const graph::ExternalData> reference) override {
    if (auto set = SetDefaultExternalData(f_.externalData, name, std::move(reference)); !set) {
      return set;
    }
    report(ctx);
    return Ok();
  }
  Status UnmarshalJSON(std::string_view text) override {
    auto record = ParseRecord(text);
    auto fields = record ? ReadFields(*record) : Fail(record.error());
    if (!fields) {
      return Fail(fields.error());
    }
    take(*fields);
    data_ = std::move(fields->data);
    return Ok();
  }

 private:
  DataMap data_;
};

}  // namespace

Result<std::shared_ptr<Node>> NewDefaultNode(std::weak_ptr<Map> /*map*/, ContentChangeHook reportContentChange,
                                             const std::string& id, const std::string& nodeType,
                                             const DataMap& data, const ExternalDataMap& externalData,
                                             std::span<const NodeOption> options) {
  auto node = std::make_shared<DefaultNode>(id, nodeType, std::move(reportContentChange), data, externalData);
  // A failing option drops the only pointer to the new node, so the caller never receives a
  // half-configured one.
  if (auto applied = ApplyOptions(*node, options); !applied) {
    return Fail(applied.error());
  }
  return node;
}

Result<std::shared_ptr<Edge>> NewDefaultEdge(std::weak_ptr<Map> /*map*/, ContentChangeHook reportContentChange,
                                             const std::string& id, const std::string& edgeType,
                                             const DataMap& data, const ExternalDataMap& externalData,
                                             std::span<const EdgeOption> options) {
  auto edge = std::make_shared<DefaultEdge>(NewEdgeFields(id, edgeType, externalData, std::move(reportContentChange)),
                                            data);
  if (auto applied = ApplyOptions(*edge, options); !applied) {
    return Fail(applied.error());
  }
  return edge;
}

NodeOption WithNodeLogger(logging::Logger logger) {
  // The option keeps its own logger and passes on a copy each time, so one option can be applied
  // to several nodes.
  return [logger = std::move(logger)](Node& node) -> Status {
    if (auto* logging = dynamic_cast<LoggingNode*>(&node)) {
      logging->SetLog(logger);
    }
    return Ok();
  };
}

}  // namespace tarvo::graph
