#include "internal/shared/schema/document.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/internal.h"

namespace tarvo::schema {

using Json = nlohmann::json;

SchemaDomain SchemaDomain::Hidden() const {
  SchemaDomain d = *this;
  if (kind_ == Kind::kTelemetry || kind_ == Kind::kServiceRequest) {
    d.hidden_ = true;
  }
  return d;
}

Json SchemaDomain::buildDocument(std::string_view id, const Json& body) const {
  std::optional<bool> hidden;
  if (kind_ == Kind::kTelemetry || kind_ == Kind::kServiceRequest) {
    hidden = hidden_;
  }
  Json doc = internal::Document(id, hidden);
  for (const auto& [name, value] : body.items()) {
    doc[name] = value;
  }
  return doc;
}

namespace {

class Document final : public SchemaDocument {
 public:
  Document(std::string id, SchemaDomain domain, std::shared_ptr<const JsonType> root)
      : id_(std::move(id)), domain_(domain), root_(std::move(root)) {}

  Result<std::string> MarshalJSON() const override {
    Json body = Json::object();
    if (!root_) {
      return Fail("failed to render schema \"{}\": no root schema", id_);
    }
    if (!root_->render(body)) {
      return Fail("failed to render schema \"{}\": a keyword or default has no JSON form", id_);
    }
    return internal::Canonical(domain_.buildDocument(id_, body), canonical_json::Options::Compact());
  }

  std::string Render() const override {
    auto text = MarshalJSON();
    return text ? std::move(*text) : std::string();
  }

  std::string RenderIndent() const override {
    Json body = Json::object();
    if (!root_ || !root_->render(body)) {
      body = Json::object();
    }
    return internal::Canonical(domain_.buildDocument(id_, body), canonical_json::Options::Indented("  "));
  }

 private:
  std::string id_;
  SchemaDomain domain_;
  std::shared_ptr<const JsonType> root_;
};

// "/" + instance + "/" + path, cleaned: empty and "." elements dropped, ".."
// removes the element before it, no trailing "/".
std::string ComponentSchemaID(std::string_view instance, std::string_view path) {
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  std::vector<std::string_view> elements;
  const auto add = [&](std::string_view text) {
    while (!text.empty()) {
      const std::size_t slash = text.find('/');
      const std::string_view element = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (element.empty() || element == ".") {
        continue;
      }
      if (element == "..") {
        if (!elements.empty()) {
          elements.pop_back();
        }
        continue;
      }
      elements.push_back(element);
    }
  };
  add(instance);
  add(path);
  if (elements.empty()) {
    return "/";
  }
  std::string id;
  for (const std::string_view element : elements) {
    id += '/';
    id += element;
  }
  return id;
}

SchemaDocumentPtr NewComponentSchema(const types::ComponentName& component, std::string_view path,
                                     SchemaDomain domain, AnyJsonType root) {
  return NewSchema(ComponentSchemaID(component.Name(), path), domain, std::move(root));
}

types::CallableImp MakeCallableImp(const types::ComponentName& component, std::string_view path,
                                   const SchemaDocumentPtr& request, AnyJsonType response,
                                   types::CallableHandler handler) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema.RequestSchema = request->Render();
  definition->Schema.ResponseSchema = NewServiceResponseSchema(component, path, std::move(response))->Render();
  return types::CallableImp{std::move(definition), std::move(handler)};
}

}  // namespace

SchemaDocumentPtr NewSchema(std::string id, SchemaDomain domain, AnyJsonType root) {
  return std::make_shared<const Document>(std::move(id), domain, root.get());
}

SchemaDocumentPtr NewTelemetrySchema(const types::ComponentName& component, std::string_view path,
                                     AnyJsonType root) {
  return NewComponentSchema(component, path, SchemaDomain::Telemetry(), std::move(root));
}

SchemaDocumentPtr NewHiddenTelemetrySchema(const types::ComponentName& component, std::string_view path,
                                           AnyJsonType root) {
  return NewComponentSchema(component, path, SchemaDomain::Telemetry().Hidden(), std::move(root));
}

SchemaDocumentPtr NewServiceRequestSchema(const types::ComponentName& component, std::string_view path,
                                          AnyJsonType root) {
  return NewComponentSchema(component, path, SchemaDomain::ServiceRequest(), std::move(root));
}

SchemaDocumentPtr NewHiddenServiceRequestSchema(const types::ComponentName& component, std::string_view path,
                                                AnyJsonType root) {
  return NewComponentSchema(component, path, SchemaDomain::ServiceRequest().Hidden(), std::move(root));
}

SchemaDocumentPtr NewServiceResponseSchema(const types::ComponentName& component, std::string_view path,
                                           AnyJsonType root) {
  return NewComponentSchema(component, path, SchemaDomain::ServiceResponse(), std::move(root));
}

types::CallableImp NewCallableImp(const types::ComponentName& component, std::string_view path,
                                  AnyJsonType request, AnyJsonType response, types::CallableHandler handler) {
  return MakeCallableImp(component, path, NewServiceRequestSchema(component, path, std::move(request)),
                         std::move(response), std::move(handler));
}

types::CallableImp NewHiddenCallableImp(const types::ComponentName& component, std::string_view path,
                                        AnyJsonType request, AnyJsonType response,
                                        types::CallableHandler handler) {
  return MakeCallableImp(component, path, NewHiddenServiceRequestSchema(component, path, std::move(request)),
                         std::move(response), std::move(handler));
}

// ---------------------------------------------------------------------------
// The forms that take the component from the dependency registry

namespace {
types::ComponentName& NameOf(const Context& ctx) { return *dependency::Get<types::ComponentName>(ctx); }
}  // namespace

SchemaDocumentPtr NewTelemetrySchema(const Context& ctx, std::string_view path, AnyJsonType root) {
  return NewTelemetrySchema(NameOf(ctx), path, std::move(root));
}

SchemaDocumentPtr NewServiceRequestSchema(const Context& ctx, std::string_view path, AnyJsonType root) {
  return NewServiceRequestSchema(NameOf(ctx), path, std::move(root));
}

SchemaDocumentPtr NewHiddenServiceRequestSchema(const Context& ctx, std::string_view path, AnyJsonType root) {
  return NewHiddenServiceRequestSchema(NameOf(ctx), path, std::move(root));
}

SchemaDocumentPtr NewServiceResponseSchema(const Context& ctx, std::string_view path, AnyJsonType root) {
  return NewServiceResponseSchema(NameOf(ctx), path, std::move(root));
}

types::CallableImp NewCallableImp(const Context& ctx, std::string_view path, AnyJsonType request,
                                  AnyJsonType response, types::CallableHandler handler) {
  return NewCallableImp(NameOf(ctx), path, std::move(request), std::move(response), std::move(handler));
}

types::CallableImp NewHiddenCallableImp(const Context& ctx, std::string_view path, AnyJsonType request,
                                        AnyJsonType response, types::CallableHandler handler) {
  return NewHiddenCallableImp(NameOf(ctx), path, std::move(request), std::move(response),
                              std::move(handler));
}

}  // namespace tarvo::schema
