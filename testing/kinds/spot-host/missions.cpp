/*
 * Runs the remote mission servers for the host and gives their actions a way to call platform
 * services. Start configures the servers, registers them, advertises their topics and then spawns
 * the publisher, returning early on an error or when none are configured. WaitForShutdown undoes
 * this in reverse, publisher first.
 */
#include "testing/kinds/spot-host/missions.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/randomid/randomid.h"

namespace tarvo::kinds::spot_host {

namespace rms = spot::remote_mission_servers;

rms::CallServiceFunc NewCallService(const Context& component) {
  // The caller is looked up once from the component's context and kept in the closure, while each
  // call runs under the ctx it is given.
  return [caller = types::NewCaller(component)](const Context& ctx, const types::TarvoURI& target,
                                                std::string payload,
                                                const std::map<std::string, std::string>& metadata) -> Status {
    auto tx = randomid::GenerateRandomID();
    if (!tx) {
      return Fail(tx.error().wrap("error generating txid"));
    }
    // The request owns its own copy of the target, since the parameter is just a reference to the
    // caller's object.
    auto request = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(target.Copy()), std::move(payload), std::move(*tx), metadata, time::Now());
    auto answer = caller->CallAndHandleResponses(ctx, std::move(request));
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    return Ok();
  };
}

Result<std::unique_ptr<HostedMissions>> HostedMissions::Start(const Context& ctx, const std::string& settings,
                                                              std::shared_ptr<spot::DirectoryClient> directory,
                                                              std::shared_ptr<spot::LeaseClient> lease,
                                                              spot::SpotSourcer& sourcer, const std::string& instance,
                                                              const rms::AddSourceFunc& add, logging::Logger log) {
  if (directory == nullptr) {
    return Fail("remote mission servers need the directory client");
  }
  // The constructor is private, so make_unique can't reach it.
  std::unique_ptr<HostedMissions> hosted(
      new HostedMissions(log, dependency::Get<types::TarvoURIBuilder>(ctx), directory));
  // With exceptions off, malformed text gives a discarded value, which goes to
  // ConfigureFromSettings like any other.
  const nlohmann::json parsed = nlohmann::json::parse(settings, nullptr, false);
  if (auto s = hosted->missions_.ConfigureFromSettings(parsed); !s) {
    return Fail(std::move(s.error()));
  }
  // Having no servers is a success: the object comes back with tasks_ null, which WaitForShutdown
  // accepts.
  if (!hosted->missions_.RemoteMissionsAvailable()) {
    log.debug("no remote mission servers configured");
    return hosted;
  }
  if (auto s = hosted->missions_.RegisterRemoteMissionServiceServers(ctx, hosted->servers_,
                                                                     {std::move(lease), NewCallService(ctx)});
      !s) {
    log.error("error registering remote mission service servers", {{"err", s.error()}});
    return Fail(std::move(s.error()));
  }
  hosted->missions_.AdvertiseMissionServerSources(instance, add);
  hosted->tasks_ = std::make_unique<core::TaskGroup>(ctx, "mission-publish");
  // The task holds a raw pointer to missions_ and a reference to sourcer. The first stays valid
  // because the object lives on the heap and tasks_, declared last, is destroyed first; the caller
  // must keep sourcer alive until the publisher has ended.
  hosted->tasks_->spawn([missions = &hosted->missions_, &sourcer](const Context& c) {
    missions->PublishActiveMissionServers(c, sourcer);
  });
  return hosted;
}

void HostedMissions::WaitForShutdown() {
  tasks_.reset();
  servers_.WaitForRemoteMissionServersShutdown();
}

}  // namespace tarvo::kinds::spot_host
