/*
 * Builds a Receiver for an incoming call by wrapping the call's stream in the matching channel,
 * server-streaming or bidirectional, and handing it to make(), which both paths share.
 */
#include "marmalade/registry/receiver_factory.h"

#include <utility>

#include "corelib-shared/ctxmeta/ctxmeta.h"

namespace tarvo::marmalade::registry {

Result<std::shared_ptr<receiver::Receiver>> MemoryReceiverFactory::New(
    const Context& ctx, std::shared_ptr<receiver::TelemetryChannel> stream) {
  return make(ctx, receiver::NewServerStreamChannel(std::move(stream)));
}

Result<std::shared_ptr<receiver::Receiver>> MemoryReceiverFactory::NewStream(
    const Context& ctx, std::shared_ptr<receiver::TelemetryStreamChannel> stream) {
  return make(ctx, receiver::NewBidiStreamChannel(std::move(stream)));
}

// A call whose metadata names no project fails with the lookup's own error, before any Receiver
// exists.
Result<std::shared_ptr<receiver::Receiver>> MemoryReceiverFactory::make(
    const Context& ctx, std::shared_ptr<receiver::ReceiverChannel> channel) const {
  auto project = ctxmeta::GetProjectIDFromIncoming(ctx);
  if (!project) {
    return Fail(project.error());
  }
  return std::make_shared<receiver::Receiver>(ctx, *project, std::move(channel), queueSize_);
}

}  // namespace tarvo::marmalade::registry
