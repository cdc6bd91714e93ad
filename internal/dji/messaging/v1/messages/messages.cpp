#include "internal/dji/messaging/v1/messages/messages.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/dji/shared/payload_log.h"
#include "internal/dji/shared/whole_number.h"

namespace tarvo::dji::messages {

const ErrorKind ErrorUnknownType("unknown message type");
const ErrorKind ErrorUnknownMethod("unknown method");

namespace {

using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

// A raw JSON text as a value to embed; an empty text is null.
tarvo::Result<Ordered> Embed(std::string_view raw) {
  if (raw.empty()) {
    return Ordered(nullptr);
  }
  Ordered value = Ordered::parse(raw, nullptr, false);
  if (value.is_discarded()) {
    return Fail("invalid raw JSON value");
  }
  return value;
}

Ordered HeaderJson(const Header& h) {
  Ordered out = Ordered::object();
  out["tid"] = h.TaskID;
  out["bid"] = h.BusinessID;
  out["timestamp"] = h.Timestamp;
  out["gateway"] = h.GatewaySN;
  return out;
}

std::string Dump(const Ordered& value) { return canonical_json::LenientDump(value); }

// Reads a member of the expected JSON kind; a missing member or one of
// another kind leaves the target as it is.
void ReadText(const Json& obj, const char* key, std::string& out) {
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) {
    out = it->get<std::string>();
  }
}

template <class Int>
tarvo::Status ReadInt(const Json& obj, const char* key, Int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_number()) {
    return Fail("json: cannot read {} of type {} as a number", key, it->type_name());
  }
  auto value = shared::WholeNumber<Int>(*it);
  if (!value) {
    return Fail("json: cannot read {} as an integer: {}", key, value.error().what());
  }
  out = *value;
  return Ok();
}

tarvo::Status ReadHeader(const Json& obj, Header& h) {
  ReadText(obj, "tid", h.TaskID);
  ReadText(obj, "bid", h.BusinessID);
  ReadText(obj, "gateway", h.GatewaySN);
  return ReadInt(obj, "timestamp", h.Timestamp);
}

std::string RawMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string("null") : canonical_json::LenientDump(*it);
}

// The method text of the kind's table; a method that is no string is an
// error, as in any typed reading of it.
tarvo::Result<std::string> MethodText(const Json& obj) {
  auto it = obj.find("method");
  if (it == obj.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("json: cannot read method of type {} as a string", it->type_name());
  }
  return it->get<std::string>();
}

Data ObjectData(const Json& obj) {
  auto it = obj.find("data");
  if (it == obj.end() || !it->is_object()) {
    return std::make_shared<const Json>(Json::object());
  }
  return std::make_shared<const Json>(*it);
}

tarvo::Status ReadDevice(const Json& obj, DeviceStatus& d) {
  ReadText(obj, "device_secret", d.Secret);
  ReadText(obj, "nonce", d.Nonce);
  if (auto s = ReadInt(obj, "type", d.Type); !s) {
    return s;
  }
  if (auto s = ReadInt(obj, "sub_type", d.SubType); !s) {
    return s;
  }
  return ReadInt(obj, "version", d.Version);
}

tarvo::Result<std::shared_ptr<StatusData>> ReadStatusData(const Json& obj) {
  auto data = std::make_shared<StatusData>();
  auto it = obj.find("data");
  if (it == obj.end() || it->is_null()) {
    return data;
  }
  if (!it->is_object()) {
    return Fail("json: status data must be an object");
  }
  if (auto s = ReadDevice(*it, *data); !s) {
    return Fail(std::move(s.error()));
  }
  if (auto subs = it->find("sub_devices"); subs != it->end() && subs->is_array()) {
    for (const Json& sub : *subs) {
      if (!sub.is_object()) {
        return Fail("json: sub device must be an object");
      }
      SubDeviceStatus d;
      if (auto s = ReadDevice(sub, d); !s) {
        return Fail(std::move(s.error()));
      }
      ReadText(sub, "sn", d.SerialNumber);
      ReadText(sub, "index", d.Index);
      data->SubDevices.push_back(std::move(d));
    }
  }
  return data;
}

tarvo::Status NestPath(const std::vector<std::string>& path, Ordered leaf, Ordered& out) {
  if (path.empty()) {
    return Fail("no property name");
  }
  for (const std::string& element : path) {
    if (element.empty()) {
      return Fail("empty property name");
    }
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    Ordered outer = Ordered::object();
    outer[*it] = std::move(leaf);
    leaf = std::move(outer);
  }
  out = std::move(leaf);
  return Ok();
}

tarvo::Result<PropertySetReplyData> ReadPropertySetReply(const Json& data) {
  PropertySetReplyData out;
  const Json* at = &data;
  while (true) {
    if (!at->is_object()) {
      return Fail("json: property-set reply value must be an object, got {}", at->type_name());
    }
    if (at->size() > 1) {
      return Fail("several properties found");
    }
    if (at->empty()) {
      return Fail("no property found");
    }
    const auto it = at->begin();
    if (it.key().empty()) {
      return Fail("empty property name");
    }
    if (it.key() == "result") {
      if (!it->is_number()) {
        return Fail("result is not a number");
      }
      auto result = shared::WholeNumber<jobs::Result>(*it, shared::Fraction::kTruncate);
      if (!result) {
        return Fail("json: cannot read result as an integer: {}", result.error().what());
      }
      out.Result = *result;
      return out;
    }
    out.Name.push_back(it.key());
    at = &it.value();
  }
}

