/*
 * Keeps the latest frame of a voxel layer as a snapshot outside the node, with just a named
 * reference to it in the node's own state. A frame goes in through InsertFrame, which voxelises
 * it, writes the text through the write hook, swaps the reference and then tries to delete the
 * snapshot it replaced. Octree takes the opposite way, from the reference through the read hook to
 * a new tree. Both need the voxel configuration and call their hook without testing it, so the
 * node constructor refuses to build a node that lacks the configuration or either hook.
 */
#include "internal/maps/nodes/external-voxelmap/external_voxelmap.h"

#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/errors.h"
#include "corelib/strings/strings.h"
#include "internal/maps/nodes/voxelmap/edge_table.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/format.h"

namespace tarvo::maps::externalvoxelmap {

namespace {

using json = nlohmann::json;
constexpr std::string_view kVoxelDataKey = "voxelData";

// Shared by the constructor and UnmarshalJSON. The object test comes first so that a null or an
// array gets the same "missing" error as an object without "cfg", and the key must be known to
// exist because operator[] on a const json may not be used with an absent one.
Result<std::shared_ptr<VoxelMapConfig>> cfgFromData(const json& data) {
  if (!data.is_object() || !data.contains("cfg")) {
    return Fail("missing voxel map config in data");
  }
  return voxelmap::ParseNodeConfig(data["cfg"]);
}

// The reference map, the configuration and the edge table are the node's whole record; the hooks
// and the logger are not serialised. The class takes no lock of its own. The map is held weakly,
// so a node does not keep its map alive.
class externalDataVoxelNode final : public ExternalDataVoxelNode {
 public:
  externalDataVoxelNode(std::weak_ptr<graph::Map> map, graph::ContentChangeHook report, std::string id)
      : map_(std::move(map)), report_(std::move(report)), id_(std::move(id)) {}

  void AddEdge(graph::XXX /*key*/, std::shared_ptr<graph::Edge> edge) override { edges_.Add(std::move(edge)); }
  void Data(graph::XXX /*key*/, const graph::DataVisitor& visit) const override { visit("cfg", cfgJSON()); }
  void Edges(graph::XXX /*key*/, const graph::EdgeVisitor& visit) const override { edges_.Visit(visit); }
  // A visitor that returns false ends the walk early.
  void ExternalData(graph::XXX /*key*/, const graph::ExternalDataVisitor& visit) const override {
    for (const auto& [name, ref] : externalData_) {
      if (!visit(name, ref)) {
        return;
      }
    }
  }
  // "cfg" is the single data name this node knows. Without a configuration the answer is a JSON
  // null, not an error.
  Result<json> GetData(graph::XXX /*key*/, std::string_view name) const override {
    if (name == "cfg") {
      return cfgJSON();
    }
    return Fail(graph::ErrNoSuchData);
  }
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(graph::XXX /*key*/,
                                                                     std::string_view name) const override {
    if (auto it = externalData_.find(name); it != externalData_.end()) {
      return it->second;
    }
    return Fail(graph::ErrNoSuchData);
  }
  std::string ID() const override { return id_; }
  Result<std::string> MarshalJSON() const override;
  void OnAdded(graph::XXX /*key*/, const Context& /*ctx*/) override {}
  void OnRemoved(graph::XXX /*key*/, const Context& /*ctx*/) override {}
  void RemoveEdge(graph::XXX /*key*/, std::string_view edgeID) override { edges_.Remove(edgeID); }
  // The configuration is shown as data but cannot be changed through this call: every name is
  // refused, "cfg" included. SetVoxelConfig is the way to replace it.
  Status SetData(graph::XXX /*key*/, const Context& /*ctx*/, std::string_view /*name*/,
                 const json& /*value*/) override {
    return Fail("external data voxel node does not support setting data");
  }
  Status SetExternalData(graph::XXX /*key*/, const Context& ctx, std::string_view name,
                         std::shared_ptr<const graph::ExternalData> reference) override {
    return setExternalData(ctx, name, std::move(reference));
  }
  std::string Type() const override { return std::string(kExternalVoxelNodeType); }
  Status UnmarshalJSON(std::string_view text) override;
  void SetLog(logging::Logger logger) override { log_ = std::move(logger); }

