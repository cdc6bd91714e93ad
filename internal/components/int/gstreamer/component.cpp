/*
 * Runs GStreamer pipelines on demand: the first subscriber to a pipeline's channels starts it and
 * the last one to leave stops it. OnConfigure turns the settings into the definitions in pipes_,
 * OnStart advertises a topic "pipeline/channel" for each channel, and Subscribe and Unsubscribe
 * lead a source back to its channel's count. A run has its own context and its own task, whose
 * messages leave through SendTelemetryMessage. pipesLock_ guards the definitions and stays held
 * while a run is started, stopped or waited for, so nothing that the task does may take that lock.
 */
#include "internal/components/int/gstreamer/component.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"
#include "corelib/js/js.h"
#include "internal/components/int/gstreamer/templater/templater.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::gstreamer {

namespace {

using Json = nlohmann::json;

// The inward router's subscriptions for the piper, each ended when its
// context ends: the router keeps a callback until it is told to let go.
class routerSubscriber final : public types::Subscriber {
 public:
  // Keeps the registry weakly, so that this object does not prolong its life; Subscribe has to
  // lock it anew each time.
  explicit routerSubscriber(const Context& ctx) : registry_(dependency::FromContext(ctx)) {}

  // Looks the router up at each call and fails when the registry or the router is gone. An ending
  // is recorded only after the router has accepted the subscription, so a refused one leaves
  // nothing to undo.
  Status Subscribe(const Context& ctx, const std::string& subscriber_id, const types::TarvoURI& pattern,
                   types::TelemetryCallback cb) override {
    auto registry = registry_.lock();
    auto router = registry == nullptr ? nullptr : dependency::GetFromRegistry<types::InwardTelemetryRouter>(*registry);
    if (router == nullptr) {
      return Fail("no inward telemetry router");
    }
    if (auto subscribed = router->Subscribe(ctx, subscriber_id, pattern, std::move(cb)); !subscribed) {
      return subscribed;
    }
    core::MutexLock lock(mu_);
    // Entries whose context is done have served their purpose; dropping them here keeps the list
    // from growing with every past subscription.
    std::erase_if(endings_, [](const auto& ending) { return ending.first.done(); });
    // A weak reference, because the callback may outlast the router and must not keep it alive.
    std::weak_ptr<types::InwardTelemetryRouter> weak = router;
    endings_.emplace_back(ctx, ctx.on_cancel([weak, subscriber_id] {
                            if (auto r = weak.lock()) {
                              // The call names the subscriber id alone, not the pattern, so
                              // subscriptions that should end separately need different ids.
                              r->UnsubscribeAll(subscriber_id);
                            }
                          }));
    return Ok();
  }

 private:
  std::weak_ptr<dependency::Registry> registry_;
  core::Mutex mu_;
  // The context is stored beside its callback so that a later Subscribe can tell by done() which
  // entries to drop.
  std::vector<std::pair<Context, CancelCallback>> endings_ TARVO_GUARDED_BY(mu_);
};

// Cuts the query off a source: "cam/main?x=1" gives "cam/main". Without a '?' find gives npos and
// the whole text is kept.
std::string TopicOf(const std::string& source) { return source.substr(0, source.find('?')); }

// For instance "gst" and topic "cam/main" the "$id" is "/gst/cam/main".
Json SourceSchema(const std::string& instance, const std::string& topic) {
  return {{"$id", "/" + instance + "/" + topic},
          {"$schema", "http://json-schema.org/draft-07/schema#"},
          {"type", "array"},
          {"properties", Json::object()}};
}

// Splits at the first two slashes: "cam/main" and "cam/main/extra" both give "cam" and "main",
// while "cam" alone fails. It therefore relies on pipeline and channel names that hold no '/'. An
// empty part is passed on and left to the caller's lookup.
Result<std::pair<std::string, std::string>> PipeAndChannel(const std::string& topic) {
  const auto slash = topic.find('/');
  if (slash == std::string::npos) {
    return Fail("unable to extract pipe and channel name from topic name");
  }
  const std::string pipe = topic.substr(0, slash);
  std::string rest = topic.substr(slash + 1);
  return std::pair{pipe, rest.substr(0, rest.find('/'))};
}

}  // namespace

