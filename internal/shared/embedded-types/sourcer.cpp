#include "internal/shared/embedded-types/sourcer.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"
#include "corelib/transform/transform_json.h"
#include "corelib/url/url.h"
#include "internal/shared/embedded-types/internal.h"

namespace tarvo::embedded_types {

// ---------------------------------------------------------------------------
// Source definitions

std::string DefaultSourceDefinition::CalculateHash() {
  const core::MutexLock lock(mu_);
  internal::StructHash hash;
  hash.Add(schema_).Add(std::uint64_t{0}).Add(static_cast<std::uint64_t>(parent_.size()));
  for (const auto& p : parent_) {
    hash.Add(p);
  }
  hash.Add(hash_);
  return hash.Hex();
}

std::string DefaultSourceDefinition::Hash() {
  const core::MutexLock lock(mu_);
  return hash_;
}

std::vector<std::string> DefaultSourceDefinition::Parent() {
  const core::MutexLock lock(mu_);
  return parent_;
}

std::string DefaultSourceDefinition::Schema() {
  const core::MutexLock lock(mu_);
  return schema_;
}

void DefaultSourceDefinition::SetHash(std::string hash) {
  const core::MutexLock lock(mu_);
  hash_ = std::move(hash);
}

void DefaultSourceDefinition::SetParent(std::vector<std::string> parent) {
  const core::MutexLock lock(mu_);
  parent_ = std::move(parent);
}

void DefaultSourceDefinition::SetSchema(std::string schema) {
  const core::MutexLock lock(mu_);
  schema_ = std::move(schema);
}

SourceDefinitionOptions DefaultSourceDefinition::Options() {
  const core::MutexLock lock(mu_);
  return options_;
}

void DefaultSourceDefinition::SetOptions(SourceDefinitionOptions options) {
  const core::MutexLock lock(mu_);
  options_ = options;
}

SourceDefinitionOption WithSourceDefinitionExpiry(std::chrono::nanoseconds d) {
  return [d](DefaultSourceDefinition& definition) {
    definition.SetOptions(SourceDefinitionOptions{.ExpiryDuration = d, .AutomaticExpiry = true});
  };
}

SourceDefinitionOption WithSourceDefinitionDefaultExpiry() {
  return WithSourceDefinitionExpiry(defaultSourceDefinitionExpiryDuration);
}

std::string SourceDefinitionToJSON(types::SourceDefinition& definition) {
  auto text = transform::WriteOrderedJSON(internal::SourceDefinitionJSON(definition));
  return text ? *text : std::string();
}

Result<std::shared_ptr<const re2::RE2>> FlowIDRegex(const std::string& prefix) {
  std::string pattern = "^";
  pattern.append(re2::RE2::QuoteMeta(prefix)).append("($|/.*)");
  auto expression = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
  if (!expression->ok()) {
    return Fail("{}", expression->error());
  }
  return expression;
}

// ---------------------------------------------------------------------------
// Lifecycle

// The calls end in DefaultSourcerStop, which the owner runs while the whole
// component stands: here the component's own members are gone already.
DefaultSourcer::~DefaultSourcer() {
  StopTask();
  StopAllExpiries();
}

void DefaultSourcer::DefaultSourcerStop() {
  StopCalls();  // "getTelemetry" reads the tables of this part
  StopTask();
  StopAllExpiries();
}

void DefaultSourcer::StopTask() {
  {
    const core::MutexLock lock(taskLock_);
    taskDone_ = true;
    taskStopped_->store(true);
  }
  // Unregistering waits for a start of the task in progress; the task
  // returns at its next look.
  endWatch_.reset();
  task_.wait();
}

void DefaultSourcer::DefaultSourcerInit(const Context& ctx) {
  ctx_ = ctx;
  {
    const core::MutexLock lock(taskLock_);
    taskDone_ = false;
    ctxEnded_ = false;
    taskStopped_ = std::make_shared<std::atomic<bool>>(false);
  }
  endWatch_ = ctx.on_cancel([this] {
    {
      const core::MutexLock lock(taskLock_);
      ctxEnded_ = true;
    }
    StartTaskIfIdle();
  });
}

void DefaultSourcer::StartTaskIfIdle() {
  const core::MutexLock lock(taskLock_);
  if (taskRunning_ || taskDone_) {
    return;
  }
  taskRunning_ = true;
  task_.spawn([this](const Context&) { RunTask(); });
}

void DefaultSourcer::RunTask() {
  std::shared_ptr<std::atomic<bool>> stopped;
  {
    const core::MutexLock lock(taskLock_);
    stopped = taskStopped_;
  }
  for (;;) {
    std::optional<Expired> expired;
    {
      const core::MutexLock lock(taskLock_);
      if (taskDone_) {
        taskRunning_ = false;
        return;
      }
      if (ctxEnded_) {
        // Expiries still queued are dropped: the definitions all go now,
        // and the task with them (the last step may end this part).
        taskDone_ = true;
        taskRunning_ = false;
      } else {
        // Taken under the lock: an expiry sent after this look finds the
        // task gone and starts it again.
        expired = expiries_.try_receive();
        if (!expired) {
          taskRunning_ = false;
          return;
        }
      }
    }
    if (expired) {
      HandleExpiry(*expired);
      if (stopped->load()) {
        return;  // the part stopped meanwhile, perhaps ended by a listener
      }
      continue;
    }
    ClearSourceDefinitions();
    return;
  }
}

// ---------------------------------------------------------------------------
// Definitions

void DefaultSourcer::AddSourceDefinition(const std::string& name, const std::string& schema,
                                         const std::vector<SourceDefinitionOption>& options) {
  auto definition = std::make_shared<DefaultSourceDefinition>(internal::CompactJSON(schema).value_or(schema));
  definition->SetHash(definition->CalculateHash());
  for (const auto& option : options) {
    if (option) {
      option(*definition);
    }
  }
  {
    const core::WriterLock lock(definitionsLock_);
    {
      // Once the component's context has ended its definitions all go (on
      // the part's task, under this lock): one added after that would stay,
      // advertised for a component that no longer runs.
      const core::MutexLock task(taskLock_);
      if (ctxEnded_) {
        return;
      }
    }
    auto it = definitions_.find(name);
    if (it != definitions_.end() && it->second->Hash() == definition->Hash()) {
      return;
    }
    definitions_[name] = definition;
  }
  Notify(types::SourceDefinitionMap{{name, definition}});
  if (const auto opts = definition->Options(); opts.AutomaticExpiry) {
    StartExpiry(name, opts.ExpiryDuration);
  }
}

types::SourceDefinitionPtr DefaultSourcer::GetSourceDefinition(const std::string& name) {
  const core::ReaderLock lock(definitionsLock_);
  auto it = definitions_.find(name);
  return it == definitions_.end() ? nullptr : it->second;
}

void DefaultSourcer::RemoveSourceDefinition(const std::string& name) {
  StopExpiry(name);
  bool removed = false;
  {
    const core::WriterLock lock(definitionsLock_);
    removed = definitions_.erase(name) > 0;
    definedTopics_.erase(name);
  }
  if (removed) {
    Notify(types::SourceDefinitionMap{{name, nullptr}});
  }
}

void DefaultSourcer::ClearSourceDefinitions() {
  StopAllExpiries();
  types::SourceDefinitionMap old;
  {
    const core::WriterLock lock(definitionsLock_);
    old.swap(definitions_);
    definedTopics_.clear();
  }
  if (!old.empty()) {
    Notify(std::nullopt);
  }
}

types::SourceDefinitionMap DefaultSourcer::GetSourceDefinitions(const types::TreelikeQuery& query) {
  const auto& log = CallableLog();
  log.debug("telemetry definitions requested");
  if (query.Type != types::kTreelikeQueryAll && query.Type != types::kTreelikeQueryByPath) {
    log.error("can't get telemetry definitions: invalid query type");
    return {};
  }
  const std::string pattern = internal::QueryPath(query);
  types::SourceDefinitionMap out;
  {
    const core::ReaderLock lock(definitionsLock_);
    for (const auto& [name, definition] : definitions_) {
      if (query.Type == types::kTreelikeQueryAll || internal::MatchNamePattern(pattern, name)) {
        out.emplace(name, definition);
      }
    }
  }
  log.debug("generated telemetry definitions", {{"count", out.size()}});
  return out;
}

std::vector<std::string> DefaultSourcer::FindSourceNamesByRegex(const re2::RE2& expression) {
  std::vector<std::string> names;
  const core::ReaderLock lock(definitionsLock_);
  for (const auto& [name, definition] : definitions_) {
    if (re2::RE2::PartialMatch(name, expression)) {
      names.push_back(name);
    }
  }
  return names;
}

void DefaultSourcer::RegisterSourceDefinitionsCB(const std::string& key, const types::TreelikeQuery& query,
                                                 types::SourceDefinitionsCallback cb) {
  const bool registering = static_cast<bool>(cb);
  {
    const core::WriterLock lock(schemaCBsLock_);
    if (registering) {
      schemaCBs_[key] = telemSchemaCB{std::move(cb), query};
    } else {
      schemaCBs_.erase(key);
    }
  }
  CallableLog().trace(registering ? "registered schema callback" : "unregistered schema callback",
                      {{"callback", key}});
}

void DefaultSourcer::Notify(const std::optional<types::SourceDefinitionMap>& changed) {
  const std::string root = Root();
  const core::ReaderLock lock(schemaCBsLock_);
  for (const auto& [key, listener] : schemaCBs_) {
    CallableLog().trace("firing schema callback", {{"callback", key}});
    listener.cb(key, root, changed);
  }
}

// ---------------------------------------------------------------------------
// Expiries

void DefaultSourcer::StartExpiry(const std::string& name, std::optional<std::chrono::nanoseconds> d) {
  const core::MutexLock lock(expirationLock_);
  auto it = expirationDefinitions_.find(name);
  if (it == expirationDefinitions_.end()) {
    if (!d) {
      return;  // a restart of a name without expiry
    }
    it = expirationDefinitions_.emplace(name, expirationDefinition{std::make_unique<Timer>(), *d, 0}).first;
  }
  auto& entry = it->second;
  entry.arming = ++armings_;
  const auto wait = std::chrono::duration_cast<Timer::Clock::duration>(d.value_or(entry.expiryDuration));
  entry.timer->reset(wait, [this, name, arming = entry.arming] {
    expiries_.send(Expired{name, arming});
    StartTaskIfIdle();
  });
}

void DefaultSourcer::StopExpiry(const std::string& name) {
  std::unique_ptr<Timer> timer;
  {
    const core::MutexLock lock(expirationLock_);
    auto it = expirationDefinitions_.find(name);
    if (it == expirationDefinitions_.end()) {
      return;
    }
    timer = std::move(it->second.timer);
    expirationDefinitions_.erase(it);
  }
  timer.reset();  // stopped outside the lock
}

void DefaultSourcer::StopAllExpiries() {
  std::map<std::string, expirationDefinition> old;
  {
    const core::MutexLock lock(expirationLock_);
    old.swap(expirationDefinitions_);
  }
}

void DefaultSourcer::HandleExpiry(const Expired& expired) {
  std::unique_ptr<Timer> timer;
  {
    const core::MutexLock lock(expirationLock_);
    auto it = expirationDefinitions_.find(expired.name);
    if (it == expirationDefinitions_.end() || it->second.arming != expired.arming) {
      return;  // stopped or restarted since
    }
    timer = std::move(it->second.timer);
    expirationDefinitions_.erase(it);
  }
  timer.reset();
  RemoveSourceDefinition(expired.name);
}

// ---------------------------------------------------------------------------
// Subscribers

void DefaultSourcer::AddSubscriber(const std::string& source) {
  RestartExpiry(source);
  const core::WriterLock lock(subscribersLock_);
  const logging::Logger log = CallableLog().with({{"component", dependency::Get<types::ComponentName>(ctx_)->ID()}});
  auto parsed = url::Parse(source);
  if (!parsed) {
    log.warn("attempted to subscribe to invalid source", {{"source", source}});
    return;
  }
  auto info = std::make_shared<subInfo>();
  auto query = url::ParseQuery(parsed->RawQuery);
  std::optional<Error> failure;
  if (auto it = query.find("int"); it != query.end() && !it->second.empty() && !it->second.front().empty()) {
    auto interval = duration::Parse(it->second.front());
    if (interval) {
      info->interval = std::max(*interval, std::chrono::nanoseconds(0));
    } else {
      failure = Error("invalid `int` query value", interval.error());
    }
  }
  if (failure) {
    log.error("invalid query string", {{"source", source}, {"err", *failure}});
    info = std::make_shared<subInfo>();
  } else {
    {
      const core::MutexLock lock(info->lock);  // not shared yet: never contended
      info->nextSendTime = time::Now();
    }
    for (const char* key : {"int", "ttl", "dl", "dqp", "txp", "value", "encoding"}) {
      query.erase(key);
    }
    info->meta = std::move(query);
  }
  subscribers_[parsed->Path][source] = std::move(info);
}

void DefaultSourcer::RemoveSubscriber(const std::string& source) {
  StopExpiry(source);
  auto topic = TopicFromSource(source);
  if (!topic) {
    return;
  }
  const core::WriterLock lock(subscribersLock_);
  auto it = subscribers_.find(*topic);
  if (it == subscribers_.end()) {
    return;
  }
  it->second.erase(source);
  if (it->second.empty()) {
    subscribers_.erase(it);
  }
}

void DefaultSourcer::ClearSubscribers() {
  StopAllExpiries();
  const core::WriterLock lock(subscribersLock_);
  subscribers_.clear();
}

bool DefaultSourcer::CheckSubscriber(const std::string& source) {
  auto topic = TopicFromSource(source);
  if (!topic) {
    return false;
  }
  const core::ReaderLock lock(subscribersLock_);
  auto it = subscribers_.find(*topic);
  return it != subscribers_.end() && it->second.contains(source);
}

std::optional<std::string> DefaultSourcer::DefinedTopic(const std::string& source) {
  {
    const core::ReaderLock lock(definitionsLock_);
    if (auto it = definedTopics_.find(source); it != definedTopics_.end()) {
      return it->second;
    }
  }
  auto topic = TopicFromSource(source);
  if (topic) {
    const core::WriterLock lock(definitionsLock_);
    if (definitions_.contains(source)) {
      definedTopics_.emplace(source, *topic);
    }
  }
  return topic;
}

bool DefaultSourcer::CheckForTopicSubscribers(const std::string& source) {
  auto topic = DefinedTopic(source);
  if (!topic) {
    return false;
  }
  const core::ReaderLock lock(subscribersLock_);
  auto it = subscribers_.find(*topic);
  return it != subscribers_.end() && !it->second.empty();
}

Status DefaultSourcer::SubscribeDefinedSource(bool started, std::string_view kind, const std::string& source,
                                              const logging::Logger& log, std::string_view no_source) {
  if (!started) {
    return Fail("can't subscribe; component not started: {}", kind);
  }
  log.debug("subscribe requested", {{"source", source}});
  if (GetSourceDefinition(source.substr(0, source.find('?'))) == nullptr) {
    if (!no_source.empty()) {
      log.error(no_source, {{"source", source}});
      return Fail("{}: {}", no_source, source);
    }
    log.error("can't subscribe; no such source", {{"source", source}});
    return Fail("cant subscribe, no such source {}", source);
  }
  AddSubscriber(source);
  return Ok();
}

void DefaultSourcer::UnsubscribeDefinedSource(bool started, const std::string& source, const logging::Logger& log) {
  if (!started) {
    log.debug("can't unsubscribe; component not started", {{"source", source}});
    return;
  }
  log.debug("unsubscribe requested", {{"source", source}});
  if (!CheckSubscriber(source)) {
    log.warn("can't unsubscribe; not subscribed", {{"source", source}});
    return;
  }
  RemoveSubscriber(source);
}

std::vector<std::string> DefaultSourcer::GetSubscribers() {
  std::vector<std::string> sources;
  const core::ReaderLock lock(subscribersLock_);
  for (const auto& [topic, subscribers] : subscribers_) {
    for (const auto& [source, info] : subscribers) {
      sources.push_back(source);
    }
  }
  return sources;
}

std::vector<std::string> DefaultSourcer::GetSubscribedTopics() {
  std::vector<std::string> topics;
  const core::ReaderLock lock(subscribersLock_);
  for (const auto& [topic, subscribers] : subscribers_) {
    topics.push_back(topic);
  }
  return topics;
}

std::optional<time::TimePoint> DefaultSourcer::GetEarliestSendTimeTopic(const std::string& topic) {
  const core::ReaderLock lock(subscribersLock_);
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end() || it->second.empty()) {
    return std::nullopt;
  }
  std::optional<time::TimePoint> earliest;
  for (const auto& [source, info] : it->second) {
    const core::MutexLock record(info->lock);
    if (!earliest || info->nextSendTime < *earliest) {
      earliest = info->nextSendTime;
    }
  }
  return earliest;
}

