// The robot's HTTPS endpoints: JSON requests with the current login token.
//
// Get and Post send the body map as JSON (the text null without one) to the
// robot URL followed by the path, with "Authorization: Bearer <token>" (the
// token asked afresh for every request) and "Content-Type:
// application/json". A path begins with "/" (the robot's own HTTPS port) or
// with ":" and a port (":31102/h264.sdp", another server of the robot); a port
// in the robot URL is dropped before the path is added.
//
// TLS 1.2 or newer, the robot root as the only trusted root and the robot
// URL's host checked on the certificate; no proxy, no redirect followed (a
// redirect is an error answer like any status outside 200-299), and no time
// limit but the caller's context. The token is never logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"

namespace tarvo::spot {

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The response body of a 2xx answer. body may be null.
  virtual Result<std::string> Get(const Context& ctx, std::string_view path, const nlohmann::json* body) = 0;
  virtual Result<std::string> Post(const Context& ctx, std::string_view path, const nlohmann::json* body) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// The URL of a path on the robot: the robot URL without its port (when it
// has one), followed by the path.
std::string RobotURL(std::string_view robot_url, std::string_view path);

// token gives the current login token (AuthClient::GetToken); robot_url is
// "https://<host>[:<port>]"; root_pem is the only trusted root.
std::unique_ptr<HttpClient> NewHttpClient(std::function<std::string()> token, std::string robot_url,
                                          logging::Logger log, std::string root_pem = std::string(EmbeddedRobotCA()));

}  // namespace tarvo::spot
