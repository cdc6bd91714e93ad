#include "internal/components/int/http/call.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/strings/quote.h"
#include "corelib/strings/strings.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/http/client.h"
#include "internal/shared/integration/request.h"

namespace tarvo::kinds::http {

namespace {

namespace net = ::tarvo::http;

// The body, at most kMaxBodyBytes of it.
Result<std::string> ReadBody(net::Response& response) {
  if (response.Body == nullptr) {
    return std::string();
  }
  auto read = net::ReadAtMost(*response.Body, kMaxBodyBytes);
  if (!read) {
    if (read.error().what().starts_with("the body is larger than")) {
      return Fail(Error("could not read body", Error("body larger than 64 MiB")));
    }
    return Fail(Error("could not read body", std::move(read.error())));
  }
  return read;
}

CallOutcome Failed(Error error) {
  CallOutcome out;
  out.error = std::move(error);
  return out;
}

}  // namespace

CallOutcome HandleResponseContentType(std::string_view content_type, std::string body, const logging::Logger& log) {
  CallOutcome out;
  if (content_type.find("application/json") != std::string_view::npos) {
    log.debug("response content is json");
    out.body = std::move(body);
    out.json = true;
    return out;
  }
  std::string text;
  if (content_type.find("text") != std::string_view::npos) {
    log.debug("response content is text", {{"rawByteString", body}});
    text = std::move(body);
  } else {
    log.debug("response content is not text; encoding http response body as base64 string", {{"rawByteString", body}});
    text = strings::Base64Encode(body);
  }
  out.body = strings::QuoteText(text);
  log.debug("returning output of conversion to json string", {{"jsonString", out.body}});
  return out;
}

CallOutcome CallHTTP(const Request& request, const logging::Logger& log) {
  const auto limit = request.Timeout > std::chrono::milliseconds(0) ? request.Timeout : kDefaultTimeout;
  net::ClientSettings settings;
  settings.ProxyFromEnvironment = false;
  settings.AttemptHTTP2 = false;
  settings.MaxIdleConnections = 0;
  settings.FollowRedirects = true;
  settings.TLS.InsecureSkipVerify = request.SkipVerifyTLS;
  net::Client client(std::move(settings));

  const bool bodiless = request.Method == "GET" || request.Method == "HEAD";
  std::shared_ptr<net::RequestBody> body;
  if (!request.Body.empty() || !bodiless) {
    body = std::make_shared<net::StringReader>(request.Body);
  }
  auto built = net::NewRequest(request.Method, request.Address, std::move(body));
  if (!built) {
    if (built.error().what().starts_with("invalid URL")) {
      return Failed(Error("could not parse address: " + built.error().what()));
    }
    return Failed(Error("error sending http request", std::move(built.error())));
  }
  for (const auto& [name, value] : request.Headers) {
    std::string key = net::CanonicalHeaderKey(name);
    if (!net::ValidHeaderField(key, value)) {
      return Failed(Error("error sending http request", Error("invalid header field " + key)));
    }
    built->Headers.Set(std::move(key), value);
  }
  log.debug("about to send http request", {{"request", request.Method + " " + request.Address}});

  // The exchange is bound to its own limit only, never to a caller's context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto response = client.Do(ctx, *built);
  if (!response) {
    return Failed(Error("error sending http request", std::move(response.error())));
  }
  auto read = ReadBody(*response);
  if (!request.DestinationFile.empty()) {
    log.debug("writing response to destination file", {{"destinationFile", request.DestinationFile}});
    if (!read) {
      return Failed(std::move(read.error()));
    }
    if (auto written = filehelpers::AtomicWriteToFile(request.DestinationFile, *read); !written) {
      return Failed(Error("failed to write response to destination file", std::move(written.error())));
    }
    return {};
  }
  if (!read) {
    return Failed(std::move(read.error()));
  }
  if (response->StatusCode >= 400) {
    CallOutcome out;
    out.error = Error("received error code from endpoint: " + std::to_string(response->StatusCode) +
                      ", body: " + *read);
    out.body = std::move(*read);
    return out;
  }
  return HandleResponseContentType(response->Headers.Get("Content-Type").value_or(""), std::move(*read), log);
}

const integration::Request& PayloadRequest() {
  using integration::ParamType;
  static const integration::Request request(
      {
          {.name = "address", .type = ParamType::kString, .null_is_absent = true},
          {.name = "method", .type = ParamType::kString, .null_is_absent = true},
          {.name = "body", .type = ParamType::kString, .null_is_absent = true},
          {.name = "headers",
           .type = ParamType::kObject,
           .items = {{.type = ParamType::kString, .null_is_empty = true}},
           .null_is_absent = true,
           .type_name = "map[string]string"},
          {.name = "timeout", .type = ParamType::kInteger, .null_is_absent = true, .type_name = "int"},
          {.name = "destinationFile", .type = ParamType::kString, .null_is_absent = true},
          {.name = "skipVerifyTLS", .type = ParamType::kBool, .hidden = true, .null_is_absent = true, .type_name = "bool"},
      },
      {.empty_is_read = true,
       .mistyped_form = "cannot unmarshal {found} into field {path} of type {type}",
       .not_object_form = "cannot unmarshal {found} into request",
       .names_fold_case = true,
       .payload_order = true});
  return request;
}

Result<Request> ParsePayload(std::string_view payload, const logging::Logger& log) {
  auto read = PayloadRequest().Decode(payload);
  if (!read) {
    return Fail(Error("could not unmarshal control payload to http request: " + read.error().what()));
  }
  const nlohmann::json& doc = *read;
  Request req;
  const auto text = [&doc](const char* name, std::string& out) {
    if (const auto it = doc.find(name); it != doc.end()) {
      out = it->get<std::string>();
    }
  };
  req.Method.clear();
  text("address", req.Address);
  text("method", req.Method);
  text("body", req.Body);
  text("destinationFile", req.DestinationFile);
  if (const auto it = doc.find("skipVerifyTLS"); it != doc.end()) {
    req.SkipVerifyTLS = it->get<bool>();
  }
  if (const auto it = doc.find("timeout"); it != doc.end()) {
    const nlohmann::json& v = *it;
    const auto ms = v.is_number_unsigned() ? std::min<std::uint64_t>(v.get<std::uint64_t>(), 9'000'000'000'000'000)
                                           : 0;
    req.Timeout = std::chrono::milliseconds(v.is_number_unsigned() ? static_cast<std::int64_t>(ms)
                                                                   : std::max<std::int64_t>(v.get<std::int64_t>(), 0));
  }
  if (const auto it = doc.find("headers"); it != doc.end()) {
    for (const auto& [name, value] : it->items()) {
      req.Headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (req.Address.empty()) {
    return Fail(Error("could not create request - address must be provided"));
  }
  if (req.Method.empty()) {
    req.Method = "GET";
    log.debug("no method provided - using default GET", {{"task", "parse-payload"}});
  }
  return req;
}

}  // namespace tarvo::kinds::http
