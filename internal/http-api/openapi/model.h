// The v2 (Swagger 2.0) and v3 (OpenAPI 3.x) models of an API document: what
// the requests of an operation are made from. Every map keeps the document's
// order; operations are listed under lower-case method names. Schemas are the
// document's own values with their references already resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http-api/openapi/document.h"

namespace tarvo::http_api::openapi {

// A map in document order.
template <typename T>
using Ordered = std::vector<std::pair<std::string, T>>;

template <typename T>
const T* Find(const Ordered<T>& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

struct Parameter {
  std::string In;
  std::string Name;
  // The "schema" object; none when the parameter has none or it is not an
  // object (a Swagger 2.0 query parameter describes its type inline).
  std::optional<Tree> Schema;
};

struct MediaType {
  std::optional<Tree> Schema;
};

struct RequestBody {
  Ordered<MediaType> Content;
};

struct Response {
  // Swagger 2.0: the response's "schema".
  std::optional<Tree> Schema;
  // OpenAPI 3: the response's "content" by media type.
  Ordered<MediaType> Content;
};

struct Server {
  std::string URL;
  // True when the server declares at least one variable.
  bool HasVariables = false;
};

// A security requirement: scheme name to scopes, in document order.
using SecurityRequirement = Ordered<std::vector<std::string>>;

struct SecurityScheme {
  std::string Type;
  std::string Name;
  std::string In;
};

struct Operation {
  std::vector<Parameter> Parameters;
  // OpenAPI 3.
  std::optional<RequestBody> Body;
  Ordered<Response> Responses;
  // Swagger 2.0.
  std::vector<std::string> Schemes;
  // OpenAPI 3.
  std::vector<Server> Servers;
  std::vector<SecurityRequirement> Security;
};

struct PathItem {
  Ordered<Operation> Operations;
  std::vector<Parameter> Parameters;
  // OpenAPI 3.
  std::vector<Server> Servers;
};

struct V2Model {
  std::string Swagger;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  Ordered<PathItem> Paths;
  Ordered<SecurityScheme> SecurityDefinitions;
};

struct V3Model {
  std::string OpenAPI;
  std::vector<Server> Servers;
  Ordered<PathItem> Paths;
  Ordered<SecurityScheme> SecuritySchemes;
};

template <typename M>
struct Built {
  M Model;
  // Structural faults; a model with any is not to be used.
  std::vector<std::string> Errors;
};

// The models of a parsed document. A document of the other major version, or
// without its version member, builds with an error, as do "paths" or an
// operation of the wrong JSON type and a parameter without "in" or "name".
Built<V2Model> BuildV2(const Document& doc);
Built<V3Model> BuildV3(const Document& doc);

}  // namespace tarvo::http_api::openapi
