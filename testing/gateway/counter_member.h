// A test-only member of the gateway frame: it serves the test schema's
// Counter service (one method of each kind) on gRPC's synchronous or its
// callback API, every handler behind the frame's guard, and counts the runs
// of each handler's own code.
//
//   testing::gateway::CounterMember gw;
//   gw.SetDefaultAuthAddress(idp.url());
//   gw.SetConfig({.ID = "counter-gateway", .Settings = ...});
//   gw.Start(ctx);    // the state becomes started once the server is bound
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/shared/gateway/frame.h"

namespace tarvo::testing::gateway {

inline constexpr const char* kCounterService = "gatewaytest.v1.Counter";

// Runs of each method's own code, past the guard.
struct CounterRuns {
  std::atomic<int> unary{0};
  std::atomic<int> server_stream{0};
  std::atomic<int> client_stream{0};
  std::atomic<int> bidi{0};
  int total() const { return unary + server_stream + client_stream + bidi; }
};

class CounterMember : public tarvo::gateway::Frame {
 public:
  // callback_api: the service on gRPC's callback API rather than its
  // synchronous one.
  explicit CounterMember(tarvo::gateway::FrameOptions options = {}, bool callback_api = false);
  ~CounterMember() override;

  CounterRuns& runs() { return *runs_; }

 protected:
  Status BuildPieces(const Context& ctx, tarvo::gateway::Services& services) override;

 private:
  std::shared_ptr<CounterRuns> runs_ = std::make_shared<CounterRuns>();
  const bool callback_api_;
};

}  // namespace tarvo::testing::gateway
