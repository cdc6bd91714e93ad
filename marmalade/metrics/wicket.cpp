/*
 * Answers both event calls from the mock's std::function fields and ignores the arguments; an
 * empty std::function tests false, so it is never invoked and the call succeeds.
 */
#include "marmalade/metrics/wicket.h"

namespace tarvo::marmalade::metrics {

Status MockWicketService::SendAgentEvent(const Context& /*ctx*/, const ::tumbler::v1::TarvoEvent* /*event*/,
                                         std::string /*arg*/) {
  return SendAgentEventMockedAction ? SendAgentEventMockedAction() : Ok();
}

Status MockWicketService::SendPlatformEvent(const Context& /*ctx*/, std::string /*eventType*/, std::string /*arg1*/,
                                            std::string /*arg2*/, std::any /*payload*/) {
  return SendPlatformEventMockedAction ? SendPlatformEventMockedAction() : Ok();
}

}  // namespace tarvo::marmalade::metrics
