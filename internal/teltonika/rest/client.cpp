#include "internal/teltonika/rest/client.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::teltonika {

const ErrorKind errUnauthorized("teltonika: unauthorized (token expired)");
const ErrorKind errLoginFailed("teltonika: login request failed");
const ErrorKind errAuthRetriesExhausted("teltonika: request failed after auth retries");
const ErrorKind errUnexpectedStatus("teltonika: unexpected http status");
const ErrorKind errRequestNotSuccessful("teltonika: request reported failure");
const ErrorKind ErrJSONSyntax("invalid JSON");
const ErrorKind ErrJSONType("JSON value of the wrong type");

namespace {

using nlohmann::json;

using strings::Trim;

// A decimal floating-point text as a whole, or nothing.
std::optional<double> ParseFloat(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const std::string copy(text);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) {
    return std::nullopt;
  }
  return d;
}

Error TypeError(std::string_view what, const json& value) {
  return Error(ErrJSONType, fmt::format("cannot read JSON {} as {}", value.type_name(), what));
}

// The decoders of one member: absent or null keep the zero value.
Status ReadString(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_string()) {
    return Fail(TypeError(fmt::format("string \"{}\"", key), *it));
  }
  out = it->get<std::string>();
  return Ok();
}

Status ReadBool(const json& object, const char* key, bool& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_boolean()) {
    return Fail(TypeError(fmt::format("boolean \"{}\"", key), *it));
  }
  out = it->get<bool>();
  return Ok();
}

Status ReadInt(const json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return Ok();
  }
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return Ok();
  }
  return Fail(TypeError(fmt::format("integer \"{}\"", key), *it));
}

Status ReadNumish(const json& object, const char* key, double& out) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return Ok();
  }
  auto value = numish(*it);
  if (!value) {
    return Fail(Error(fmt::format("\"{}\"", key), value.error()));
  }
  out = *value;
  return Ok();
}

template <class T, class Read>
void ReadOptional(const json& object, const char* key, std::optional<T>& out, Read read) {
  if (const auto it = object.find(key); it != object.end()) {
    out = read(*it);
  }
}

Status RequireObject(const json& value, std::string_view what) {
  if (!value.is_object()) {
    return Fail(TypeError(what, value));
  }
  return Ok();
}

Status DecodeInterface(const json& v, ifaceStatus& out) {
  if (v.is_null()) {
    return Ok();
  }
  if (auto ok = RequireObject(v, "interface status"); !ok) {
    return ok;
  }
  for (auto s : {ReadString(v, "interface", out.interface), ReadString(v, "name", out.name),
                 ReadString(v, "network_type", out.network_type), ReadString(v, "area_type", out.area_type),
                 ReadInt(v, "metric", out.metric), ReadBool(v, "up", out.up), ReadString(v, "gwaddr", out.gwaddr),
                 ReadInt(v, "rx_bytes", out.rx_bytes), ReadInt(v, "tx_bytes", out.tx_bytes)}) {
    if (!s) {
      return s;
    }
  }
  const auto addresses = v.find("ipv4-address");
  if (addresses == v.end() || addresses->is_null()) {
    return Ok();
  }
  if (!addresses->is_array()) {
    return Fail(TypeError("array \"ipv4-address\"", *addresses));
  }
  for (const json& a : *addresses) {
    ipv4Address address;
    if (!a.is_null()) {
      if (auto ok = RequireObject(a, "IPv4 address"); !ok) {
        return ok;
      }
      if (auto s = ReadString(a, "address", address.address); !s) {
        return s;
      }
      if (auto s = ReadInt(a, "mask", address.mask); !s) {
        return s;
      }
    }
    out.ipv4_address.push_back(std::move(address));
  }
  return Ok();
}

