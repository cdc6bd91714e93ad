// One exchange with a REST endpoint of the platform: the request goes out
// through the process's shared HTTP client (TLS checked against the system's
// trust store, proxies from the environment), the whole answer comes back.
//
//   auto request = http::NewRequest("GET", url, nullptr);
//   request->Headers.Set("Authorization", "Bearer " + token);
//   auto answer = user::Exchange(ctx, *request);
//   if (!answer) { ... transport failure ... }
//   if (!answer->read) { ... body could not be read whole ... }
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/http/client.h"

namespace tarvo::clientkit::user {

// No single exchange with the platform takes longer than this: a server that
// accepts a connection and never answers must not hold a registration or the
// token refresher forever.
inline constexpr std::chrono::seconds kExchangeTimeout{60};

// A received answer.
struct Answer {
  int status = 0;
  http::Header headers;
  std::string body;  // what was read, also when reading failed part-way
  Status read;       // the failure to read the body, if any
};

// The shared client of the platform's REST calls.
std::shared_ptr<http::Client> PlatformClient();

// Sends the request and reads its whole answer within kExchangeTimeout (or
// until ctx ends). Fails only when no answer arrives.
Result<Answer> Exchange(const Context& ctx, http::Request& request);

// The error lines of a JSON call that failed before its status was known.
struct CallLines {
  const char* build;           // the request could not be made
  const char* send;            // no answer arrived
  const char* read = nullptr;  // the body could not be read whole; null: the caller decides
};

// A JSON call ("Content-Type: application/json", and "Authorization: Bearer"
// with the token unless it is empty): each failure before the status is
// logged at error level with its error and returned. The token is never
// logged.
Result<Answer> Call(const Context& ctx, const logging::Logger& log, const char* method, const std::string& url,
                    const std::string& bearer, std::string body, const CallLines& lines);

}  // namespace tarvo::clientkit::user
