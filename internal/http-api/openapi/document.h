// API documents (Swagger 2.0 and OpenAPI 3.x, JSON or YAML) read into one
// ordered tree: every map keeps the order the document wrote it in, and
// references inside the document ("#/definitions/Robot") are resolved in
// place. File and remote references are never followed; they stay as their
// "$ref" object, with a warning, and so does a reference whose target is
// missing or that leads back into a value it is part of (a tree node whose
// "parent" is a node), so that every resolved document is finite.
//
// Documents come from devices and settings: the nesting of the text is
// bounded before it is parsed, and the tree made from YAML (whose aliases can
// repeat a node many times over) and the resolved tree are bounded in their
// node count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::http_api::openapi {

using Tree = nlohmann::ordered_json;

// The most nodes a document's tree may hold, before and after resolution.
inline constexpr std::size_t kMaxNodes = 1'000'000;

struct Document {
  // The document with its internal references resolved in place.
  Tree Root;
  // One line per reference left unresolved.
  std::vector<std::string> Warnings;
};

// Reads a JSON or YAML document that names its version in "swagger" or
// "openapi". Failures read "document too large", "document nested too
// deeply", the JSON or YAML parser's message, or "not an OpenAPI document:
// ...".
Result<Document> Parse(std::string_view text);
// The same without the check of the document type: any object is taken (an
// object given inline in the settings).
Result<Document> ParseWithoutTypeCheck(std::string_view text);

// The text of "swagger", else of "openapi"; empty when neither is a string.
std::string VersionText(const Document& doc);

// The compact JSON text of a value of the tree (a schema), members in
// document order. Fails for a value without a JSON form (a text that is not
// valid UTF-8).
Result<std::string> Render(const Tree& value);

}  // namespace tarvo::http_api::openapi
