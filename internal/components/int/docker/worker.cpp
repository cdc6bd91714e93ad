// The status worker: the Engine polled once a second, its state published as
// telemetry, the known containers kept with their topics and services.
#include <chrono>
#include <set>
#include <utility>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/components/int/docker/ops.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::docker {

namespace {

using ojson = nlohmann::ordered_json;

ojson Typed(const char* type) { return {{"type", type}}; }

// An array whose elements must be text; Typed("array") alone would allow elements of any type.
ojson StringArray() { return {{"type", "array"}, {"items", Typed("string")}}; }

// Describes the Engine's system information, with one list of names for each JSON type, so a new
// field goes into the list of its type. The schema requires no member and forbids no others, so an
// Engine that leaves some out or adds its own still fits it.
std::string InfoSchema(const std::string& root) {
  ojson properties = ojson::object();
  for (const char* name : {"ID", "Driver", "SystemTime", "LoggingDriver", "CgroupDriver", "CgroupVersion", "KernelVersion",
                           "OperatingSystem", "OSVersion", "OSType", "Architecture", "IndexServerAddress",
                           "DockerRootDir", "HttpProxy", "HttpsProxy", "NoProxy", "Name", "ServerVersion",
                           "DefaultRuntime", "Isolation", "InitBinary"}) {
    properties[name] = Typed("string");
  }
  for (const char* name : {"Containers", "ContainersRunning", "ContainersPaused", "ContainersStopped", "Images", "Nfd",
                           "NGoroutines", "NEventsListener", "NCPU", "MemTotal"}) {
    properties[name] = Typed("integer");
  }
  for (const char* name : {"MemoryLimit", "SwapLimit", "KernelMemory", "KernelMemoryTCP", "CpuCfsPeriod", "CpuCfsQuota",
                           "CPUShares", "CPUSet", "PidsLimit", "IPv4Forwarding", "BridgeNfIptables",
                           "BridgeNfIp6Tables", "Debug", "OomKillDisable", "ExperimentalBuild",
                           "LiveRestoreEnabled"}) {
    properties[name] = Typed("boolean");
  }
  for (const char* name : {"Plugins", "RegistryConfig", "GenericResources", "Runtimes", "Swarm", "ContainerCommit",
                           "RuncCommit", "InitCommit"}) {
    properties[name] = Typed("object");
  }
  // A list of lists: each entry is itself an array of strings, such as a label followed by its
  // value.
  properties["DriverStatus"] = {{"type", "array"}, {"items", StringArray()}};
  properties["Labels"] = Typed("array");
  properties["SecurityOptions"] = StringArray();
  properties["Warnings"] = StringArray();
  return ObjectSchema(root, "info", properties);
}

// The topic is part of the schema's identifier, so each container has its own schema even though
// the members are the same. For root "docker" and topic "containers/web/info" it is
// "/docker/containers/web/info".
std::string ContainerInfoSchema(const std::string& root, const std::string& topic) {
  ojson properties = ojson::object();
  properties["Id"] = Typed("string");
  properties["Names"] = StringArray();
  properties["Image"] = Typed("string");
  properties["ImageID"] = Typed("string");
  properties["Command"] = Typed("string");
  properties["Created"] = Typed("integer");
  properties["Ports"] = Typed("array");
  properties["Labels"] = Typed("object");
  properties["State"] = Typed("string");
  properties["Status"] = Typed("string");
  properties["HostConfig"] = Typed("object");
  properties["NetworkSettings"] = Typed("object");
  properties["Mounts"] = Typed("array");
  return ObjectSchema(root, topic, properties);
}

// Adding, publishing and removing a topic all build its path here, so the three cannot drift
// apart. For "web" and "stats" it gives "containers/web/stats".
std::string TopicOf(const std::string& name, const char* leaf) { return "containers/" + name + "/" + leaf; }

}  // namespace

// Passing an empty object for the properties gives a schema that accepts any object, which is how
// the "stats", "top" and "containers" topics are described. The ordered type keeps "$id" first in
// the text.
std::string ObjectSchema(const std::string& root, const std::string& name, const nlohmann::ordered_json& properties) {
  ojson schema = {{"$id", "/" + root + "/" + name},
                  {"$schema", std::string(schema::kDraft07)},
                  {"type", "object"},
                  {"properties", properties}};
  return schema.dump();
}