template <class Record>
void SetMethod(Record& record, const std::string& text);
template <>
void SetMethod(Event& r, const std::string& t) { r.Method = types::EventTypeFromString(t); }
template <>
void SetMethod(Request& r, const std::string& t) { r.Method = types::RequestTypeFromString(t); }
template <>
void SetMethod(ServiceReply& r, const std::string& t) { r.Method = types::ServiceTypeFromString(t); }
template <>
void SetMethod(Status& r, const std::string& t) { r.Method = types::StatusTypeFromString(t); }
template <>
void SetMethod(DrcUp& r, const std::string& t) { r.Method = types::DrcTypeFromString(t); }
template <>
void SetMethod(DrcDown& r, const std::string& t) { r.Method = types::DrcTypeFromString(t); }

template <class Record>
tarvo::Result<std::shared_ptr<Message>> ReadDrc(const Json& obj) {
  auto record = std::make_shared<Record>();
  auto method = MethodText(obj);
  if (!method) {
    return Fail(std::move(method.error()));
  }
  SetMethod(*record, *method);
  record->Data = RawMember(obj, "data");
  if (auto s = ReadInt(obj, "seq", record->Seq); !s) {
    return Fail(std::move(s.error()));
  }
  if (record->Method == types::DrcType::kUnknown) {
    return Fail(ErrorUnknownMethod);
  }
  return record;
}

// An event or request: its header, then what more reads (the members of its
// own kind), its method and its raw data. A method this side does not know
// is ErrorUnknownMethod.
template <class Record, class More>
tarvo::Result<std::shared_ptr<Message>> ReadCall(const Json& obj, const std::string& method, More more) {
  auto record = std::make_shared<Record>();
  if (auto s = ReadHeader(obj, record->header); !s) {
    return Fail(std::move(s.error()));
  }
  if (auto s = more(*record); !s) {
    return Fail(std::move(s.error()));
  }
  SetMethod(*record, method);
  record->Data = RawMember(obj, "data");
  if (record->Method == decltype(record->Method)::kUnknown) {
    return Fail(ErrorUnknownMethod);
  }
  return record;
}

}  // namespace

tarvo::Result<std::string> DrcDown::Marshal() const {
  auto data = Embed(Data);
  if (!data) {
    return Fail(std::move(data.error()));
  }
  Ordered out = Ordered::object();
  out["method"] = std::string(types::String(Method));
  out["data"] = std::move(*data);
  out["seq"] = Seq;
  return Dump(out);
}

tarvo::Result<std::string> EventReply::Marshal() const {
  Ordered out = HeaderJson(header);
  out["method"] = std::string(types::String(Method));
  out["data"] = Ordered{{"result", Result}};
  return Dump(out);
}

tarvo::Result<std::string> MarshalPropertySetData(const PropertySetData& data) {
  if (!data.Value) {
    return Fail("no property value");
  }
  auto value = Embed(*data.Value);
  if (!value) {
    return Fail(std::move(value.error()));
  }
  Ordered nested;
  if (auto s = NestPath(data.Name, std::move(*value), nested); !s) {
    return Fail(std::move(s.error()));
  }
  return Dump(nested);
}

tarvo::Result<std::string> MarshalPropertySetReplyData(const PropertySetReplyData& data) {
  Ordered nested;
  if (auto s = NestPath(data.Name, Ordered{{"result", data.Result}}, nested); !s) {
    return Fail(std::move(s.error()));
  }
  return Dump(nested);
}

tarvo::Result<PropertySetReplyData> UnmarshalPropertySetReplyData(std::string_view json) {
  if (!shared::WithinNesting(json)) {
    return Fail("json: nesting too deep");
  }
  const Json value = canonical_json::ParseOrDiscarded(json);
  if (value.is_discarded()) {
    return Fail("json: invalid property-set reply data");
  }
  return ReadPropertySetReply(value);
}

tarvo::Result<std::string> PropertySet::Marshal() const {
  auto data = MarshalPropertySetData(Data);
  if (!data) {
    return Fail(std::move(data.error()));
  }
  Ordered out = HeaderJson(header);
  out["data"] = Ordered::parse(*data);
  return Dump(out);
}

tarvo::Result<std::string> RequestReply::Marshal() const {
  auto data = Embed(Data);
  if (!data) {
    return Fail(std::move(data.error()));
  }
  Ordered out = HeaderJson(header);
  out["method"] = std::string(types::String(Method));
  out["data"] = std::move(*data);
  return Dump(out);
}