// StartedByKind goes with OnStart, which sets ComponentStarted itself at the point where
// subscriptions may begin.
C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Serialized().StartedByKind().Logs(
                                    "starting gstreamer source", "", "stopping gstreamer source...",
                                    "stopped gstreamer source")) {}

// A run's task uses this component through its captured pointer, so it must have ended before the
// members go. Each run is cancelled before it is waited for, as the wait would otherwise last as
// long as the pipeline.
C::~C() {
  core::WriterLock lock(pipesLock_);
  for (auto& [name, def] : pipes_) {
    def->pipeCancel();
    if (def->handler) {
      def->handler->wait();
    }
  }
}

namespace {

// The settings as declared. Every setting is silent: a value of the wrong
// type is ignored without a word, but for "pipelines", which the component
// refuses with a text of its own. "envVariables", "channels" and "services"
// are free JSON, taken apart by their own readers.
struct DeclaredPipeline {
  // The defaults in this struct do not reach a pipelineDef by themselves: OnConfigure copies a
  // plain setting only if it was given, and the two JSON members only if they are objects.
  // Otherwise the defaults of pipelineDef stand.
  std::string command;
  Json envVariables;
  double logLevel = 0;
  double maxRetries = 0;
  std::string maxRetryBackoff;
  std::string executable;
  Json channels;
};

struct Declared {
  std::string name;
  std::vector<std::string> allowedPipelineElements;
  std::map<std::string, DeclaredPipeline> pipelines;
  Json services;
};

// Silences both cases, a missing setting and an invalid one, and hands the builder back by move so
// that calls can be nested in a spec's list.
template <class B>
B Quiet(B builder) {
  return std::move(builder.OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kSilent));
}

// Built at the first call and shared afterwards; DeclaredSpec uses it for each member of
// "pipelines".
const settings::Spec<DeclaredPipeline>& PipelineSpec() {
  static const settings::Spec<DeclaredPipeline> spec{
      Quiet(settings::String("command", &DeclaredPipeline::command).Describe("The pipeline, as gst-launch-1.0 takes it.")),
      Quiet(settings::Json("envVariables", &DeclaredPipeline::envVariables).Describe("The run's environment: an object.")),
      Quiet(settings::Number("logLevel", &DeclaredPipeline::logLevel).Describe("0 panic to 6 trace.")),
      Quiet(settings::Number("maxRetries", &DeclaredPipeline::maxRetries).Describe("Truncated; -1: no limit.")),
      Quiet(settings::String("maxRetryBackoff", &DeclaredPipeline::maxRetryBackoff).Describe("A duration text.")),
      Quiet(settings::String("executable", &DeclaredPipeline::executable).Describe("The program run.")),
      Quiet(settings::Json("channels", &DeclaredPipeline::channels).Describe("The channels: an object.")),
  };
  return spec;
}

const settings::Spec<Declared>& DeclaredSpec() {
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(settings::Policy::kSilent),
      Quiet(settings::StringList("allowedPipelineElements", &Declared::allowedPipelineElements)
                .Describe("Pipeline elements allowed besides the built-in ones; empty texts are left out.")
                .Lenient()),
      // Given, even as null, it must be an object; members that are not are
      // left out.
      Quiet(settings::ObjectMap("pipelines", &Declared::pipelines, PipelineSpec())
                .Describe("The pipelines by name.")
                .Lenient()
                .NullIsAValue()),
      Quiet(settings::Json("services", &Declared::services).Describe("The services by name: their request defaults.")),
  };
  return spec;
}

}  // namespace