// One round: ping, system information, listing, then each container, the removal of those that
// vanished, and last the summary of states. A failed ping ends the worker, while a failed
// information or listing request only ends this round and is tried again at the next tick.
bool C::Ops::tick(C& c, Engine& engine, WorkerFlags& flags, const Context& ctx) {
  if (auto ping = engine.Ping(ctx); !ping) {
    // A cancelled context also makes the ping fail. That is an ordinary stop, so it is neither
    // logged as an error nor turned into the failed state.
    if (ctx.done()) {
      return false;
    }
    c.Log.error("failed to ping docker server", {{"error", ping.error().what()}});
    c.SetState(types::v1::ComponentFailed);
    return false;
  }
  auto info = engine.Info(ctx);
  if (!info) {
    // Logged once for a row of failures: ten failed rounds in sequence give one line, not ten.
    if (!flags.infoFailureLogged) {
      c.Log.error("failed to fetch server information", {{"error", info.error().what()}});
    }
    flags.infoFailureLogged = true;
    return true;
  }
  c.SendTelemetryMessage("info", types::NewTelemetryMessage(types::NewValuePayload(std::move(*info))));

  auto containers = engine.ContainerList(ctx);
  // Leaving here matters for more than the log: going on with an empty listing would make every
  // known container look vanished and remove its topics and services.
  if (!containers || !containers->is_array()) {
    if (!flags.listFailureLogged) {
      c.Log.error("failed to poll container status",
                  {{"error", containers ? std::string("the listing is not an array") : containers.error().what()}});
    }
    flags.listFailureLogged = true;
    // The information request did succeed in this round, so its next failure is news again and
    // gets logged.
    flags.infoFailureLogged = false;
    return true;
  }

  const std::string root = c.InstanceName();
  // The names met in this listing; whatever is known but not in here at the end of the loop is
  // forgotten.
  std::set<std::string> seen;
  for (const auto& container : *containers) {
    const std::string name = ContainerName(container);
    if (!ValidContainerName(name)) {
      c.Log.debug("skipping container with an invalid name", {{"name", name}});
      // Skipped before it is added to seen or to the known containers, so such a name never
      // becomes part of a topic or service path.
      continue;
    }
    const std::string state = container.value("State", std::string());
    seen.insert(name);
    {
      // Held from the check to the insertion, so that the map cannot be reset in between, which
      // would leave definitions for a container that no run keeps track of.
      const core::WriterLock lock(c.knownContainersLock);
      if (c.knownContainers == nullptr) {
        return false;  // the run is ending
      }
      // The definitions are made once, when the name first appears, and before the telemetry below
      // is sent to those topics.
      if (!c.knownContainers->contains(name)) {
        c.Log.info("seen new docker container", {{"name", name}});
        c.AddSourceDefinition(TopicOf(name, "info"), ContainerInfoSchema(root, TopicOf(name, "info")));
        c.AddSourceDefinition(TopicOf(name, "stats"), ObjectSchema(root, TopicOf(name, "stats"), ojson::object()));
        c.AddSourceDefinition(TopicOf(name, "top"), ObjectSchema(root, TopicOf(name, "top"), ojson::object()));
        // A failure leaves the container without its own services.
        (void)addContainerServiceDefinitions(c, ctx, name);
        (*c.knownContainers)[name] = std::make_shared<containerSummary>(containerSummary{state});
      }
    }
    {
      const core::WriterLock lock(c.knownContainersLock);
      // The lock was released in between, so the map may be gone and the entry too; both are
      // checked again before the state is written.
      if (c.knownContainers != nullptr) {
        if (auto it = c.knownContainers->find(name); it != c.knownContainers->end()) {
          it->second->State = state;
        }
      }
    }
    // Sent after the lock is released, as are the requests in pollRunning, so a slow Engine does
    // not hold up others that need the known containers there.
    c.SendTelemetryMessage(TopicOf(name, "info"), types::NewTelemetryMessage(types::NewValuePayload(container)));
    if (state == "running") {
      pollRunning(c, engine, ctx, container, name);
    }
  }

  {
    const core::WriterLock lock(c.knownContainersLock);
    if (c.knownContainers == nullptr) {
      return false;
    }
    // The loop header does not advance, because erase() already returns the next entry. With "a"
    // and "b" known and only "a" seen, the iterator steps over "a", erases "b" and is then at the
    // end.
    for (auto it = c.knownContainers->begin(); it != c.knownContainers->end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      // The definitions go first and the entry last: the name is read from the entry, which no
      // longer exists after the erase.
      c.RemoveSourceDefinition(TopicOf(it->first, "info"));
      c.RemoveSourceDefinition(TopicOf(it->first, "stats"));
      c.RemoveSourceDefinition(TopicOf(it->first, "top"));
      removeContainerServiceDefinitions(c, it->first);
      c.Log.debug("forgetting vanished docker container", {{"name", it->first}});
      it = c.knownContainers->erase(it);
    }
  }

  {
    // Reading is enough here, as the map is only copied into a JSON object such as {"web":
    // {"state": "running"}}. It comes after the removal, so vanished containers are no longer in
    // it.
    const core::ReaderLock lock(c.knownContainersLock);
    if (c.knownContainers != nullptr) {
      nlohmann::json states = nlohmann::json::object();
      for (const auto& [name, summary] : *c.knownContainers) {
        states[name] = {{"state", summary->State}};
      }
      c.SendTelemetryMessage("containers", types::NewTelemetryMessage(types::NewValuePayload(std::move(states))));
    }
  }
  // Reached only when both requests succeeded, so the next failure of either is logged again.
  flags.infoFailureLogged = false;
  flags.listFailureLogged = false;
  return true;
}

