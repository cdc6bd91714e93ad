// Makes the receiver of an incoming receiver call: its channel over the
// call's stream and its project from the call's metadata ("r-p").
#pragma once

#include <cstdint>
#include <memory>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "marmalade/receiver/channel.h"
#include "marmalade/receiver/receiver.h"

namespace tarvo::marmalade::registry {

class ReceiverFactory {
 public:
  virtual ~ReceiverFactory() = default;
  // Over a server-streaming call.
  virtual Result<std::shared_ptr<receiver::Receiver>> New(const Context& ctx,
                                                          std::shared_ptr<receiver::TelemetryChannel> stream) = 0;
  // Over a bidirectional call.
  virtual Result<std::shared_ptr<receiver::Receiver>> NewStream(
      const Context& ctx, std::shared_ptr<receiver::TelemetryStreamChannel> stream) = 0;
};

class MemoryReceiverFactory final : public ReceiverFactory {
 public:
  // queueSize: each receiver's queue budget in payload bytes.
  explicit MemoryReceiverFactory(std::uint64_t queueSize = receiver::kDefaultQueueSize) : queueSize_(queueSize) {}

  Result<std::shared_ptr<receiver::Receiver>> New(const Context& ctx,
                                                  std::shared_ptr<receiver::TelemetryChannel> stream) override;
  Result<std::shared_ptr<receiver::Receiver>> NewStream(
      const Context& ctx, std::shared_ptr<receiver::TelemetryStreamChannel> stream) override;

 private:
  Result<std::shared_ptr<receiver::Receiver>> make(const Context& ctx,
                                                   std::shared_ptr<receiver::ReceiverChannel> channel) const;

  const std::uint64_t queueSize_;
};

}  // namespace tarvo::marmalade::registry
