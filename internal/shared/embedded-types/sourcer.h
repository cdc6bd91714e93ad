// DefaultSourcer: the telemetry source part of a component that keeps its own
// catalogue of topics (source definitions: a topic name and its JSON Schema)
// and its own subscribers, and decides per subscriber whether a message is
// due.
//
// The subscription manager names each subscriber by a source string relative
// to the component: the topic path, optionally followed by "?" and a URL
// query. The query key "int" is the wanted interval between messages (a
// duration text such as 250ms or 1m30s; absent, empty or negative is 0);
// "ttl", "dl", "dqp", "txp", "value" and "encoding" are removed; every other
// key filters on the message metadata: a message whose metadata has the key
// must carry one of the subscriber's values for it.
//
// Publishing a message on a topic stamps it with the endpoint
// "/" + root + "/" + source for every subscriber the message is due for, and
// hands it to the outward telemetry router when at least one was added:
//
//   class Camera : public types::Component, public DefaultSourcer {
//     Status Subscribe(const std::string& source) override;   // the component's own
//     void Unsubscribe(const std::string& source) override;
//   };
//   camera.AddSourceDefinition("images", schema, {WithSourceDefinitionDefaultExpiry()});
//   camera.SendTelemetryMessage("images", types::NewTelemetryMessage(payload));
//
// A message is due for a subscriber when it is not more than a tenth of the
// interval earlier than the subscriber's next send time, and its metadata
// passes the subscriber's filters; the next send time then advances by the
// interval (or to the message's time plus the interval when the message came
// one interval or more after its slot).
//
// A definition added with an expiry vanishes that long after it was last
// added, published to or subscribed to without a query.
//
// The part embeds the service part (DefaultCallable) and adds to it the hidden
// built-in "getTelemetry" (BootstrapSourcerServiceDefinitions), which lists the
// topic definitions a tree-like query selects.
//
// Thread safety: every operation may be called from any task. Publishing holds
// the subscriber table's shared lock for the whole publication, the router
// call included. Definition listeners are called on the task that made the
// change (expiries: the part's own task), under the listener table's shared
// lock: a listener must not register or remove listeners of the same part,
// nor hold the last reference to its component (a weak reference locked
// for the call can be the last one, and the component would then end on
// the task that its stop waits for).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/init.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarvo::embedded_types {

// How long a definition added with the default expiry lives without traffic.
inline constexpr std::chrono::nanoseconds defaultSourceDefinitionExpiryDuration = std::chrono::seconds(300);

struct SourceDefinitionOptions {
  std::chrono::nanoseconds ExpiryDuration{0};
  bool AutomaticExpiry = false;
};

// A source definition: its schema (stored compacted), its parent list
// (always empty here), its change hash and its options. Safe to use from
// several tasks.
class DefaultSourceDefinition final : public types::SourceDefinition {
 public:
  DefaultSourceDefinition() = default;
  explicit DefaultSourceDefinition(std::string schema) : schema_(std::move(schema)) {}

  // A 64-bit structural hash over schema, depth 0, parent and hash, as
  // lower-case hexadecimal without leading zeros.
  std::string CalculateHash() override;
  types::SourceDefinitionMap Children() override { return {}; }
  int Depth() override { return 0; }
  bool HasChildren() override { return false; }
  std::string Hash() override;
  std::vector<std::string> Parent() override;
  std::string Schema() override;
  void SetChildren(types::SourceDefinitionMap /*children*/) override {}
  void SetHash(std::string hash) override;
  void SetParent(std::vector<std::string> parent) override;
  void SetSchema(std::string schema) override;

  SourceDefinitionOptions Options();
  void SetOptions(SourceDefinitionOptions options);

 private:
  core::Mutex mu_;
  std::string schema_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> parent_ TARVO_GUARDED_BY(mu_);
  std::string hash_ TARVO_GUARDED_BY(mu_);
  SourceDefinitionOptions options_ TARVO_GUARDED_BY(mu_);
};

// Applied to a new definition before it is stored.
using SourceDefinitionOption = std::function<void(DefaultSourceDefinition&)>;

// Expiry after d without traffic (AutomaticExpiry set).
SourceDefinitionOption WithSourceDefinitionExpiry(std::chrono::nanoseconds d);
// WithSourceDefinitionExpiry(defaultSourceDefinitionExpiryDuration).
SourceDefinitionOption WithSourceDefinitionDefaultExpiry();

// The JSON form of a definition: {"schema": the schema text as a string,
// "hasChildren": false, "parent": the list or null when empty, "hash"}, in this
// order.
std::string SourceDefinitionToJSON(types::SourceDefinition& definition);

