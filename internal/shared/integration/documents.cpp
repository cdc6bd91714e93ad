/*
 * Builds the JSON documents of a face's topics and services from a body schema, an instance, a
 * name and a hidden flag. Ids have the form /instance/name, and an instance set in Documents wins
 * over the one passed in. A missing body means the null type for a service and an open object for
 * a topic. Topics with a draft take a path of their own, which writes that draft as $schema.
 */
#include "internal/shared/integration/documents.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::integration {

namespace {

std::string InstanceOf(const Documents& documents, std::string_view instance) {
  return documents.instance.empty() ? std::string(instance) : documents.instance;
}

// The reference is to the caller's schema or the static nil, so it must not be kept longer than
// the schema passed.
const schema::JsonType& OrNil(const std::shared_ptr<const schema::JsonType>& schema) {
  static const schema::JsonNil nil;
  return schema ? *schema : static_cast<const schema::JsonType&>(nil);
}

std::shared_ptr<const schema::JsonType> OrNilShared(const std::shared_ptr<const schema::JsonType>& schema) {
  return schema ? schema : std::make_shared<const schema::JsonNil>();
}

class TypeOnly final : public schema::JsonType {
 public:
  explicit TypeOnly(std::string type) : type_(std::move(type)) {}
  std::shared_ptr<schema::JsonType> Copy() const override { return std::make_shared<TypeOnly>(type_); }
  bool render(nlohmann::json& members) const override {
    members["type"] = type_;
    return true;
  }

 private:
  std::string type_;
};

// A body that remembers the order of its members. render cannot keep it, since nlohmann::json
// sorts its keys; DraftTopicDocument therefore recognises this type and reads Members() instead.
class OrderedMembers final : public schema::JsonType {
 public:
  explicit OrderedMembers(nlohmann::ordered_json members) : members_(std::move(members)) {}
  std::shared_ptr<schema::JsonType> Copy() const override { return std::make_shared<OrderedMembers>(members_); }
  bool render(nlohmann::json& members) const override {
    for (const auto& [key, value] : members_.items()) {
      members[key] = nlohmann::json(value);
    }
    return true;
  }
  const nlohmann::ordered_json& Members() const { return members_; }

 private:
  nlohmann::ordered_json members_;
};

}  // namespace

std::shared_ptr<const schema::JsonType> OrderedSchema(nlohmann::ordered_json members) {
  return std::make_shared<const OrderedMembers>(std::move(members));
}

std::shared_ptr<types::CallableDefinition> ServiceDefinition(const Documents& documents, std::string_view instance,
                                                            const std::string& name, bool hidden,
                                                            const std::shared_ptr<const schema::JsonType>& request,
                                                            const std::shared_ptr<const schema::JsonType>& response) {
  const std::string root = InstanceOf(documents, instance);
  if (documents.form == DocumentForm::kDomain) {
    const auto component = types::NewComponentName("", root);
    const auto made = hidden ? schema::NewHiddenCallableImp(*component, name, OrNilShared(request),
                                                            OrNilShared(response), nullptr)
                             : schema::NewCallableImp(*component, name, OrNilShared(request),
                                                      OrNilShared(response), nullptr);
    return made.Definition;
  }
  const std::string id = fmt::format("/{}/{}", root, name);
  auto definition = std::make_shared<types::CallableDefinition>();
  // Both documents get the same id and hidden flag: reboot on ups1 gives /ups1/reboot twice.
  definition->Schema = {OrNil(request).GenerateSchema(id, hidden), OrNil(response).GenerateSchema(id, hidden)};
  return definition;
}

std::string TopicDocument(const Documents& documents, std::string_view instance, const std::string& topic,
                          bool hidden, const std::shared_ptr<const schema::JsonType>& schema) {
  const std::string root = InstanceOf(documents, instance);
  // The form matters just for a missing body; a given one goes through the telemetry builders in
  // either form.
  if (schema != nullptr || documents.form == DocumentForm::kDomain) {
    const auto component = types::NewComponentName("", root);
    const schema::AnyJsonType body = schema ? schema::AnyJsonType(schema) : schema::AnyJsonType(schema::JsonObject());
    return (hidden ? schema::NewHiddenTelemetrySchema(*component, topic, body)
                   : schema::NewTelemetrySchema(*component, topic, body))
        ->Render();
  }
  return schema::JsonObject().GenerateSchema(fmt::format("/{}/{}", root, topic), hidden);
}

std::shared_ptr<const schema::JsonType> TypeOnlySchema(std::string type) {
  return std::make_shared<const TypeOnly>(std::move(type));
}

std::string DraftTopicDocument(const Documents& documents, std::string_view instance, const std::string& topic,
                               bool hidden, std::string_view draft,
                               const std::shared_ptr<const schema::JsonType>& schema) {
  // Casting a null schema gives null, so a missing body takes the general path below.
  if (const auto* ordered = dynamic_cast<const OrderedMembers*>(schema.get()); ordered != nullptr) {
    nlohmann::ordered_json document = {{"$id", fmt::format("/{}/{}", InstanceOf(documents, instance), topic)},
                                       {"$schema", draft}};
    if (hidden) {
      document["hidden"] = true;
    }
    for (const auto& [key, value] : ordered->Members().items()) {
      // A member with a key already written replaces its value in place, so a body's own $id or
      // hidden wins here, unlike in the path below.
      document[key] = value;
    }
    return canonical_json::LenientDump(document);
  }
  nlohmann::json document = nlohmann::json::object();
  const schema::JsonObject open;
  if (!(schema ? *schema : static_cast<const schema::JsonType&>(open)).render(document)) {
    // When render returns false, whatever it wrote is discarded and just the keys below remain.
    document = nlohmann::json::object();
  }
  // Set after the body, so these replace an $id or $schema it rendered. Topic mode on ups1 without
  // a body gets /ups1/mode, the draft and type object; hidden is added when true and not written
  // as false.
  document["$id"] = fmt::format("/{}/{}", InstanceOf(documents, instance), topic);
  document["$schema"] = draft;
  if (hidden) {
    document["hidden"] = true;
  }
  return canonical_json::LenientDump(document);
}

}  // namespace tarvo::integration
