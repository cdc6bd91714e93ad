#include "internal/components/int/rosbag/definition.h"

#include "internal/components/int/rosbag/component.h"
#include "internal/components/definitions/replay_definition.h"

namespace tarvo::kinds::rosbag {

factory::DefinitionPtr Definition() {
  static const settings::Spec<recording::ReplaySettings> spec = recording::ReplaySettingsSpec("ROSBAG");
  return definitions::ReplayDefinition<Rosbag>(kKind, spec, "ROSBAG");
}

}  // namespace tarvo::kinds::rosbag