  void InsertFrame(const Context& ctx, const IngestionMessage& frame) override;
  // Makes the node's own copy, so later changes to the caller's object do not reach it. No content
  // change is reported.
  void SetVoxelConfig(const VoxelMapConfig& config) override { cfg_ = std::make_shared<VoxelMapConfig>(config); }
  Result<std::shared_ptr<flatoctree::Octree>> Octree(const Context& ctx) override;
  void SetWriteExternalDataToDiskFunc(WriteExternalDataToDiskFunc write) override { write_ = std::move(write); }
  void SetReadExternalDataFromDiskFunc(ReadExternalDataFromDiskFunc read) override { read_ = std::move(read); }
  void SetRemoveExternalDataFromDiskFunc(RemoveExternalDataFromDiskFunc remove) override {
    remove_ = std::move(remove);
  }

  bool HasConfig() const { return cfg_ != nullptr; }
  bool HasWrite() const { return static_cast<bool>(write_); }
  bool HasRead() const { return static_cast<bool>(read_); }
  void SetConfig(std::shared_ptr<VoxelMapConfig> cfg) { cfg_ = std::move(cfg); }
  // Replaces all references at once, without the checks of setExternalData and without a report;
  // the constructor uses it to fill a node that is still being built.
  void SetReferences(graph::ExternalDataMap refs) { externalData_ = std::move(refs); }

 private:
  json cfgJSON() const { return cfg_ ? VoxelMapConfigToJSON(*cfg_) : json(nullptr); }
  void report(const Context& ctx) const {
    if (report_) {
      report_(ctx);
    }
  }
  Status setExternalData(const Context& ctx, std::string_view name,
                         std::shared_ptr<const graph::ExternalData> reference);
  Result<std::string> getVoxelBytesFromDisk();
  void removeReplaced(const Context& ctx, const std::string& hash);

