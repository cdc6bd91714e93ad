/*
 * Turns the schemas of an OpenAPI operation into JSON Schema text for requests, service responses
 * and topics. A request schema is joined from text pieces in a fixed member order, with the
 * results of the body and query functions copied in unparsed. Response and topic schemas are
 * instead rendered, parsed, given their identity and encoded again, which sorts their members. The
 * functions share no state; trouble goes to the logger passed in, and the caller gets a fallback
 * text.
 */
#include "internal/http-api/schemas/schemas.h"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::http_api::schemas {

namespace {

// Stands in for a request body schema that the operation does not give or that does not render.
constexpr std::string_view kStringSchema = R"({"type":"string"})";

// Makes a JSON string literal with its quotes and escapes. Every name or id put into hand-joined
// text has to pass through here, or a quote inside it would end the literal early.
std::string Quote(std::string_view s) { return canonical_json::LenientDump(nlohmann::json(std::string(s))); }

// The rendered text of a schema, or nothing with the warning.
std::optional<std::string> RenderOrWarn(const logging::Logger& log, const std::optional<openapi::Tree>& schema,
                                        std::string_view warning, std::string_view api_name, std::string_view path) {
  // An absent schema and one that fails to render end in the same warning, so a caller for which
  // absence is normal has to test for it first.
  if (schema) {
    if (auto text = openapi::Render(*schema)) {
      return std::move(*text);
    }
  }
  log.warn(warning, {{"api", api_name}, {"path", path}});
  return std::nullopt;
}

const openapi::MediaType* MediaTypeOf(const openapi::Ordered<openapi::MediaType>& content, std::string_view type) {
  return openapi::Find(content, type);
}

// Gives the parsed object, or nothing for text that is empty, too deep, malformed or another kind
// of JSON, such as an array or true. The depth is measured on the text before parsing, so a
// document nested too deeply never becomes a tree. It logs nothing; the callers do.
std::optional<nlohmann::json> ParseObject(std::string_view text) {
  if (text.empty() || canonical_json::NestingDepth(text, canonical_json::kMaxDepth) > canonical_json::kMaxDepth) {
    return std::nullopt;
  }
  try {
    nlohmann::json v = nlohmann::json::parse(text.begin(), text.end());
    if (v.is_object()) {
      return v;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The argument must be a JSON object, as ParseObject ensures: setting a member by name on an array
// or a string throws. An "$id", "$schema" or "title" already in the schema is overwritten.
Result<std::string> WithIdentity(nlohmann::json object, std::string_view schema_id) {
  object["$id"] = std::string(schema_id);
  object["$schema"] = std::string(schema::kDraft07);
  object["title"] = std::string(schema_id);
  return canonical_json::Encode(object);
}

// Shared by both response functions. No schema gives the empty schema without a warning; a schema
// that cannot be used gives a bare object with just the identity, after warnings.
std::string ResponseSchema(const logging::Logger& log, const std::optional<openapi::Tree>& schema,
                           std::string_view marshal_warning, std::string_view unmarshal_warning,
                           std::string_view api_name, std::string_view path, std::string_view schema_id,
                           std::string_view local_name, const servicehelpers::RootFunc& root) {
  if (!schema) {
    return servicehelpers::EmptySchema(local_name, root);
  }
  std::string rendered;
  if (auto text = openapi::Render(*schema)) {
    rendered = std::move(*text);
  } else {
    log.warn(marshal_warning, {{"api", api_name}, {"path", path}});
  }
  // After a failed rendering the text is still empty, which ParseObject refuses, so that one
  // failure logs both warnings.
  auto object = ParseObject(rendered);
  if (!object) {
    log.warn(unmarshal_warning, {{"api", api_name}, {"path", path}});
    object = nlohmann::json::object();
  }
  auto out = WithIdentity(std::move(*object), schema_id);
  if (!out) {
    log.warn(marshal_warning, {{"api", api_name}, {"path", path}});
    return "";
  }
  return std::move(*out);
}

}  // namespace

std::string generatePathParamSchemaSegment(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The bound includes the end, so the last segment is handled even when it is empty. For
  // "robots/{id}", 11 characters long, the segments start at 0 and 7, and then start becomes 12
  // and the loop ends.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    const std::string_view seg = path.substr(start, slash - start);
    // Braces must enclose the whole segment: "x{a}" is no parameter, and "{}" is one with an empty
    // name. The size test comes first because front() and back() are undefined on an empty
    // segment, as in "a//b".
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      names.push_back(seg.substr(1, seg.size() - 2));
    }
    start = slash + 1;
  }
  // Also reached from generateRequestSchema when the path holds a "{" but no segment is wholly in
  // braces.
  if (names.empty()) {
    return R"({"type":"object","properties":{}})";
  }
  std::string props;
  std::string required;
  for (std::string_view name : names) {
    const std::string q = Quote(name);
    // A name given twice is listed twice, as the path writes it.
    props += props.empty() ? "" : ",";
    props += q;
    props += R"(:{"type":"string"})";
    required += required.empty() ? "" : ",";
    required += q;
  }
  // Doubled braces are literal ones to fmt. The inserted texts are not scanned again, so braces
  // inside a name do no harm.
  return fmt::format(R"({{"type":"object","properties":{{{}}},"required":[{}]}})", props, required);
}

std::string generateRequestSchema(std::string_view expanded_path, std::string_view body_schema,
                                  std::string_view schema_id, const QuerySchemas& query) {
  // Leaves the root object and "properties" open; the last two braces of the function close them.
  // "headers" and "body" are always written, so the comma after "path" or "query" is always
  // followed by a member.
  std::string out = fmt::format(R"({{"$id":{},"$schema":{},"type":["object"],"properties":{{)", Quote(schema_id),
                                Quote(schema::kDraft07));
  if (expanded_path.find('{') != std::string_view::npos) {
    out += R"("path":)";
    out += generatePathParamSchemaSegment(expanded_path);
    out += ',';
  }
  if (!query.empty()) {
    out += R"("query":{"type":"object","properties":{)";
    bool first = true;
    // The map yields the names in sorted order, not in the order of the document. Each text must
    // be complete JSON, since it is not checked here.
    for (const auto& [name, text] : query) {
      out += first ? "" : ",";
      out += Quote(name);
      out += ':';
      out += text;
      first = false;
    }
    out += "}},";
  }
  out += R"("headers":{"type":"object"},"body":)";
  out += body_schema;
  out += "}}";
  return out;
}

std::string BodySchemaV2(const logging::Logger& log, const openapi::Operation& op, std::string_view api_name,
                         std::string_view path) {
  const openapi::Parameter* body = nullptr;
  // Runs to the end without a break, so that the last body parameter wins.
  for (const openapi::Parameter& p : op.Parameters) {
    if (p.In == "body") {
      body = &p;
    }
  }
  if (body == nullptr) {
    return std::string(kStringSchema);
  }
  auto text = RenderOrWarn(log, body->Schema, "failed to marshal request schema for service from API", api_name, path);
  return text ? std::move(*text) : std::string(kStringSchema);
}

std::string BodySchemaV3(const logging::Logger& log, const openapi::Operation& op, std::string_view api_name,
                         std::string_view path) {
  // Other body types, such as a form, lead to the string schema without a warning; a JSON entry
  // whose schema is absent or fails to render leads there with one.
  const openapi::MediaType* json = op.Body ? MediaTypeOf(op.Body->Content, "application/json") : nullptr;
  if (json == nullptr) {
    return std::string(kStringSchema);
  }
  auto text = RenderOrWarn(log, json->Schema, "failed to marshal request schema for service from API", api_name, path);
  return text ? std::move(*text) : std::string(kStringSchema);
}

QuerySchemas extractQueryParametersFromOperation(const logging::Logger& log, const openapi::Operation& op,
                                                 std::string_view api_name, std::string_view path) {
  QuerySchemas out;
  for (const openapi::Parameter& p : op.Parameters) {
    if (p.In != "query") {
      continue;
    }
    if (auto text = RenderOrWarn(log, p.Schema, "failed to marshal query parameter schema for service from API",
                                 api_name, path)) {
      // Written only on success, so a later parameter of the same name without a usable schema
      // leaves the earlier one in place.
      out[p.Name] = std::move(*text);
    }
  }
  return out;
}

std::string ResponseSchemaV2(const logging::Logger& log, const openapi::Operation& op, SchemaUse use,
                             std::string_view api_name, std::string_view path, std::string_view schema_id,
                             std::string_view local_name, const servicehelpers::RootFunc& root) {
  const openapi::Response* ok = openapi::Find(op.Responses, "200");
  const bool service = use == SchemaUse::kService;
  // A missing "200" and a "200" without a schema look the same from here on. The use changes the
  // wording of the warnings, not the schema.
  return ResponseSchema(log, ok != nullptr ? ok->Schema : std::nullopt,
                        service ? "failed to marshal response schema for service from API"
                                : "failed to marshal response schema for telemetry topic from API",
                        service ? "failed to unmarshal response schema for service from API"
                                : "failed to unmarshal response schema for telemetry topic from API",
                        api_name, path, schema_id, local_name, root);
}

std::string ResponseSchemaV3(const logging::Logger& log, const openapi::Operation& op, std::string_view api_name,
                             std::string_view path, std::string_view schema_id, std::string_view local_name,
                             const servicehelpers::RootFunc& root) {
  const openapi::Response* ok = openapi::Find(op.Responses, "200");
  const openapi::MediaType* json = ok != nullptr ? MediaTypeOf(ok->Content, "application/json") : nullptr;
  return ResponseSchema(log, json != nullptr ? json->Schema : std::nullopt,
                        "failed to marshal response schema for service from API",
                        "failed to unmarshal response schema for service from API", api_name, path, schema_id,
                        local_name, root);
}

std::string generateTopicSchema(const logging::Logger& log, std::string_view topic_name,
                                const openapi::Operation& op, std::string_view fallback) {
  std::optional<std::string> result;
  // There is no break: each usable code replaces the result of the one before, and a code that is
  // skipped or fails leaves it. With an integer schema under "200" and a string schema under "201"
  // the string wins.
  for (std::string_view code : {"200", "201", "202"}) {
    const openapi::Response* resp = openapi::Find(op.Responses, code);
    if (resp == nullptr || resp->Content.empty()) {
      continue;
    }
    std::string_view content_type = "application/json";
    const openapi::MediaType* media = MediaTypeOf(resp->Content, content_type);
    // The event stream is tried only when "application/json" is not listed at all; a JSON entry
    // without a schema rules the code out.
    if (media == nullptr) {
      content_type = "text/event-stream";
      media = MediaTypeOf(resp->Content, content_type);
    }
    if (media == nullptr || !media->Schema) {
      continue;
    }
    // Captures content_type by reference, so the warnings name the type that was chosen above.
    auto warn = [&](std::string_view msg) {
      log.warn(msg, {{"topicName", topic_name}, {"contentType", content_type}});
    };
    auto rendered = openapi::Render(*media->Schema);
    if (!rendered) {
      warn("failed to marshal response schema from API");
      continue;
    }
    auto object = ParseObject(*rendered);
    if (!object) {
      warn("failed to unmarshal response schema from API");
      continue;
    }
    auto text = WithIdentity(std::move(*object), topic_name);
    if (!text) {
      warn("failed to marshal response schema from API");
      continue;
    }
    log.debug("using actual response schema from OpenAPI spec",
              {{"topicName", topic_name}, {"contentType", content_type}, {"schema", *text}});
    result = std::move(*text);
  }
  // The fallback goes back as it stands, without parsing and without the identity of the topic.
  if (!result) {
    log.debug("using fallback schema (no schema found in OpenAPI spec)", {{"topicName", topic_name}, {"contentType", ""}});
    return std::string(fallback);
  }
  return std::move(*result);
}

}  // namespace tarvo::http_api::schemas
