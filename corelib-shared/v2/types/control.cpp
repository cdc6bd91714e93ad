#include "corelib-shared/v2/types/control.h"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/types/uri.h"
#include "corelib-shared/v2/types/control_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::types {
namespace {

std::string MetaText(const std::map<std::string, std::string>& meta) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : meta) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string ControlMessageText(const ControlMessage& m) {
  const TarvoURIPtr endpoint = m.Endpoint();
  return fmt::format("{{payload: {}, meta: {}, created: {}, endpoint: {}, txID: {}}}", m.Payload(), MetaText(m.Meta()),
                     time::FormatRFC3339Nano(m.Created()), endpoint ? endpoint->ToCanonical() : std::string(),
                     m.TxID());
}

// The message layer's control message: every accessor returns a copy.
class controlMessageData final : public ControlMessage {
 public:
  controlMessageData(std::string payload, std::map<std::string, std::string> meta, TimePoint created, TarvoURI endpoint,
                     std::string tx_id)
      : payload_(std::move(payload)),
        meta_(std::move(meta)),
        created_(created),
        endpoint_(std::move(endpoint)),
        tx_id_(std::move(tx_id)) {}

  TimePoint Created() const override { return created_; }
  TarvoURIPtr Endpoint() const override { return std::make_shared<TarvoURI>(endpoint_.Copy()); }
  std::map<std::string, std::string> Meta() const override { return meta_; }
  std::string Payload() const override { return payload_; }
  std::string String() const override { return ControlMessageText(*this); }
  std::string TxID() const override { return tx_id_; }

 private:
  std::string payload_;
  std::map<std::string, std::string> meta_;
  TimePoint created_;
  TarvoURI endpoint_;
  std::string tx_id_;
};

// The agent's own control message: shares its endpoint with its creator.
// The absent message (present_ false) answers with empty values.
class agentControlMessageData final : public ControlMessage {
 public:
  agentControlMessageData() = default;
  agentControlMessageData(std::string payload, std::map<std::string, std::string> meta, TimePoint created,
                          TarvoURIPtr endpoint, std::string tx_id)
      : present_(true),
        payload_(std::move(payload)),
        meta_(std::move(meta)),
        created_(created),
        endpoint_(endpoint ? std::move(endpoint) : std::make_shared<TarvoURI>()),
        tx_id_(std::move(tx_id)) {}

  TimePoint Created() const override { return present_ ? created_ : time::Now(); }
  TarvoURIPtr Endpoint() const override { return present_ ? endpoint_ : std::make_shared<TarvoURI>(); }
  std::map<std::string, std::string> Meta() const override {
    return present_ ? meta_ : std::map<std::string, std::string>{};
  }
  std::string Payload() const override { return present_ ? payload_ : std::string(); }
  std::string String() const override { return ControlMessageText(*this); }
  std::string TxID() const override { return present_ ? tx_id_ : std::string(); }

 private:
  bool present_ = false;
  std::string payload_;
  std::map<std::string, std::string> meta_;
  TimePoint created_{};
  TarvoURIPtr endpoint_;
  std::string tx_id_;
};

TarvoURI FromFirstGeneration(const v1::TarvoURI& u) {
  TarvoURI out;
  out.Scheme = u.Scheme;
  out.Authority = u.Authority;
  out.Path.Project = u.Path.Project;
  out.Path.Callsign = u.Path.Callsign;
  out.Path.Subsystem = u.Path.Subsystem;
  out.Path.Component = u.Path.Component;
  out.Path.Topic = u.Path.Topic;
  if (u.Query.has_value()) {
    out.Query = QueryMap(u.Query->begin(), u.Query->end());
  }
  return out;
}

}  // namespace

std::shared_ptr<ControlMessage> NewControlMessage(std::string payload, std::map<std::string, std::string> meta,
                                                  const TarvoURI& endpoint, std::string tx_id) {
  return std::make_shared<controlMessageData>(std::move(payload), std::move(meta), time::Now(), endpoint.Copy(),
                                              std::move(tx_id));
}

std::shared_ptr<ControlMessage> NewControlMessageAtTimeFromTopic(std::string payload,
                                                                 std::map<std::string, std::string> meta,
                                                                 TimePoint created, std::string_view destination,
                                                                 std::string tx_id) {
  TarvoURI endpoint;
  if (auto parsed = v1::URIBuilder().FromCanonical(destination)) {
    endpoint = FromFirstGeneration(*parsed);
  } else {
    endpoint.Path.Topic = std::string(destination);
  }
  return std::make_shared<controlMessageData>(std::move(payload), std::move(meta), created, std::move(endpoint),
                                              std::move(tx_id));
}

