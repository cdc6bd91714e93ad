#include "internal/dji/functions/raw/raw.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/dji/messaging/v1/messages/messages.h"
#include "internal/dji/messaging/v1/types/types.h"
#include "internal/dji/shared/whole_number.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::dji::raw {

namespace {

using ordered = nlohmann::ordered_json;

constexpr const char* kDrcUp = "raw/drc/up";
constexpr const char* kEventsDock = "raw/events/dock";
constexpr const char* kEventsAircraft = "raw/events/aircraft";
constexpr const char* kOsdDock = "raw/osd/dock";
constexpr const char* kOsdAircraft = "raw/osd/aircraft";
constexpr const char* kRequests = "raw/requests";
constexpr const char* kStateDock = "raw/state/dock";
constexpr const char* kStateAircraft = "raw/state/aircraft";
constexpr const char* kStatus = "raw/status";
constexpr const char* kTopics[] = {kDrcUp,  kEventsDock,     kEventsAircraft, kOsdDock, kOsdAircraft,
                                   kRequests, kStateDock, kStateAircraft, kStatus};

constexpr const char* kDrcDownService = "raw/drc/down";
constexpr const char* kPropertySetService = "raw/property/set";
constexpr const char* kServicesService = "raw/services";

// Raw JSON text as a tree that keeps its members' order (null when the text
// is not JSON, which the router never lets through).
ordered Tree(const messages::RawJson& text) { return ordered::parse(text, nullptr, false, false); }

// A forwarded record: encoded only when a subscriber's codec asks for it.
class Record : public tarvo::types::PayloadObject, public tarvo::types::OrderedEncoder {
 public:
  Result<nlohmann::json> ToJSONValue() const override { return nlohmann::json(Build()); }
  Result<tarvo::types::Bytes> EncodeOrderedJSON() const override { return Build().dump(); }
  Result<tarvo::types::Bytes> EncodeOrderedCBOR() const override {
    auto bytes = ordered::to_cbor(Build());
    return tarvo::types::Bytes(bytes.begin(), bytes.end());
  }

 protected:
  virtual ordered Build() const = 0;
  static ordered HeaderTree(const messages::Header& h) {
    ordered out = ordered::object();
    out["tid"] = h.TaskID;
    out["bid"] = h.BusinessID;
    out["timestamp"] = h.Timestamp;
    out["gateway"] = h.GatewaySN;
    return out;
  }
};

class DataRecord final : public Record {
 public:
  DataRecord(messages::Header header, messages::Data data) : header_(std::move(header)), data_(std::move(data)) {}

 private:
  ordered Build() const override {
    ordered out = HeaderTree(header_);
    out["data"] = data_ ? ordered(*data_) : ordered::object();
    return out;
  }
  messages::Header header_;
  messages::Data data_;  // shared with the router, never changed
};

class EventRecord final : public Record {
 public:
  explicit EventRecord(const messages::Event& e) : event_(e) {}

 private:
  ordered Build() const override {
    ordered out = HeaderTree(event_.header);
    out["need_reply"] = event_.NeedReply;
    out["method"] = types::String(event_.Method);
    out["data"] = Tree(event_.Data);
    return out;
  }
  messages::Event event_;
};

class RequestRecord final : public Record {
 public:
  explicit RequestRecord(const messages::Request& r) : request_(r) {}

 private:
  ordered Build() const override {
    ordered out = HeaderTree(request_.header);
    out["method"] = types::String(request_.Method);
    out["data"] = Tree(request_.Data);
    return out;
  }
  messages::Request request_;
};

class DrcRecord final : public Record {
 public:
  explicit DrcRecord(const messages::DrcUp& d) : method_(d.Method), data_(d.Data), seq_(d.Seq) {}

 private:
  ordered Build() const override {
    ordered out = ordered::object();
    out["method"] = types::String(method_);
    out["data"] = Tree(data_);
    out["seq"] = seq_;
    return out;
  }
  types::DrcType method_;
  messages::RawJson data_;
  std::int32_t seq_;
};

// The topology with every device's secret and nonce: for the platform only.
class StatusRecord final : public Record {
 public:
  StatusRecord(messages::Header header, types::StatusType method, std::shared_ptr<const messages::StatusData> data)
      : header_(std::move(header)), method_(method), data_(std::move(data)) {}

