#include "internal/components/int/files/schemas.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::files {
namespace {

using ojson = nlohmann::ordered_json;

ojson TypeSchema(std::string_view type) {
  ojson t = ojson::object();
  t["type"] = type;
  return t;
}

// An object of properties, each {"type": its JSON type}.
ojson Typed(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  ojson properties = ojson::object();
  for (const auto& [name, type] : members) {
    properties[std::string(name)] = TypeSchema(type);
  }
  return properties;
}

// "/<instance>/<path>", built by appending: GCC 12 at -O3 takes
// "literal" + std::string&& for an overflow (-Wstringop-overflow).
std::string ID(std::string_view instance, std::string_view path) {
  std::string id = "/";
  id += instance;
  id += '/';
  id += path;
  return id;
}

// The document's head: "$id", "$schema" and, when given, "hidden".
ojson Head(const std::string& id, std::optional<bool> hidden) {
  ojson doc = ojson::object();
  doc["$id"] = id;
  doc["$schema"] = std::string(schema::kDraft07);
  if (hidden) {
    doc["hidden"] = *hidden;
  }
  return doc;
}

std::string Dump(const ojson& doc) { return canonical_json::LenientDump(doc); }

// The request properties and whether the request carries "hidden": false
// (the attribute services carry no flag).
struct RequestShape {
  ojson properties;
  bool flagged = true;
  std::string_view response = "object";
};

std::optional<RequestShape> Shape(std::string_view name) {
  const auto source_destination = [] { return Typed({{"source", "string"}, {"destination", "string"}}); };
  const auto path_only = [] { return Typed({{"path", "string"}}); };
  const auto path_key = [] { return Typed({{"path", "string"}, {"key", "string"}}); };
  if (name == "ops.copy" || name == "ops.move") return RequestShape{source_destination()};
  if (name == "attributes.get") return RequestShape{path_key(), false, "string"};
  if (name == "attributes.list") return RequestShape{path_only(), false};
  if (name == "ops.list") {
    return RequestShape{Typed({{"source", "string"}, {"maxdepth", "integer"}, {"showHidden", "boolean"}}), true, "array"};
  }
  if (name == "ops.mkdir" || name == "ops.remove" || name == "ops.read") return RequestShape{path_only(), true, "string"};
  if (name == "attributes.remove") return RequestShape{path_key(), false};
  if (name == "attributes.set") return RequestShape{Typed({{"path", "string"}, {"key", "string"}, {"value", "string"}}), false};
  if (name == "transfers.download.start" || name == "transfers.upload.start") {
    return RequestShape{Typed({{"id", "string"}, {"params", "object"}})};
  }
  if (name == "transfers.download.stop" || name == "transfers.upload.stop" || name == "monitoring.stop") {
    return RequestShape{Typed({{"id", "string"}})};
  }
  if (name == "monitoring.start") {
    ojson properties = ojson::object();
    properties["id"] = TypeSchema("string");
    ojson paths = TypeSchema("array");
    paths["items"] = TypeSchema("string");
    properties["paths"] = std::move(paths);
    properties["content"] = TypeSchema("boolean");
    return RequestShape{std::move(properties)};
  }
  if (name == "ops.write") {
    ojson permissions = TypeSchema("object");
    ojson classes = ojson::object();
    for (const char* cls : {"user", "group", "other"}) {
      classes[cls] = ojson{{"$ref", "#/definitions/filePermissionsMode"}};
    }
    permissions["properties"] = std::move(classes);
    ojson properties = ojson::object();
    properties["permissions"] = std::move(permissions);
    properties["path"] = TypeSchema("string");
    properties["content"] = TypeSchema("string");
    return RequestShape{std::move(properties), true, "string"};
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> ServiceSchemas(std::string_view instance, std::string_view name) {
  std::string_view path;
  for (const auto& service : kServices) {
    if (service.name == name) {
      path = service.path;
    }
  }
  auto shape = Shape(name);
  if (!shape || path.empty()) {
    return {};
  }
  const std::string id = ID(instance, path);

  ojson request = Head(id, shape->flagged ? std::optional<bool>(false) : std::nullopt);
  request["type"] = "object";
  if (name == "ops.write") {
    ojson mode = TypeSchema("object");
    mode["properties"] = Typed({{"canRead", "boolean"}, {"canWrite", "boolean"}, {"canExecute", "boolean"}});
    ojson definitions = ojson::object();
    definitions["filePermissionsMode"] = std::move(mode);
    request["definitions"] = std::move(definitions);
  }
  request["properties"] = std::move(shape->properties);

  ojson response = Head(id, std::nullopt);
  response["type"] = shape->response;
  response["properties"] = name == "ops.list" ? ojson{{"items", TypeSchema("object")}} : ojson::object();
  return {Dump(request), Dump(response)};
}

std::string MonitoringStatusSchema(std::string_view instance) {
  ojson doc = Head(ID(instance, kStatusTopic), false);
  doc["type"] = "object";
  doc["properties"] = ojson{{"processes", TypeSchema("object")}};
  return Dump(doc);
}

std::string FileChangeSchema(std::string_view instance, std::string_view topic) {
  ojson doc = Head(ID(instance, topic), false);
  doc["type"] = "string";
  doc["properties"] = ojson::object();
  return Dump(doc);
}

}  // namespace tarvo::kinds::files
