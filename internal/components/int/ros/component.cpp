/*
 * Runs the life of a ROS node inside the platform: settings become node arguments, a start builds
 * the node with its handlers, timers and task group, and one teardown takes them apart. That
 * teardown serves stop, restart, reconfiguration after a failure and destruction, so it copes with
 * a run that is partly or wholly gone. A periodic tick watches the node's health and looks for
 * idle publishers, leaving slow work to tasks. nodeMu_ guards the node and its run context, and
 * pollMu_ guards the flag that lets timers start tasks. Flow control pauses and resumes delivery
 * by time.
 */
#include "internal/components/int/ros/component.h"

#include <tuple>
#include <utility>

#include "corelib/duration/duration.h"
#include "corelib/glob/glob.h"
#include "roswire/libtest/rttest.h"
#include "roswire/ros/shared_context.h"

namespace tarvo::kinds::ros {

namespace {

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) {
      return parts;
    }
    start = colon + 1;
  }
}

}  // namespace

// Builds the node's arguments in ROS remapping form, such as "__ns:=robot". Settings left empty,
// and a master time-out of zero, are left out, so the node's own defaults hold for them.
std::vector<std::string> NodeArguments(const Settings& s) {
  std::vector<std::string> args{"__si:=false"};
  const auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) {
      args.push_back(std::string(name) + ":=" + value);
    }
  };
  add("__ns", s.rosNamespace);
  add("__log", s.rosLogDir);
  add("__hostname", s.rosHostName);
  add("__master", s.rosMasterURI);
  if (s.masterTimeout != std::chrono::nanoseconds(0)) {
    args.push_back("__masterapitimeout:=" + duration::Format(s.masterTimeout));
  }
  return args;
}

// Appends to current the entries of path that no present entry matches, or returns nothing if
// there is no change. The present entries are read as glob patterns. With current "/a" and path
// "/a::/b:/b", "/a" matches, the empty part is skipped, the first "/b" is appended and the second
// matches it, which gives "/a:/b".
std::optional<std::string> ExtendPackagePath(const std::string& current, const std::string& path) {
  const std::vector<std::string> entries = SplitColons(current);
  std::vector<glob::Glob> patterns;
  for (const std::string& entry : entries) {
    // An entry that is no valid pattern matches nothing but stays in the path as it was.
    if (auto g = glob::Compile(entry, "")) {
      patterns.push_back(std::move(*g));
    }
  }
  std::string next = current;
  bool changed = false;
  for (const std::string& wanted : SplitColons(path)) {
    if (wanted.empty()) {
      continue;
    }
    const bool matched = std::any_of(patterns.begin(), patterns.end(),
                                     [&](const glob::Glob& g) { return g.Match(wanted); });
    if (matched) {
      continue;
    }
    next += ":" + wanted;
    if (auto g = glob::Compile(wanted, "")) {
      patterns.push_back(std::move(*g));  // the same entry twice in one value goes in once
    }
    changed = true;
  }
  if (!changed) {
    return std::nullopt;
  }
  return next;
}

// Flow control.

Status FlowControl::Start() {
  const core::MutexLock lock(mu_);
  // started_ stays set after Stop, so an instance can be started once; a restart needs a new one.
  if (state_ != 0 || started_) {
    return Fail("FlowControlManager has already been started");
  }
  state_ = 2;
  started_ = true;
  return Ok();
}

bool FlowControl::Running() {
  const core::MutexLock lock(mu_);
  return state_ == 2;
}

void FlowControl::switchTo(bool on) {
  // Callers hold mu_. Sending just the changes spares the receiver repeats, and sending under the
  // lock keeps them in the order in which they were decided.
  if (delivering_ == on) {
    return;
  }
  delivering_ = on;
  (void)enable_->send(on);
}

