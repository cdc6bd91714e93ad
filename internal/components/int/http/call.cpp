#include "internal/components/int/http/call.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/context.h"
#include "corelib/strings/quote.h"
#include "corelib/strings/strings.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/http/client.h"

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

Result<Request> ParsePayload(std::string_view payload, const logging::Logger& log) {
  auto refused = [](const std::string& why) {
    return Fail(Error("could not unmarshal control payload to http request: " + why));
  };
  auto parsed = canonical_json::Parse(payload);
  if (!parsed) {
    return refused(parsed.error().what());
  }
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    return refused("cannot unmarshal " + std::string(doc.type_name()) + " into request");
  }
  Request req;
  req.Method.clear();
  auto wrong = [&refused](const std::string& key, const nlohmann::json& v, const char* want) {
    return refused("cannot unmarshal " + std::string(v.type_name()) + " into field " + key + " of type " + want);
  };
  for (const auto& [key, v] : doc.items()) {
    if (v.is_null()) {
      continue;
    }
    auto text = [&](std::string& out) -> Status {
      if (!v.is_string()) {
        return wrong(key, v, "string");
      }
      out = v.get<std::string>();
      return Ok();
    };
    Status st = Ok();
    if (strings::EqualFold(key, "address")) {
      st = text(req.Address);
    } else if (strings::EqualFold(key, "method")) {
      st = text(req.Method);
    } else if (strings::EqualFold(key, "body")) {
      st = text(req.Body);
    } else if (strings::EqualFold(key, "destinationFile")) {
      st = text(req.DestinationFile);
    } else if (strings::EqualFold(key, "skipVerifyTLS")) {
      if (!v.is_boolean()) {
        return wrong(key, v, "bool");
      }
      req.SkipVerifyTLS = v.get<bool>();
    } else if (strings::EqualFold(key, "timeout")) {
      if (!v.is_number_integer()) {
        return wrong(key, v, "int");
      }
      const auto ms = v.is_number_unsigned() ? std::min<std::uint64_t>(v.get<std::uint64_t>(), 9'000'000'000'000'000)
                                             : 0;
      req.Timeout = std::chrono::milliseconds(v.is_number_unsigned() ? static_cast<std::int64_t>(ms)
                                                                     : std::max<std::int64_t>(v.get<std::int64_t>(), 0));
    } else if (strings::EqualFold(key, "headers")) {
      if (!v.is_object()) {
        return wrong(key, v, "map[string]string");
      }
      req.Headers.clear();
      for (const auto& [name, value] : v.items()) {
        if (value.is_null()) {
          req.Headers.emplace_back(name, "");
          continue;
        }
        if (!value.is_string()) {
          return wrong(key + "." + name, value, "string");
        }
        req.Headers.emplace_back(name, value.get<std::string>());
      }
    }
    if (!st) {
      return Fail(std::move(st.error()));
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
