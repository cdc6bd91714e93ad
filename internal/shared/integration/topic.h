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
//
// A Part that writes its topic documents in a draft of its own, without the
// kit's "hidden" member, names the draft (DraftTopicDocument, documents.h):
//
//   inline constexpr integration::Topic kModeTopic{
//       .name = "echo/mode", .schema = TextSchema, .draft = integration::kDraft04};
//   kModeTopic.Declare(face, this, InstanceName());   // ids under a name the settings gave
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/integration/face.h"

namespace tarvo::integration {

// The draft-04 meta-schema identifier, as the Parts that write their
// documents in it give it.
inline constexpr std::string_view kDraft04 = "http://json-schema.org/draft-04/schema#";

struct Topic {
  std::string_view name;
  bool hidden = false;
  // The body of the topic's document; none: the face's open object.
  std::shared_ptr<const schema::JsonType> (*schema)() = nullptr;
  // The meta-schema of a document its Part writes in a draft of its own;
  // empty: the face's form.
  std::string_view draft{};

  void Declare(Face& face, Owner owner) const {
    if (!draft.empty()) {
      face.AddDraftTopic(owner, std::string(name), hidden, draft, schema != nullptr ? schema() : nullptr);
    } else if (schema != nullptr) {
      face.AddTopic(owner, std::string(name), hidden, schema());
    } else {
      face.AddTopic(owner, std::string(name), hidden);
    }
  }
  // The same under an instance of the kind's own, for a kind whose ids name
  // an instance the face was not made with (one its settings give): the
  // document as the faces write it, in the domain form without a draft.
  void Declare(Face& face, Owner owner, std::string_view instance) const {
    const Documents documents{.form = DocumentForm::kDomain, .instance = std::string(instance)};
    const std::string topic(name);
    const std::shared_ptr<const schema::JsonType> body = schema != nullptr ? schema() : nullptr;
    face.AddTopicDocument(owner, topic,
                          draft.empty() ? TopicDocument(documents, instance, topic, hidden, body)
                                        : DraftTopicDocument(documents, instance, topic, hidden, draft, body));
  }
  void Publish(Face& face, std::shared_ptr<const tarvo::types::PayloadObject> value) const {
    face.SendTelemetryObject(std::string(name), std::move(value));
  }
  void Publish(Face& face, const nlohmann::json& value) const { face.SendTelemetry(std::string(name), value); }
};

}  // namespace tarvo::integration
