/*
 * Sends one HTTP request through a client shared by the whole process and collects the answer's
 * status, headers and body under a single time limit. The JSON call builds its request, passes it
 * to the plain exchange and logs whichever stage failed.
 */
#include "clientkit/auth/user/rest.h"

#include <utility>

namespace tarvo::clientkit::user {

std::shared_ptr<http::Client> PlatformClient() {
  // Made once and never destroyed: calls may still be under way on other
  // threads while the process exits.
  static auto* client = new std::shared_ptr<http::Client>(std::make_shared<http::Client>(http::DefaultClientSettings()));
  return *client;
}

Result<Answer> Exchange(const Context& ctx, http::Request& request) {
  // The limit covers reading the body as well as waiting for the headers, so cancel runs only once
  // the body is done with, on the failure path too.
  auto [bounded, cancel] = WithTimeout(ctx, kExchangeTimeout);
  auto response = PlatformClient()->Do(bounded, request);
  if (!response) {
    cancel();
    return Fail(std::move(response.error()));
  }
  Answer answer;
  answer.status = response->StatusCode;
  answer.headers = std::move(response->Headers);
  if (response->Body != nullptr) {
    char buf[16384];
    while (true) {
      // A read of 0 bytes is the end of the body. A failed read ends the loop but not the
      // exchange: the status and the bytes so far are still returned, with the error in
      // answer.read.
      auto n = response->Body->Read(buf, sizeof buf);
      if (!n) {
        answer.read = Fail(std::move(n.error()));
        break;
      }
      if (*n == 0) {
        break;
      }
      answer.body.append(buf, *n);
    }
    response->Body->Close();
  }
  cancel();
  return answer;
}

Result<Answer> Call(const Context& ctx, const logging::Logger& log, const char* method, const std::string& url,
                    const std::string& bearer, std::string body, const CallLines& lines) {
  auto request = http::NewRequest(method, url,
                                  body.empty() ? nullptr : std::make_shared<http::StringReader>(std::move(body)));
  if (!request) {
    log.error(lines.build, {{logging::kErrorFieldName, request.error()}});
    return Fail(std::move(request.error()));
  }
  if (!bearer.empty()) {
    request->Headers.Set("Authorization", fmt::format("Bearer {}", bearer));
  }
  request->Headers.Set("Content-Type", "application/json");
  auto answer = Exchange(ctx, *request);
  if (!answer) {
    log.error(lines.send, {{logging::kErrorFieldName, answer.error()}});
    return Fail(std::move(answer.error()));
  }
  // With no read line given, an answer cut short is returned as a success, and the caller has to
  // look at answer->read.
  if (lines.read != nullptr && !answer->read) {
    log.error(lines.read, {{logging::kErrorFieldName, answer->read.error()}});
    return Fail(std::move(answer->read.error()));
  }
  return answer;
}

}  // namespace tarvo::clientkit::user
