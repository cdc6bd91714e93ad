// The receiver side of the v1 telemetry gateway service: a client
// registers a receiver on a server stream, learns its subscriber id from the
// stream's first message and asks for sources with RequestTelemetry (of
// named callsigns) or RequestTelemetryQuery. Whatever ends a receiver's run
// removes it from the registry and from the subscription manager before its
// call returns.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/tracer/tracer.h"
#include "marmalade/receiver/receiver.h"
#include "marmalade/registry/registry.h"
#include "marmalade/submanager/submanager.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::marmalade::server {

class receiverServerBase : public tracer::DefaultTraceable {
 public:
  using ReceiverPtr = std::shared_ptr<receiver::Receiver>;
  using MakeReceiver = std::function<Result<ReceiverPtr>(const Context&)>;

  receiverServerBase(submanager::SubManager& subs, registry::ReceiverRegistry& receivers)
      : subManager_(subs), receiverRegistry_(receivers) {}

  // The receiver made for the call and registered, or the status that
  // ends the call.
  std::expected<ReceiverPtr, grpc::Status> RegisterReceiver(const Context& ctx, const MakeReceiver& make);
  // Runs the receiver to its end and removes it: the deliveries counted and
  // the status that ends the call (always Canceled).
  std::pair<std::int64_t, grpc::Status> RunReceiver(const Context& ctx, const ReceiverPtr& rx);
  grpc::Status RequestTelemetry(const Context& ctx, const ::marmalade::v1::TelemetryRequest& request);
  grpc::Status RequestTelemetryQuery(const Context& ctx, const ::marmalade::v1::TelemetryQueryRequest& request);

 private:
  // Harmless for a receiver already removed.
  void removeReceiver(const Context& ctx, const ReceiverPtr& rx);
  ReceiverPtr registered(const std::string& projectID, const std::string& subscriberID);

  submanager::SubManager& subManager_;
  registry::ReceiverRegistry& receiverRegistry_;
};

}  // namespace tarvo::marmalade::server
