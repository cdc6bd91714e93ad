#pragma once
// Converters between the agent's own values and the conversion messages of
// the plug-in protocol, one for each direction.
//
// Dynamic values are JSON trees. Towards the wire an object becomes an
// InterfaceMap, a floating-point number `dbl`, a signed integer `int`, a
// boolean `boolean` and a text `str`; anything else (null, arrays, binary
// values, and the unsigned numbers the JSON reader makes of non-negative
// integers) fails with "unsupported variable <value>, type:(<JSON kind>)".
// Settings maps go through GrpcSettingsInterfacer instead, which sends every
// number as `dbl`, since a plug-in reads its settings as JSON does: every
// number a double. From the wire `int` always comes back as a 64-bit signed
// integer and `dbl` as a double.
//
// Nested maps and source definitions are converted at most kMaxNesting levels
// deep, which keeps every message a receiver can decode within the protocol
// buffers' recursion limit.
//
// The generated message classes are declared here only; callers include
// "conversionspb/tarvo_agent_shared_conversions.pb.h" themselves.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/error.h"

namespace google::protobuf {
class Timestamp;
}  // namespace google::protobuf

namespace agentkit::proto::conversionspb {
class AnySupportedField;
class InterfaceMap;
class Query;
class ServiceDefinition;
class ServiceDefinitionMap;
class ServiceRequest;
class ServiceResponse;
class SourceDefinition;
class SourceDefinitionMap;
class TreelikeQuery;
}  // namespace agentkit::proto::conversionspb

namespace tarvo::conversionspb {

namespace wire = ::agentkit::proto::conversionspb;

// How many maps deep a dynamic value, and how many levels of children a
// source definition, may nest.
inline constexpr int kMaxNesting = 30;

// ---------------------------------------------------------------------------
// Dynamic values

// An object of dynamic values as an InterfaceMap (a null tree reads as the
// empty object). The first value that cannot be carried fails the whole map.
Result<wire::InterfaceMap> GrpcInterfacer(const nlohmann::json& map);
// The same for a settings map: every JSON number travels as `dbl`.
Result<wire::InterfaceMap> GrpcSettingsInterfacer(const nlohmann::json& map);
// An InterfaceMap as a JSON object. A value with no member set fails with
// "unsupported gRPC conversion <nil>"; inside a nested map the failure reads
// "could not convert back the interface".
Result<nlohmann::json> Interfacer(const wire::InterfaceMap& map);

// ---------------------------------------------------------------------------
// Queries. A failure leaves the caller an empty query to go on with
// (value_or(wire::TreelikeQuery()) or value_or(types::TreelikeQuery())).

Result<wire::TreelikeQuery> GrpcTreeLikeQueryMake(const types::TreelikeQuery& query);
Result<wire::Query> GrpcQueryMaker(const types::TreelikeQuery& query);
// The query type is the low 32 bits of `type`.
Result<types::TreelikeQuery> TreelikeQueryConverterFromGrpc(const wire::TreelikeQuery& query);
Result<types::TreelikeQuery> QueryConverterFromGrpc(const wire::Query& query);

// ---------------------------------------------------------------------------
// Service definitions; a null definition travels as one with only is_nil set.

wire::ServiceDefinition GrpcServiceDefinitionMaker(const types::CallableDefinitionPtr& definition);
wire::ServiceDefinitionMap GrpcServiceDefinitionMapMaker(const types::CallableDefinitions& definitions);
// Null for a definition marked is_nil.
types::CallableDefinitionPtr ServiceDefinitionConverterFromGrpc(const wire::ServiceDefinition& definition);
// Entries marked is_nil stay, holding null.
types::CallableDefinitions ServiceDefinitionMapConverterFromGrpc(const wire::ServiceDefinitionMap& definitions);

// ---------------------------------------------------------------------------
// Service requests and responses. Times travel as Unix seconds and the
// nanosecond within the second.

void TimestampFromTime(types::TimePoint time, google::protobuf::Timestamp* out);
// The Unix epoch plus the seconds and nanoseconds (nanoseconds outside a
// second carried into the seconds); held at the clock's range.
types::TimePoint TimeFromTimestamp(const google::protobuf::Timestamp& stamp);

// The request without its endpoint.
wire::ServiceRequest GrpcServiceRequestMaker(const types::CallableRequest& request);
types::CallableResponse ServiceResponseConverterFromGrpc(const wire::ServiceResponse& response);
wire::ServiceResponse GrpcServiceResponseMaker(const types::CallableResponse& response);
std::shared_ptr<types::CallableRequest> ServiceRequestConverterFromGrpc(types::TarvoURIPtr endpoint,
                                                                        const wire::ServiceRequest& request);

// ---------------------------------------------------------------------------
// Source definitions

// The definition that SourceDefinitionConverterFromGrpc builds: schema,
// parent and hash as received, the depth only when it has children, and no
// children of its own (the received ones are not kept).
class SourceDefinitionStruct final : public types::SourceDefinition {
 public:
  SourceDefinitionStruct(std::string schema, std::vector<std::string> parent, std::string hash, bool has_children,
                         int depth)
      : schema_(std::move(schema)),
        parent_(std::move(parent)),
        hash_(std::move(hash)),
        has_children_(has_children),
        depth_(has_children ? depth : 0) {}

  // The received hash (field 6); the wire's calculate_hash is not kept.
  std::string CalculateHash() override { return hash_; }
  types::SourceDefinitionMap Children() override { return {}; }
  int Depth() override { return depth_; }
  bool HasChildren() override { return has_children_; }
  std::string Hash() override { return hash_; }
  std::vector<std::string> Parent() override { return parent_; }
  std::string Schema() override { return schema_; }
  void SetChildren(types::SourceDefinitionMap) override {}
  void SetHash(std::string hash) override { hash_ = std::move(hash); }
  void SetParent(std::vector<std::string> parent) override { parent_ = std::move(parent); }
  void SetSchema(std::string schema) override { schema_ = std::move(schema); }

 private:
  std::string schema_;
  std::vector<std::string> parent_;
  std::string hash_;
  bool has_children_;
  int depth_;
};

// Depth, calculate_hash and children only when the definition HasChildren;
// children deeper than kMaxNesting levels are left out.
wire::SourceDefinition GrpcSourceDefinitionMaker(const types::SourceDefinitionPtr& definition);
wire::SourceDefinitionMap GrpcSourceDefinitionMapMaker(const types::SourceDefinitionMap& definitions);
// Null for a definition marked is_nil, else a SourceDefinitionStruct.
types::SourceDefinitionPtr SourceDefinitionConverterFromGrpc(const wire::SourceDefinition& definition);
types::SourceDefinitionMap SourceDefinitionMapConverterFromGrpc(const wire::SourceDefinitionMap& definitions);

}  // namespace tarvo::conversionspb