namespace agent {

std::shared_ptr<ControlMessage> NewControlMessage(std::string payload, std::map<std::string, std::string> meta,
                                                  TarvoURIPtr endpoint, std::string tx_id) {
  return std::make_shared<agentControlMessageData>(std::move(payload), std::move(meta), time::Now(),
                                                   std::move(endpoint), std::move(tx_id));
}

std::shared_ptr<ControlMessage> NilControlMessage() { return std::make_shared<agentControlMessageData>(); }

}  // namespace agent

std::shared_ptr<DefaultCallableRequest> NewCallableRequest(const DefaultCallableRequest& request) {
  return std::make_shared<DefaultCallableRequest>(request.Endpoint(), request.Payload(), request.TxID(), request.Meta(),
                                                  request.Created());
}

CommandStatusReport ReportCommandStatus(std::uint32_t status) {
  using K = CommandStatusReport;
  switch (status) {
    case CommandStatusReceived: return {K::kAck, "RECEIVED", ""};
    case CommandStatusInProgress: return {K::kAck, "PROGRESS", ""};
    case CommandStatusReturn: return {K::kReturn, "", ""};
    case CommandStatusCancelled: return {K::kResult, "CANCELLED", ""};
    case CommandStatusSuccess: return {K::kResult, "COMPLETE_SUCCESS", ""};
    case CommandStatusError: return {K::kResult, "COMPLETE_ERROR", ""};
    case CommandStatusTimedOut: return {K::kResult, "TIMED_OUT", ""};
    case CommandStatusRejectedID: return {K::kResult, "REJECTED_ID", ""};
    case CommandStatusRejectedParams:
    case CommandStatusRejectedParamsInvalid: return {K::kResult, "REJECTED_PARAMS", ""};
    case CommandStatusFatal: return {K::kResult, "FATAL", ""};
    default: return {K::kResult, "FATAL", "unhandled command response status"};
  }
}

// ---------------------------------------------------------------------------
// JSON

namespace internal {

std::string EncodeBase64(std::string_view bytes) { return strings::Base64Encode(bytes); }

Result<std::string> DecodeBase64(std::string_view text) { return strings::Base64Decode(text); }

}  // namespace internal

nlohmann::ordered_json CallableRequestToJSON(const CallableRequest& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const TarvoURIPtr endpoint = request.Endpoint();
  j["endpoint"] = endpoint ? nlohmann::ordered_json::parse(ToJSON(*endpoint)) : nlohmann::ordered_json(nullptr);
  j["payload"] = internal::EncodeBase64(request.Payload());
  j["txid"] = request.TxID();
  j["meta"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : request.Meta()) {
    j["meta"][k] = v;
  }
  j["created"] = time::FormatRFC3339Nano(request.Created());
  return j;
}

void to_json(nlohmann::json& j, const CallableSchema& schema) {
  j = nlohmann::json{{"request", schema.RequestSchema}, {"response", schema.ResponseSchema}};
}

void from_json(const nlohmann::json& j, CallableSchema& schema) {
  schema = CallableSchema{};
  if (auto it = j.find("request"); it != j.end() && !it->is_null()) schema.RequestSchema = it->get<std::string>();
  if (auto it = j.find("response"); it != j.end() && !it->is_null()) schema.ResponseSchema = it->get<std::string>();
}

void to_json(nlohmann::json& j, const CallableDefinition& definition) {
  j = nlohmann::json::object();
  j["schema"] = definition.Schema;
  j["children"] = definition.Children.empty() ? nlohmann::json(nullptr) : nlohmann::json(definition.Children);
  j["hash"] = definition.Hash;
}

void from_json(const nlohmann::json& j, CallableDefinition& definition) {
  definition = CallableDefinition{};
  if (auto it = j.find("schema"); it != j.end() && !it->is_null()) definition.Schema = it->get<CallableSchema>();
  if (auto it = j.find("children"); it != j.end() && !it->is_null()) {
    definition.Children = it->get<std::vector<std::string>>();
  }
  if (auto it = j.find("hash"); it != j.end() && !it->is_null()) definition.Hash = it->get<std::string>();
}

void to_json(nlohmann::json& j, const TreelikeQuery& query) {
  j = nlohmann::json::object();
  j["type"] = query.Type;
  j["data"] = query.Data ? *query.Data : nlohmann::json(nullptr);
}

void from_json(const nlohmann::json& j, TreelikeQuery& query) {
  query = TreelikeQuery{};
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) query.Type = it->get<std::uint32_t>();
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw nlohmann::json::type_error::create(302, "data must be an object", &*it);
    }
    query.Data = std::make_shared<const nlohmann::json>(*it);
  }
}

}  // namespace tarvo::types
