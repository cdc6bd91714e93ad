/*
 * Collects transforms by frame pair and writes them to the map in batches. Decode turns a message
 * into a Buffer, Merge lays it over the Buffer still waiting, and Process hands the result to
 * Write, which makes the nodes and edges. The buffers travel as untyped pointers between these
 * steps, so Decode, Merge and Process must agree on the Buffer type. SetConfig fills the ignore
 * set that Write reads, so it has to run first.
 */
#include "internal/maps/adapters/ros/tf/tf.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/maps/adapters/ros/frame/writes.h"

namespace tarvo::maps::ros {

namespace {

constexpr FrameTexts kTexts{
    .type = kTfType,
    .sourceParse = "unable to parse the tf source uri",
    .decodeFailure = "error unmarshalling tf message",
    .processFailure = "failed to add tf to map",
};

// Drops one slash at most: "/a" gives "a", "//a" gives "/a", and an empty name stays empty.
std::string WithoutSlash(const std::string& frame) { return frame.starts_with('/') ? frame.substr(1) : frame; }

// The matrix of a transform entry, or why it is skipped.
Result<transform::Matrix4> Matrix(const ros_types::TransformStamped& tf) {
  if (!tf.Transform) {
    return Fail("transform is nil");
  }
  if (!tf.Transform->Rotation) {
    return Fail("rotation is nil");
  }
  if (!tf.Transform->Translation) {
    return Fail("translation is nil");
  }
  auto m = transform::NewMatrix4FromQuaternionAndTranslation(*tf.Transform->Rotation, *tf.Transform->Translation);
  // Checked on the finished matrix, which catches an overflow in the arithmetic as well as a bad
  // input number.
  if (!IsFinite(m)) {
    return Fail("transform is not finite");
  }
  return m;
}

}  // namespace

TfAdapter::TfAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log)
    : MessageAdapter(std::move(name), std::move(deps), std::move(log), kTexts) {}

bool TfAdapter::SetConfig(const nlohmann::json& settings) {
  // Works on a copy so the default source can be filled in; settings that are no object count as
  // empty.
  nlohmann::json withSource = settings.is_object() ? settings : nlohmann::json::object();
  if (!StringSetting(withSource, "source")) {
    withSource["source"] = "/ros/tf";
  }
  if (!SetSource(withSource)) {
    return false;
  }
  if (const auto it = withSource.find("ignore"); it != withSource.end() && it->is_array()) {
    for (const auto& frame : *it) {
      if (!frame.is_string()) {
        log().warn("ignore array should contain strings");
        continue;
      }
      log().info("ingestion will ignore ROS TF frame", {{"frame", frame.get_ref<const std::string&>()}});
      // Kept as written and compared in Write with the child after its slash is dropped: "cam"
      // stops both "cam" and "/cam".
      ignored_.insert(frame.get<std::string>());
    }
  }
  return true;
}

Result<std::shared_ptr<const void>> TfAdapter::Decode(std::string_view json) const {
  auto decoded = ros_types::UnmarshalJSON<ros_types::TransformsMessage>(json);
  if (!decoded) {
    return std::unexpected(decoded.error());
  }
  auto buffer = std::make_shared<Buffer>();
  for (auto& tf : decoded->Transforms.value_or(std::vector<ros_types::TransformStamped>{})) {
    // The key takes the parent from the header, so an entry without one can't be filed.
    if (!tf.Header) {
      log().error("invalid tf message", {{"error", "header is nil"}});
      continue;
    }
    // Copied out before tf is moved; a later entry of the same pair replaces the earlier one.
    auto key = std::pair{tf.Header->FrameId, tf.ChildFrameId};
    (*buffer)[std::move(key)] = std::move(tf);
  }
  return std::shared_ptr<const void>(std::move(buffer));
}

std::shared_ptr<const void> TfAdapter::Merge(std::shared_ptr<const void> waiting,
                                             std::shared_ptr<const void> decoded) const {
  if (waiting == nullptr) {
    return decoded;
  }
  // Builds a new buffer, since the waiting one is shared and const. With odom to base waiting at x
  // = 11 and decoded at x = 12, 12 wins, and waiting pairs that the new message lacks are kept.
  auto merged = std::make_shared<Buffer>(*static_cast<const Buffer*>(waiting.get()));
  for (const auto& [key, tf] : *static_cast<const Buffer*>(decoded.get())) {
    (*merged)[key] = tf;
  }
  return merged;
}

Status TfAdapter::Process(const Context& ctx, const void* message) {
  if (auto graph = Graph()) {
    Write(ctx, **graph, *static_cast<const Buffer*>(message));
  }
  return Ok();  // a write reports no failure
}

void TfAdapter::Write(const Context& ctx, graph::Map& map, const Buffer& buffer) const {
  (void)map.ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    for (const auto& [key, tf] : buffer) {
      auto matrix = Matrix(tf);
      if (!matrix) {
        log().error("invalid tf message", {{"error", matrix.error()}});
        continue;
      }
      const std::string parent = WithoutSlash(key.first);
      const std::string child = WithoutSlash(key.second);
      // Skipped before EnsureNode, so an ignored child doesn't bring in its parent either.
      if (ignored_.contains(child)) {
        continue;
      }
      (void)EnsureNode(m, parent, std::string(kFrameType));
      (void)EnsureNode(m, child, std::string(kFrameType));
      (void)SetTransformEdge(m, parent, child, *matrix);
    }
    // Ok even after skipped pairs, so one bad entry doesn't fail the good ones.
    return Ok();
  });
}

Result<std::shared_ptr<Adapter>> NewTfAdapter(const std::string& name,
                                              std::shared_ptr<const ComponentDependencies> deps,
                                              const nlohmann::json& settings, logging::Logger log) {
  return Configure<TfAdapter>(deps, settings, [&] { return std::make_shared<TfAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros
