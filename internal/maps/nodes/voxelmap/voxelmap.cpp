/*
 * Keeps one octree per graph node and fills it from point frames. NewVoxelMapNode applies the
 * options, then the data; the octree itself is made later, by the first frame, or comes from
 * stored voxel text. InsertFrame, Clear and a change of settings alter the octree and call the
 * report hook, while data reads and MarshalJSON turn it into base64 text through exportVoxels.
 * Both ways of getting an octree end in installCreationHook, so node creations are noted whichever
 * one made it. Settings must be present before frames or stored voxels can be taken.
 */
#include "internal/maps/nodes/voxelmap/voxelmap.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/errors.h"
#include "corelib/strings/strings.h"
#include "internal/maps/nodes/voxelmap/edge_table.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/format.h"

namespace tarvo::maps::voxelmap {

namespace {

using json = nlohmann::json;
constexpr const char* kMustIngest = "can't write data to voxel node, must ingest points";

// Which octree node of depth 1 to 4 was created: a coarse change of the
// layer's shape that is worth a report even without a refresh.
struct NodeCreationMessage {
  std::uint32_t Index = 0;
  std::uint8_t Depth = 0;
};

// cfg_ and octree_ are each null until set. octree_ can outlive the settings, since a null cfg
// written through SetData empties the octree but keeps the object, so neither pointer implies the
// other.
class defaultVoxelNode final : public VoxelNode {
 public:
  defaultVoxelNode(std::weak_ptr<graph::Map> map, graph::ContentChangeHook report, std::string id)
      : map_(std::move(map)), report_(std::move(report)), id_(std::move(id)) {}

  void AddEdge(graph::XXX /*key*/, std::shared_ptr<graph::Edge> edge) override { edges_.Add(std::move(edge)); }
  // Only the voxels are visited as data. The settings can be written through SetData and are part
  // of MarshalJSON, but GetData does not know "cfg". Each read encodes the octree anew.
  void Data(graph::XXX /*key*/, const graph::DataVisitor& visit) const override {
    visit("voxelData", json(exportEncodedVoxels()));
  }
  void Edges(graph::XXX /*key*/, const graph::EdgeVisitor& visit) const override { edges_.Visit(visit); }
  void ExternalData(graph::XXX /*key*/, const graph::ExternalDataVisitor& /*visit*/) const override {}
  Result<json> GetData(graph::XXX /*key*/, std::string_view name) const override {
    if (name == "voxelData") {
      return json(exportEncodedVoxels());
    }
    return Fail(graph::ErrNoSuchData);
  }
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(graph::XXX /*key*/,
                                                                     std::string_view /*name*/) const override {
    return Fail(graph::ErrNoSuchData);
  }
  std::string ID() const override { return id_; }
  Result<std::string> MarshalJSON() const override;
  void OnAdded(graph::XXX /*key*/, const Context& /*ctx*/) override {}
  void OnRemoved(graph::XXX /*key*/, const Context& /*ctx*/) override {}
  void RemoveEdge(graph::XXX /*key*/, std::string_view edgeID) override { edges_.Remove(edgeID); }
  Status SetData(graph::XXX /*key*/, const Context& ctx, std::string_view name, const json& value) override;
  Status SetExternalData(graph::XXX /*key*/, const Context& /*ctx*/, std::string_view /*name*/,
                         std::shared_ptr<const graph::ExternalData> /*reference*/) override {
    return Fail(kMustIngest);
  }
  std::string Type() const override { return std::string(kVoxelNodeType); }
  Status UnmarshalJSON(std::string_view text) override;
  void SetLog(logging::Logger logger) override {
    log_ = std::move(logger);
    hasLog_ = true;
  }

