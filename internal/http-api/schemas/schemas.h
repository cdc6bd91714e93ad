// The JSON Schema documents of an API document's services and topics: the
// request schema (path parameters, query parameters, headers, body), the
// response schema of a service, and the schema of a topic. All declare
// draft-07. Nothing here fails: a part that cannot be rendered gives a
// smaller schema and a warning.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "internal/http-api/openapi/model.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::http_api::schemas {

// Query parameter name to its rendered schema text.
using QuerySchemas = std::map<std::string, std::string>;

// {"$id", "$schema", "type": ["object"], "properties": {"path" (only when
// the expanded path holds "{"), "query" (only with query parameters),
// "headers", "body"}}; the texts given are copied in as they stand.
std::string generateRequestSchema(std::string_view expanded_path, std::string_view body_schema,
                                  std::string_view schema_id, const QuerySchemas& query);

// The object schema of the path's "{name}" segments, in path order, each a
// string, all required.
std::string generatePathParamSchemaSegment(std::string_view path);

// The body schema of a Swagger 2.0 operation (its last "in": "body"
// parameter) or an OpenAPI 3 one (its "application/json" request body);
// otherwise the string schema.
std::string BodySchemaV2(const logging::Logger& log, const openapi::Operation& op, std::string_view api_name,
                         std::string_view path);
std::string BodySchemaV3(const logging::Logger& log, const openapi::Operation& op, std::string_view api_name,
                         std::string_view path);

// The operation's own "in": "query" parameters with a schema; a later one
// replaces an earlier one of the same name.
QuerySchemas extractQueryParametersFromOperation(const logging::Logger& log, const openapi::Operation& op,
                                                 std::string_view api_name, std::string_view path);

// What a response schema is for: its warnings say so.
enum class SchemaUse { kService, kTopic };

// The schema of the "200" response (Swagger 2.0: its "schema"; OpenAPI 3:
// its "application/json" schema) with "$id", "$schema" and "title" set, in
// canonical compact text; the empty schema of the local name when there is
// none.
std::string ResponseSchemaV2(const logging::Logger& log, const openapi::Operation& op, SchemaUse use,
                             std::string_view api_name, std::string_view path, std::string_view schema_id,
                             std::string_view local_name, const servicehelpers::RootFunc& root);
std::string ResponseSchemaV3(const logging::Logger& log, const openapi::Operation& op, std::string_view api_name,
                             std::string_view path, std::string_view schema_id, std::string_view local_name,
                             const servicehelpers::RootFunc& root);

// The topic schema of an OpenAPI 3 GET operation: of the responses "200",
// "201" and "202" the last whose "application/json" (else
// "text/event-stream") media type has a schema that renders; topic_name is
// the topic's schema id. The fallback when none has.
std::string generateTopicSchema(const logging::Logger& log, std::string_view topic_name,
                                const openapi::Operation& op, std::string_view fallback);

}  // namespace tarvo::http_api::schemas
