#include "internal/components/int/doodlelabs-ubus/services.h"

#include <charconv>
#include <initializer_list>
#include <cmath>
#include <system_error>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/quote.h"
#include "corelib/strings/strings.h"
#include "internal/doodlelabs/models/models.h"

namespace tarvo::kinds::doodlelabs_ubus {

std::string messageResult(const std::string& message) {
  return canonical_json::LenientDump(nlohmann::json{{"message", message}});
}

schema::AnyJsonType nullRequest() { return schema::JsonNil(); }

schema::AnyJsonType emptyObjectRequest() { return schema::JsonObject(); }

schema::AnyJsonType setterRequest(const std::string& key, schema::AnyJsonType value) {
  return schema::JsonObject()
      .WithProperty(key, std::move(value))
      .WithProperty("commit", schema::JsonBool())
      .WithKeyword("required", nlohmann::json::array({key}));
}

schema::AnyJsonType wifiScanReply() {
  return schema::JsonObject()
      .WithProperty("ssid_count", schema::JsonInt())
      .WithProperty("ap_count", schema::JsonInt())
      .WithProperty("ap_count_by_band", schema::JsonObject())
      .WithProperty("same_ssid_ap_count", schema::JsonInt())
      .WithProperty("same_ssid_strongest_dbm", schema::JsonInt())
      .WithProperty("same_ssid_fair_or_better_count", schema::JsonInt())
      .WithProperty("duration_ms", schema::JsonInt());
}

schema::AnyJsonType valueReply() { return schema::JsonObject().WithProperty("value", schema::JsonString()); }

schema::AnyJsonType messageReply() { return schema::JsonObject().WithProperty("message", schema::JsonString()); }

schema::AnyJsonType distanceReply() {
  return schema::JsonObject().WithProperty("distance_m", schema::JsonString()).WithProperty("message", schema::JsonString());
}

schema::AnyJsonType boardInfoReply() {
  auto release = schema::JsonObject();
  for (const char* key : {"distribution", "version", "revision", "target", "description"}) {
    release = release.WithProperty(key, schema::JsonString());
  }
  auto reply = schema::JsonObject();
  for (const char* key : {"kernel", "hostname", "system", "model", "board_name", "parent_model", "sub_model"}) {
    reply = reply.WithProperty(key, schema::JsonString());
  }
  return reply.WithProperty("release", release);
}

nlohmann::ordered_json boardInfoPayload(const doodlelabs::boardInfo& info) {
  nlohmann::ordered_json out;
  out["kernel"] = info.Kernel;
  out["hostname"] = info.Hostname;
  out["system"] = info.System;
  out["model"] = info.Model;
  out["board_name"] = info.BoardName;
  out["release"] = {{"distribution", info.Release.Distribution},
                    {"version", info.Release.Version},
                    {"revision", info.Release.Revision},
                    {"target", info.Release.Target},
                    {"description", info.Release.Description}};
  out["parent_model"] = info.ParentModel;
  out["sub_model"] = info.SubModel;
  return out;
}

bool wifiDeviceConfigured(const doodlelabs::configSettings& settings) {
  return settings.wifi.has_value() && !settings.wifi->device.empty();
}

Result<nlohmann::json> decodeRequestBody(std::string_view payload) {
  auto body = canonical_json::Parse(payload);
  if (!body) {
    return Fail(std::move(body.error()));
  }
  if (body->is_null()) {
    return nlohmann::json::object();
  }
  if (!body->is_object()) {
    return Fail("cannot read JSON {} as the request object", body->type_name());
  }
  return std::move(*body);
}

bool commitFlag(const nlohmann::json& body) {
  const auto it = body.find("commit");
  return it == body.end() || !it->is_boolean() || it->get<bool>();
}

namespace {

// A JSON number as an integer with its fraction dropped; numbers beyond
// the 64-bit range stand at its ends, so that they fail the range check.
std::int64_t truncated(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return v.get<std::int64_t>();
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const double d = std::trunc(v.get<double>());
  if (d >= 9.2233720368547758e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (d <= -9.2233720368547758e18) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(d);
}

// The setters' "commit": a value that is not a boolean reads as absent.
integration::Param CommitFlag() {
  return {.name = "commit", .type = integration::ParamType::kBool, .mistyped_is_absent = true};
}

const nlohmann::json* member(const nlohmann::json& body, const std::string& key) {
  const auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

}  // namespace

integration::Request setterDeclaration(integration::Param value) {
  return integration::Request(
      {std::move(value), CommitFlag()},
      {.null_is_empty = true,
       .empty_is_read = true,
       .not_object_form = "cannot read JSON {found} as the request object",
       .bounds_form = "{key} must be between {minimum} and {maximum}, got {value}"});
}

namespace {

integration::Body TextsBody() {
  return {.null_is_empty = true,
          .null_is_absent = true,
          .empty_is_read = true,
          .mistyped_form = R"(cannot read JSON {found} as {type} "{key}")",
          .not_object_form = "cannot read JSON {found} as the request object"};
}

integration::Request RequiredTexts(std::initializer_list<const char*> keys) {
  std::vector<integration::Param> params;
  for (const char* key : keys) {
    params.push_back({.name = key, .type = integration::ParamType::kString, .required = true, .default_value = ""});
  }
  return integration::Request(std::move(params), TextsBody());
}

}  // namespace

const integration::Request& pathRequest() {
  static const integration::Request request = RequiredTexts({"path"});
  return request;
}

const integration::Request& pathValueRequest() {
  static const integration::Request request = RequiredTexts({"path", "value"});
  return request;
}

const integration::Request& configRequest() {
  static const integration::Request request = RequiredTexts({"config"});
  return request;
}

const integration::Request& destRequest() {
  static const integration::Request request = RequiredTexts({"dest"});
  return request;
}

const integration::Request& wifiScanRequest() {
  static const integration::Request request({{.name = "device", .type = integration::ParamType::kString}}, TextsBody());
  return request;
}

namespace {

integration::Request RFNumberRequest(const char* key) {
  integration::Body body = TextsBody();
  body.integer_form = R"(cannot read JSON {found} {value} as unsigned integer "{key}")";
  return integration::Request({{.name = key,
                                .type = integration::ParamType::kInteger,
                                .required = true,
                                .minimum = 0,
                                .default_value = 0,
                                .bounds_published = false},
                               CommitFlag()},
                              std::move(body));
}

}  // namespace

const integration::Request& channelRequest() {
  static const integration::Request request = RFNumberRequest("channel");
  return request;
}

const integration::Request& bandwidthRequest() {
  static const integration::Request request = RFNumberRequest("bandwidth");
  return request;
}

const integration::Request& bandRequest() {
  static const integration::Request request(
      {{.name = "band", .type = integration::ParamType::kString, .required = true, .default_value = ""}, CommitFlag()},
      TextsBody());
  return request;
}

const integration::Request& serviceRestartRequest() {
  static const integration::Request request(
      {{.name = "services",
        .type = integration::ParamType::kArray,
        .required = true,
        // An element of another type is named as "string in" its list.
        .items = {{.type = integration::ParamType::kString, .type_name = "string in"}},
        .default_value = nlohmann::json::array()}},
      TextsBody());
  return request;
}

integration::Refusals textsRefusals() { return {.malformed = "invalid request: ", .invalid = "invalid request: "}; }

integration::Refusals setterRefusals() { return {.malformed = "invalid request: ", .invalid = ""}; }

integration::Param intValue(const std::string& key, std::int64_t min, std::int64_t max) {
  return {.name = key,
          .type = integration::ParamType::kNumber,
          .required = true,
          .refusal = key + " must be an integer",
          .published = integration::ParamType::kInteger,
          .minimum = min,
          .maximum = max,
          .truncated = true};
}

integration::Param textValue(const std::string& key) {
  return {.name = key,
          .type = integration::ParamType::kString,
          .required = true,
          .refusal = key + " must be a non-empty string",
          .non_empty = true};
}

integration::Param boolValue(const std::string& key) {
  return {.name = key, .type = integration::ParamType::kBool, .required = true, .refusal = key + " must be a boolean"};
}

Result<std::string> uciText(const nlohmann::json& value, const textCheck& check) {
  if (value.is_boolean()) {
    return doodlelabs::models::UCIBool{value.get<bool>()}.String();
  }
  if (value.is_number_integer()) {
    return std::to_string(value.get<std::int64_t>());
  }
  const auto& text = value.get_ref<const std::string&>();
  if (check) {
    if (auto checked = check(text); !checked) {
      return Fail(std::move(checked.error()));
    }
  }
  return text;
}

Result<std::int64_t> distanceInput(const nlohmann::json& body) {
  const nlohmann::json* v = member(body, "distance_m");
  std::string text;
  if (v != nullptr && v->is_string()) {
    text = v->get<std::string>();
  } else if (v != nullptr && v->is_number()) {
    text = canonical_json::LenientDump(*v);
  }
  std::int64_t n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') {
    ++first;
  }
  const auto [end, ec] = std::from_chars(first, last, n);
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing {}: value out of range", strings::QuoteText(text));
  }
  if (ec != std::errc() || end != last || first == last) {
    return Fail("parsing {}: invalid syntax", strings::QuoteText(text));
  }
  return n;
}

Result<std::string> nodesInNetworkInput(const nlohmann::json& body) {
  const nlohmann::json* v = member(body, "nodes_in_network");
  if (v != nullptr && v->is_number()) {
    return std::to_string(truncated(*v));
  }
  if (v != nullptr && v->is_string()) {
    return v->get<std::string>();
  }
  return Fail("nodes_in_network must be a number (1-100) or one of: 1_to_2, 3_to_5, 6_to_10, 11_to_100");
}

Status validateMeshString(std::string_view text) {
  if (text.find_first_of(" \t\n\r'\"") != std::string_view::npos) {
    return Fail("must not contain whitespace or quotes");
  }
  return Ok();
}

}  // namespace tarvo::kinds::doodlelabs_ubus
