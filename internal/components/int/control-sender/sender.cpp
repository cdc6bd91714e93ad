#include "internal/components/int/control-sender/sender.h"

#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "clientkit/control/client.h"
#include "internal/shared/service-stream/link_settings.h"
#include "corelib/auth/auth.h"

namespace tarvo::kinds::control_sender {

using namespace std::chrono_literals;

namespace {

constexpr auto kAckWindow = 1s;  // how long the acknowledgements of one message are awaited

}  // namespace

Sender::Sender()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().OnlyConfigurableWhenStopped().Logs(
                                    "starting control sender", "", "stopping control sender...",
                                    "stopped control sender")) {}
Sender::~Sender() = default;

Status Sender::OnConfigure(const types::v1::ComponentConfig& config) {
  return service_stream::ApplyLinkSettings(config, *this, *this);
}

Status Sender::OnStart(const Context& ctx) {
  if (statsHandler_ == nullptr) {
    statsHandler_ = networker::NewGRPCStatsHandler(*this);
  }
  auto auther = GetAuthManager();
  clientkit::common::AuthFunc identity = [auther]() -> std::shared_ptr<auth::Identity> {
    if (auther == nullptr) {
      return nullptr;
    }
    auto id = auther->GetID();
    return id ? std::shared_ptr<auth::Identity>(*id) : nullptr;
  };
  auto client = clientkit::control::NewControlClient(
      identity, Address().Host, Log,
      {clientkit::common::WithInterceptors([handler = statsHandler_] { return networker::StatsInterceptors(handler); })});
  if (!client) {
    Log.error("could not create new client", {{"err", client.error()}});
    return Fail("could not create new client");
  }
  types::TarvoURI project;
  project.Path.Project = GetProjectID();
  {
    const core::MutexLock lock(lock_);
    ctx_ = ctx;
    client_ = std::move(*client);
    endpoints_ = {std::move(project)};
  }
  return Ok();
}

void Sender::OnStop() {}

std::vector<types::TarvoURI> Sender::GetEndpoints() {
  const core::MutexLock lock(lock_);
  return endpoints_;
}

Status Sender::Send(std::shared_ptr<types::ControlMessage> message) { return SendWithAck(std::move(message), nullptr); }

Status Sender::SendWithAck(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) {
  std::shared_ptr<clientkit::control::ControlClient> client;
  Context parent;
  {
    const core::MutexLock lock(lock_);
    client = client_;
    parent = ctx_;
  }
  if (client == nullptr || message == nullptr) {
    return Fail("can't route; component not started");
  }
  const types::TarvoURIPtr given = message->Endpoint();
  const types::TarvoURI destination = given ? *given : types::TarvoURI{};
  auto local = destination.ToLocal();
  if (!local) {
    Log.error("unable to construct quoits message from control message recevied", {{"err", local.error()}});
    return Fail(std::move(local.error()));
  }
  clientkit::control::ControlMessage request{.Destination = *local,
                                             .Payload = message->Payload(),
                                             .Txid = "",
                                             .Meta = message->Meta(),
                                             .ProjectID = destination.Path.Project,
                                             .Callsign = destination.Path.Callsign};
  Log.debug("sending control message", {{"control_msg", request.Destination},
                                        {"projectID", request.ProjectID},
                                        {"targetCallsign", request.Callsign}});
  auto [deadline, release] = WithTimeout(parent, kAckWindow);
  auto sent = client->SendControlMsg(deadline, request,
                                     [this, &ack](const clientkit::control::Ack* wire, const Error* error) {
                                       if (error != nullptr) {
                                         Log.error("received error in send control callback", {{"err", *error}});
                                         return;
                                       }
                                       if (wire == nullptr || !ack) {
                                         return;
                                       }
                                       types::ControlAck agent{.TxID = wire->Txid,
                                                               .Message = wire->Message,
                                                               .Success = wire->Success,
                                                               .Stage = wire->Stage};
                                       (void)ack(&agent);
                                     });
  release();
  if (!sent) {
    Log.error("unable to send control message", {{"err", sent.error()}});
    return sent;
  }
  return Ok();
}

std::string Sender::ComponentAddress() {
  std::string address = "/";
  address += InstanceName();
  return address;
}

}  // namespace tarvo::kinds::control_sender