 private:
  static ordered Device(const messages::DeviceStatus& d) {
    ordered out = ordered::object();
    out["type"] = d.Type;
    out["sub_type"] = d.SubType;
    out["device_secret"] = d.Secret;
    out["nonce"] = d.Nonce;
    out["version"] = d.Version;
    return out;
  }
  ordered Build() const override {
    ordered out = HeaderTree(header_);
    out["method"] = types::String(method_);
    ordered data = data_ ? Device(*data_) : Device(messages::DeviceStatus{});
    ordered subs = ordered::array();
    if (data_) {
      for (const messages::SubDeviceStatus& s : data_->SubDevices) {
        ordered sub = Device(s);
        sub["sn"] = s.SerialNumber;
        sub["index"] = s.Index;
        subs.push_back(std::move(sub));
      }
    }
    data["sub_devices"] = std::move(subs);
    out["data"] = std::move(data);
    return out;
  }
  messages::Header header_;
  types::StatusType method_;
  std::shared_ptr<const messages::StatusData> data_;
};

// The text of the top-level member key of a JSON object text, exactly as it
// stands there; nothing when the object lacks it. The text is valid JSON
// (checked by the caller), so the scan only has to find the member's ends.
std::optional<std::string> MemberText(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
  };
  // Past the string starting at i; its raw text (escapes as written).
  auto skip_string = [&]() -> std::string_view {
    const std::size_t start = ++i;
    while (i < text.size() && text[i] != '"') {
      i += text[i] == '\\' ? 2 : 1;
    }
    std::string_view s = text.substr(start, i - start);
    ++i;
    return s;
  };
  auto is_end = [](char c) { return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto skip_value = [&] {
    if (i >= text.size()) {
      return;
    }
    if (text[i] == '"') {
      skip_string();
      return;
    }
    if (text[i] != '{' && text[i] != '[') {
      while (i < text.size() && !is_end(text[i])) {
        ++i;
      }
      return;
    }
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        skip_string();
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return;
      }
    }
  };
  skip_ws();
  if (i >= text.size() || text[i] != '{') {
    return std::nullopt;
  }
  ++i;
  std::optional<std::string> found;
  while (true) {
    skip_ws();
    if (i >= text.size() || text[i] != '"') {
      return found;
    }
    const std::string_view name = skip_string();
    skip_ws();
    ++i;  // ':'
    skip_ws();
    const std::size_t start = i;
    skip_value();
    // A key written with escapes is compared as written; the later of two
    // equal keys wins, as for the decoder.
    if (name == key) {
      found = std::string(text.substr(start, i - start));
    }
    skip_ws();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    return found;
  }
}

// "raw/drc/down": a DRC message to publish.
struct DrcParams {
  types::DrcType Method = types::DrcType::kUnknown;
  std::int32_t Seq = 0;
  messages::RawJson Data = "null";
};

// "raw/services": a dock service method and its data as received.
struct CallServiceRequest {
  types::ServiceType Method = types::ServiceType::kUnknown;
  messages::RawJson Data;
};

// The payload as a JSON object (nesting bounded before parsing); "failed to
// unmarshal request: ..." when it is none.
Result<nlohmann::json> ParseObject(std::string_view payload) {
  auto read = canonical_json::Parse(payload);
  if (!read) {
    return Fail(Error("invalid JSON"), "failed to unmarshal request");
  }
  nlohmann::json j = std::move(*read);
  if (!j.is_object()) {
    return Fail(Error("the parameter is not an object"), "failed to unmarshal request");
  }
  return j;
}

Result<std::string> MethodName(const nlohmann::json& j) {
  auto it = j.find("method");
  if (it == j.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail(Error("\"method\" is not a string"), "failed to unmarshal request");
  }
  return it->get<std::string>();
}

// The request object and its method, refused as ParseObject and MethodName
// refuse them.
Result<std::pair<nlohmann::json, std::string>> ObjectAndMethod(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j) {
    return Fail(std::move(j.error()));
  }
  auto method = MethodName(*j);
  if (!method) {
    return Fail(std::move(method.error()));
  }
  return std::make_pair(std::move(*j), std::move(*method));
}

Result<DrcParams> DecodeDrc(std::string_view payload) {
  auto read = ObjectAndMethod(payload);
  if (!read) {
    return Fail(std::move(read.error()));
  }
  const auto& [j, method] = *read;
  DrcParams out;
  out.Method = types::DrcTypeFromString(method);
  if (auto it = j.find("seq"); it != j.end() && !it->is_null()) {
    auto seq = it->is_number_integer() ? shared::WholeNumber<std::int32_t>(*it) : Result<std::int32_t>(Fail("no integer"));
    if (!seq) {
      return Fail(Error("\"seq\" is not a 32-bit integer"), "failed to unmarshal request");
    }
    out.Seq = *seq;
  }
  if (auto data = MemberText(payload, "data")) {
    out.Data = std::move(*data);
  }
  return out;
}

Result<messages::PropertySetData> DecodePropertySet(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j) {
    return Fail(std::move(j.error()));
  }
  messages::PropertySetData out;
  if (auto it = j->find("name"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail(Error("\"name\" is not a list of texts"), "failed to unmarshal request");
    }
    for (const auto& e : *it) {
      if (!e.is_string()) {
        return Fail(Error("\"name\" is not a list of texts"), "failed to unmarshal request");
      }
      out.Name.push_back(e.get<std::string>());
    }
  }
  // An absent or null value stays absent: the router refuses it.
  if (auto it = j->find("value"); it != j->end() && !it->is_null()) {
    out.Value = MemberText(payload, "value").value_or(it->dump());
  }
  return out;
}

Result<CallServiceRequest> DecodeCallService(std::string_view payload) {
  auto read = ObjectAndMethod(payload);
  if (!read) {
    return Fail(std::move(read.error()));
  }
  const auto& [j, method] = *read;
  CallServiceRequest out;
  out.Method = types::ServiceTypeFromString(method);
  if (auto data = MemberText(payload, "data")) {
    out.Data = std::move(*data);
  }
  return out;
}