Status DecodeModem(const json& v, mobileModem& out) {
  if (v.is_null()) {
    return Ok();
  }
  if (auto ok = RequireObject(v, "modem"); !ok) {
    return ok;
  }
  for (auto s : {ReadString(v, "id", out.id), ReadBool(v, "primary", out.primary), ReadString(v, "imei", out.imei),
                 ReadString(v, "operator", out.operator_), ReadString(v, "oper", out.oper),
                 ReadString(v, "ntype", out.ntype), ReadString(v, "conntype", out.conntype),
                 ReadString(v, "band", out.band), ReadString(v, "netstate", out.netstate),
                 ReadString(v, "data_conn_state", out.data_conn_state), ReadString(v, "simstate", out.simstate)}) {
    if (!s) {
      return s;
    }
  }
  ReadOptional(v, "temperature", out.temperature, optionalNumber);
  ReadOptional(v, "rssi", out.rssi, optionalNumber);
  ReadOptional(v, "rsrp", out.rsrp, optionalNumber);
  ReadOptional(v, "rsrq", out.rsrq, optionalNumber);
  ReadOptional(v, "sinr", out.sinr, optionalNumber);
  ReadOptional(v, "active_sim", out.active_sim, optionalNumber);
  ReadOptional(v, "rxbytes", out.rxbytes, optionalInt64);
  ReadOptional(v, "txbytes", out.txbytes, optionalInt64);
  return Ok();
}

template <class T, class Decode>
Status DecodeArray(const json& data, std::vector<T>& out, Decode decode) {
  out.clear();
  if (data.is_null()) {
    return Ok();
  }
  if (!data.is_array()) {
    return Fail(TypeError("array", data));
  }
  for (const json& item : data) {
    T record;
    if (auto s = decode(item, record); !s) {
      return s;
    }
    out.push_back(std::move(record));
  }
  return Ok();
}

// The envelope of an answer: "success" and the undecoded "data".
struct Envelope {
  bool success = false;
  bool hasData = false;
  json data;
};

Result<Envelope> DecodeEnvelope(std::string_view body) {
  auto parsed = canonical_json::Parse(body, kAnswerLimits);
  if (!parsed) {
    return Fail(Error(ErrJSONSyntax, parsed.error().what()));
  }
  Envelope envelope;
  if (parsed->is_null()) {
    return envelope;
  }
  if (auto ok = RequireObject(*parsed, "envelope"); !ok) {
    return Fail(std::move(ok.error()));
  }
  if (auto s = ReadBool(*parsed, "success", envelope.success); !s) {
    return Fail(std::move(s.error()));
  }
  if (const auto it = parsed->find("data"); it != parsed->end()) {
    envelope.hasData = true;
    envelope.data = std::move(*it);
  }
  return envelope;
}

}  // namespace

Result<double> numish(const json& value) {
  if (value.is_null()) {
    return 0.0;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text == "N/A" || text == "n/a") {
      return 0.0;
    }
    return ParseFloat(text).value_or(0.0);
  }
  if (value.is_number()) {
    return value.get<double>();
  }
  return Fail(TypeError("number", value));
}

std::optional<double> optionalNumber(const json& value) {
  std::optional<double> d;
  if (value.is_string()) {
    d = ParseFloat(Trim(value.get_ref<const std::string&>()));
  } else if (value.is_number()) {
    d = value.get<double>();
  }
  if (d && !std::isfinite(*d)) {
    return std::nullopt;
  }
  return d;
}

std::optional<std::int64_t> optionalInt64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (!value.is_string()) {
    return std::nullopt;
  }
  std::string_view text = Trim(value.get_ref<const std::string&>());
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) {
      return std::nullopt;
    }
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

Status decodeFailover(const json& data, std::map<std::string, failoverIface>& out) {
  out.clear();
  if (data.is_null()) {
    return Ok();
  }
  if (auto ok = RequireObject(data, "failover status"); !ok) {
    return ok;
  }
  for (const auto& [id, v] : data.items()) {
    failoverIface entry;
    if (!v.is_null()) {
      if (auto ok = RequireObject(v, "failover entry"); !ok) {
        return ok;
      }
      for (auto s : {ReadBool(v, "enabled", entry.enabled), ReadBool(v, "up", entry.up),
                     ReadInt(v, "score", entry.score), ReadInt(v, "online", entry.online),
                     ReadInt(v, "uptime", entry.uptime), ReadString(v, "status", entry.status),
                     ReadBool(v, "running", entry.running)}) {
        if (!s) {
          return s;
        }
      }
    }
    out[id] = std::move(entry);
  }
  return Ok();
}

Status decodeInterfaces(const json& data, std::vector<ifaceStatus>& out) {
  return DecodeArray(data, out, DecodeInterface);
}