// Pauses delivery until the given time; a time that is not in the future resumes it at once. Each
// call replaces the former deadline, even a later one: after a pause of 10 s, a second call with 3
// s resumes after 3 s, and a single "off" is sent for both.
Status FlowControl::Suspend(time::TimePoint until) {
  const core::MutexLock lock(mu_);
  if (state_ != 2) {
    return Fail("FlowControlManager has not been started");
  }
  const auto left = until - time::Now();
  if (left <= decltype(left)::zero()) {
    resume_.stop();
    switchTo(true);
    return Ok();
  }
  // The callback needs mu_, which is held until the "off" below has been sent, so even a very
  // short pause cannot send its "on" first.
  resume_.reset(std::chrono::duration_cast<core::Timer::Clock::duration>(left), [this] {
    const core::MutexLock held(mu_);
    if (state_ == 2) {
      switchTo(true);
    }
  });
  switchTo(false);
  return Ok();
}

void FlowControl::Stop() {
  {
    const core::MutexLock lock(mu_);
    // A resume that fires after this finds state_ at 0 and sends nothing. Delivery is left as it
    // was, paused or not.
    state_ = 0;
  }
  resume_.stop();
}

// The component.

C::C(std::string project, std::string callsign)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Serialized().Logs(
                                    "starting native ROS source...", "", "stopping native ROS source...",
                                    "stopped native ROS source")),
      face_(*this, this, std::move(project), std::move(callsign)) {
  SetComponentID(kKind);
  // link_->c is set and cleared under this lock, so a holder of the link who takes it sees either
  // the component or null.
  const core::WriterLock lock(link_->mu);
  link_->c = this;
}

C::~C() {
  // First, while the members that the run's tasks and timers use still exist.
  teardown();
  const core::WriterLock lock(link_->mu);
  link_->c = nullptr;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  if (unhealthy_.load()) {
    // A run whose node failed on its own still holds its handlers, which
    // read the settings: it goes before they change.
    teardown();
    ClearControlHandlers();
  }
  auto read = SettingsSpec().ReadChecked(config.Settings, Log);
  // A refused configuration leaves settings_ and the backoff as they were.
  if (!read) {
    return Fail(read.error());
  }
  Settings s = std::move(*read);
  if (s.pollingPeriod <= std::chrono::milliseconds(0)) {
    // A period of nothing would poll the master without a pause.
    Log.warn("pollingPeriod must be positive; using the default", {{"pollingPeriod", s.pollingPeriod.count()},
                                                                   {"default", kDefaultPollingPeriod.count()}});
    s.pollingPeriod = kDefaultPollingPeriod;
  }
  if (!s.name.empty()) {
    SetInstanceName(s.name);
  }
  if (s.rosPackagePath) {
    const std::string path = *s.rosPackagePath;
    (void)roslib::UpdateRosPkgPath([&](const std::string& current) { return ExtendPackagePath(current, path); });
  }
  // Stored once reading and correction are done; the backoff in the next line starts from the
  // corrected period.
  settings_ = std::move(s);
  b_ = std::make_unique<core::Backoff>(settings_.pollingPeriod, kMaxBackoff);
  return Ok();
}