class ManagerImp final : public Manager {
 public:
  ManagerImp(logging::Logger log, std::shared_ptr<shared::Component> cmpt)
      : log_(std::move(log)), cmpt_(std::move(cmpt)) {}

  void ForwardAircraftEvent(const messages::Event& msg) override { Send(kEventsAircraft, [&] {
    return std::make_shared<EventRecord>(msg);
  }); }
  void ForwardAircraftOsd(const messages::Osd& msg) override { SendData(kOsdAircraft, msg.header, msg.Data); }
  void ForwardAircraftState(const messages::State& msg) override { SendData(kStateAircraft, msg.header, msg.Data); }
  void ForwardDockEvent(const messages::Event& msg) override {
    Send(kEventsDock, [&] { return std::make_shared<EventRecord>(msg); });
  }
  void ForwardDockOsd(const messages::Osd& msg) override { SendData(kOsdDock, msg.header, msg.Data); }
  void ForwardDockState(const messages::State& msg) override { SendData(kStateDock, msg.header, msg.Data); }
  void ForwardDrcUp(const messages::DrcUp& msg) override {
    Send(kDrcUp, [&] { return std::make_shared<DrcRecord>(msg); });
  }
  void ForwardRequest(const messages::Request& msg) override {
    Send(kRequests, [&] { return std::make_shared<RequestRecord>(msg); });
  }
  void ForwardStatus(const messages::Status& msg) override {
    Send(kStatus, [&] { return std::make_shared<StatusRecord>(msg.header, msg.Method, msg.Data); });
  }

  void Start(const Context& ctx, std::shared_ptr<router::Router> router) override {
    log_.debug("starting manager...");
    for (const char* topic : kTopics) {
      cmpt_->DefineTelemetry(topic, false);
    }
    DefineServices(router);
    log_.debug("manager started");
    ctx.wait();
    log_.debug("stopping manager...");
    for (const char* name : {kServicesService, kPropertySetService, kDrcDownService}) {
      cmpt_->RemoveService(name);
    }
    for (auto it = std::rbegin(kTopics); it != std::rend(kTopics); ++it) {
      cmpt_->RemoveTelemetry(*it);
    }
    log_.debug("manager stopped");
  }

 private:
  // The record is made only when the topic has a subscriber.
  template <class Make>
  void Send(const char* topic, Make make) {
    if (!cmpt_->CheckForTopicSubscribers(topic)) {
      return;
    }
    cmpt_->SendTelemetryObject(topic, make());
  }
  void SendData(const char* topic, const messages::Header& header, const messages::Data& data) {
    Send(topic, [&] { return std::make_shared<DataRecord>(header, data); });
  }

  void DefineServices(const std::shared_ptr<router::Router>& router) {
    using schema::JsonArray;
    using schema::JsonInt;
    using schema::JsonObject;
    using schema::JsonString;
    auto drc_schema = std::make_shared<JsonObject>(JsonObject()
                                                       .WithProperty("method", JsonString())
                                                       .WithProperty("seq", JsonInt())
                                                       .WithProperty("data", JsonObject()));
    using integration::OperationCall;
    cmpt_->DefineService(kDrcDownService, false, drc_schema, nullptr,
                         integration::OperationService(log_, "publish DRC", [router](const OperationCall& op) {
                           auto p = op.Param(DecodeDrc);
                           if (!p) {
                             return;
                           }
                           op.Run([&](const Context& ctx) { return router->PublishDrc(ctx, p->Method, p->Seq, p->Data); });
                         }));
    auto set_schema = std::make_shared<JsonObject>(
        JsonObject()
            .WithProperty("name", JsonArray<std::string>().WithItems(JsonString()))
            .WithProperty("value", JsonObject()));
    cmpt_->DefineService(kPropertySetService, false, set_schema, nullptr,
                         integration::OperationService(log_, "set property", [router](const OperationCall& op) {
                           auto p = op.Param(DecodePropertySet);
                           if (!p) {
                             return;
                           }
                           op.Run([&](const Context& ctx) { return router->SetProperty(ctx, *p); });
                         }));
    auto call_schema = std::make_shared<JsonObject>(
        JsonObject().WithProperty("method", JsonString()).WithProperty("data", JsonObject()));
    cmpt_->DefineService(kServicesService, false, call_schema, nullptr,
                         integration::OperationService(log_, "call service", [router](const OperationCall& op) {
                           auto p = op.Param(DecodeCallService);
                           if (!p) {
                             return;
                           }
                           op.Run([&](const Context& ctx) { return router->CallService(ctx, p->Method, p->Data); },
                                  integration::Verbatim);
                         }));
  }

  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
};

}  // namespace

std::shared_ptr<Manager> New(logging::Logger log, std::shared_ptr<shared::Component> cmpt) {
  return std::make_shared<ManagerImp>(std::move(log), std::move(cmpt));
}

}  // namespace tarvo::dji::raw
