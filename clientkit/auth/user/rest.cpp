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

}  // namespace tarvo::clientkit::user