// Decodes the settings, then builds one pipelineDef per declared pipeline and swaps the whole set
// in at the end. Only a "pipelines" value of the wrong type makes it fail; a pipeline with
// unreadable channels is left out and the others are kept.
Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  // Absent settings, or settings that are not an object, are read as an empty object, so the
  // component can be configured without any.
  const auto read = DeclaredSpec().Decode(config.Settings && config.Settings->is_object() ? *config.Settings
                                                                                         : Json::object());
  const Declared& declared = read.value;
  if (!declared.name.empty()) {
    SetInstanceName(declared.name);
  }
  {
    std::set<std::string> allowed;
    for (const auto& item : declared.allowedPipelineElements) {
      if (!item.empty()) {
        allowed.insert(item);
      }
    }
    // The set is built before the lock is taken, so readers wait for no more than a move.
    const core::MutexLock lock(allowedElementsMu_);
    allowedPipelineElements_ = std::move(allowed);
  }
  // The new definitions gather here first: a refusal below returns before pipes_ is touched.
  std::map<std::string, std::unique_ptr<pipelineDef>> pipes;
  // A missing "pipelines" is accepted and gives no pipelines; a value that is present but not an
  // object is refused.
  if (const settings::Problem* p = read.problem("pipelines"); p != nullptr && !p->missing) {
    Log.error("config setting 'pipelines' should be an object");
    return Fail("config setting 'pipelines' should be an object");
  }
  // Given as an object without members (not one whose members were all left out).
  if (read.given("pipelines") && declared.pipelines.empty() &&
      std::none_of(read.problems.begin(), read.problems.end(),
                   [](const settings::Problem& p) { return p.element && p.path.starts_with("pipelines."); })) {
    Log.warn("no pipelines configured");
  }
  for (const auto& [name, value] : declared.pipelines) {
    const std::string path = "pipelines." + name + ".";
    // Asks by full path, for example "pipelines.cam.logLevel", which tells a setting given as 0 or
    // "" from one left out.
    const auto given = [&](const char* setting) { return read.given(path + setting); };
    auto def = std::make_unique<pipelineDef>();
    def->name = name;
    def->log = Log.with({{"pipeline", name}});
    if (given("command")) {
      def->command = value.command;
      def->log.trace("added pipeline definition to configuration");
    }
    if (value.envVariables.is_object()) {
      for (const auto& [key, v] : value.envVariables.items()) {
        def->envVariables[key] = v;
      }
    }
    if (given("logLevel")) {
      // Replaces the pipeline's own logger, so the level holds for what is logged from here on,
      // including by the run that later gets a copy of it.
      def->log = def->log.with_level(logging::ConvertFloat64ToLoggerLevel(value.logLevel));
      def->log.trace("setting the log level", {{"logLevel", value.logLevel}});
    }
    if (given("maxRetries")) {
      const double v = value.maxRetries;
      // Converting a double outside the range of int64 is undefined, hence the clamp to 9.2e18,
      // just below the largest int64. 2.9 becomes 2, 1e30 becomes 9200000000000000000, and an
      // infinity or NaN becomes -1, which means no limit.
      def->maxRetries = std::isfinite(v) ? static_cast<std::int64_t>(std::trunc(std::clamp(v, -9.2e18, 9.2e18))) : -1;
      def->log.trace("setting the pipeline maximum retry limit", {{"maxRetries", def->maxRetries}});
    }
    if (given("maxRetryBackoff")) {
      // A text that does not parse as a duration is passed over and the definition keeps its
      // default back-off.
      if (auto parsed = duration::Parse(value.maxRetryBackoff)) {
        def->maxRetryBackoff = *parsed;
        def->log.trace("setting the gstreamer retry period", {{"maxRetryBackoff", duration::Format(*parsed)}});
      }
    }
    if (given("executable")) {
      def->executable = value.executable;
    }
    if (value.channels.is_object()) {
      auto parsed = ParseChannelConfig(value.channels);
      if (!parsed) {
        def->log.error("failed to parse channel info", {{"error", parsed.error()}});
        // Leaves out this pipeline alone: it gets no topics, so nobody can subscribe to it.
        continue;
      }
      def->channels = std::move(*parsed);
    }
    pipes.emplace(name, std::move(def));
  }
  {
    core::WriterLock lock(pipesLock_);
    pipes_ = std::move(pipes);
  }
  configureServices(declared.services);
  return Ok();
}

