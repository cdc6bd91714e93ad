// The declaration of a telemetry topic, kept by the code that publishes on
// it: its name relative to the component, whether it is hidden and, where
// its Part gives one, the schema of its document. The
// publisher defines it on the face under itself and sends on it; an object
// is encoded only when somebody subscribes, for the codec they ask for.
//
//   inline constexpr integration::Topic kStateTopic{"echo/state"};
//   kStateTopic.Declare(face, this);
//   kStateTopic.Publish(face, state);   // nothing built for nobody
//
//   std::shared_ptr<const schema::JsonType> LevelSchema();   // the Part's body
//   inline constexpr integration::Topic kLevelTopic{.name = "echo/level", .schema = LevelSchema};
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "internal/shared/integration/face.h"

namespace tarvo::integration {

struct Topic {
  std::string_view name;
  bool hidden = false;
  // The body of the topic's document; none: the face's open object.
  std::shared_ptr<const schema::JsonType> (*schema)() = nullptr;

  void Declare(Face& face, Owner owner) const {
    if (schema != nullptr) {
      face.AddTopic(owner, std::string(name), hidden, schema());
    } else {
      face.AddTopic(owner, std::string(name), hidden);
    }
  }
  void Publish(Face& face, std::shared_ptr<const tarvo::types::PayloadObject> value) const {
    face.SendTelemetryObject(std::string(name), std::move(value));
  }
  void Publish(Face& face, const nlohmann::json& value) const { face.SendTelemetry(std::string(name), value); }
};

}  // namespace tarvo::integration
