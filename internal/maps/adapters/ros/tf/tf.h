// "ros.tf": the transform tree as frame nodes (type "FRAME") joined by
// TRANSFORM edges that follow the newest transform of each parent and child
// pair. Transforms are buffered by their pair as sent, the newest of a pair
// kept, and each write drains the whole buffer; one leading "/" of either
// frame is dropped when writing, so "/a" and "a" buffer apart and write one
// edge. The "ignore" list names children never written. The source defaults
// to "/ros/tf". An entry missing its header, transform, rotation or
// translation, or holding a number that is not finite, is skipped and the
// rest of its message written.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "internal/maps/adapters/ros/frame/frame.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kTfType = "ros.tf";

class TfAdapter final : public MessageAdapter {
 public:
  // Each pair's newest transform, by (parent, child) as sent.
  using Buffer = std::map<std::pair<std::string, std::string>, ros_types::TransformStamped>;

  TfAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log);
  bool SetConfig(const nlohmann::json& settings);

  // One write, of a drained buffer: every pair into the map in one
  // transaction. A pair that cannot be written is logged and skipped.
  void Write(const Context& ctx, graph::Map& map, const Buffer& buffer) const;

 private:
  Result<std::shared_ptr<const void>> Decode(std::string_view json) const override;
  Status Process(const Context& ctx, const void* message) override;
  std::shared_ptr<const void> Merge(std::shared_ptr<const void> waiting,
                                    std::shared_ptr<const void> decoded) const override;
  bool DrainsSlot() const override { return true; }

  std::set<std::string> ignored_;
};

Result<std::shared_ptr<Adapter>> NewTfAdapter(const std::string& name,
                                              std::shared_ptr<const ComponentDependencies> deps,
                                              const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