// Which subscribers a publication may serve, besides the send rule.
struct SendTelemetryConfig {
  // Served only when the subscriber's query has each key with the value.
  std::map<std::string, std::string> requiredQueryMatches;
  // Not served when the subscriber's query has any of the keys.
  std::vector<std::string> excludedQueryKeys;
};
using SendTelemetryOption = std::function<void(SendTelemetryConfig&)>;

// The expression that selects a topic name equal to the prefix, or starting
// with the prefix and "/" (the topics of one flow: "flows/" + the flow id).
Result<std::shared_ptr<const re2::RE2>> FlowIDRegex(const std::string& prefix);

class DefaultSourcer : public types::Sourcer,
                       public DefaultCallable,
                       public DefaultSourcerInitializer,
                       public DefaultSourcerStopper {
 public:
  DefaultSourcer() = default;
  ~DefaultSourcer() override;

  // Keeps the component's context. The part's task, which runs the expiries
  // and clears the definitions once ctx ends, runs only while there is such
  // work: an idle part holds no thread.
  void DefaultSourcerInit(const Context& ctx) override;
  // Ends the calls in progress and joins their handlers (as
  // DefaultCallableStop does), then stops the part's task and every expiry.
  void DefaultSourcerStop() override;

  // Stores the definition of the topic unless one with the same hash is there
  // (then nothing happens, whatever the options), notifies the listeners of
  // the new definition and starts (or restarts) its expiry.
  void AddSourceDefinition(const std::string& name, const std::string& schema,
                           const std::vector<SourceDefinitionOption>& options = {});
  // The definition of the topic, or null.
  types::SourceDefinitionPtr GetSourceDefinition(const std::string& name) override;
  // Removes the definition and its expiry; listeners get the name with a
  // null definition.
  void RemoveSourceDefinition(const std::string& name);
  // Removes every definition and expiry; listeners get no map.
  void ClearSourceDefinitions();
  // Type 1: every definition; type 0: those whose name matches the "path"
  // pattern ("*" any run, "/" included). Any other type logs an error and
  // gives an empty map. The definitions are shared with the table.
  types::SourceDefinitionMap GetSourceDefinitions(const types::TreelikeQuery& query) override;
  // The topic names in which the expression finds a match, in no order.
  std::vector<std::string> FindSourceNamesByRegex(const re2::RE2& expression);
  // Stores the listener under key (an empty callback removes it). Listeners
  // get every change; the query is kept but not applied.
  void RegisterSourceDefinitionsCB(const std::string& key, const types::TreelikeQuery& query,
                                   types::SourceDefinitionsCallback cb) override;
  // Adds the hidden built-in "getTelemetry" through the service part.
  void BootstrapSourcerServiceDefinitions();

  // Subscribes the source (replacing a subscriber of the same source). A
  // source that is not a URL reference is refused with a warning; a bad "int"
  // logs an error and subscribes the source without interval or filters.
  void AddSubscriber(const std::string& source);
  void RemoveSubscriber(const std::string& source);
  // Removes every subscriber and every expiry.
  void ClearSubscribers();
  // The subscription rules of a component whose topics are its source
  // definitions: a subscription is refused unless the component is started
  // ("can't subscribe; component not started: <kind>") or when the source's
  // topic has no definition ("cant subscribe, no such source <source>", or
  // "<no_source>: <source>" for a kind that names the refusal itself);
  // an unsubscribe is ignored unless started and warns when the source is
  // not subscribed. Each step is logged through log.
  Status SubscribeDefinedSource(bool started, std::string_view kind, const std::string& source,
                                const logging::Logger& log, std::string_view no_source = {});
  void UnsubscribeDefinedSource(bool started, const std::string& source, const logging::Logger& log);
  // Whether exactly this source is subscribed.
  bool CheckSubscriber(const std::string& source);
  // Whether the topic of the source (or the topic itself) has any subscriber.
  bool CheckForTopicSubscribers(const std::string& source);
  // Every subscribed source string.
  std::vector<std::string> GetSubscribers();
  // Every topic with subscribers.
  std::vector<std::string> GetSubscribedTopics();
  // The earliest next send time among the topic's subscribers; nothing when
  // the topic has none.
  std::optional<time::TimePoint> GetEarliestSendTimeTopic(const std::string& topic);
  // The topic and the query of a source string, through the registry's URI
  // builder; nothing (after an error line) when the text does not parse.
  std::optional<std::string> TopicFromSource(const std::string& source);
  std::optional<types::QueryMap> QueryFromSource(const std::string& source);

  // Publishes the message on the topic (see above) and restarts the topic's
  // expiry. The message is changed (endpoints added) before it is handed on.
  void SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message,
                            const std::vector<SendTelemetryOption>& options = {});
  // The same for a message made only when the topic has a subscriber: a
  // value published on a schedule whether or not anyone listens (a status,
  // an instrument) is then not copied into a message that goes nowhere.
  // The expiry is restarted either way.
  void SendTelemetryMessage(const std::string& topic, const std::function<types::TelemetryMessagePtr()>& make,
                            const std::vector<SendTelemetryOption>& options = {});

  // The component's instance name (the service part's).
  std::string Root() override { return DefaultCallable::Root(); }
  // Marks the embedding of the part; does nothing.
  void DefaultCallableEmbedGuard() {}

 private:
  struct subInfo {
    core::Mutex lock;
    time::TimePoint nextSendTime TARVO_GUARDED_BY(lock){};
    std::chrono::nanoseconds interval{0};
    std::map<std::string, std::vector<std::string>> meta;
  };
  using Subscribers = std::map<std::string, std::shared_ptr<subInfo>>;  // source to record

  struct expirationDefinition {
    std::unique_ptr<Timer> timer;
    std::chrono::nanoseconds expiryDuration{0};
    std::uint64_t arming = 0;  // the arming whose expiry counts
  };
  struct Expired {
    std::string name;
    std::uint64_t arming = 0;
  };
  struct telemSchemaCB {
    types::SourceDefinitionsCallback cb;
    types::TreelikeQuery query;
  };

  // meta: the message's metadata, copied here when first needed.
  bool Due(subInfo& info, time::TimePoint created, const types::TelemetryMessage& message,
           std::optional<types::Metadata>& meta, const SendTelemetryConfig& config);
  // Starts or restarts the expiry of the name; restarting keeps the recorded
  // duration when d is nothing.
  void StartExpiry(const std::string& name, std::optional<std::chrono::nanoseconds> d);
  void RestartExpiry(const std::string& name) { StartExpiry(name, std::nullopt); }
  void StopExpiry(const std::string& name);
  void StopAllExpiries();
  void HandleExpiry(const Expired& expired);
  void Notify(const std::optional<types::SourceDefinitionMap>& changed);
  void GetTelemetry(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                    const types::CallableResponseQueue& responses);

  Context ctx_;

  core::SharedMutex definitionsLock_;
  types::SourceDefinitionMap definitions_ TARVO_GUARDED_BY(definitionsLock_);
  // The topic of each defined name that has been checked for subscribers,
  // parsed at its first check: a component checks before every send, always
  // with a name it defined. An entry goes with its definition.
  std::map<std::string, std::string> definedTopics_ TARVO_GUARDED_BY(definitionsLock_);
  // The topic of the source: the stored one of a defined name, else parsed.
  std::optional<std::string> DefinedTopic(const std::string& source);

  core::SharedMutex subscribersLock_;
  std::map<std::string, Subscribers> subscribers_ TARVO_GUARDED_BY(subscribersLock_);  // topic to its subscribers

  // Expiries fired by the timers, taken by the part's task. Declared before
  // the timers, which post into it.
  Channel<Expired> expiries_;
  core::Mutex expirationLock_;
  std::map<std::string, expirationDefinition> expirationDefinitions_ TARVO_GUARDED_BY(expirationLock_);
  std::uint64_t armings_ TARVO_GUARDED_BY(expirationLock_) = 0;

  core::SharedMutex schemaCBsLock_;
  std::map<std::string, telemSchemaCB> schemaCBs_ TARVO_GUARDED_BY(schemaCBsLock_);

  // The part's task: started when an expiry fires or ctx ends and no task
  // runs, it handles the fired expiries (none once ctx has ended), clears
  // the definitions at the end of ctx, and returns when nothing is left.
  void StartTaskIfIdle();
  void RunTask();
  void StopTask();
  core::Mutex taskLock_;
  bool taskRunning_ TARVO_GUARDED_BY(taskLock_) = false;
  bool ctxEnded_ TARVO_GUARDED_BY(taskLock_) = false;  // the end is still to be handled
  bool taskDone_ TARVO_GUARDED_BY(taskLock_) = false;  // stopped, or ctx's end handled
  // Set once the part stops. The task holds its own reference: a listener
  // called from the task can drop the last reference to the component, whose
  // end then runs on the task's thread (the wait for the task cannot wait
  // for itself), so after a callback the task looks here, not at the part.
  std::shared_ptr<std::atomic<bool>> taskStopped_ TARVO_GUARDED_BY(taskLock_) =
      std::make_shared<std::atomic<bool>>(false);

  // Last: stopped before the tables above go.
  TaskGroup task_{Context::Background(), "source-expiry"};
  CancelCallback endWatch_;
};

}  // namespace tarvo::embedded_types