// Pings the master before the self-tests and stops at the first failure. The suites share one
// handle, so going on after a failure would blame the next suite for it.
Status C::TestRosEnvironment(const std::string& master_uri) {
  if (!roslib::PingMasterURI(master_uri)) {
    return Fail("Failed to ping ROS master");
  }
  roslib::libtest::TestHandle t;
  roslib::libtest::bytes::RTTest(t);
  if (t.Failed()) {
    return Fail("roswire bytes self-test failed");
  }
  roslib::libtest::pubsub::RTTest(t);
  if (t.Failed()) {
    return Fail("roswire publish_subscribe self-test failed");
  }
  roslib::libtest::dynamicmessage::RTTest(t);
  if (t.Failed()) {
    return Fail("roswire dynamic_message self-test failed");
  }
  roslib::libtest::params::RTTest(t);
  if (t.Failed()) {
    return Fail("roswire param self-test failed");
  }
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  teardown();  // what a run that failed on its own left behind
  const Settings& s = settings_;
  if (s.runRosTests) {
    if (Status tested = TestRosEnvironment(s.rosMasterURI); !tested) {
      SetState(types::v1::ComponentFailed);
      return Fail("failed ROS environment tests: {}", tested.error().what());
    }
    Log.info("passed ROS environment tests");
  }
  // What discovery learned in an earlier run does not hold for the new node.
  canaryNoMsgDef_ = false;
  canaryOk_ = false;
  discovery_ = Discovery{};
  // Cleared after the teardown above; while it is set, onTick does nothing.
  unhealthy_ = false;
  // Types are built from the package path as it is now.
  (void)roslib::UpdateRosPkgPath([](const std::string& current) { return std::optional<std::string>(current); });

  const std::string name = kNodePrefix + InstanceName();
  const std::vector<std::string> args = NodeArguments(s);
  Result<std::unique_ptr<roslib::Node>> made =
      s.rosLogLevel ? roslib::newDefaultNodeWithLogs(
                          name, Log.with_level(logging::ConvertLevelToLoggerLevel(*s.rosLogLevel)), args)
                    : roslib::newDefaultNode(name, args);
  // No member holds a node yet, so a failure here leaves nothing to take down.
  if (!made) {
    SetState(types::v1::ComponentFailed);
    return Fail(made.error(), "{}",
                s.rosLogLevel ? "failed to create new ROS node with s.logger" : "failed to create new ROS node");
  }
  std::shared_ptr<roslib::Node> n(std::move(*made));
  Log.info("created new ROS node", {{"node", n->QualifiedName()}});
  if (!s.rosLogLevel) {
    // The node's own log says nothing below fatal: a publisher that its
    // subscribers refuse or lose is told here, once each.
    n->SetRefusalLog(Log);
  }
  // The node runs its own jobs, on a task that lives while jobs come.
  n->SpinInBackground();
  {
    // Node and run context are set together under nodeMu_ and before the handlers go in, so a
    // request that comes in early finds both.
    const core::MutexLock lock(nodeMu_);
    n_ = n;
    nodeArgs_ = args;
    nodeName_ = name;
    std::tie(run_, endRun_) = WithCancel(Context::Background());
  }

  face_.SetLogger(Log);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  SetDefaultControlHandler([this](std::shared_ptr<types::ControlMessage> message) {
    return cbHandleControl(message);
  });

  // Made before the ticker, because onTick spawns on passes_.
  passes_ = std::make_unique<TaskGroup>(Context::Background(), "ros-discovery");
  events_ = std::make_unique<core::Ticker>(kEventPeriod, [this] { onTick(); }, core::Ticker::Phase::kShared);
  Log.debug("starting polling for topics...");
  {
    const core::MutexLock lock(pollMu_);
    // Set before the first poll is armed: a callback that finds it false starts no work.
    polling_ = true;
  }
  armPoll(s.pollingPeriod);
  SetState(types::v1::ComponentStarted);
  (void)ctx;
  return Ok();
}

void C::OnStop() {
  teardown();
  if (b_) {
    b_->Reset();  // once no pass is left to draw from it
  }
  ClearControlHandlers();
}

void C::StopRefused() {
  // A node that failed on its own leaves its run to be taken down here.
  if (unhealthy_.load()) {
    teardown();
  }
}

// Ends a run in the order its parts depend on each other: waiting calls, timers, tasks, the node,
// then the tables. It may be called at any stage of a run and again after it, since each part is
// reset or tested for null.
void C::teardown() {
  {
    const core::MutexLock lock(nodeMu_);
    endRun_();  // first: calls that wait give up
  }
  events_.reset();  // its tick reaches the passes
  {
    const core::MutexLock lock(pollMu_);
    // Cleared under pollMu_ before passes_ goes. A callback that holds the lock has finished its
    // spawn by now, and a later one sees false.
    polling_ = false;
  }
  pollTimer_.stop();
  if (passes_) {
    passes_->stop();
  }
  passes_.reset();
  std::shared_ptr<roslib::Node> n;
  {
    const core::MutexLock lock(nodeMu_);
    n = n_;
  }
  // No node was made, or it is already gone.
  if (n == nullptr) {
    return;
  }
  removeAllFlowControlManagers();
  if (rosout_) {
    rosout_->Shutdown();
    rosout_.reset();
  }
  n->Shutdown();
  // The tables are emptied after the node's shutdown and the end of the passes, so no discovery
  // pass can fill them again.
  deleteAllTopics();
  deleteAllServices();
  deleteAllActions();
  {
    const core::WriterLock lock(publishersLock_);
    publishers_.clear();
  }
  const core::MutexLock lock(nodeMu_);
  // Last, so that node() still answers during the steps above. Callers of node() that took a copy
  // keep the object alive until they let go of it.
  n_.reset();
}