// Fetches the statistics and the process list separately, so a failure of one does not keep the
// other from being published. Failures are logged on each round, without the flags that tick uses.
void C::Ops::pollRunning(C& c, Engine& engine, const Context& ctx, const nlohmann::json& container,
                          const std::string& name) {
  const std::string id = container.value("Id", std::string());
  const std::string statsTopic = TopicOf(name, "stats");
  // Without a subscriber the request is not made at all, which saves a call to the Engine for each
  // running container on each tick.
  if (c.CheckForTopicSubscribers(statsTopic)) {
    auto body = engine.ContainerStats(ctx, id);
    if (!body) {
      c.Log.error("failed to fetch container stats", {{"error", body.error().what()}, {"name", name}});
    } else {
      // The statistics arrive as a stream. It is closed right after reading and before the result
      // is checked, so it is closed after a failed read as well.
      auto bytes = http::ReadAll(**body);
      (*body)->Close();
      if (!bytes) {
        c.Log.error("failed to read container stats response", {{"error", bytes.error().what()}, {"name", name}});
      } else {
        // The bytes are passed on as the Engine sent them, marked as JSON, without being parsed
        // here. The process list below is already a JSON value and is wrapped as one.
        c.SendTelemetryMessage(statsTopic,
                               types::NewTelemetryMessage(types::NewEncodedPayload(std::move(*bytes),
                                                                                   types::JSONPayloadCodec)));
      }
    }
  }
  const std::string topTopic = TopicOf(name, "top");
  if (c.CheckForTopicSubscribers(topTopic)) {
    auto top = engine.ContainerTop(ctx, id);
    if (!top) {
      c.Log.error("failed to fetch container top", {{"error", top.error().what()}, {"name", name}});
    } else {
      c.SendTelemetryMessage(topTopic, types::NewTelemetryMessage(types::NewValuePayload(std::move(*top))));
    }
  }
}

void C::Ops::runWorker(C& c, const Context& ctx) {
  c.Log.debug("started worker thread");
  // Set before the loop begins; Subscribe and Unsubscribe read this state to tell whether the
  // component is running.
  c.SetState(types::v1::ComponentStarted);
  // Fetched once and kept in this variable for the whole run, so all ticks talk to the same
  // client.
  auto engine = c.client();
  // Ticks are not queued up behind a slow one: at most one waits.
  auto ticks = std::make_shared<Channel<bool>>(1);
  {
    // The callback shares ownership of the channel. A full channel refuses the send, and the
    // result is ignored on purpose: if a round takes three and a half seconds, the first tick that
    // fires meanwhile waits and the others are dropped.
    Ticker ticker(std::chrono::seconds(1), [ticks] { (void)ticks->try_send(true); });
    const std::string root = c.InstanceName();
    // The two topics that belong to no container are defined before the first round, since tick
    // publishes to both of them.
    c.AddSourceDefinition("info", InfoSchema(root));
    c.AddSourceDefinition("containers", ObjectSchema(root, "containers", ojson::object()));
    WorkerFlags flags;
    // The loop ends when no more ticks can be received under this context, or when tick returns
    // false. The ticker is destroyed with the surrounding block, before the last log line.
    while (ticks->receive(ctx)) {
      if (!tick(c, *engine, flags, ctx)) {
        break;
      }
    }
  }
  c.Log.debug("stopped worker thread");
}

Status C::Subscribe(const std::string& source) {
  // The state is read at the time of the call, so after a failed ping, which sets the failed
  // state, the component no longer counts as started.
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log,
                                "can't subscribe; no such source");
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::docker