// Keeps ctx as the parent of the later runs' contexts. No pipeline starts here; that waits for a
// subscriber.
Status C::OnStart(const Context& ctx) {
  ctx_ = ctx;
  udpPiper_ = udp_piper::NewUDPPiper(std::make_shared<routerSubscriber>(ctx), Log, "", awaitFirstRTPTimeout_);
  // Subscribe refuses in any other state, so this comes before advertise: a topic that can be
  // found can also be subscribed to.
  SetState(types::v1::ComponentStarted);
  advertise();
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  bootstrapConfiguredServices();
  return Ok();
}

// Adds a source definition per channel and sets its measurements to zero, so they exist before the
// first run. Pipeline "cam" with channel "main" gives the topic "cam/main" and endpoints ending in
// "cam/retries" and "cam/main/bitrate". The pipeline's own endpoints are set inside the channel
// loop, so a pipeline without channels gets none.
void C::advertise() {
  const std::string instance = InstanceName();
  const std::string kind = ComponentID();
  auto instr = Instrumentation();
  core::ReaderLock lock(pipesLock_);
  for (const auto& [name, def] : pipes_) {
    const std::string prefix = kind + "/" + instance + "/" + name + "/";
    for (const auto& [channel_name, ch] : def->channels) {
      const std::string topic = name + "/" + channel_name;
      AddSourceDefinition(topic, SourceSchema(instance, topic).dump());
      Log.trace("add source definition", {{"source", topic}, {"channel", channel_name}});
      instr->Endpoint(prefix + "retries")->Sync(std::int64_t{0});
      instr->Endpoint(prefix + "bitrate")->Sync(std::uint64_t{0});
      instr->Endpoint(prefix + "framerate")->Sync(std::uint32_t{0});
      instr->Endpoint(prefix + channel_name + "/bitrate")->Sync(std::uint64_t{0});
      instr->Endpoint(prefix + channel_name + "/framerate")->Sync(std::uint32_t{0});
    }
  }
}

// Withdraws the topics and subscribers first and then ends the runs, waiting for each in turn
// under pipesLock_.
void C::OnStop() {
  ClearSourceDefinitions();
  ClearSubscribers();
  {
    core::WriterLock lock(pipesLock_);
    for (auto& [name, def] : pipes_) {
      // pipe stays set after a run has ended, so a null one means that no subscription has ever
      // built it.
      if (def->pipe != nullptr) {
        stopPipe(*def);
      } else {
        Log.trace("GST pipeline never started", {{"pipeline", name}});
      }
      // Every subscriber has gone with the table above.
      for (auto& [channel_name, ch] : def->channels) {
        // A count left over would carry into the next start, where handleLastSubscription would
        // then find a subscriber that does not exist and keep the pipeline running.
        while (ch->HasSubscribers()) {
          ch->RemoveSubscriber();
        }
      }
    }
  }
}

// Subscribers are told apart by the full source, but pipelines by the topic: "cam/main?x=1" and
// "cam/main?x=2" are two subscribers of one channel, and both must leave before its count is 0.
Status C::Subscribe(const std::string& source) {
  if (State() != types::v1::ComponentStarted) {
    return Fail("can't subscribe; component not started: {}", kKind);
  }
  Log.debug("subscribe requested", {{"source", source}});
  const std::string topic = TopicOf(source);
  if (GetSourceDefinition(topic) == nullptr) {
    Log.error("can't subscribe; no such source", {{"topicName", topic}});
    return Fail("cant subscribe, no such source {}", topic);
  }
  // The same source subscribed again is one subscriber: counting it twice
  // would keep the pipeline running after its one unsubscription.
  const bool known = CheckSubscriber(source);
  AddSubscriber(source);
  if (known) {
    return Ok();
  }
  if (auto started = handleFirstSubscription(topic); !started) {
    RemoveSubscriber(source);  // not subscribed: a later request starts afresh
    Log.error("error starting pipeline on subscribe request", {{"error", started.error()}});
    return Fail(started.error().wrap("error starting pipeline on subscribe request"));
  }
  return Ok();
}

