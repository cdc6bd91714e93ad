// Discovery: one pass per polling period over the master's services and
// topics, the canary by which a restarted master is noticed, and the
// withdrawal of what vanished.
#include <algorithm>
#include <utility>

#include "corelib/devio/devio.h"
#include "internal/components/int/ros/component.h"
#include "internal/components/int/ros/naming.h"
#include "roswire/ros/names.h"

namespace tarvo::kinds::ros {

namespace {

// Keys of discovery_.suppressed. A key in the set means that this failure has already been
// reported; it is erased when the step works again, so that the next failure is reported anew.
enum SuppressionKey { kServiceList = 0, kActionList = 1, kTopicList = 2, kRosoutPublisher = 3 };

constexpr const char* kLogType = "rosgraph_msgs/Log";

// The name the node gives a topic name of its own: a relative name goes
// under the node's namespace.
std::string ResolvedByNode(roslib::Node& n, const std::string& name) {
  // A node name that cannot be split leaves the given name unresolved.
  auto split = roslib::qualifyNodeName(n.QualifiedName());
  if (!split) {
    return name;
  }
  return roslib::NameResolver(split->first, split->second, {}).resolve(name);
}

// Falls back to the root namespace when the node's name cannot be split. The result is what the
// topic listing is asked for.
std::string NodeNamespace(roslib::Node& n) {
  auto split = roslib::qualifyNodeName(n.QualifiedName());
  return split ? split->first : std::string("/");
}

}  // namespace

// Arms a single pass. The next one is armed only at the end of poll, so passes never overlap and
// discovery_ needs no lock. Once polling_ is false nothing is armed, even by a pass that was still
// running.
void C::armPoll(std::chrono::steady_clock::duration d) {
  const core::MutexLock lock(pollMu_);
  if (!polling_) {
    return;
  }
  pollTimer_.reset(d, [this] {
    const core::MutexLock held(pollMu_);
    // Polling may have ended between arming and firing, so the state is checked again under the
    // same mutex before the task group is used.
    if (!polling_ || passes_ == nullptr) {
      return;
    }
    if (Status spawned = passes_->spawn("ros-discovery", [this](const Context& ctx) { poll(ctx); }); !spawned) {
      Log.error("could not start a discovery pass", {{"error", spawned.error()}});
    }
  });
}

// Runs one pass and arms the next. The canary is made before the topics are listed, because
// stepTopics looks for it in that listing. A pass that finds its context done returns without
// arming, which ends the chain.
void C::poll(const Context& ctx) {
  std::shared_ptr<roslib::Node> n = node();
  if (n == nullptr || ctx.done()) {
    return;
  }
  discovery_.failed = false;
  stepServices(ctx, *n);
  if (ctx.done()) {
    return;
  }
  stepActions(*n);
  createCanaryIfMissing(*n);
  stepTopics(*n);
  if (ctx.done()) {
    return;
  }
  std::chrono::steady_clock::duration next = settings_.pollingPeriod;
  if (discovery_.failed) {
    // The back-off is added to the polling period and does not replace it: with a period of 5 s
    // and a wait of 2 s, the next pass starts 7 s after this one. A pass without a failed listing
    // resets it.
    const auto wait = b_->Next();
    Log.trace("backing off ROS topic polling...",
              {{"duration", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()}});
    next += wait;
  } else {
    b_->Reset();
  }
  backoffAttempts_ = b_->Attempt();
  armPoll(next);
}

// Reports the first failure in a row as an error and the following ones only at trace level, so a
// master that stays away does not fill the log. The caller erases the key on success.
void C::logListFailure(int key, const std::string& message, const Error& error) {
  if (!discovery_.suppressed.contains(key)) {
    Log.error(message, {{"error", error}});
    discovery_.suppressed.insert(key);
  } else if (Log.level() == logging::Severity::kTrace) {
    Log.trace(message, {{"error", error}});
  }
}

// A pattern needs to match only some part of the name: "get_loggers" hits "/rosout/get_loggers". A
// pattern meant for one whole name has to be anchored.
bool C::serviceIsBlacklisted(const std::string& name) {
  return std::any_of(settings_.blacklistServices.begin(), settings_.blacklistServices.end(),
                     [&](const std::shared_ptr<const re2::RE2>& re) { return re2::RE2::PartialMatch(name, *re); });
}

// Holds servicesLock_ for the whole step, the probes of the services included, so whatever else
// needs the table waits until the step is over.
void C::stepServices(const Context& ctx, roslib::Node& n) {
  const bool dN = settings_.disambiguateNames;
  const std::string instance = InstanceName();
  const core::WriterLock lock(servicesLock_);
  std::vector<std::string> names;
  // After a failed listing names stays empty, so the loop at the end withdraws every known
  // service. The next good listing probes and offers them again.
  if (auto list = n.GetServiceList(); !list) {
    logListFailure(kServiceList, "failed to get service list", list.error());
    discovery_.failed = true;
  } else {
    discovery_.suppressed.erase(kServiceList);
    names = std::move(*list);
    Log.trace("fetched service list from master", {{"services", static_cast<std::int64_t>(names.size())}});
  }
  // Built from the full listing before any probe, so a stop that breaks off the loop below does
  // not make the services not yet reached look vanished. It holds callable names, the keys of
  // services_.
  std::set<std::string> listed;
  for (const std::string& name : names) {
    listed.insert(ServiceCallableName(name, dN));
  }
  for (const std::string& name : names) {
    if (ctx.done()) {
      break;  // a stop does not wait for every remaining probe
    }
    if (serviceIsBlacklisted(name)) {
      Log.trace("ignoring tooling service", {{"service", name}});
      continue;
    }
    const std::string callable = ServiceCallableName(name, dN);
    if (services_.contains(callable)) {
      continue;
    }
    // The inactive entry is made before the probe. It stays when the probe or the type fails, so
    // later passes do not try the service again while it is listed. Only a time-out takes it out,
    // which gives the service another try in the next pass.
    services_[callable] = Service{};
    Result<roslib::ServiceHeader> header = n.GetServiceType(name);
    if (!header) {
      if (header.error().is(devio::ErrTimeout)) {
        Log.warn("timed out probing service server, will retry next time",
                 {{"service", callable}, {"error", header.error()}});
        services_.erase(callable);
        (void)ctx.wait_for(kProbeTimeoutPause);
      } else {
        Log.debug("could not probe service server, skipping", {{"service", callable}, {"error", header.error()}});
      }
      continue;
    }
    Result<roslib::DynamicServiceType> type = roslib::newDynamicServiceTypeNested(header->ServiceType, "");
    if (!type) {
      Log.error("failed to create service type", {{"service", callable}, {"error", type.error()}});
      continue;
    }
    // For an instance "r1" the prefix is "/r1/service" with disambiguated names and "/r1" without.
    const std::string prefix = "/" + instance + (dN ? "/service" : "");
    const auto& req = dynamic_cast<const roslib::DynamicMessageType&>(type->RequestType());
    const auto& res = dynamic_cast<const roslib::DynamicMessageType&>(type->ResponseType());
    Result<std::string> reqSchema = req.GenerateJSONSchema(prefix, name);
    if (!reqSchema) {
      Log.error("couldn't generate schema for request topic", {{"service", callable}, {"type", req.Name()}});
      continue;
    }
    Result<std::string> resSchema = res.GenerateJSONSchema(prefix, name);
    if (!resSchema) {
      Log.error("couldn't generate schema for response topic", {{"service", callable}, {"type", res.Name()}});
      continue;
    }
    face_.DefineServiceDocuments(callable, std::move(*reqSchema), std::move(*resSchema),
                                 [this, callable](const Context& call_ctx, std::shared_ptr<types::CallableRequest> request,
                                                  types::CallableResponseQueue responses) {
                                   rosServiceCall(call_ctx, callable, request, responses);
                                 });
    services_[callable] = Service{std::move(*type), true};
    Log.info("found new ROS service", {{"service", callable}});
  }
  // Inactive entries are dropped here too, so a service that could not be used is probed afresh if
  // it vanishes and comes back.
  for (auto it = services_.begin(); it != services_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    Log.debug("deleting old ROS service", {{"service", it->first}});
    face_.RemoveService(it->first);
    it = services_.erase(it);
  }
}

// A missing message definition is final: canaryNoMsgDef_ is set and no later pass tries again. A
// publisher that could not be made leaves both flags false, so the next pass makes another
// attempt.
void C::createCanaryIfMissing(roslib::Node& n) {
  if (canaryNoMsgDef_ || canaryOk_) {
    return;
  }
  Log.debug("tarvo agent canary diagnostics publisher missing; creating now");
  Result<roslib::DynamicMessageType> type = roslib::NewDynamicMessageTypeLiteral(kLogType);
  if (!type) {
    Log.error("unable to create message type for canary publisher", {{"error", type.error()}});
    canaryNoMsgDef_ = true;
    return;
  }
  auto made = n.NewPublisher(settings_.canaryPublisherName, std::make_shared<roslib::DynamicMessageType>(*type));
  if (!made) {
    Log.error("unable to create tarvo agent canary ROS publisher", {{"error", made.error()}});
    return;
  }
  canaryOk_ = true;
}

void C::stepTopics(roslib::Node& n) {
  const bool dN = settings_.disambiguateNames;
  const std::string instance = InstanceName();
  Result<std::map<std::string, std::string>> listing = n.GetPublishedTopics(NodeNamespace(n));
  if (!listing) {
    logListFailure(kTopicList, "failed to get topic list", listing.error());
    // The publisher is dropped with the failed listing, so the next good one makes it anew and
    // thereby registers it again with the master.
    if (rosout_) {
      n.RemovePublisher("rosout");
      rosout_.reset();
    }
    discovery_.failed = true;
  } else {
    discovery_.suppressed.erase(kTopicList);
    Log.trace("fetched topics list from master", {{"topics", static_cast<std::int64_t>(listing->size())}});
    if (!rosout_) {
      Result<roslib::DynamicMessageType> type = roslib::NewDynamicMessageTypeLiteral(kLogType);
      if (!type) {
        if (!discovery_.suppressed.contains(kRosoutPublisher)) {
          Log.warn("unable to create message type for rosout topic", {{"error", type.error()}});
          discovery_.suppressed.insert(kRosoutPublisher);
        }
      } else if (auto made = n.NewPublisher("rosout", std::make_shared<roslib::DynamicMessageType>(*type)); !made) {
        if (!discovery_.suppressed.contains(kRosoutPublisher)) {
          Log.warn("unable to create publisher for rosout topic", {{"error", made.error()}});
          discovery_.suppressed.insert(kRosoutPublisher);
        }
      } else {
        rosout_ = *made;
        discovery_.suppressed.erase(kRosoutPublisher);
        Log.trace("created rosout publisher for rosout topic");
      }
    }
    // Must come before the loop below: after a restart it empties topics_, and the loop then
    // offers every listed topic again in this same pass.
    deleteAllTopicsIfCanaryIsMissing(n, *listing);
    const std::string canary = ResolvedByNode(n, settings_.canaryPublisherName);
    std::set<std::string> seen;
    for (const auto& [name, typeName] : *listing) {
      // The canary is the component's own topic and is not offered as a source.
      if (SameTopic(name, canary)) {
        continue;
      }
      const std::string source = TopicSourceName(name, dN);
      seen.insert(source);
      {
        const core::ReaderLock lock(topicsLock_);
        if (topics_.contains(source)) {
          continue;
        }
      }
      Log.trace("handling new ROS topic entry", {{"topic", name}, {"type", typeName}});
      // Stays null when the type cannot be built or gives no schema. The topic is still offered,
      // with the fallback schema, and its null entry keeps later passes from trying again.
      std::shared_ptr<roslib::DynamicMessageType> type;
      std::string schema;
      if (Result<roslib::DynamicMessageType> built = roslib::NewDynamicMessageTypeLiteral(typeName); !built) {
        Log.error("couldn't find message definition for topic",
                  {{"topic", name}, {"type", typeName}, {"error", built.error()}});
        schema = FallbackSchema(source, typeName);
      } else if (Result<std::string> generated = built->GenerateJSONSchema("/" + instance + "/", source); !generated) {
        Log.error("couldn't generate schema for topic", {{"topic", name}, {"type", typeName}, {"error", generated.error()}});
        schema = FallbackSchema(source, typeName);
      } else {
        Log.info("found new ROS topic", {{"topic", name}, {"type", typeName}});
        type = std::make_shared<roslib::DynamicMessageType>(*built);
        schema = std::move(*generated);
      }
      {
        // The entry is in the table before the topic is offered, so a lookup that follows the
        // offer finds it.
        const core::WriterLock lock(topicsLock_);
        topics_[source] = type;
      }
      face_.DefineTelemetryDocument(source, schema);
    }
    // Replaced only after a good listing. When the listing fails, the set of the last good one
    // still counts, so a short loss of the master withdraws no topics.
    discovery_.seen = std::move(seen);
  }
  // This keeps topics that merely left the listing. The withdrawal after a master restart has
  // already happened above and is not held back by it.
  if (settings_.keepOldTopics) {
    return;
  }
  // The names are copied first because deleteTopic takes topicsLock_ for writing and erases from
  // the map, which must not happen while the map is being walked under the reader lock.
  std::vector<std::string> known;
  {
    const core::ReaderLock lock(topicsLock_);
    for (const auto& [source, type] : topics_) {
      known.push_back(source);
    }
  }
  for (const std::string& source : known) {
    if (!discovery_.seen.contains(source)) {
      deleteTopic(source);
    }
  }
}

// A restarted master has lost its registrations, so a canary that was made but is absent from the
// listing is taken as the sign of a restart.
void C::deleteAllTopicsIfCanaryIsMissing(roslib::Node& n, const std::map<std::string, std::string>& topics) {
  if (!canaryOk_) {
    // Without a canary there is nothing to look for: every listing would
    // read as a restart and withdraw the whole graph.
    if (canaryNoMsgDef_ && !discovery_.canaryWarned) {
      Log.warn("no canary publisher can be made; a ROS master restart will not be detected");
      discovery_.canaryWarned = true;
    }
    return;
  }
  // The canary is listed under the name the node resolved it to (under the
  // node's namespace for a relative name).
  const std::string canary = ResolvedByNode(n, settings_.canaryPublisherName);
  const bool listed = std::any_of(topics.begin(), topics.end(),
                                  [&](const auto& entry) { return SameTopic(entry.first, canary); });
  if (listed) {
    return;
  }
  Log.debug("tarvo canary topic not present in ROS topic list", {{"canaryROSTopic", canary}});
  // With the flag cleared, the next pass makes a new canary; the old publisher is removed from the
  // node below, so its name is free by then.
  canaryOk_ = false;
  Log.warn("ROS master restart detected; deleting all topics to allow successful reset...");
  n.RemovePublisher(settings_.canaryPublisherName);
  deleteAllTopics();
  deleteAllActions();
  // Takes servicesLock_, which stepServices released when it returned earlier in the pass.
  // Services and actions are found again in the next pass, topics already in this one.
  deleteAllServices();
  deleteAllPublishers();
  Log.info("deleted all ROS topics after ROS master restart");
}

// The source is withdrawn before its entry is erased, and topicsLock_ is not held during the
// face's call.
void C::deleteTopic(const std::string& source) {
  Log.debug("deleting old ROS topic", {{"topic", SourceRosTopic(source, settings_.disambiguateNames)}});
  face_.RemoveTelemetry(source);
  const core::WriterLock lock(topicsLock_);
  topics_.erase(source);
}

void C::deleteAllTopics() {
  std::vector<std::string> known;
  {
    const core::ReaderLock lock(topicsLock_);
    for (const auto& [source, type] : topics_) {
      known.push_back(source);
    }
  }
  for (const std::string& source : known) {
    deleteTopic(source);
  }
}

// Clearing the table also forgets the inactive entries, so services that failed before the restart
// are probed again.
void C::deleteAllServices() {
  const core::WriterLock lock(servicesLock_);
  for (const auto& [name, service] : services_) {
    Log.debug("deleting old ROS service", {{"service", name}});
    face_.RemoveService(name);
  }
  services_.clear();
}

// Covers the publishers made for control messages; the canary and "rosout" are not in this table
// and are removed elsewhere. Without a node only the table is cleared. The next control message on
// a topic makes its publisher anew.
void C::deleteAllPublishers() {
  std::shared_ptr<roslib::Node> n = node();
  const core::WriterLock lock(publishersLock_);
  for (const auto& [topic, p] : publishers_) {
    if (n != nullptr) {
      n->RemovePublisher(topic);
    }
    Log.info("removing old publisher", {{"topic", topic}, {"type", p.typ}});
  }
  publishers_.clear();
}

}  // namespace tarvo::kinds::ros
