// What the parts of the graph library share and its users do not see: the
// call key, the liveness of transactions, the fields and rules the plain
// nodes and edges have in common, and the JSON text helpers of the records.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "corelib/graph/objects.h"

namespace tarvo::graph {

struct KeyMaker {
  static XXX Make() { return XXX(); }
};
inline XXX Key() { return KeyMaker::Make(); }

// The cause with which a transaction's accessors end: "outside transaction".
extern const ErrorKind errOutsideTransaction;

// Whether a transaction still runs. A nested transaction's liveness also ends
// with the transaction it is nested in.
struct Liveness {
  explicit Liveness(std::shared_ptr<const Liveness> enclosing) : outer(std::move(enclosing)) {}
  bool alive() const {
    for (const Liveness* l = this; l != nullptr; l = l->outer.get()) {
      if (!l->live.load(std::memory_order_acquire)) {
        return false;
      }
    }
    return true;
  }
  std::atomic<bool> live{true};
  const std::shared_ptr<const Liveness> outer;
  // The hashes of the external-data references that the changes of the
  // outermost transaction let go of, shared by the transactions nested in
  // it; touched only on the task that runs them.
  std::shared_ptr<std::set<std::string>> released;
};

// Notes that a change of the transaction let go of the reference.
inline void NoteReleased(const Liveness& life, const std::shared_ptr<const ExternalData>& reference) {
  if (life.released != nullptr && reference != nullptr) {
    life.released->insert(reference->Hash());
  }
}

// Stops the program for an accessor used outside its transaction: the
// message, ": ", "outside transaction".
[[noreturn]] void StopOutsideTransaction(std::string_view message);

// What every record gives its object's constructor.
struct RecordFields {
  std::string id;
  std::string type;
  DataMap data;
  ExternalDataMap externalData;
};

// Marks the classes whose MarshalJSON already writes the text form of the
// map graph JSON, so that the map need not write their records again.
class CanonicalRecord {
 public:
  virtual ~CanonicalRecord() = default;
};

// What the plain edge and the transform edge hold beside their data.
struct EdgeFields {
  std::string id;
  std::string type;
  std::shared_ptr<Node> from;
  std::shared_ptr<Node> to;
  ExternalDataMap externalData;
  ContentChangeHook reportContentChange;

  // The edge record with the given data; fails while the edge is not linked.
  Result<std::string> Record(const DataMap& data) const;
};

// Builds the fields of a new edge.
EdgeFields NewEdgeFields(const std::string& id, const std::string& type, const ExternalDataMap& externalData,
                         ContentChangeHook reportContentChange);

// Applies a constructor's options in order; the first failure ends it.
template <class Object, class Option>
Status ApplyOptions(Object& object, std::span<const Option> options) {
  for (const auto& option : options) {
    if (auto applied = option(object); !applied) {
      return applied;
    }
  }
  return Ok();
}

// The data and external-data rules of the plain node and edge.
void SetDefaultData(DataMap& data, std::string_view name, const nlohmann::json& value);
Status SetDefaultExternalData(ExternalDataMap& externalData, std::string_view name,
                              std::shared_ptr<const ExternalData> reference);
Result<nlohmann::json> GetFrom(const DataMap& data, std::string_view name);
Result<std::shared_ptr<const ExternalData>> GetFrom(const ExternalDataMap& externalData, std::string_view name);
void Walk(const DataMap& data, const DataVisitor& visit);
void Walk(const ExternalDataMap& externalData, const ExternalDataVisitor& visit);

// The operations of the plain and the transform edge that do not touch the
// data: links, id, type, external-data reading and the hook. Interface is
// Edge or an interface derived from it.
template <class Interface>
class EdgeBase : public Interface, public CanonicalRecord {
 public:
  explicit EdgeBase(EdgeFields fields) : f_(std::move(fields)) {}

  void ExternalData(XXX /*key*/, const ExternalDataVisitor& visit) const override { Walk(f_.externalData, visit); }
  std::shared_ptr<Node> From(XXX /*key*/) const override { return f_.from; }
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(XXX /*key*/,
                                                                     std::string_view name) const override {
    return GetFrom(f_.externalData, name);
  }
  std::string ID() const override { return f_.id; }
  void OnAdded(XXX /*key*/, const Context& /*ctx*/) override {}
  void OnRemoved(XXX /*key*/, const Context& /*ctx*/) override {}
  void SetFrom(XXX /*key*/, const std::shared_ptr<Node>& node) override { f_.from = node; }
  void SetTo(XXX /*key*/, const std::shared_ptr<Node>& node) override { f_.to = node; }
  std::shared_ptr<Node> To(XXX /*key*/) const override { return f_.to; }
  std::string Type() const override { return f_.type; }

 protected:
  void report(const Context& ctx) const {
    if (f_.reportContentChange) {
      f_.reportContentChange(ctx);
    }
  }
  // Takes id, type and external data of a record's fields; the links stay.
  void take(RecordFields& fields) {
    f_.id = std::move(fields.id);
    f_.type = std::move(fields.type);
    f_.externalData = std::move(fields.externalData);
  }

  EdgeFields f_;
};

// JSON text of records, as the map graph JSON writes it: compact, strings
// and numbers as the canonical writer writes them, tables sorted by key.
void AppendString(std::string& out, std::string_view text);
// `,"edges":{"<id>":{},...}` for a non-empty range of ids in sorted order.
template <class Ids>
void AppendEdgeIDs(std::string& out, const Ids& ids) {
  if (ids.empty()) {
    return;
  }
  out += ",\"edges\":{";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendString(out, id);
    out += ":{}";
  }
  out += '}';
}
// `,"name":{...}` for a non-empty table; what names the failing member.
Status AppendData(std::string& out, std::string_view name, const DataMap& data);
// The external-data member of a table of references or of records.
inline const ExternalData* AsReference(const std::shared_ptr<const ExternalData>& reference) { return reference.get(); }
inline const ExternalData* AsReference(const ExternalData& reference) { return &reference; }
void AppendExternalDataRecord(std::string& out, const ExternalData* reference);
template <class Table>
void AppendExternalData(std::string& out, const Table& externalData) {
  if (externalData.empty()) {
    return;
  }
  out += ",\"externalData\":{";
  bool first = true;
  for (const auto& [key, reference] : externalData) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendString(out, key);
    out += ':';
    AppendExternalDataRecord(out, AsReference(reference));
  }
  out += '}';
}
// A record given by another writer, written again with the named members
// first, in that order, and the others after them sorted.
Result<std::string> RewriteRecord(std::string_view text, std::span<const std::string_view> order);

// Parses JSON text from outside: its nesting is checked first.
Result<nlohmann::json> ParseJSON(std::string_view text);
// Every number of the tree as a double, as numbers read from JSON are.
void NumbersToDoubles(nlohmann::json& value);
// JSON text that must hold one object: a record.
Result<nlohmann::json> ParseRecord(std::string_view text);
// Takes the record's data out of it.
Result<RecordFields> ReadFields(nlohmann::json& record);
// Members of a record read from JSON; an absent or null member is empty.
Result<std::string> StringMember(const nlohmann::json& record, std::string_view name);
Result<DataMap> DataMember(nlohmann::json& record);
Result<ExternalDataMap> ExternalDataMember(const nlohmann::json& record);

}  // namespace tarvo::graph