void C::Unsubscribe(const std::string& source) {
  if (State() != types::v1::ComponentStarted) {
    Log.debug("can't unsubscribe; component not started");
    return;
  }
  Log.debug("unsubscribe requested", {{"source", source}});
  // An unknown source must not reach the channel's count, or it would take away another
  // subscriber's share.
  if (!CheckSubscriber(source)) {
    Log.warn("can't unsubscribe; not subscribed", {{"source", source}});
    return;
  }
  RemoveSubscriber(source);
  if (auto stopped = handleLastSubscription(TopicOf(source)); !stopped) {
    Log.error("error handling unsubscribe request for pipeline", {{"error", stopped.error()}});
  }
}

// Counts the subscriber on its channel and, unless the pipeline has a live context, builds and
// launches a new run. Despite the name it is called for each new source, not just the first of a
// pipeline. The errors before AddSubscriber leave the count as it was.
Status C::handleFirstSubscription(const std::string& topic) {
  auto names = PipeAndChannel(topic);
  if (!names) {
    return Fail(names.error().wrap("error getting pipe and channel from topic"));
  }
  const auto& [pipe_name, channel_name] = *names;
  core::WriterLock lock(pipesLock_);
  auto it = pipes_.find(pipe_name);
  if (it == pipes_.end()) {
    Log.error("pipeline definition doesn't exist", {{"pipeName", pipe_name}});
    return Fail(Error("pipeline definition doesn't exist; pipeName: " + pipe_name).wrap("error extracting pipe and channel"));
  }
  pipelineDef& def = *it->second;
  auto ch = def.channels.find(channel_name);
  if (ch == def.channels.end()) {
    Log.error("channel definition doesn't exist", {{"channel", channel_name}});
    return Fail(Error("channel definition doesn't exist; pipeName: " + pipe_name + "; channel: " + channel_name)
                    .wrap("error extracting pipe and channel"));
  }
  ch->second->SetTopic(topic);
  ch->second->AddSubscriber();
  // The run is shared by the pipeline's channels: while its context is not cancelled, a further
  // subscriber adds to a count and nothing new is built.
  if (def.pipeCtx && !def.pipeCtx->done()) {
    return Ok();
  }
  if (def.handler) {
    def.handler->wait();  // a run that ended by itself
  }
  // Leads from a packet's SSRC to its channel. Channels with the same SSRC share one entry, and
  // the one visited last holds it.
  std::map<std::uint32_t, channel::ChannelPtr> ssrcs;
  for (const auto& [name, c] : def.channels) {
    ssrcs[c->Info.SSRC] = c;
  }
  const std::string executable = def.executable.empty() ? std::string(kDefaultExecutable) : def.executable;
  auto templater = std::make_shared<templater::PipelineTemplater>(
      def.command, executable, def.channels, std::make_shared<js::SimpleJSTransformCache>(), std::nullopt, def.log);
  def.pipe = NewGstLaunchPipeline(PipelineConfig{.pipelineName = def.name,
                                                 .templater = std::move(templater),
                                                 .ssrcMap = std::move(ssrcs),
                                                 .channels = def.channels,
                                                 .log = def.log,
                                                 .envVariables = def.envVariables,
                                                 .maxRetries = def.maxRetries,
                                                 .maxRetryBackoff = def.maxRetryBackoff,
                                                 .instrumentation = [this] { return Instrumentation(); },
                                                 .kind = ComponentID(),
                                                 .instance = InstanceName()});
  // Derived from ctx_, so a run ends with the component's context as well as through its own
  // pipeCancel.
  auto [pctx, pcancel] = WithCancel(ctx_);
  def.pipeCtx = pctx;
  def.pipeCancel = pcancel;
  // The task gets copies of the pipe, context, logger and topic, because def belongs to
  // pipesLock_, which the task must not take. It runs under a background context, so pctx is what
  // ends the pipeline.
  def.handler.emplace(Context::Background(), "gst-pipeline", [this, pipe = def.pipe, pctx, log = def.log, topic](const Context&) {
    auto started = pipe->Start(pctx, [this](const std::string& t, types::TelemetryMessagePtr message) {
      SendTelemetryMessage(t, message);
    });
    // By now Subscribe may already have returned success, so a failure of Start can only be
    // logged.
    if (!started) {
      log.error("GST pipeline failed to start", {{"error", started.error()}, {"pipeline", topic}});
    }
  });
  // This status concerns the task itself, not the outcome of Start.
  if (const Status& running = def.handler->status(); !running) {
    // No pipeline runs for this subscriber: the next subscription tries again.
    def.pipeCancel();
    ch->second->RemoveSubscriber();
    return Fail(running.error(), "error starting pipeline {}", def.name);
  }
  return Ok();
}