Status decodeGPS(const json& data, gpsData& out) {
  out = {};
  if (data.is_null()) {
    return Ok();
  }
  if (auto ok = RequireObject(data, "position"); !ok) {
    return ok;
  }
  for (auto s : {ReadNumish(data, "latitude", out.latitude), ReadNumish(data, "longitude", out.longitude),
                 ReadNumish(data, "satellites", out.satellites), ReadNumish(data, "fix_status", out.fix_status)}) {
    if (!s) {
      return s;
    }
  }
  return Ok();
}

Status decodeModems(const json& data, std::vector<mobileModem>& out) { return DecodeArray(data, out, DecodeModem); }

std::string normaliseAddress(std::string_view address) {
  std::string_view a = Trim(address);
  if (a.starts_with("https://")) {
    a.remove_prefix(8);
  }
  if (a.starts_with("http://")) {
    a.remove_prefix(7);
  }
  if (a.ends_with('/')) {
    a.remove_suffix(1);
  }
  return "https://" + std::string(a);
}

namespace {

http::ClientSettings Settings(const restTrust& trust) {
  http::ClientSettings s;
  s.ProxyFromEnvironment = false;
  s.MaxIdleConnections = 1;
  s.IdleConnectionTimeout = std::chrono::seconds(5);
  // The router answers its API itself: a redirect is an answer like any
  // other, and the login and the token go nowhere else.
  s.FollowRedirects = false;
  s.TLS.RootCAsPEM = trust.rootCAsPEM;
  s.TLS.CertificateSHA256 = trust.certificateSHA256;
  return s;
}

}  // namespace

restClient::restClient(std::string_view address, std::shared_ptr<const credentialsProvider> creds,
                       logging::Logger log, restTrust trust)
    : baseURL_(normaliseAddress(address)),
      creds_(std::move(creds)),
      http_(Settings(trust)),
      log_(std::move(log)),
      session_({
          .task_name = "teltonika-auth",
          .login = [this](const Context& c) { return login(c); },
          .first_failure =
              [this](const Error& error) {
                log_.warn("teltonika: initial login failed (will retry on demand)", {{"error", error}});
              },
          .before_relogin = nullptr,
          .relogin_failure =
              [this](const Error& error, core::Backoff::Duration wait) {
                log_.warn("teltonika: re-auth failed",
                          {{"error", error},
                           {"backoff", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()}});
              },
          .backoff = std::pair{core::Backoff::Duration(backoffMin), core::Backoff::Duration(backoffMax)},
          .refusal = {.refused = &errUnauthorized,
                      .attempts = kReadAttempts,
                      .wait = kUnauthorizedWait,
                      .forget = [this] { setToken(""); },
                      .exhausted = [] { return Error(errAuthRetriesExhausted); }},
      }) {}

std::string restClient::getToken() const {
  core::ReaderLock lock(tokenLock_);
  return token_;
}

void restClient::setToken(std::string token) {
  core::WriterLock lock(tokenLock_);
  token_ = std::move(token);
}

Result<restClient::Answer> restClient::exchange(const Context& ctx, http::Request& request, Stage& failed) {
  auto [bounded, release] = WithTimeout(ctx, kRequestTimeout);
  failed = Stage::kSend;
  auto response = http_.Do(bounded, request);
  if (!response) {
    release();
    return Fail(std::move(response.error()));
  }
  Answer answer{.status = response->StatusCode, .body = {}};
  failed = Stage::kRead;
  // At most kMaxAnswerBytes: a longer answer is cut there and then fails to
  // decode.
  std::string chunk(16 * 1024, '\0');
  while (answer.body.size() < kMaxAnswerBytes) {
    const std::size_t want = std::min(chunk.size(), kMaxAnswerBytes - answer.body.size());
    auto n = response->Body->Read(chunk.data(), want);
    if (!n) {
      response->Body->Close();
      release();
      return Fail(std::move(n.error()));
    }
    if (*n == 0) {
      break;
    }
    answer.body.append(chunk.data(), *n);
  }
  response->Body->Close();
  release();
  return answer;
}