  std::weak_ptr<graph::Map> map_;
  graph::ContentChangeHook report_;
  std::string id_;
  std::shared_ptr<VoxelMapConfig> cfg_;
  WriteExternalDataToDiskFunc write_;
  ReadExternalDataFromDiskFunc read_;
  RemoveExternalDataFromDiskFunc remove_;
  voxelmap::EdgeTable edges_;
  graph::ExternalDataMap externalData_;
  logging::Logger log_;
};

// A null reference means removal, and removing a name that is not there succeeds. A non-null one
// must have an ID and replaces whatever stood under the name. The two refusals come before any
// change, so a failed call leaves the map as it was and reports nothing, while each successful
// call reports, even when nothing was removed.
Status externalDataVoxelNode::setExternalData(const Context& ctx, std::string_view name,
                                              std::shared_ptr<const graph::ExternalData> reference) {
  if (name.empty()) {
    return Fail("external data key cannot be empty");
  }
  if (reference == nullptr) {
    if (auto it = externalData_.find(name); it != externalData_.end()) {
      externalData_.erase(it);
    }
  } else {
    if (reference->ID().empty()) {
      return Fail("external data ID cannot be empty");
    }
    externalData_.insert_or_assign(std::string(name), std::move(reference));
  }
  report(ctx);
  return Ok();
}

// Has no status to return, so each failure is logged and ends the call. Until the new reference is
// set the old one stays in place, and a frame that fails leaves the previous snapshot readable.
void externalDataVoxelNode::InsertFrame(const Context& ctx, const IngestionMessage& frame) {
  if (cfg_ == nullptr) {
    log_.error("external voxel map node has no voxel config set, cannot insert frame");
    return;
  }
  // A new tree for each frame: points of earlier frames are not merged in, and the snapshot shows
  // this frame alone.
  auto tree = flatoctree::Octree::New(cfg_->OctreeResolution, cfg_->OctreeDepth, log_);
  if (!tree) {
    log_.error("external voxel map node cannot make an octree", {{"error", tree.error()}});
    return;
  }
  (*tree)->InsertPoints(frame, false);
  std::istringstream text(
      strings::Base64Encode((*tree)->ExtractVoxelsAsBytes(static_cast<std::uint8_t>(cfg_->OctreeDepth), 1)));
  // The hook reads the text from a stream and returns the name under which it was stored. That
  // name becomes the hash of the reference.
  auto name = write_(text);
  if (!name) {
    log_.error("failed to write voxel data to disk", {{"error", name.error()}});
    return;
  }
  // The old name has to be taken now, since setExternalData overwrites the entry that holds it.
  std::string previous;
  if (auto it = externalData_.find(kVoxelDataKey); it != externalData_.end()) {
    previous = it->second->Hash();
  }
  auto ref = std::make_shared<graph::DefaultExternalData>(std::string(kVoxelDataKey), *name,
                                                          std::string(graph::kEncodingB64));
  if (auto st = setExternalData(ctx, kVoxelDataKey, std::move(ref)); !st) {
    log_.error("failed to set external data", {{"error", st.error()}});
    return;
  }
  report(ctx);
  // A frame with the same voxels gets the same name back from the write hook. Removing the
  // "previous" snapshot would then delete the one the node has just been pointed at, hence the
  // comparison. The removal comes after the swap, so this node no longer refers to the old name
  // when the map is searched for it.
  if (!previous.empty() && previous != *name) {
    removeReplaced(ctx, previous);
  }
}

// A layer fed many frames a second would otherwise fill the disk with the
// snapshots it no longer refers to.
void externalDataVoxelNode::removeReplaced(const Context& ctx, const std::string& hash) {
  // Without a remove hook or a living map the old snapshot is simply left on disk. The name is
  // tested too, because references can come from a parsed record, where the hash may be any
  // string.
  auto map = map_.lock();
  if (!remove_ || map == nullptr || !IsSnapshotName(hash)) {
    return;
  }
  // Starts as true and is cleared inside the transaction, so a read that never runs counts as
  // "still referenced". In doubt the file is kept: a leftover file costs space, while a wrongly
  // deleted one would break another node's reference.
  bool referenced = true;
  auto read = map->Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    referenced = false;
    for (const auto& h : ListExternalDataHashes(m)) {
      referenced = referenced || h == hash;
    }
    return Ok();
  });
  if (!read || referenced) {
    return;
  }
  // A failed removal is a warning and no more, since the new snapshot is already in place and the
  // node works without this step.
  if (auto st = remove_(hash); !st) {
    log_.warn("failed to remove replaced voxel snapshot", {{"hash", hash}, {"error", st.error()}});
  }
}

// Follows the reference to the file and returns the decoded voxel bytes. A missing reference, a
// malformed name, a failed read, bad base64 and an empty result each end in an error, so a caller
// that gets bytes gets at least one.
Result<std::string> externalDataVoxelNode::getVoxelBytesFromDisk() {
  auto it = externalData_.find(kVoxelDataKey);
  if (it == externalData_.end()) {
    return Fail("no external voxel data found");
  }
  // The name is checked before the hook sees it, as the reference may have been set from outside
  // and need not come from InsertFrame.
  const std::string hash = it->second->Hash();
  if (!IsSnapshotName(hash)) {
    return Fail("failed to read voxel snapshot from disk: invalid snapshot name");
  }
  auto stream = read_(hash);
  if (!stream) {
    return Fail(stream.error(), "failed to read voxel snapshot from disk");
  }
  std::string text;
  // Line breaks are dropped so that wrapped base64 decodes like unwrapped: "QUJD\nREVG" is read as
  // "QUJDREVG" and gives the six bytes ABCDEF. Other characters are passed on to the decoder.
  for (auto c = std::istreambuf_iterator<char>(**stream); c != std::istreambuf_iterator<char>(); ++c) {
    if (*c != '\n' && *c != '\r') {
      text.push_back(*c);
    }
  }
  // The node's hold on the stream is given up as soon as the text is in memory, before the
  // decoding.
  stream->reset();
  auto bytes = strings::Base64Decode(text);
  if (!bytes) {
    return Fail(bytes.error(), "failed to decode voxels");
  }
  if (bytes->empty()) {
    return Fail("empty voxels in snapshot");
  }
  return bytes;
}

