#include "agentkit/proto/conversionspb/conversions.h"

#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "conversionspb/tarvo_agent_shared_conversions.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/saturating.h"

namespace tarvo::conversionspb {
namespace {

using nlohmann::json;

enum class Numbers { kTyped, kAllDouble };

Error UnsupportedVariable(const json& value) {
  return Error(fmt::format("unsupported variable {}, type:({})", canonical_json::LenientDump(value),
                           value.type_name()));
}

Error TooDeep() { return Error(fmt::format("map nested deeper than {} levels", kMaxNesting)); }

Result<wire::InterfaceMap> ToInterfaceMap(const json& map, Numbers numbers, int depth);

Result<wire::AnySupportedField> ToAnyField(const json& value, Numbers numbers, int depth) {
  wire::AnySupportedField field;
  switch (value.type()) {
    case json::value_t::object: {
      auto nested = ToInterfaceMap(value, numbers, depth + 1);
      if (!nested) {
        return Fail(nested.error());
      }
      *field.mutable_interface_map() = std::move(*nested);
      return field;
    }
    case json::value_t::number_float:
      field.set_dbl(value.get<double>());
      return field;
    case json::value_t::number_integer:
      if (numbers == Numbers::kAllDouble) {
        field.set_dbl(static_cast<double>(value.get<std::int64_t>()));
      } else {
        field.set_int_(value.get<std::int64_t>());
      }
      return field;
    case json::value_t::number_unsigned:
      if (numbers == Numbers::kAllDouble) {
        field.set_dbl(static_cast<double>(value.get<std::uint64_t>()));
        return field;
      }
      return Fail(UnsupportedVariable(value));
    case json::value_t::boolean:
      field.set_boolean(value.get<bool>());
      return field;
    case json::value_t::string:
      field.set_str(value.get_ref<const std::string&>());
      return field;
    default:
      return Fail(UnsupportedVariable(value));
  }
}

Result<wire::InterfaceMap> ToInterfaceMap(const json& map, Numbers numbers, int depth) {
  wire::InterfaceMap out;
  if (map.is_null()) {
    return out;
  }
  if (!map.is_object()) {
    return Fail(UnsupportedVariable(map));
  }
  if (depth > kMaxNesting) {
    return Fail(TooDeep());
  }
  auto& entries = *out.mutable_interface_map();
  for (const auto& [key, value] : map.items()) {
    auto field = ToAnyField(value, numbers, depth);
    if (!field) {
      return Fail(field.error());
    }
    entries[key] = std::move(*field);
  }
  return out;
}

Result<json> FromInterfaceMap(const wire::InterfaceMap& map, int depth);

Result<json> FromAnyField(const wire::AnySupportedField& field, int depth) {
  switch (field.fields_case()) {
    case wire::AnySupportedField::kDbl:
      return json(field.dbl());
    case wire::AnySupportedField::kBoolean:
      return json(field.boolean());
    case wire::AnySupportedField::kInterfaceMap: {
      auto nested = FromInterfaceMap(field.interface_map(), depth + 1);
      if (!nested) {
        return Fail("could not convert back the interface");
      }
      return std::move(*nested);
    }
    case wire::AnySupportedField::kStr:
      return json(field.str());
    case wire::AnySupportedField::kInt:
      return json(static_cast<std::int64_t>(field.int_()));
    case wire::AnySupportedField::FIELDS_NOT_SET:
      break;
  }
  return Fail("unsupported gRPC conversion <nil>");
}

Result<json> FromInterfaceMap(const wire::InterfaceMap& map, int depth) {
  if (depth > kMaxNesting) {
    return Fail(TooDeep());
  }
  json out = json::object();
  for (const auto& [key, value] : map.interface_map()) {
    auto converted = FromAnyField(value, depth);
    if (!converted) {
      return Fail(converted.error());
    }
    out[key] = std::move(*converted);
  }
  return out;
}

const json& QueryData(const types::TreelikeQuery& query) {
  static const json kEmpty = json::object();
  return query.Data ? *query.Data : kEmpty;
}

wire::SourceDefinition ToSourceDefinition(const types::SourceDefinitionPtr& definition, int depth) {
  wire::SourceDefinition out;
  if (!definition) {
    out.set_is_nil(true);
    return out;
  }
  out.set_schema(definition->Schema());
  for (auto& parent : definition->Parent()) {
    out.add_parent(std::move(parent));
  }
  out.set_hash(definition->Hash());
  if (definition->HasChildren()) {
    out.set_has_children(true);
    out.set_depth(definition->Depth());
    out.set_calculate_hash(definition->CalculateHash());
    auto& children = *out.mutable_child_definitions()->mutable_source_definition_map();
    if (depth < kMaxNesting) {
      for (const auto& [name, child] : definition->Children()) {
        children[name] = ToSourceDefinition(child, depth + 1);
      }
    }
  }
  return out;
}

}  // namespace

Result<wire::InterfaceMap> GrpcInterfacer(const json& map) { return ToInterfaceMap(map, Numbers::kTyped, 1); }

Result<wire::InterfaceMap> GrpcSettingsInterfacer(const json& map) {
  return ToInterfaceMap(map, Numbers::kAllDouble, 1);
}

Result<json> Interfacer(const wire::InterfaceMap& map) { return FromInterfaceMap(map, 1); }

Result<wire::TreelikeQuery> GrpcTreeLikeQueryMake(const types::TreelikeQuery& query) {
  auto data = GrpcInterfacer(QueryData(query));
  if (!data) {
    return Fail(data.error());
  }
  wire::TreelikeQuery out;
  out.set_type(query.Type);
  *out.mutable_data() = std::move(*data);
  return out;
}

Result<wire::Query> GrpcQueryMaker(const types::TreelikeQuery& query) {
  auto inner = GrpcTreeLikeQueryMake(query);
  if (!inner) {
    return Fail(inner.error());
  }
  wire::Query out;
  *out.mutable_query() = std::move(*inner);
  return out;
}

Result<types::TreelikeQuery> TreelikeQueryConverterFromGrpc(const wire::TreelikeQuery& query) {
  auto data = Interfacer(query.data());
  if (!data) {
    return Fail(data.error());
  }
  types::TreelikeQuery out;
  out.Type = static_cast<std::uint32_t>(query.type());
  out.Data = std::make_shared<const json>(std::move(*data));
  return out;
}

Result<types::TreelikeQuery> QueryConverterFromGrpc(const wire::Query& query) {
  return TreelikeQueryConverterFromGrpc(query.query());
}

wire::ServiceDefinition GrpcServiceDefinitionMaker(const types::CallableDefinitionPtr& definition) {
  wire::ServiceDefinition out;
  if (!definition) {
    out.set_is_nil(true);
    return out;
  }
  out.mutable_schema()->set_request_schema(definition->Schema.RequestSchema);
  out.mutable_schema()->set_response_schema(definition->Schema.ResponseSchema);
  for (const auto& child : definition->Children) {
    out.add_children(child);
  }
  out.set_hash(definition->Hash);
  return out;
}

wire::ServiceDefinitionMap GrpcServiceDefinitionMapMaker(const types::CallableDefinitions& definitions) {
  wire::ServiceDefinitionMap out;
  auto& entries = *out.mutable_service_definition_map();
  for (const auto& [name, definition] : definitions) {
    entries[name] = GrpcServiceDefinitionMaker(definition);
  }
  return out;
}

types::CallableDefinitionPtr ServiceDefinitionConverterFromGrpc(const wire::ServiceDefinition& definition) {
  if (definition.is_nil()) {
    return nullptr;
  }
  auto out = std::make_shared<types::CallableDefinition>();
  out->Schema.RequestSchema = definition.schema().request_schema();
  out->Schema.ResponseSchema = definition.schema().response_schema();
  out->Children.assign(definition.children().begin(), definition.children().end());
  out->Hash = definition.hash();
  return out;
}

types::CallableDefinitions ServiceDefinitionMapConverterFromGrpc(const wire::ServiceDefinitionMap& definitions) {
  types::CallableDefinitions out;
  for (const auto& [name, definition] : definitions.service_definition_map()) {
    out[name] = ServiceDefinitionConverterFromGrpc(definition);
  }
  return out;
}

void TimestampFromTime(types::TimePoint time, google::protobuf::Timestamp* out) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  out->set_seconds(seconds.count());
  out->set_nanos(static_cast<std::int32_t>((since - seconds).count()));
}