std::optional<std::string> DefaultSourcer::TopicFromSource(const std::string& source) {
  auto uri = dependency::Get<types::TarvoURIBuilder>(ctx_)->FromTopic(source);
  if (!uri) {
    CallableLog().error("failed to parse source as topic string", {{"source", source}});
    return std::nullopt;
  }
  return uri->Path.Topic;
}

std::optional<types::QueryMap> DefaultSourcer::QueryFromSource(const std::string& source) {
  auto uri = dependency::Get<types::TarvoURIBuilder>(ctx_)->FromTopic(source);
  if (!uri) {
    CallableLog().error("failed to parse source as URI", {{"source", source}});
    return std::nullopt;
  }
  return uri->Query.value_or(types::QueryMap{});
}

// ---------------------------------------------------------------------------
// Publishing

bool DefaultSourcer::Due(subInfo& info, time::TimePoint created, const types::TelemetryMessage& message,
                         std::optional<types::Metadata>& meta, const SendTelemetryConfig& config) {
  const core::MutexLock lock(info.lock);
  if (info.nextSendTime - created > info.interval / 10) {
    return false;
  }
  for (const auto& key : config.excludedQueryKeys) {
    if (info.meta.contains(key)) {
      return false;
    }
  }
  for (const auto& [key, value] : config.requiredQueryMatches) {
    auto it = info.meta.find(key);
    if (it == info.meta.end() || std::find(it->second.begin(), it->second.end(), value) == it->second.end()) {
      return false;
    }
  }
  if (!info.meta.empty() && !meta) {
    meta = message.Meta();
  }
  for (const auto& [key, values] : info.meta) {
    auto it = meta->find(key);
    if (it != meta->end() && std::find(values.begin(), values.end(), it->second) == values.end()) {
      return false;
    }
  }
  if (created - info.nextSendTime < info.interval) {
    info.nextSendTime += std::chrono::duration_cast<time::TimePoint::duration>(info.interval);
  } else {
    info.nextSendTime = created + std::chrono::duration_cast<time::TimePoint::duration>(info.interval);
  }
  return true;
}