  void InsertFrame(const Context& ctx, const IngestionMessage& frame) override;
  void SetVoxelConfig(const VoxelMapConfig& config) override { cfg_ = std::make_shared<VoxelMapConfig>(config); }
  // The octree object stays in place, so the next frame goes into it without another createOctree.
  void Clear(const Context& ctx) override {
    if (octree_ != nullptr && octree_->Reset()) {
      report(ctx);
    }
  }
  std::uint32_t NodeCount(const Context& /*ctx*/) override { return octree_ ? octree_->NodeCount() : 0; }
  // The caller shares the live octree rather than getting a copy, so later frames show through the
  // returned pointer.
  Result<std::shared_ptr<flatoctree::Octree>> Octree(const Context& /*ctx*/) override {
    if (octree_ == nullptr) {
      return Fail("octree not initialized");
    }
    return octree_;
  }

  bool HasConfig() const { return cfg_ != nullptr; }
  bool HasLog() const { return hasLog_; }
  const logging::Logger& Log() const { return log_; }
  void SetConfig(std::shared_ptr<VoxelMapConfig> cfg) { cfg_ = std::move(cfg); }
  // Rebuilds the octree from stored voxel text (the node's configured depth).
  Status LoadVoxelData(const json& value);

 private:
  Status createOctree();
  void installCreationHook();
  bool nodeCreationsPending() {
    core::WriterLock lock(nodeCreationsLock_);
    return !nodeCreations_.empty();
  }
  // Only empties the list. InsertFrame calls the report hook afterwards, when this lock is free
  // again.
  void sendNodeCreations() {
    core::WriterLock lock(nodeCreationsLock_);
    nodeCreations_.clear();
  }
  void report(const Context& ctx) const {
    if (report_) {
      report_(ctx);
    }
  }
  std::string exportVoxels() const;
  std::string exportEncodedVoxels() const { return strings::Base64Encode(exportVoxels()); }

