/*
 * Reads a parsed document tree into the Swagger 2.0 or OpenAPI 3 model. Both builders check the
 * version, copy the top-level members and hand the paths to one shared walker, which goes from
 * path to method to parameters, body and responses. Structural faults are appended to one error
 * list passed down through the calls, and reading goes on after them, so a single build can report
 * several. Other members that are absent or of the wrong type come out empty without an error.
 * References must have been resolved before, as nothing here follows them.
 */
#include "internal/http-api/openapi/model.h"

#include <fmt/format.h>

#include "corelib/semver/semver.h"

namespace tarvo::http_api::openapi {

namespace {

// The walker goes through these tables in order, so the operations of a path come out in table
// order and not in the document's. The names are matched exactly: a member "GET" is not found.
constexpr std::string_view kV2Methods[] = {"get", "put", "post", "delete", "options", "head", "patch"};
constexpr std::string_view kV3Methods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// Absent, not a string and an empty string all give the same empty result; a caller that must tell
// them apart has to look at the member itself.
std::string Text(const Tree& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A schema that is not an object, such as the bare true that JSON Schema allows, counts as none.
std::optional<Tree> SchemaOf(const Tree& object) {
  auto it = object.find("schema");
  if (it == object.end() || !it->is_object()) {
    return std::nullopt;
  }
  return *it;
}

bool IsUnresolvedReference(const Tree& value) { return value.is_object() && value.contains("$ref"); }

// Entries that are not strings are dropped silently: ["https", 5] gives just "https".
std::vector<std::string> Texts(const Tree& object, std::string_view key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it != object.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) {
        out.push_back(v.get<std::string>());
      }
    }
  }
  return out;
}

std::vector<Server> Servers(const Tree& object) {
  std::vector<Server> out;
  auto it = object.find("servers");
  if (it == object.end() || !it->is_array()) {
    return out;
  }
  for (const auto& s : *it) {
    if (!s.is_object()) {
      continue;
    }
    auto vars = s.find("variables");
    // An empty "variables" object counts as having none, so such a server stays usable for
    // building an address. The list keeps its order because the first usable server is the one
    // taken.
    out.push_back(Server{Text(s, "url"), vars != s.end() && vars->is_object() && !vars->empty()});
  }
  return out;
}

Ordered<MediaType> Content(const Tree& object) {
  Ordered<MediaType> out;
  auto it = object.find("content");
  if (it == object.end() || !it->is_object()) {
    return out;
  }
  for (auto m = it->begin(); m != it->end(); ++m) {
    // A media type whose value is not an object is still listed, only without a schema, so its
    // name is not lost.
    out.emplace_back(m.key(), MediaType{m->is_object() ? SchemaOf(*m) : std::nullopt});
  }
  return out;
}

std::vector<SecurityRequirement> Security(const Tree& object) {
  std::vector<SecurityRequirement> out;
  auto it = object.find("security");
  if (it == object.end() || !it->is_array()) {
    return out;
  }
  for (const auto& req : *it) {
    if (!req.is_object()) {
      continue;
    }
    SecurityRequirement r;
    for (auto s = req.begin(); s != req.end(); ++s) {
      std::vector<std::string> scopes;
      if (s->is_array()) {
        for (const auto& scope : *s) {
          if (scope.is_string()) {
            scopes.push_back(scope.get<std::string>());
          }
        }
      }
      // The scheme is kept even when its scopes are not a list; it then has no scopes.
      r.emplace_back(s.key(), std::move(scopes));
    }
    // An empty object is kept as a requirement that names no scheme.
    out.push_back(std::move(r));
  }
  return out;
}

// Takes a pointer so that a caller can pass null for an absent member; null and a value that is
// not an object both give an empty map.
Ordered<SecurityScheme> Schemes(const Tree* object) {
  Ordered<SecurityScheme> out;
  if (object == nullptr || !object->is_object()) {
    return out;
  }
  for (auto s = object->begin(); s != object->end(); ++s) {
    if (s->is_object()) {
      out.emplace_back(s.key(), SecurityScheme{Text(*s, "type"), Text(*s, "name"), Text(*s, "in")});
    }
  }
  return out;
}

// The parameters of an operation or path item; a parameter that is still a
// reference (to another file, or to nothing) was reported when the document
// was read and is left out here.
std::vector<Parameter> Parameters(const Tree& object, const std::string& where, std::vector<std::string>& errors) {
  std::vector<Parameter> out;
  auto it = object.find("parameters");
  // Having no parameters is normal and no error; only a member of the wrong type is reported.
  if (it == object.end()) {
    return out;
  }
  if (!it->is_array()) {
    errors.push_back(fmt::format("{}: 'parameters' is not a list", where));
    return out;
  }
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Tree& p = (*it)[i];
    // This must come before the check for "in" and "name", which a bare reference would fail and
    // so be reported a second time.
    if (IsUnresolvedReference(p)) {
      continue;
    }
    if (!p.is_object()) {
      errors.push_back(fmt::format("{}: parameter {} is not an object", where, i));
      continue;
    }
    auto in = p.find("in");
    auto name = p.find("name");
    if (in == p.end() || !in->is_string() || name == p.end() || !name->is_string()) {
      // The index counts from 0 in the document's list, skipped entries included, so it points at
      // the right entry there.
      errors.push_back(fmt::format("{}: parameter {} has no 'in' or no 'name'", where, i));
      continue;
    }
    out.push_back(Parameter{in->get<std::string>(), name->get<std::string>(), SchemaOf(p)});
  }
  return out;
}