tarvo::Result<std::string> MarshalRequestReplyData(const RequestReplyDataWithResult& data) {
  auto output = Embed(data.Output);
  if (!output) {
    return Fail(std::move(output.error()));
  }
  Ordered out = Ordered::object();
  out["result"] = data.Result;
  out["output"] = std::move(*output);
  return Dump(out);
}

tarvo::Result<std::string> Service::Marshal() const {
  auto data = Embed(Data);
  if (!data) {
    return Fail(std::move(data.error()));
  }
  Ordered out = HeaderJson(header);
  out["method"] = std::string(types::String(Method));
  out["data"] = std::move(*data);
  return Dump(out);
}

tarvo::Result<std::string> StatusReply::Marshal() const {
  Ordered out = HeaderJson(header);
  out["method"] = std::string(types::String(Method));
  out["data"] = Ordered{{"result", Result}};
  return Dump(out);
}

tarvo::Result<std::shared_ptr<Message>> Parse(types::MessageType type, std::string_view payload) {
  using types::MessageType;
  switch (type) {
    case MessageType::kDrcDown:
    case MessageType::kDrcUp:
    case MessageType::kEvents:
    case MessageType::kOsd:
    case MessageType::kPropertySetReply:
    case MessageType::kRequests:
    case MessageType::kServicesReply:
    case MessageType::kState:
    case MessageType::kStatus:
      break;
    default:
      return Fail(ErrorUnknownType);
  }
  if (!shared::WithinNesting(payload)) {
    return Fail("json: payload nests deeper than {} levels", shared::kMaxPayloadNesting);
  }
  const Json obj = canonical_json::ParseOrDiscarded(payload);
  if (obj.is_discarded()) {
    return Fail("json: invalid payload");
  }
  if (!obj.is_object()) {
    return Fail("json: payload must be an object, got {}", obj.type_name());
  }

  switch (type) {
    case MessageType::kDrcDown:
      return ReadDrc<DrcDown>(obj);
    case MessageType::kDrcUp:
      return ReadDrc<DrcUp>(obj);
    case MessageType::kOsd:
    case MessageType::kState: {
      std::shared_ptr<Message> out;
      Header h;
      if (auto s = ReadHeader(obj, h); !s) {
        return Fail(std::move(s.error()));
      }
      if (type == MessageType::kOsd) {
        auto osd = std::make_shared<Osd>();
        osd->header = std::move(h);
        osd->Data = ObjectData(obj);
        out = std::move(osd);
      } else {
        auto state = std::make_shared<State>();
        state->header = std::move(h);
        state->Data = ObjectData(obj);
        out = std::move(state);
      }
      return out;
    }
    case MessageType::kPropertySetReply: {
      auto reply = std::make_shared<PropertySetReply>();
      if (auto s = ReadHeader(obj, reply->header); !s) {
        return Fail(std::move(s.error()));
      }
      auto it = obj.find("data");
      auto data = ReadPropertySetReply(it == obj.end() ? Json::object() : *it);
      if (!data) {
        return Fail(std::move(data.error()));
      }
      reply->Data = std::move(*data);
      return reply;
    }
    default:
      break;
  }

  auto method = MethodText(obj);
  if (!method) {
    return Fail(std::move(method.error()));
  }
  switch (type) {
    case MessageType::kEvents:
      return ReadCall<Event>(obj, *method,
                             [&obj](Event& event) { return ReadInt(obj, "need_reply", event.NeedReply); });
    case MessageType::kRequests:
      return ReadCall<Request>(obj, *method, [](Request&) { return tarvo::Ok(); });
    case MessageType::kServicesReply: {
      auto reply = std::make_shared<ServiceReply>();
      if (auto s = ReadHeader(obj, reply->header); !s) {
        return Fail(std::move(s.error()));
      }
      SetMethod(*reply, *method);
      if (auto it = obj.find("data"); it != obj.end() && !it->is_null()) {
        if (!it->is_object()) {
          return Fail("json: service reply data must be an object");
        }
        if (auto s = ReadInt(*it, "result", reply->Data.Result); !s) {
          return Fail(std::move(s.error()));
        }
        // A null output is no output: the data stands in for it.
        auto output = it->find("output");
        reply->Data.Output = output == it->end() || output->is_null() ? it->dump() : output->dump();
      } else {
        reply->Data.Output = "null";
      }
      if (reply->Method == types::ServiceType::kUnknown) {
        return Fail(ErrorUnknownMethod);
      }
      return reply;
    }
    case MessageType::kStatus: {
      auto status = std::make_shared<Status>();
      if (auto s = ReadHeader(obj, status->header); !s) {
        return Fail(std::move(s.error()));
      }
      SetMethod(*status, *method);
      auto data = ReadStatusData(obj);
      if (!data) {
        return Fail(std::move(data.error()));
      }
      status->Data = std::move(*data);
      if (status->Method == types::StatusType::kUnknown) {
        return Fail("unknown status method");
      }
      return status;
    }
    default:
      return Fail(ErrorUnknownType);
  }
}

bool ShouldLogAsDebug(const Error& error) { return error.is(ErrorUnknownType) || error.is(ErrorUnknownMethod); }

}  // namespace tarvo::dji::messages
