// The map graph JSON: writing, reading and the content hash.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/errors.h"
#include "corelib/graph/internal.h"
#include "corelib/graph/map_imp.h"
#include "corelib/strings/strings.h"

namespace tarvo::graph {
namespace {

constexpr std::array<std::string_view, 5> kNodeRecordOrder = {"id", "type", "edges", "data", "externalData"};
constexpr std::array<std::string_view, 6> kEdgeRecordOrder = {"id", "type", "from", "to", "data", "externalData"};

// `"name":{"<key>":<record>,...}` with the keys sorted; a record whose class
// writes another text form is written again in the map's.
template <class Object>
Status AppendTable(std::string& out, std::string_view name, const Table<std::shared_ptr<Object>>& table,
                   std::span<const std::string_view> order, std::string_view what) {
  std::vector<const typename Table<std::shared_ptr<Object>>::value_type*> sorted;
  sorted.reserve(table.size());
  for (const auto& entry : table) {
    sorted.push_back(&entry);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  out += '"';
  out += name;
  out += "\":{";
  bool first = true;
  for (const auto* entry : sorted) {
    auto record = entry->second->MarshalJSON();
    if (dynamic_cast<const CanonicalRecord*>(entry->second.get()) == nullptr) {
      // Another class's writer: its text is written again in the map's form,
      // and its failure named here.
      if (record) {
        record = RewriteRecord(*record, order);
      }
      if (!record) {
        return Fail(record.error(), "failed to write {} (id: '{}')", what, entry->first);
      }
    } else if (!record) {
      return Fail(record.error());  // names the node or edge itself
    }
    if (!first) {
      out += ',';
    }
    first = false;
    AppendString(out, entry->first);
    out += ':';
    out += *record;
  }
  out += '}';
  return Ok();
}

// Waits for the token without a context, and gives it back at the end.
class TokenHold {
 public:
  explicit TokenHold(mapImp& map) : map_(map) { (void)map_.takeToken(Context::Background()); }
  ~TokenHold() { map_.giveToken(); }
  TokenHold(const TokenHold&) = delete;
  TokenHold& operator=(const TokenHold&) = delete;

 private:
  mapImp& map_;
};

// The temporary form of a document: its node and edge tables. What it holds
// at its end (a document read only in part, or the content a reading
// replaced) is released.
struct ReadContent {
  ReadContent() = default;
  ~ReadContent() { ReleaseContent(edges); }
  ReadContent(const ReadContent&) = delete;
  ReadContent& operator=(const ReadContent&) = delete;

  Table<std::shared_ptr<Node>> nodes;
  Table<std::shared_ptr<Edge>> edges;
};

// The records of a member of the document; absent or null reads as none.
Result<nlohmann::json*> Records(nlohmann::json& document, std::string_view name) {
  auto it = document.find(name);
  if (it == document.end() || it->is_null()) {
    return nullptr;
  }
  if (!it->is_object()) {
    return Fail("invalid map document: member \"{}\" is not an object", name);
  }
  return &*it;
}

}  // namespace

Result<std::string> mapImp::marshalUnsafe() const {
  std::string out = "{";
  if (!nodes.empty()) {
    if (auto written = AppendTable(out, "nodes", nodes, kNodeRecordOrder, "node"); !written) {
      return Fail(written.error());
    }
  }
  if (!edges.empty()) {
    if (!nodes.empty()) {
      out += ',';
    }
    if (auto written = AppendTable(out, "edges", edges, kEdgeRecordOrder, "edge"); !written) {
      return Fail(written.error());
    }
  }
  out += '}';
  return out;
}

Result<std::string> mapImp::MarshalJSON() {
  TokenHold hold(*this);
  return marshalUnsafe();
}

Status mapImp::UnmarshalJSON(std::string_view text) {
  // Declared before the token is taken: the content this reading replaces
  // goes after the token is given back.
  ReadContent read;
  TokenHold hold(*this);
  auto document = ParseJSON(text);
  if (!document) {
    return Fail(document.error());
  }
  if (!document->is_object()) {
    return Fail("invalid map document: not a JSON object");
  }
  auto nodeRecords = Records(*document, "nodes");
  auto edgeRecords = Records(*document, "edges");
  if (!nodeRecords || !edgeRecords) {
    return Fail(!nodeRecords ? nodeRecords.error() : edgeRecords.error());
  }
  if (*nodeRecords != nullptr) {
    for (auto&& [key, record] : (*nodeRecords)->items()) {
      auto fields = ReadFields(record);
      Result<std::shared_ptr<Node>> node = fields ? constructNode(fields->id, fields->type, fields->data,
                                                                  fields->externalData, {})
                                                  : Fail(fields.error());
      if (!node) {
        return Fail(node.error(), "failed to construct node (id: '{}') while unmarshalling", key);
      }
      read.nodes.emplace(key, std::move(*node));
    }
  }
  if (*edgeRecords != nullptr) {
    for (auto&& [key, record] : (*edgeRecords)->items()) {
      auto fields = ReadFields(record);
      Result<std::shared_ptr<Edge>> edge = fields ? constructEdge(fields->id, fields->type, fields->data,
                                                                  fields->externalData, {})
                                                  : Fail(fields.error());
      if (!edge) {
        return Fail(edge.error(), "failed to construct edge (id: '{}') while unmarshalling", key);
      }
      auto fromID = StringMember(record, "from");
      auto toID = StringMember(record, "to");
      if (!fromID || !toID) {
        return Fail(!fromID ? fromID.error() : toID.error(), "failed to connect edge (id: '{}') while unmarshalling",
                    key);
      }
      auto from = read.nodes.find(*fromID);
      auto to = read.nodes.find(*toID);
      if (from == read.nodes.end() || to == read.nodes.end()) {
        return Fail(Error(ErrNoSuchNode), "failed to connect edge (id: '{}') while unmarshalling", key);
      }
      (*edge)->SetFrom(Key(), from->second);
      (*edge)->SetTo(Key(), to->second);
      from->second->AddEdge(Key(), *edge);
      to->second->AddEdge(Key(), *edge);
      read.edges.emplace(key, std::move(*edge));
    }
  }
  std::swap(nodes, read.nodes);
  std::swap(edges, read.edges);
  noteChange();
  return Ok();
}

Result<std::string> mapImp::Hash() {
  auto text = MarshalJSON();
  if (!text) {
    return Fail(text.error(), "failed to marshal map content");
  }
  auto fresh = NewMap();
  if (auto read = fresh->UnmarshalJSON(*text); !read) {
    return Fail(read.error(), "failed to unmarshal map content");
  }
  auto again = fresh->MarshalJSON();
  if (!again) {
    return Fail(again.error(), "failed to remarshal map content");
  }
  return strings::Md5Hex(*again);
}

}  // namespace tarvo::graph