// The size of the method table is deduced from the argument, so both tables fit the same code; v3
// chooses which members are read. A document without "paths" gives an empty map and no error.
template <std::size_t N>
Ordered<PathItem> Paths(const Tree& root, const std::string_view (&methods)[N], bool v3,
                        std::vector<std::string>& errors) {
  Ordered<PathItem> out;
  auto paths = root.find("paths");
  if (paths == root.end()) {
    return out;
  }
  if (!paths->is_object()) {
    errors.push_back("'paths' is not an object");
    return out;
  }
  for (auto p = paths->begin(); p != paths->end(); ++p) {
    if (!p->is_object()) {
      errors.push_back(fmt::format("path '{}' is not an object", p.key()));
      continue;
    }
    PathItem item;
    item.Parameters = Parameters(*p, fmt::format("path '{}'", p.key()), errors);
    if (v3) {
      item.Servers = Servers(*p);
    }
    // Looking up known methods, instead of walking the members, keeps "parameters", "servers" or
    // "x-" extensions from being taken for operations.
    for (std::string_view method : methods) {
      auto o = p->find(method);
      if (o == p->end()) {
        continue;
      }
      const std::string where = fmt::format("operation {} '{}'", method, p.key());
      if (!o->is_object()) {
        errors.push_back(where + " is not an object");
        // Only this operation is left out; the path and its other operations are still read.
        continue;
      }
      Operation op;
      op.Parameters = Parameters(*o, where, errors);
      op.Security = Security(*o);
      if (v3) {
        op.Servers = Servers(*o);
        if (auto body = o->find("requestBody"); body != o->end() && body->is_object()) {
          op.Body = RequestBody{Content(*body)};
        }
      } else {
        op.Schemes = Texts(*o, "schemes");
      }
      if (auto rs = o->find("responses"); rs != o->end() && rs->is_object()) {
        for (auto r = rs->begin(); r != rs->end(); ++r) {
          // A response that is not an object is passed over without an error, unlike an operation.
          if (!r->is_object()) {
            continue;
          }
          Response resp;
          if (v3) {
            resp.Content = Content(*r);
          } else {
            resp.Schema = SchemaOf(*r);
          }
          // The key is the document's own text, so "default" stands beside codes such as "200".
          op.Responses.emplace_back(r.key(), std::move(resp));
        }
      }
      item.Operations.emplace_back(std::string(method), std::move(op));
    }
    out.emplace_back(p.key(), std::move(item));
  }
  return out;
}

// The version member must name the wanted major version.
void CheckVersion(const Tree& root, std::string_view key, std::uint64_t major, std::vector<std::string>& errors) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_string()) {
    errors.push_back(fmt::format("no '{}' version text", key));
    return;
  }
  auto v = semver::Parse(it->get<std::string>());
  if (!v) {
    errors.push_back(fmt::format("'{}' version: {}", key, v.error().message()));
  } else if (v->Major != major) {
    errors.push_back(fmt::format("'{}' version {} is not of major version {}", key, v->Text(), major));
  }
}

}  // namespace

// The whole model is filled in even after a version error, so callers must look at Errors before
// using Model.
Built<V2Model> BuildV2(const Document& doc) {
  Built<V2Model> out;
  const Tree& root = doc.Root;
  CheckVersion(root, "swagger", 2, out.Errors);
  out.Model.Swagger = Text(root, "swagger");
  out.Model.Host = Text(root, "host");
  out.Model.BasePath = Text(root, "basePath");
  out.Model.Schemes = Texts(root, "schemes");
  out.Model.Paths = Paths(root, kV2Methods, false, out.Errors);
  auto defs = root.find("securityDefinitions");
  // The pointer leads into the document's tree and is used only during the call; the model keeps
  // its own strings.
  out.Model.SecurityDefinitions = Schemes(defs != root.end() ? &*defs : nullptr);
  return out;
}

Built<V3Model> BuildV3(const Document& doc) {
  Built<V3Model> out;
  const Tree& root = doc.Root;
  CheckVersion(root, "openapi", 3, out.Errors);
  out.Model.OpenAPI = Text(root, "openapi");
  out.Model.Servers = Servers(root);
  out.Model.Paths = Paths(root, kV3Methods, true, out.Errors);
  // Without a "components" object the schemes stay empty, and a requirement that names one then
  // fails at lookup, when credentials are made.
  if (auto components = root.find("components"); components != root.end() && components->is_object()) {
    auto schemes = components->find("securitySchemes");
    out.Model.SecuritySchemes = Schemes(schemes != components->end() ? &*schemes : nullptr);
  }
  return out;
}

}  // namespace tarvo::http_api::openapi
