#include "internal/shared/integration/documents.h"

#include <utility>

#include <fmt/format.h>

#include "corelib-shared/v2/types/component.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::integration {

namespace {

std::string InstanceOf(const Documents& documents, std::string_view instance) {
  return documents.instance.empty() ? std::string(instance) : documents.instance;
}

const schema::JsonType& OrNil(const std::shared_ptr<const schema::JsonType>& schema) {
  static const schema::JsonNil nil;
  return schema ? *schema : static_cast<const schema::JsonType&>(nil);
}

std::shared_ptr<const schema::JsonType> OrNilShared(const std::shared_ptr<const schema::JsonType>& schema) {
  return schema ? schema : std::make_shared<const schema::JsonNil>();
}

}  // namespace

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
  definition->Schema = {OrNil(request).GenerateSchema(id, hidden), OrNil(response).GenerateSchema(id, hidden)};
  return definition;
}

std::string TopicDocument(const Documents& documents, std::string_view instance, const std::string& topic,
                          bool hidden, const std::shared_ptr<const schema::JsonType>& schema) {
  const std::string root = InstanceOf(documents, instance);
  if (schema != nullptr || documents.form == DocumentForm::kDomain) {
    const auto component = types::NewComponentName("", root);
    const schema::AnyJsonType body = schema ? schema::AnyJsonType(schema) : schema::AnyJsonType(schema::JsonObject());
    return (hidden ? schema::NewHiddenTelemetrySchema(*component, topic, body)
                   : schema::NewTelemetrySchema(*component, topic, body))
        ->Render();
  }
  return schema::JsonObject().GenerateSchema(fmt::format("/{}/{}", root, topic), hidden);
}

}  // namespace tarvo::integration