  std::weak_ptr<graph::Map> map_;
  graph::ContentChangeHook report_;
  EdgeTable edges_;
  std::string id_;
  std::shared_ptr<VoxelMapConfig> cfg_;
  std::shared_ptr<flatoctree::Octree> octree_;
  core::SharedMutex nodeCreationsLock_;
  std::vector<NodeCreationMessage> nodeCreations_ TARVO_GUARDED_BY(nodeCreationsLock_);
  logging::Logger log_;
  bool hasLog_ = false;
};

// Needs cfg_ to be set, as it is read without a check. octree_ is assigned only on success, so
// after a failure it stays null and the next frame tries again.
Status defaultVoxelNode::createOctree() {
  auto tree = flatoctree::Octree::New(cfg_->OctreeResolution, cfg_->OctreeDepth, log_);
  if (!tree) {
    return Fail(tree.error());
  }
  octree_ = std::move(*tree);
  installCreationHook();
  return Ok();
}

// Has to run for each new octree_, because the callback is registered on the octree object.
void defaultVoxelNode::installCreationHook() {
  // The hook keeps the index, never a reference into the growable array.
  octree_->RegisterNodeCreationsCallback([this](std::uint32_t index, std::uint8_t depth) {
    // cfg_ is read when a node is created, not at registration, so changed settings count at once.
    // With refresh on, InsertFrame reports anyway and needs no list. With refresh off, a node made
    // at depth 4 is listed and one at depth 5 is not.
    if (cfg_ == nullptr || cfg_->RefreshOctree || depth > 4) {
      return;
    }
    core::WriterLock lock(nodeCreationsLock_);
    nodeCreations_.push_back({index, depth});
  });
}

// Has no status to return, so failures go to the log and the frame is dropped.
void defaultVoxelNode::InsertFrame(const Context& ctx, const IngestionMessage& frame) {
  if (cfg_ == nullptr) {
    log_.error("failed to insert frame; no voxel configuration set");
    return;
  }
  if (octree_ == nullptr) {
    if (auto made = createOctree(); !made) {
      log_.error("failed to insert frame; cannot make the octree", {{"error", made.error()}});
      return;
    }
  }
  // Insertion fills nodeCreations_ through the callback, so the pending check must come after it.
  octree_->InsertPoints(frame, cfg_->RefreshOctree);
  // With refresh off, a frame that only hits existing voxels, or only makes nodes deeper than 4,
  // passes without a report.
  if (cfg_->RefreshOctree || nodeCreationsPending()) {
    // Once reported, the creations are done with: the list would otherwise
    // grow with every new node for the map's life.
    sendNodeCreations();
    report(ctx);
  }
}

// Returns "" when there is no octree, no settings or no voxel. The range check comes before the
// cast to 8 bits, where a depth of 256 would turn into 0.
std::string defaultVoxelNode::exportVoxels() const {
  if (octree_ == nullptr || cfg_ == nullptr || cfg_->OctreeDepth < 0 || cfg_->OctreeDepth > 255) {
    return {};
  }
  std::string bytes = octree_->ExtractVoxelsAsBytes(static_cast<std::uint8_t>(cfg_->OctreeDepth), 0);
  if (bytes.empty()) {
    return bytes;
  }
  // The message id follows the content (a digest of the records), so that
  // an unchanged layer writes the same bytes on every read and the map's
  // content hash holds still.
  const std::string digest = strings::Md5Hex(std::string_view(bytes).substr(flatoctree::kVoxelHeaderSize));
  // Two hex digits make one byte: digits 0 and 1 go to bytes[1], digits 14 and 15 to bytes[8], and
  // byte 0 is left alone. The digest starts after the header, so writing the id into the header
  // does not change what the digest covers.
  for (int i = 0; i < 8; ++i) {
    bytes[1 + i] = static_cast<char>(std::stoi(digest.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

// "cfg" is written even when it is null, because UnmarshalJSON refuses a record without that key.
// The data object and the closing brace are appended as text to what RecordOpening began.
Result<std::string> defaultVoxelNode::MarshalJSON() const {
  json data = json::object();
  data["cfg"] = cfg_ ? VoxelMapConfigToJSON(*cfg_) : json(nullptr);
  data["voxelData"] = exportEncodedVoxels();
  auto dataText = canonical_json::Encode(data);
  auto out = RecordOpening(id_, kVoxelNodeType, edges_);
  if (!dataText || !out) {
    return Fail(!dataText ? dataText.error() : out.error());
  }
  *out += "\"data\":" + *dataText + "}";
  return out;
}

// A value that fails to parse returns before anything is touched, so the old settings and voxels
// remain.
Status defaultVoxelNode::SetData(graph::XXX /*key*/, const Context& ctx, std::string_view name, const json& value) {
  if (name != "cfg") {
    return Fail(kMustIngest);
  }
  auto parsed = ParseNodeConfig(value);
  if (!parsed) {
    return Fail(parsed.error(), "failed to set voxel config; failed to parse");
  }
  // Equal settings return before the reset, so writing the same cfg again keeps the voxels and
  // reports nothing.
  if (IsEqual(cfg_.get(), parsed->get())) {
    return Ok();
  }
  // The voxels go, but the octree keeps the geometry it was built with: after a change from depth
  // 4 to 3 its MaxDepth is still 4, since InsertFrame makes an octree only when there is none.
  if (octree_ != nullptr) {
    octree_->Reset();
  }
  cfg_ = *parsed ? std::make_shared<VoxelMapConfig>(**parsed) : nullptr;
  report(ctx);
  return Ok();
}

// Having nothing to load counts as success: a value that is no string, the "" that a node without
// voxels exports, or missing settings all leave octree_ as it was.
Status defaultVoxelNode::LoadVoxelData(const json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty() || cfg_ == nullptr) {
    return Ok();
  }
  auto bytes = strings::Base64Decode(value.get_ref<const std::string&>());
  if (!bytes) {
    return Fail(bytes.error(), "failed to decode voxelData");
  }
  auto tree = flatoctree::BytesToOctree(*bytes, cfg_->OctreeDepth, log_);
  if (!tree) {
    return Fail(tree.error(), "failed to read voxelData");
  }
  // Replaced only once decoding and reading have both succeeded. The callback is registered after
  // the rebuild, so loaded nodes are not listed as creations.
  octree_ = std::move(*tree);
  installCreationHook();
  return Ok();
}

Status defaultVoxelNode::UnmarshalJSON(std::string_view text) {
  auto doc = canonical_json::Parse(text);
  if (!doc) {
    return Fail(doc.error());
  }
  if (!doc->is_object()) {
    return Fail("voxel node record is not an object");
  }
  const json* data = doc->contains("data") ? &(*doc)["data"] : nullptr;
  if (data == nullptr || !data->is_object() || !data->contains("cfg")) {
    return Fail("missing voxel map config in data");
  }
  auto parsed = ParseNodeConfig((*data)["cfg"]);
  if (!parsed) {
    return Fail(parsed.error(), "error parsing tiler voxel cfg in data");
  }
  if (auto id = doc->find("id"); id != doc->end() && id->is_string()) {
    id_ = id->get<std::string>();
  }
  // Must precede LoadVoxelData, which takes the depth from cfg_ and loads nothing without it.
  cfg_ = *parsed;
  if (auto v = data->find("voxelData"); v != data->end()) {
    return LoadVoxelData(*v);
  }
  return Ok();
}

}  // namespace

// A null result is passed on as success and means "no settings"; the limits apply only to settings
// that are there.
Result<std::shared_ptr<VoxelMapConfig>> ParseNodeConfig(const json& value) {
  auto parsed = ParseConfig(value);
  if (!parsed || *parsed == nullptr) {
    return parsed;
  }
  if (auto st = flatoctree::ValidateDepth((*parsed)->OctreeDepth); !st) {
    return Fail(std::move(st).error(), "failed to parse voxel map config");
  }
  if (auto st = flatoctree::ValidateResolution((*parsed)->OctreeResolution); !st) {
    return Fail(std::move(st).error(), "failed to parse voxel map config");
  }
  return parsed;
}

// The option carries its own copy of the settings, so it can outlive the caller's. Unlike "cfg"
// data, these values do not pass through ParseNodeConfig.
graph::NodeOption WithVoxelConfig(const VoxelMapConfig& config) {
  return [config](graph::Node& node) -> Status {
    auto* ingestor = dynamic_cast<PointIngestor*>(&node);
    if (ingestor == nullptr) {
      return Fail("can't apply option WithVoxelConfig on node of type: {}", node.Type());
    }
    ingestor->SetVoxelConfig(config);
    return Ok();
  };
}

Result<std::shared_ptr<graph::Node>> NewVoxelMapNode(std::weak_ptr<graph::Map> map,
                                                     graph::ContentChangeHook reportContentChange,
                                                     const std::string& id, const std::string& /*nodeType*/,
                                                     const graph::DataMap& data,
                                                     const graph::ExternalDataMap& /*externalData*/,
                                                     std::span<const graph::NodeOption> options) {
  if (id.empty()) {
    return Fail("empty name");
  }
  auto node = std::make_shared<defaultVoxelNode>(std::move(map), std::move(reportContentChange), id);
  for (const auto& option : options) {
    if (auto st = option(*node); !st) {
      return Fail(st.error());
    }
  }
  // Only remembered during the loop, as loading needs the depth from "cfg" and the keys may come
  // in either order.
  const json* voxelData = nullptr;
  // Settings from an option win: the data is then not read at all, so neither "voxelData" nor an
  // unknown key has an effect.
  if (!node->HasConfig()) {
    for (const auto& [key, value] : data) {
      if (key == "cfg") {
        auto parsed = ParseNodeConfig(value);
        if (!parsed) {
          return Fail(parsed.error(), "failed to create voxel map; bad voxel config; failed to parse");
        }
        node->SetConfig(*parsed ? std::make_shared<VoxelMapConfig>(**parsed) : nullptr);
      } else if (key == "voxelData") {
        voxelData = &value;
      } else {
        return Fail("failed to created voxel map; not allowed to add additional data");
      }
    }
  }
  if (!node->HasLog()) {
    return Fail("voxel map created without a valid logger");
  }
  // Missing settings only cause a warning, as SetData can still supply them later.
  if (!node->HasConfig()) {
    node->Log().warn("voxel map node created without a valid config");
  } else if (voxelData != nullptr) {
    // Stored voxels come back with the node instead of being dropped.
    if (auto st = node->LoadVoxelData(*voxelData); !st) {
      return Fail(st.error(), "failed to create voxel map");
    }
  }
  return node;
}

}  // namespace tarvo::maps::voxelmap
