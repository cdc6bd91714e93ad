// Schema documents: a schema tree with its identity ("$id") and its domain,
// which decides the document-level members, written as canonical draft-07
// JSON Schema text.
//
//   auto doc = NewServiceRequestSchema(name, "zoom", JsonObject().WithProperty("level", JsonNum()));
//   doc->Render();  // {"$id":"/camera/zoom","$schema":...,"hidden":false,...}
//
// A document never changes after it is made and holds no text: every write
// renders its root anew. Documents may be written from several threads at
// once while nobody applies builders to the values of their roots.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/error.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::schema {

// What a document is about, which decides the members written before the body:
//   Telemetry()        "$id", "$schema", "hidden"
//   ServiceRequest()   "$id", "$schema", "hidden"
//   ServiceResponse()  "$id", "$schema"
//   ComponentConfig()  "$id", "$schema"
// "hidden" is written even when false. Members of the body with the same names
// replace these.
class SchemaDomain {
 public:
  static SchemaDomain Telemetry() { return SchemaDomain(Kind::kTelemetry); }
  static SchemaDomain ServiceRequest() { return SchemaDomain(Kind::kServiceRequest); }
  static SchemaDomain ServiceResponse() { return SchemaDomain(Kind::kServiceResponse); }
  static SchemaDomain ComponentConfig() { return SchemaDomain(Kind::kComponentConfig); }

  // The same domain with "hidden" true. The response and configuration
  // domains write no flag and are returned as they are.
  SchemaDomain Hidden() const;

  // The document object: the domain's members, then every member of body.
  nlohmann::json buildDocument(std::string_view id, const nlohmann::json& body) const;

  bool operator==(const SchemaDomain&) const = default;

 private:
  enum class Kind { kTelemetry, kServiceRequest, kServiceResponse, kComponentConfig };
  explicit SchemaDomain(Kind kind) : kind_(kind) {}

  Kind kind_;
  bool hidden_ = false;
};

class SchemaDocument {
 public:
  virtual ~SchemaDocument() = default;
  // The canonical compact text; an error when some value of the root has no
  // JSON form.
  virtual Result<std::string> MarshalJSON() const = 0;
  // MarshalJSON's text, or the empty string when it fails.
  virtual std::string Render() const = 0;
  // The text indented by two spaces per level; when some value of the root
  // has no JSON form, the document without its body.
  virtual std::string RenderIndent() const = 0;
};

using SchemaDocumentPtr = std::shared_ptr<const SchemaDocument>;

// A document with the given id, for example a component kind or a
// configuration group name for settings documents.
SchemaDocumentPtr NewSchema(std::string id, SchemaDomain domain, AnyJsonType root);

// Documents of a component's topics and services. The id is "/" + the
// component's instance name + "/" + path, cleaned like a slash-separated
// path: empty and "." elements dropped, ".." removes the element before it
// (at the root it is dropped), no trailing "/". So for the instance "camera"
// "status", "/status" and "status/" all give "/camera/status", "" gives
// "/camera" and "../x" gives "/x".
SchemaDocumentPtr NewTelemetrySchema(const types::ComponentName& component, std::string_view path,
                                     AnyJsonType root);
SchemaDocumentPtr NewHiddenTelemetrySchema(const types::ComponentName& component, std::string_view path,
                                           AnyJsonType root);
SchemaDocumentPtr NewServiceRequestSchema(const types::ComponentName& component, std::string_view path,
                                          AnyJsonType root);
SchemaDocumentPtr NewHiddenServiceRequestSchema(const types::ComponentName& component, std::string_view path,
                                                AnyJsonType root);
SchemaDocumentPtr NewServiceResponseSchema(const types::ComponentName& component, std::string_view path,
                                           AnyJsonType root);

// The same four with the component of ctx: the ComponentName in the
// dependency registry that ctx carries (a missing one is a wiring fault that
// ends the process).
SchemaDocumentPtr NewTelemetrySchema(const Context& ctx, std::string_view path, AnyJsonType root);
SchemaDocumentPtr NewServiceRequestSchema(const Context& ctx, std::string_view path, AnyJsonType root);
SchemaDocumentPtr NewHiddenServiceRequestSchema(const Context& ctx, std::string_view path, AnyJsonType root);
SchemaDocumentPtr NewServiceResponseSchema(const Context& ctx, std::string_view path, AnyJsonType root);

// A callable whose definition holds the Render texts of the request and the
// response documents of the service at path (an empty text for a document
// that cannot be written), no children and an empty hash. A service without
// parameters or result passes JsonNil().
types::CallableImp NewCallableImp(const types::ComponentName& component, std::string_view path,
                                  AnyJsonType request, AnyJsonType response, types::CallableHandler handler);
// The same with a hidden request document.
types::CallableImp NewHiddenCallableImp(const types::ComponentName& component, std::string_view path,
                                        AnyJsonType request, AnyJsonType response,
                                        types::CallableHandler handler);
// The same two with the component of ctx, as above.
types::CallableImp NewCallableImp(const Context& ctx, std::string_view path, AnyJsonType request,
                                  AnyJsonType response, types::CallableHandler handler);
types::CallableImp NewHiddenCallableImp(const Context& ctx, std::string_view path, AnyJsonType request,
                                        AnyJsonType response, types::CallableHandler handler);

}  // namespace tarvo::schema