types::TimePoint TimeFromTimestamp(const google::protobuf::Timestamp& stamp) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of
  // the epoch. Seconds beyond that are held at its ends.
  constexpr std::int64_t kLimit = std::chrono::duration_cast<seconds>(types::TimePoint::duration::max()).count() - 1;
  const std::int64_t secs = std::clamp<std::int64_t>(stamp.seconds(), -kLimit, kLimit);
  const auto since = std::chrono::duration_cast<types::TimePoint::duration>(seconds(secs));
  return core::SaturatingAdd(types::TimePoint(since),
                             std::chrono::duration_cast<types::TimePoint::duration>(nanoseconds(stamp.nanos())));
}

wire::ServiceRequest GrpcServiceRequestMaker(const types::CallableRequest& request) {
  wire::ServiceRequest out;
  out.set_payload(request.Payload());
  out.set_tx_id(request.TxID());
  for (auto& [key, value] : request.Meta()) {
    (*out.mutable_meta())[key] = value;
  }
  TimestampFromTime(request.Created(), out.mutable_created());
  return out;
}

std::shared_ptr<types::CallableRequest> ServiceRequestConverterFromGrpc(types::TarvoURIPtr endpoint,
                                                                        const wire::ServiceRequest& request) {
  std::map<std::string, std::string> meta(request.meta().begin(), request.meta().end());
  return std::make_shared<types::DefaultCallableRequest>(std::move(endpoint), request.payload(), request.tx_id(),
                                                         std::move(meta), TimeFromTimestamp(request.created()));
}

