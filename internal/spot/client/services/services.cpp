#include "internal/spot/client/services/services.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/document.h"
#include "internal/spot/common/spot_json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::spot {

namespace {

// "$id", "$schema", then body's members in their order.
std::string IdentifiedDocument(std::string_view id, std::string_view body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["$id"] = std::string(id);
  doc["$schema"] = std::string(schema::kDraft07);
  const auto members = canonical_json::ParseOrderedOrDiscarded(body);
  if (members.is_object()) {
    for (const auto& [key, value] : members.items()) {
      doc[key] = value;
    }
  }
  return doc.dump();
}

// The members of text (a JSON object's) into members.
void AddMembers(nlohmann::json& members, std::string_view text) {
  const auto parsed = canonical_json::ParseOrderedOrDiscarded(text);
  if (parsed.is_object()) {
    for (const auto& [key, value] : parsed.items()) {
      members[key] = nlohmann::json(value);
    }
  }
}

class BodyDocument final : public schema::JsonType {
 public:
  explicit BodyDocument(std::string body) : body_(std::move(body)) {}
  std::shared_ptr<schema::JsonType> Copy() const override { return std::make_shared<BodyDocument>(body_); }
  std::string GenerateSchema(std::string_view id, bool /*hidden*/) const override {
    return IdentifiedDocument(id, body_);
  }
  bool render(nlohmann::json& members) const override {
    AddMembers(members, body_);
    return true;
  }

 private:
  const std::string body_;
};

class MadeDocument final : public schema::JsonType {
 public:
  explicit MadeDocument(std::function<std::string(std::string_view id)> make) : make_(std::move(make)) {}
  std::shared_ptr<schema::JsonType> Copy() const override { return std::make_shared<MadeDocument>(make_); }
  std::string GenerateSchema(std::string_view id, bool /*hidden*/) const override { return make_(id); }
  bool render(nlohmann::json& members) const override {
    AddMembers(members, make_(""));
    return true;
  }

 private:
  const std::function<std::string(std::string_view id)> make_;
};

class EmptyDocument final : public schema::JsonType {
 public:
  explicit EmptyDocument(schema::SchemaDomain domain) : domain_(std::move(domain)) {}
  std::shared_ptr<schema::JsonType> Copy() const override { return std::make_shared<EmptyDocument>(domain_); }
  std::string GenerateSchema(std::string_view id, bool hidden) const override {
    return schema::NewSchema(std::string(id), hidden ? domain_.Hidden() : domain_, schema::JsonNil())->Render();
  }
  bool render(nlohmann::json& members) const override { return schema::JsonNil().render(members); }

 private:
  const schema::SchemaDomain domain_;
};

// A callable of the two documents, without children, run by handler.
types::CallableImp NewService(std::string request_schema, std::string response_schema,
                              types::CallableHandler handler) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {std::move(request_schema), std::move(response_schema)};
  return types::CallableImp{std::move(definition), std::move(handler)};
}

}  // namespace

std::shared_ptr<const schema::JsonType> Document(std::string_view body) {
  return std::make_shared<const BodyDocument>(std::string(body));
}

std::shared_ptr<const schema::JsonType> DocumentFor(std::function<std::string(std::string_view id)> make) {
  return std::make_shared<const MadeDocument>(std::move(make));
}

std::shared_ptr<const schema::JsonType> EmptyRequestDocument() {
  static const auto* const document =
      new std::shared_ptr<const schema::JsonType>(std::make_shared<const EmptyDocument>(schema::SchemaDomain::ServiceRequest()));
  return *document;
}

std::shared_ptr<const schema::JsonType> EmptyResponseDocument() {
  static const auto* const document = new std::shared_ptr<const schema::JsonType>(
      std::make_shared<const EmptyDocument>(schema::SchemaDomain::ServiceResponse()));
  return *document;
}

void OfferService(integration::Face& face, integration::Owner owner, std::string_view name,
                  std::shared_ptr<const schema::JsonType> request, std::shared_ptr<const schema::JsonType> response,
                  types::CallableHandler handler) {
  face.AddService(owner, std::string(name), false, std::move(request), std::move(response), std::move(handler));
}

void ServicesOnlyFace::DefineService(const std::string& name, bool hidden,
                                     std::shared_ptr<const schema::JsonType> request,
                                     std::shared_ptr<const schema::JsonType> response,
                                     integration::ServiceCallback callback) {
  const std::string id = fmt::format("/{}/{}", instance_, name);
  const schema::JsonNil nil;
  add_(name, NewService((request ? *request : static_cast<const schema::JsonType&>(nil)).GenerateSchema(id, hidden),
                        (response ? *response : static_cast<const schema::JsonType&>(nil)).GenerateSchema(id, hidden),
                        std::move(callback)));
}

std::optional<nlohmann::json> RequestFreeObject(const integration::ServiceCall& call, bool with_cause) {
  const std::string payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return std::nullopt;
  }
  nlohmann::json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_discarded() || !(body.is_object() || body.is_null())) {
    call.Fail(with_cause ? "failed to unmarshal request: err: invalid JSON text" : "failed to unmarshal request");
    return std::nullopt;
  }
  return body;
}

void AnswerMessage(const integration::ServiceCall& call, const google::protobuf::Message& message) {
  auto text = MarshalJSON(message);
  if (!text) {
    call.Fail("failed to marshal response into JSON");
    return;
  }
  call.Answer(std::move(*text));
}


}  // namespace tarvo::spot
