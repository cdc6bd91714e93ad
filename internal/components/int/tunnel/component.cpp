#include "internal/components/int/tunnel/component.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/devio/net.h"
#include "internal/components/int/tunnel/common.h"
#include "internal/components/int/tunnel/settings.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::tunnel {

namespace {

using Json = nlohmann::json;
using namespace schema;

constexpr std::chrono::seconds kStatusPeriod{1};

// A host's peer connection, for its byte-count gatherer.
class ConnectionStats final : public networker::PeerConnectionStats {
 public:
  explicit ConnectionStats(std::weak_ptr<webrtc::Peer> peer) : peer_(std::move(peer)) {}
  networker::WebRTCStatsReport GetStats() override {
    auto peer = peer_.lock();
    return peer != nullptr ? peer->Connection().GetStats() : networker::WebRTCStatsReport{};
  }

 private:
  std::weak_ptr<webrtc::Peer> peer_;
};

}  // namespace

C::C(std::string project, std::string callsign)
    : LifecycleComponent(kKind,
                         types::v1::LifecycleOptions().Logs("starting tunnel", "", "stopping tunnel...", "stopped tunnel")),
      face_(*this, nullptr, std::move(project), std::move(callsign)) {
  const core::MutexLock lock(retirer_->mu);
  retirer_->owner = this;
}

C::~C() {
  {
    const core::MutexLock lock(retirer_->mu);
    retirer_->owner = nullptr;
  }
  endRun();
  retiring_.stop();
}

void C::endRun() {
  CancelFunc cancel;
  std::unique_ptr<Ticker> ticker;
  {
    const core::MutexLock lock(mu_);
    cancel = std::move(cancel_);
    ticker = std::move(ticker_);
  }
  cancel();
  ticker.reset();
  std::map<std::string, std::shared_ptr<Client>> clients;
  {
    const core::MutexLock lock(clientsLock_);
    clients = clients_;
  }
  for (auto& [name, client] : clients) {
    client->Stop();
  }
  closeHosts();
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  closeHosts();
  auto read = SettingsSpec().ReadChecked(config.Settings, Log);
  if (!read) {
    return Fail(read.error());
  }
  if (!read->name.empty()) {
    SetInstanceName(read->name);
  }
  const core::MutexLock lock(mu_);
  clientSettings_ = std::move(read->clients);
  hostLimits_ = HostLimits{.MaxChannels = static_cast<std::size_t>(read->maxChannelsPerHost)};
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  closeHosts();
  std::map<std::string, ClientConfig> settings;
  {
    const core::MutexLock lock(mu_);
    settings = clientSettings_;
  }
  // Every client is made before any starts: one "address" of the wrong form
  // refuses the start with nothing left running.
  std::map<std::string, std::shared_ptr<Client>> clients;
  for (const auto& [name, setting] : settings) {
    auto client = Client::New(Log, setting);
    if (!client) {
      return Fail(client.error());
    }
    clients.emplace(name, std::move(*client));
  }
  auto [runCtx, cancel] = WithCancel(ctx);
  {
    const core::MutexLock lock(mu_);
    runCtx_ = runCtx;
    cancel_ = cancel;
    ticker_ = std::make_unique<Ticker>(kStatusPeriod, [this] { tick(); }, Ticker::Phase::kShared);
  }
  {
    const core::MutexLock lock(clientsLock_);
    clients_ = clients;
  }
  auto caller = types::NewCaller(runCtx);
  for (auto& [name, client] : clients) {
    client->Start(runCtx, caller, kClientStartDelay, [runCtx] { return PeerConfiguration(runCtx); });
  }

  auto name = types::NewComponentName(kKind, InstanceName());
  face_.SetLogger(Log);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  // A hidden request and a response in their domains' forms, under the
  // instance's name of the settings. A request the declaration refuses is
  // logged and answered "invalid request: <cause>".
  auto start = integration::DecodedService(
      StartRequest(),
      [this](const integration::ServiceCall& call, const Json& message) { startServiceCallback(call, RequestOf(message)); },
      {.malformed = "invalid request: ",
       .invalid = "invalid request: ",
       .noted = [this](const Error& refusal) { Log.error("invalid request", {{"error", refusal}}); }});
  face_.AddServiceDocuments(
      this, "start", NewHiddenServiceRequestSchema(*name, "start", StartRequest().Schema())->Render(),
      NewServiceResponseSchema(*name, "start", StartResponse().Schema())->Render(),
      [this, start = std::move(start)](const Context& call, std::shared_ptr<types::CallableRequest> request,
                                       types::CallableResponseQueue responses) {
        Log.debug("received start tunnel request");
        start(call, std::move(request), std::move(responses));
      });
  face_.AddTopicDocument(&topics_, "status", NewTelemetrySchema(*name, "status", JsonObject())->Render());
  return Ok();
}

void C::OnStop() {
  face_.RemoveAll(&topics_);
  ClearSubscribers();
  endRun();
}

void C::closeHosts() {
  std::map<std::string, std::shared_ptr<Host>> hosts;
  {
    const core::MutexLock lock(hostsLock_);
    hosts.swap(hosts_);
  }
  for (auto& [id, host] : hosts) {
    host->Close();
  }
}

