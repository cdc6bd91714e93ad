#include "internal/spot/client/services/services.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"

namespace tarvo::spot {
namespace {

struct Probe {
  int calls = 0;
  void Echo(const integration::ServiceCall& call) {
    ++calls;
    call.Answer(call.Payload());
  }
};

// The handler over a live client runs the callback on the call; over a gone
// one it fails with the gone text, or without one ends the call unanswered.
// Either way the stream is closed when the handler returns.
TEST(CallHandler, ServesALiveClientAndEndsAGoneOnesCallAsTold) {
  struct Case {
    std::string name;
    bool live;
    std::optional<std::string> gone;
    std::vector<std::pair<types::CallableResultStatus, std::string>> want;  // status, message or payload
  };
  const std::vector<Case> cases = {
      {"live", true, "probe client is gone", {{types::CallableStatusSuccess, "{\"a\":1}"}}},
      {"gone, answered", false, "probe client is gone", {{types::CallableStatusFailed, "probe client is gone"}}},
      {"gone, unanswered", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    const std::weak_ptr<Probe> weak = probe;
    const types::CallableHandler handler = CallHandler(weak, &Probe::Echo, c.gone);
    if (!c.live) {
      probe.reset();
    }
    auto queue = std::make_shared<Channel<types::CallableResponse>>();
    handler(Context::Background(),
            std::make_shared<types::DefaultCallableRequest>(nullptr, "{\"a\":1}", "tx-3",
                                                            std::map<std::string, std::string>{}, time::Now()),
            queue);
    EXPECT_TRUE(queue->closed());
    std::vector<std::pair<types::CallableResultStatus, std::string>> got;
    while (auto response = queue->try_receive()) {
      EXPECT_EQ(response->TxID, "tx-3");
      got.emplace_back(response->Status,
                       response->Status == types::CallableStatusSuccess ? response->Payload : response->Msg);
    }
    EXPECT_EQ(got, c.want);
    if (c.live) {
      EXPECT_EQ(probe->calls, 1);
    }
  }
}

}  // namespace
}  // namespace tarvo::spot