Status restClient::login(const Context& ctx) {
  // Keys in this order, as the router expects them.
  std::string body = R"({"password":)";
  canonical_json::AppendQuoted(body, creds_->Key());
  body += R"(,"username":)";
  canonical_json::AppendQuoted(body, creds_->ID());
  body += "}";
  auto request = http::NewRequest("POST", baseURL_ + "/api/login", std::make_shared<http::StringReader>(body));
  if (!request) {
    return Fail(Error("login: create request", request.error()));
  }
  request->Headers.Set("Content-Type", "application/json");
  Stage failed = Stage::kSend;
  auto answer = exchange(ctx, *request, failed);
  if (!answer) {
    return Fail(Error(failed == Stage::kSend ? "login: request failed" : "login: read response", answer.error()));
  }
  if (answer->status != 200) {
    log_.warn("teltonika: login request returned non-200 status", {{"status", answer->status}});
    return Fail(errLoginFailed);
  }
  // The router's own success flag is not consulted: a token is what counts.
  auto envelope = DecodeEnvelope(answer->body);
  if (!envelope) {
    return Fail(Error("login: decode envelope", envelope.error()));
  }
  std::string token;
  if (!envelope->hasData) {
    return Fail(Error("login: decode data", Error(ErrJSONSyntax, "unexpected end of JSON input")));
  }
  if (!envelope->data.is_null()) {
    if (auto ok = RequireObject(envelope->data, "login result"); !ok) {
      return Fail(Error("login: decode data", ok.error()));
    }
    if (auto s = ReadString(envelope->data, "token", token); !s) {
      return Fail(Error("login: decode data", s.error()));
    }
  }
  if (token.empty()) {
    return Fail("teltonika: login response had empty token");
  }
  setToken(std::move(token));
  return Ok();
}

Result<json> restClient::doGet(const Context& ctx, std::string_view path) {
  auto request = http::NewRequest("GET", baseURL_ + std::string(path), nullptr);
  if (!request) {
    return Fail(Error("create request", request.error()));
  }
  // Sent even with no token: the 401 it brings asks for a login.
  request->Headers.Set("Authorization", "Bearer " + getToken());
  Stage failed = Stage::kSend;
  auto answer = exchange(ctx, *request, failed);
  if (!answer) {
    return Fail(Error(failed == Stage::kSend ? "doGet: request" : "read response", answer.error()));
  }
  if (answer->status == 401) {
    return Fail(errUnauthorized);
  }
  if (answer->status != 200) {
    log_.warn("teltonika: GET returned unexpected http status", {{"path", path}, {"status", answer->status}});
    return Fail(errUnexpectedStatus);
  }
  auto envelope = DecodeEnvelope(answer->body);
  if (!envelope) {
    return Fail(Error("decode envelope", envelope.error()));
  }
  if (!envelope->success) {
    log_.warn("teltonika: GET response envelope reported failure", {{"path", path}});
    return Fail(errRequestNotSuccessful);
  }
  return std::move(envelope->data);
}

Status restClient::getInto(const Context& ctx, std::string_view path,
                           const std::function<Status(const json&)>& decode) {
  auto data = session_.Call<Result<json>>(ctx, [&] { return doGet(ctx, path); });
  if (!data) {
    return Fail(std::move(data.error()));
  }
  if (decode) {
    if (auto s = decode(*data); !s) {
      return Fail(Error("decode response data", s.error()));
    }
  }
  return Ok();
}

Result<std::map<std::string, failoverIface>> restClient::fetchFailover(const Context& ctx) {
  std::map<std::string, failoverIface> out;
  if (auto s = getInto(ctx, "/api/failover/status", [&](const json& d) { return decodeFailover(d, out); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

Result<gpsData> restClient::fetchGPS(const Context& ctx) {
  gpsData out;
  if (auto s = getInto(ctx, "/api/gps/position/status", [&](const json& d) { return decodeGPS(d, out); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

Result<std::vector<ifaceStatus>> restClient::fetchInterfaces(const Context& ctx) {
  std::vector<ifaceStatus> out;
  if (auto s = getInto(ctx, "/api/interfaces/status", [&](const json& d) { return decodeInterfaces(d, out); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

Result<std::vector<mobileModem>> restClient::fetchMobileModems(const Context& ctx) {
  std::vector<mobileModem> out;
  if (auto s = getInto(ctx, "/api/modems/status", [&](const json& d) { return decodeModems(d, out); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

}  // namespace tarvo::teltonika