// Nothing is cached: each call reads the file and builds a new tree, so changes made to a returned
// tree do not reach the snapshot. The depth comes from the configuration held now, not from the
// snapshot's reference.
Result<std::shared_ptr<flatoctree::Octree>> externalDataVoxelNode::Octree(const Context& /*ctx*/) {
  if (cfg_ == nullptr) {
    return Fail("external data voxel node has no voxel config set, cannot export octree");
  }
  auto bytes = getVoxelBytesFromDisk();
  if (!bytes) {
    return Fail(bytes.error(), "failed to get voxel bytes from disk");
  }
  auto tree = flatoctree::BytesToOctree(*bytes, cfg_->OctreeDepth, log_);
  if (!tree) {
    return Fail(tree.error(), "failed to read octree from bytes");
  }
  return tree;
}

// The record is assembled as text after the opening that RecordOpening supplies, which leaves the
// object open for further members. The voxels are not part of it, just the reference:
// "externalData":{"voxelData":{"id":...,"hash":...,"encoding":...}}. Names and values pass through
// AppendQuoted, so quotes inside them are escaped.
Result<std::string> externalDataVoxelNode::MarshalJSON() const {
  auto cfg = canonical_json::Encode(json{{"cfg", cfgJSON()}});
  auto opening = voxelmap::RecordOpening(id_, kExternalVoxelNodeType, edges_);
  if (!cfg || !opening) {
    return Fail(!cfg ? cfg.error() : opening.error());
  }
  std::string out = std::move(*opening);
  out += "\"data\":" + *cfg + ",\"externalData\":{";
  bool first = true;
  for (const auto& [name, ref] : externalData_) {
    out += first ? "" : ",";
    first = false;
    canonical_json::AppendQuoted(out, name);
    out += ":{\"id\":";
    canonical_json::AppendQuoted(out, ref->ID());
    out += ",\"hash\":";
    canonical_json::AppendQuoted(out, ref->Hash());
    out += ",\"encoding\":";
    canonical_json::AppendQuoted(out, ref->Encoding());
    out += "}";
  }
  // The first brace closes "externalData", the second the record opened by RecordOpening.
  out += "}}";
  return out;
}

// Everything that can fail is parsed into locals first, and the members are assigned at the end,
// so a refused record leaves the node unchanged. The configuration is required, while an absent
// "externalData" clears the references and an absent "id" keeps the current one. Edges in the
// record are not read, and no content change is reported.
Status externalDataVoxelNode::UnmarshalJSON(std::string_view text) {
  auto doc = canonical_json::Parse(text);
  if (!doc) {
    return Fail(doc.error());
  }
  if (!doc->is_object()) {
    return Fail("external voxel node record is not an object");
  }
  auto cfg = cfgFromData(doc->contains("data") ? (*doc)["data"] : json());
  if (!cfg) {
    return Fail(cfg.error(), "error get voxel config from data");
  }
  graph::ExternalDataMap refs;
  if (auto ext = doc->find("externalData"); ext != doc->end() && ext->is_object()) {
    for (const auto& [name, value] : ext->items()) {
      // Yields an empty string for a member that is missing or not a string, and for an entry that
      // is not an object. An entry such as "voxelData": 5 thus becomes a reference with three
      // empty texts; its empty hash is later refused by IsSnapshotName.
      auto member = [&](const char* key) {
        auto v = value.is_object() ? value.find(key) : value.end();
        return v != value.end() && v->is_string() ? v->get<std::string>() : std::string();
      };
      refs[name] = std::make_shared<graph::DefaultExternalData>(member("id"), member("hash"), member("encoding"));
    }
  }
  if (auto id = doc->find("id"); id != doc->end() && id->is_string()) {
    id_ = id->get<std::string>();
  }
  cfg_ = *cfg;
  externalData_ = std::move(refs);
  return Ok();
}