// Takes one subscriber off the channel and stops the pipeline once none of its channels has any.
// With one subscriber each on "main" and "sub", leaving "main" gives false and the run goes on;
// leaving "sub" then stops it and gives true.
Result<bool> C::handleLastSubscription(const std::string& topic) {
  auto names = PipeAndChannel(topic);
  if (!names) {
    return Fail(names.error().wrap("error getting pipe and channel from topic to handle unsubscribe request"));
  }
  const auto& [pipe_name, channel_name] = *names;
  core::WriterLock lock(pipesLock_);
  auto it = pipes_.find(pipe_name);
  if (it == pipes_.end()) {
    Log.error("pipeline definition doesn't exist", {{"pipeName", pipe_name}});
    return Fail(Error("pipeline definition doesn't exist; pipeName: " + pipe_name)
                    .wrap("error extracting pipe and channel to handle unsubscribe request"));
  }
  pipelineDef& def = *it->second;
  auto ch = def.channels.find(channel_name);
  if (ch == def.channels.end()) {
    Log.error("channel definition doesn't exist", {{"channel", channel_name}});
    return Fail(Error("channel definition doesn't exist; pipeName: " + pipe_name + "; channel: " + channel_name)
                    .wrap("error extracting pipe and channel to handle unsubscribe request"));
  }
  ch->second->RemoveSubscriber();
  for (const auto& [name, c] : def.channels) {
    if (c->HasSubscribers()) {
      return false;
    }
  }
  Log.debug("no remaining subscribers; stopping pipeline...", {{"topic", topic}});
  stopPipe(def);
  Log.debug("no remaining subscribers; successfully stopped pipeline", {{"topic", topic}});
  return true;
}

// Cancels the run and waits until its task has returned. The caller holds pipesLock_ for writing,
// so no new run can start in between.
void C::stopPipe(pipelineDef& def) {
  Log.debug("stopping GST pipeline...");
  if (!def.pipeCtx || def.pipeCtx->done()) {
    // No return here: a task that has ended, or is about to, is still waited for below.
    Log.warn("can't stop pipeline: not running", {{"pipeline", def.name}});
  }
  if (def.pipeCtx) {
    def.pipeCancel();
  }
  if (def.handler) {
    def.handler->wait();
  }
  Log.debug("stopped GST pipeline");
}

std::vector<std::string> C::PipelineNames() {
  core::ReaderLock lock(pipesLock_);
  std::vector<std::string> names;
  for (const auto& [name, def] : pipes_) {
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> C::ServiceNames() {
  std::vector<std::string> names;
  for (const auto& [name, svc] : udpPipeServices_) {
    names.push_back(name);
  }
  return names;
}

// The definition stays owned by pipes_ and the lock is released on return. OnConfigure destroys
// the old definitions when it replaces the map, so the pointer must not be kept across a new
// configuration.
const pipelineDef* C::Pipe(const std::string& name) {
  core::ReaderLock lock(pipesLock_);
  auto it = pipes_.find(name);
  return it == pipes_.end() ? nullptr : it->second.get();
}

}  // namespace tarvo::kinds::gstreamer