std::shared_ptr<roslib::Node> C::node() {
  const core::MutexLock lock(nodeMu_);
  return n_;
}

Context C::run() {
  const core::MutexLock lock(nodeMu_);
  return run_;
}

// Runs at each kEventPeriod. A node found unhealthy is reported once, as later ticks return at the
// flag. The run is just quieted here and not torn down: teardown destroys events_, whose callback
// this is. OnStart, OnConfigure, OnStop, StopRefused or the destructor does the rest.
void C::onTick() {
  std::shared_ptr<roslib::Node> n = node();
  if (n == nullptr || unhealthy_.load()) {
    return;
  }
  if (!n->OK()) {
    Log.error("ROS node unhealthy");
    unhealthy_ = true;
    {
      const core::MutexLock lock(pollMu_);
      polling_ = false;
    }
    pollTimer_.stop();
    if (passes_) {
      passes_->cancel();
    }
    SetState(types::v1::ComponentFailed);
    return;
  }
  // A lifetime of zero or less keeps publishers for good.
  if (settings_.publisherLifetime <= std::chrono::seconds(0)) {
    return;
  }
  Log.trace("checking for expired publishers");
  const time::TimePoint now = time::Now();
  bool expired = false;
  {
    // A look under the reader's lock, so that ticks with nothing to expire do not hold up
    // publishing.
    const core::ReaderLock lock(publishersLock_);
    for (const auto& [topic, p] : publishers_) {
      expired = expired || now > p.t + settings_.publisherLifetime;
    }
  }
  // Shutting a publisher down waits for the master: not on the timer
  // thread, but on a task of the run's while there is such work.
  if (expired && !expiring_.exchange(true)) {
    // expiring_ admits one such task at a time. A refused spawn has to clear the flag itself, or
    // no later tick would start one.
    if (!passes_->spawn("ros-expiry", [this](const Context&) {
          expirePublishers();
          expiring_ = false;
        })) {
      expiring_ = false;
    }
  }
}

void C::expirePublishers() {
  std::shared_ptr<roslib::Node> n = node();
  if (n == nullptr) {
    return;
  }
  const time::TimePoint now = time::Now();
  // Tests each entry again, as the table may have changed since the tick's look. The limit is
  // exclusive: with a lifetime of 60 s, an entry whose t is 100 s stays at 160 s and goes after
  // it.
  const core::WriterLock lock(publishersLock_);
  for (auto it = publishers_.begin(); it != publishers_.end();) {
    if (now > it->second.t + settings_.publisherLifetime) {
      n->RemovePublisher(it->first);
      Log.info("publisher expired", {{"topic", it->first}});
      it = publishers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::set<std::string> C::KnownTopics() {
  const core::ReaderLock lock(topicsLock_);
  std::set<std::string> out;
  for (const auto& [name, type] : topics_) {
    out.insert(name);
  }
  return out;
}

std::set<std::string> C::KnownServices() {
  const core::ReaderLock lock(servicesLock_);
  std::set<std::string> out;
  for (const auto& [name, service] : services_) {
    // Services can stand in the table without being active; those are left out.
    if (service.active) {
      out.insert(name);
    }
  }
  return out;
}

std::set<std::string> C::ControlPublishers() {
  const core::ReaderLock lock(publishersLock_);
  std::set<std::string> out;
  for (const auto& [topic, p] : publishers_) {
    out.insert(topic);
  }
  return out;
}

bool C::HasFlowControl(const std::string& ros_topic) {
  const core::ReaderLock lock(flowControlLock_);
  return rosFlowControl_.contains(ros_topic);
}

// The arguments the latest node was made with. They outlast its teardown and may differ from what
// the present settings would give.
std::vector<std::string> C::NodeArgumentsInUse() {
  const core::MutexLock lock(nodeMu_);
  return nodeArgs_;
}

std::string C::NodeName() {
  const core::MutexLock lock(nodeMu_);
  return nodeName_;
}

}  // namespace tarvo::kinds::ros