// Builds an option that installs a hook through the given setter if the node implements Iface, and
// succeeds without effect if not. The same list of options can therefore be applied to nodes of
// mixed kinds. The lambda keeps the hook and passes a copy on each use, so one option can serve
// many nodes.
template <class Iface, class Hook, class Setter>
graph::NodeOption hookOption(Hook hook, Setter set) {
  return [hook = std::move(hook), set](graph::Node& node) -> Status {
    if (auto* target = dynamic_cast<Iface*>(&node); target != nullptr) {
      (target->*set)(hook);
    }
    return Ok();
  };
}

}  // namespace

// Upper-case digits are refused as well, so a digest has just one accepted spelling. A dot or a
// slash fails the character test, which rules out names such as "../x" padded to 32 characters.
bool IsSnapshotName(std::string_view name) {
  if (name.size() != 32) {
    return false;
  }
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

graph::NodeOption WithWriteExternalDataToDiskFunc(WriteExternalDataToDiskFunc write) {
  return hookOption<ExternalDataWriter>(std::move(write), &ExternalDataWriter::SetWriteExternalDataToDiskFunc);
}
graph::NodeOption WithReadExternalDataFromDiskFunc(ReadExternalDataFromDiskFunc read) {
  return hookOption<ExternalDataReader>(std::move(read), &ExternalDataReader::SetReadExternalDataFromDiskFunc);
}
// Aimed at ExternalDataVoxelNode itself, whereas the write and read options reach any node that
// implements the writer or reader interface.
graph::NodeOption WithRemoveExternalDataFromDiskFunc(RemoveExternalDataFromDiskFunc remove) {
  return hookOption<ExternalDataVoxelNode>(std::move(remove),
                                           &ExternalDataVoxelNode::SetRemoveExternalDataFromDiskFunc);
}

Result<std::shared_ptr<graph::Node>> NewExternalDataVoxelMapNode(std::weak_ptr<graph::Map> map,
                                                                 graph::ContentChangeHook reportContentChange,
                                                                 const std::string& id,
                                                                 const std::string& /*nodeType*/,
                                                                 const graph::DataMap& data,
                                                                 const graph::ExternalDataMap& externalData,
                                                                 std::span<const graph::NodeOption> options) {
  auto node = std::make_shared<externalDataVoxelNode>(std::move(map), std::move(reportContentChange), id);
  // Options run before the configuration is looked for, so one set by an option wins, and "cfg" in
  // the data is then not even parsed. The first option that fails ends the construction.
  for (const auto& option : options) {
    if (auto st = option(*node); !st) {
      return Fail(st.error(), "failed to apply option to external data voxel node");
    }
  }
  if (!node->HasConfig()) {
    // The data map is rebuilt as a JSON object so that cfgFromData can serve here and in
    // UnmarshalJSON alike.
    json object = json::object();
    for (const auto& [key, value] : data) {
      object[key] = value;
    }
    auto cfg = cfgFromData(object);
    if (!cfg) {
      return Fail(cfg.error(), "error creating external data node; no valid cfg in data");
    }
    node->SetConfig(*cfg);
  }
  // Checked here because calling an empty std::function throws, and neither InsertFrame nor
  // getVoxelBytesFromDisk tests its hook. The remove hook is optional: without it replaced
  // snapshots stay on disk.
  if (!node->HasWrite()) {
    return Fail("no write snapshot to disk function set");
  }
  if (!node->HasRead()) {
    return Fail("no read snapshot from disk function set");
  }
  node->SetReferences(externalData);
  return node;
}

}  // namespace tarvo::maps::externalvoxelmap
