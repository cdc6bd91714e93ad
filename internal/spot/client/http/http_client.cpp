/*
 * Builds robot URLs and sends JSON requests over one shared HTTP client. Get and Post differ only
 * in the method name; both go through Send, which serializes the body, joins the URL with
 * RobotURL, asks for the token, sends the request and reads the whole answer before it judges the
 * status. Each failure is logged in Send and returned as an error. The token callback, URL and
 * logger are fixed at construction.
 */
#include "internal/spot/client/http/http_client.h"

#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "internal/shared/http/client.h"

namespace tarvo::spot {

std::string RobotURL(std::string_view robot_url, std::string_view path) {
  std::string base(robot_url);
  const std::size_t scheme = base.find("://");
  const std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t host_end = base.find_first_of("/?#", host_start);
  const std::string_view authority =
      std::string_view(base).substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  // The port: the digits after the authority's last colon, unless that colon
  // is inside an IPv6 literal.
  const std::size_t colon = authority.rfind(':');
  // In "[fd00::3]" a bracket follows the last colon, so it belongs to the address; in
  // "[fd00::3]:443" none does, so it starts a port. A colon with nothing after it is left alone.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos &&
      colon + 1 < authority.size()) {
    const std::string_view port = authority.substr(colon + 1);
    bool digits = true;
    for (char c : port) {
      digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    const std::string suffix = fmt::format(":{}", port);
    if (digits && base.ends_with(suffix)) {
      base.resize(base.size() - suffix.size());
    }
  }
  return base + std::string(path);
}

namespace {

http::ClientSettings RobotClientSettings(std::string root_pem) {
  http::ClientSettings settings;
  settings.ProxyFromEnvironment = false;
  settings.FollowRedirects = false;
  settings.TLS.RootCAsPEM = std::move(root_pem);
  return settings;
}

class DefaultHttpClient final : public HttpClient {
 public:
  DefaultHttpClient(std::function<std::string()> token, std::string robot_url, logging::Logger log,
                    std::string root_pem)
      : client_(RobotClientSettings(std::move(root_pem))),
        token_(std::move(token)),
        robot_url_(std::move(robot_url)),
        log_(std::move(log)) {}

  Result<std::string> Get(const Context& ctx, std::string_view path, const nlohmann::json* body) override {
    return Send(ctx, "GET", path, body);
  }
  Result<std::string> Post(const Context& ctx, std::string_view path, const nlohmann::json* body) override {
    return Send(ctx, "POST", path, body);
  }
  Status VerifyCallbacks() const override { return Ok(); }

 private:
  Result<std::string> Send(const Context& ctx, const char* method, std::string_view path, const nlohmann::json* body) {
    std::string payload;
    try {
      // dump() throws on strings that are not valid UTF-8, and the catch turns that into an
      // ordinary error before anything is sent.
      payload = body == nullptr ? "null" : body->dump();
    } catch (const nlohmann::json::exception& e) {
      Error error(e.what());
      log_.error("error marshalling http request payload", {{"err", error}});
      return Fail(std::move(error));
    }
    const std::string url = RobotURL(robot_url_, path);
    auto request = http::NewRequest(method, url, std::make_shared<http::StringReader>(std::move(payload)));
    if (!request) {
      log_.error("error creating new http get request", {{"err", request.error()}, {"address", url}});
      return Fail(std::move(request.error()));
    }
    // An empty callback is allowed and sends the header with an empty token.
    request->Headers.Set("Authorization", "Bearer " + (token_ ? token_() : std::string()));
    request->Headers.Set("Content-Type", "application/json");
    auto response = client_.Do(ctx, *request);
    if (!response) {
      log_.error("error sending http get request", {{"err", response.error()}, {"address", url}});
      return Fail(std::move(response.error()));
    }
    // Read before the status check so that the text of an error answer can be logged. The body is
    // closed before the result is tested, which covers a failed read as well.
    auto text = http::ReadAll(*response->Body);
    response->Body->Close();
    if (!text) {
      log_.error("failed to read response body", {{"err", text.error()}});
      return Fail(std::move(text.error()));
    }
    if (response->StatusCode < 200 || response->StatusCode > 299) {
      log_.error("error response received from http request", {{"code", response->StatusCode}, {"response", *text}});
      // The caller gets the status code alone; the response text goes to the log.
      return Fail("error response received from http request; code: {}", response->StatusCode);
    }
    return std::move(*text);
  }

  http::Client client_;
  const std::function<std::string()> token_;
  const std::string robot_url_;
  const logging::Logger log_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(std::function<std::string()> token, std::string robot_url,
                                          logging::Logger log, std::string root_pem) {
  return std::make_unique<DefaultHttpClient>(std::move(token), std::move(robot_url), std::move(log),
                                             std::move(root_pem));
}

}  // namespace tarvo::spot
