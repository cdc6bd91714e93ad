// The handler chain of the gateway's HTTP API: handlers over cpp-httplib's
// request and response, middlewares that wrap a handler, and the plain-text
// error answers that controllers return.
#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"

namespace tarvo::kinds::mediabridge {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
using Middleware = std::function<Handler(Handler)>;

// What a controller answers when it has not written its response: the text
// sent as the body (a line feed is added) and the status.
struct HttpError {
  std::string Status;
  int StatusCode = 500;
};

using Controller = std::function<std::optional<HttpError>(const httplib::Request&, httplib::Response&)>;

// A plain-text answer: "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", the status and the text followed by a line feed.
void WritePlainError(httplib::Response& res, int status, const std::string& text);

// Turns a returned HttpError into its plain-text answer.
Handler ErrorHandler(Controller controller);

// Lets only requests of the method through (compared exactly); any other
// gets 405 "Method Not Allowed".
Middleware MethodFilter(std::string method);
inline Middleware GET() { return MethodFilter("GET"); }
inline Middleware POST() { return MethodFilter("POST"); }

// Logs each request at trace level before ("handle request") and after
// ("request complete", with its duration in nanoseconds) the inner handler.
class RequestLogger {
 public:
  explicit RequestLogger(logging::Logger log) : logger_(std::move(log)) {}
  Handler WithLogging(Handler next) const;

 private:
  logging::Logger logger_;
};

// The CORS handler of the SDP routes. A preflight (OPTIONS with an
// "Access-Control-Request-Method") is answered with 204 here and goes no
// further; any other request gets its "Vary" and allow headers and goes on.
struct CorsOptions {
  std::string AllowedOrigin = "*";
  int MaxAge = 86400;
};
Middleware Cors(CorsOptions options);

}  // namespace tarvo::kinds::mediabridge