void C::retireHost(const std::shared_ptr<Host>& host) {
  (void)retiring_.spawn("tunnel-retire", [this, host](const Context&) {
    {
      const core::MutexLock lock(hostsLock_);
      if (auto it = hosts_.find(host->ID()); it != hosts_.end() && it->second == host) {
        hosts_.erase(it);
      }
    }
    host->Close();
  });
}

void C::startServiceCallback(const integration::ServiceCall& call, const Request& request) {
  const Context& ctx = call.Ctx();
  const auto fail = [&](const char* text, const Error& error) { call.Fail(std::string(text) + ": " + error.what()); };
  // Only proves that the target can be reached from here.
  auto probe = devio::DialTCP(ctx, request.Address, devio::Family::kAny, kDialTimeout);
  if (!probe) {
    Log.warn("dial failed", {{"error", probe.error()}});
    fail("dial failed", probe.error());
    return;
  }
  (void)(*probe)->Close();
  probe->reset();

  HostLimits limits;
  {
    const core::MutexLock lock(mu_);
    limits = hostLimits_;
  }
  auto host = std::make_shared<Host>(Log, request.Address, limits);
  call.Progress("Setting up WebRTC connection");
  webrtc::Configuration config = PeerConfiguration(ctx);
  // The client announces its channels in band.
  config.ReserveNegotiatedChannels = false;
  auto peer = host->PrepareTunnel(ctx, request, config);
  if (!peer) {
    Log.warn("start webrtc failed", {{"error", peer.error()}});
    host->Close();
    fail("start webrtc failed", peer.error());
    return;
  }
  // A failed connection is closed; the host goes with it, its TCP
  // connections included. The stack reports nothing after a close, so the
  // retiring does both.
  std::weak_ptr<Host> weak = host;
  (*peer)->Connection().OnConnectionStateChange(
      [log = Log, weak, retirer = retirer_](webrtc::PeerConnectionState state) {
        log.debug("peer connection state changed", {{"state", std::string(webrtc::ToString(state))}});
        if (state != webrtc::PeerConnectionState::kFailed && state != webrtc::PeerConnectionState::kClosed) {
          return;
        }
        auto h = weak.lock();
        const core::MutexLock lock(retirer->mu);
        if (h != nullptr && retirer->owner != nullptr) {
          retirer->owner->retireHost(h);
        }
      });
  const auto local = (*peer)->Connection().LocalDescription();
  if (!local) {
    const Error error("no local description");
    Log.error("response marshal failed", {{"error", error}});
    host->Close();
    fail("response marshal failed", error);
    return;
  }
  Response response{.ID = host->ID(), .SDP = FromSessionDescription(*local), .Candidates = {}};
  for (const auto& candidate : (*peer)->Candidates()) {
    if (auto parsed = FromAttribute(candidate.Candidate); parsed) {
      response.Candidates.push_back(std::move(*parsed));
    } else {
      Log.warn("skipping a local candidate", {{"error", parsed.error()}});
    }
  }
  std::string payload = EncodeResponse(response);
  host->SetStats(std::shared_ptr<networker::WebRTCGatherer>(
      networker::NewWebRTCGatherer(std::make_shared<ConnectionStats>(*peer), *this)));
  {
    const core::MutexLock lock(hostsLock_);
    if (ctx.done()) {
      // The component stopped under the call: nothing of it stays.
      host->Close();
      return;
    }
    hosts_[host->ID()] = host;
  }
  call.Answer(std::move(payload));
  Log.debug("completed start tunnel request");
}

std::string C::StatusRecord() { return canonical_json::LenientDump(statusValue()); }

nlohmann::json C::statusValue() {
  Json hosts = Json::object();
  {
    const core::MutexLock lock(hostsLock_);
    for (const auto& [id, host] : hosts_) {
      const HostStatus s = host->Status();
      hosts[id] = {{"address", s.Address}, {"connections", s.Connections}, {"created", s.Created}};
    }
  }
  Json clients = Json::object();
  {
    const core::MutexLock lock(clientsLock_);
    for (const auto& [name, client] : clients_) {
      const ClientStatus s = client->Status();
      clients[name] = {{"client", s.Client}, {"host", s.Host}, {"connections", s.Connections}, {"created", s.Created}};
    }
  }
  return Json{{"hosts", std::move(hosts)}, {"clients", std::move(clients)}};
}

void C::tick() {
  face_.SendLazyTelemetryMessage("status",
                                 [this] { return types::NewTelemetryMessage(types::NewValuePayload(statusValue())); });
  const core::MutexLock lock(hostsLock_);
  for (const auto& [id, host] : hosts_) {
    host->Stats()->Update();
  }
}

std::vector<std::string> C::HostIDs() {
  std::vector<std::string> ids;
  const core::MutexLock lock(hostsLock_);
  for (const auto& [id, host] : hosts_) {
    ids.push_back(id);
  }
  return ids;
}

Status C::Subscribe(const std::string& source) { return SubscribeDefinedSource(true, kKind, source, Log); }

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::tunnel