void DefaultSourcer::SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message,
                                          const std::vector<SendTelemetryOption>& options) {
  RestartExpiry(topic);
  if (message == nullptr) {
    return;
  }
  const core::ReaderLock lock(subscribersLock_);
  SendTelemetryConfig config;
  for (const auto& option : options) {
    if (option) {
      option(config);
    }
  }
  bool addressed = false;
  auto it = subscribers_.find(topic);
  if (it != subscribers_.end()) {
    const auto created = message->Created();
    // Copied only for a subscriber whose query filters on it.
    std::optional<types::Metadata> meta;
    std::string prefix;
    for (const auto& [source, info] : it->second) {
      if (Due(*info, created, *message, meta, config)) {
        if (!addressed) {
          prefix = fmt::format("/{}/", Root());
          addressed = true;
        }
        message->AddEndpoint(prefix + source);
      }
    }
  }
  // A message may come with endpoints of its own.
  if (addressed || !message->Endpoints().empty()) {
    dependency::Get<types::OutwardTelemetryRouter>(ctx_)->RouteMessage(message);
  }
}

void DefaultSourcer::SendTelemetryMessage(const std::string& topic,
                                          const std::function<types::TelemetryMessagePtr()>& make,
                                          const std::vector<SendTelemetryOption>& options) {
  bool subscribed = false;
  {
    const core::ReaderLock lock(subscribersLock_);
    auto it = subscribers_.find(topic);
    subscribed = it != subscribers_.end() && !it->second.empty();
  }
  if (!subscribed) {
    RestartExpiry(topic);
    return;
  }
  SendTelemetryMessage(topic, make(), options);
}

// ---------------------------------------------------------------------------
// "getTelemetry"

void DefaultSourcer::GetTelemetry(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                                  const types::CallableResponseQueue& responses) {
  internal::ServeListing(ctx, request, responses, [this](const types::TreelikeQuery& query) {
    return internal::TelemetryListing(GetSourceDefinitions(query));
  });
}

void DefaultSourcer::BootstrapSourcerServiceDefinitions() {
  AddCallableDefinition("getTelemetry", internal::GetTelemetryImp(Root(), [this](const Context& ctx, auto request,
                                                                                 auto responses) {
                          GetTelemetry(ctx, request, responses);
                        }));
}

}  // namespace tarvo::embedded_types