wire::ServiceResponse GrpcServiceResponseMaker(const types::CallableResponse& response) {
  wire::ServiceResponse out;
  out.set_status(static_cast<std::uint64_t>(response.Status));
  out.set_msg(response.Msg);
  out.set_payload(response.Payload);
  out.set_tx_id(response.TxID);
  for (const auto& [key, value] : response.Meta) {
    (*out.mutable_meta())[key] = value;
  }
  TimestampFromTime(response.Created, out.mutable_created());
  return out;
}

types::CallableResponse ServiceResponseConverterFromGrpc(const wire::ServiceResponse& response) {
  types::CallableResponse out;
  out.Status = static_cast<types::CallableResultStatus>(static_cast<std::uint32_t>(response.status()));
  out.Msg = response.msg();
  out.Payload = response.payload();
  out.TxID = response.tx_id();
  out.Meta = std::map<std::string, std::string>(response.meta().begin(), response.meta().end());
  out.Created = TimeFromTimestamp(response.created());
  return out;
}

wire::SourceDefinition GrpcSourceDefinitionMaker(const types::SourceDefinitionPtr& definition) {
  return ToSourceDefinition(definition, 1);
}

wire::SourceDefinitionMap GrpcSourceDefinitionMapMaker(const types::SourceDefinitionMap& definitions) {
  wire::SourceDefinitionMap out;
  auto& entries = *out.mutable_source_definition_map();
  for (const auto& [name, definition] : definitions) {
    entries[name] = GrpcSourceDefinitionMaker(definition);
  }
  return out;
}

types::SourceDefinitionPtr SourceDefinitionConverterFromGrpc(const wire::SourceDefinition& definition) {
  if (definition.is_nil()) {
    return nullptr;
  }
  return std::make_shared<SourceDefinitionStruct>(
      definition.schema(), std::vector<std::string>(definition.parent().begin(), definition.parent().end()),
      definition.hash(), definition.has_children(), definition.depth());
}

types::SourceDefinitionMap SourceDefinitionMapConverterFromGrpc(const wire::SourceDefinitionMap& definitions) {
  types::SourceDefinitionMap out;
  for (const auto& [name, definition] : definitions.source_definition_map()) {
    out[name] = SourceDefinitionConverterFromGrpc(definition);
  }
  return out;
}

}  // namespace tarvo::conversionspb
