// How a face writes the documents of the services and topics it defines.
// The first form, which the face has always written, gives every document a
// "hidden" member and the id "/<instance>/<name>" as it stands. A kind whose
// published documents have their own form (a response document without
// "hidden", as a component's services have written theirs) names it, and
// the instance its ids start with when that is not the component's own:
//
//   integration::SourcerFace face{*this, nullptr, project, callsign,
//                                 {.form = integration::DocumentForm::kDomain, .instance = name}};
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"

namespace tarvo::schema {
class JsonType;
}

namespace tarvo::integration {

enum class DocumentForm {
  // Every document carries "hidden"; the id is "/<instance>/<name>".
  kFlagged,
  // Each document in the form of its domain (schema::NewCallableImp,
  // schema::NewTelemetrySchema): a request and a topic carry "hidden", a
  // response does not; the id is the cleaned path under the instance.
  kDomain,
};

struct Documents {
  DocumentForm form = DocumentForm::kFlagged;
  // The instance every "$id" starts with; empty: the component's own.
  std::string instance{};
};

// The definition of a service (its request and response documents) as the
// documents' form writes it, under instance unless they name their own.
// An absent schema is the empty one (JSON null).
std::shared_ptr<tarvo::types::CallableDefinition> ServiceDefinition(
    const Documents& documents, std::string_view instance, const std::string& name, bool hidden,
    const std::shared_ptr<const schema::JsonType>& request, const std::shared_ptr<const schema::JsonType>& response);

// The document of a topic: with a schema, in its domain's form whatever the
// documents' form (a topic declared with its Part's schema is written as
// the kinds have written theirs); without one, the open object in the
// documents' form.
std::string TopicDocument(const Documents& documents, std::string_view instance, const std::string& topic,
                          bool hidden, const std::shared_ptr<const schema::JsonType>& schema);

// A schema that is its JSON type alone ({"type": type}: no default, no
// members), for the documents of Parts that name nothing more.
std::shared_ptr<const schema::JsonType> TypeOnlySchema(std::string type);

// A schema of fixed members that a draft document writes in the order
// given, for a Part that lists its document's members in an order of its
// own ({"type": "object", "properties": {"noise": …, "oper_freq": …}}).
// Elsewhere it reads as those members.
std::shared_ptr<const schema::JsonType> OrderedSchema(nlohmann::ordered_json members);

// The document of a topic whose Part writes it in a draft of its own: "$id"
// "/<instance>/<topic>" as it stands, "$schema" naming the draft, then the
// schema's members (none: the open object), and "hidden" only for a hidden
// topic; compact, its members sorted by name, as such documents have always
// been written, or, for an OrderedSchema, "$id", "$schema", "hidden" when
// set and then its members in their order. A schema with a value that has
// no JSON form gives the document without its members.
std::string DraftTopicDocument(const Documents& documents, std::string_view instance, const std::string& topic,
                               bool hidden, std::string_view draft,
                               const std::shared_ptr<const schema::JsonType>& schema);

}  // namespace tarvo::integration
