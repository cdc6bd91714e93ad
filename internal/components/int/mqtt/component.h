// The "mqtt" component: the agent as a client of one MQTT 5 broker. Every
// topic seen on the subscribed filters becomes a telemetry topic of the
// component (defined at its first message, never removed); a retained
// message is cached per topic and replayed to a later subscriber while its
// time-to-live lasts; every control message is published to the broker.
//
// Threads: Run's own, which runs the session loop (it only waits: for a
// session's end and for the back-off between sessions); the client's Paho
// threads and its one routing worker per session, on which connection-ups
// (the subscribe loop) and deliveries (the telemetry sends) run; the sweep
// of the cache, a Ticker, only when "retention"."ttl" is positive. Control
// messages run on the control road's caller, bounded by 1 s plus the wait
// for the connection lock.
//
// Locks: cmLock_ over the session's connection (its creation, the
// subscription, each publication, its clearing), cacheLock_ over the
// retained messages. Neither is held with the other.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/mqtt/payload.h"
#include "internal/mqtt/settings.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/first_use_topics.h"
#include "internal/shared/integration/sourcer_face.h"
#include "internal/shared/mqtt/client.h"

namespace tarvo::config::helpers {
class Credentials;
}

namespace tarvo::kinds::mqtt {

// What one run configured: the settings and the values derived from them.
struct RunConfig {
  Settings settings;
  // The broker URL as logged: without its user information.
  std::string urlForLog;
  // Null when the credentials group could not be opened.
  std::shared_ptr<config::helpers::Credentials> credentials;
  // The expanded topic prefix; empty for none.
  std::string prefix;
  // The topics this run has defined, each at its first message with the
  // document of the run's name. A later run defines them again; a topic is
  // never taken back.
  std::shared_ptr<integration::FirstUseTopics> topics;

  bool retentionOn() const { return settings.retention && settings.retention->enabled; }
  std::chrono::nanoseconds ttl() const { return settings.retention ? settings.retention->ttl : std::chrono::nanoseconds(0); }
};

// "tarvo-agent:" + project + "." + callsign [+ "." + subsystem] + "/mqtt".
std::string ClientID(const std::string& project, const std::string& callsign, const std::string& subsystem);

// The URL text without the user information of its authority.
std::string URLForLog(const std::string& url);

class Mqtt final : public types::Component,
                   public embedded_types::DefaultSourcer,
                   public embedded_types::DefaultControllable {
 public:
  // ctx is the component context: the creation context of the instance.
  Mqtt(const Context& ctx, logging::Logger log);

  Status Run(const Context& ctx) override;
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // The open schema of every topic: {"$id", "$schema", "type", "properties"}.
  std::string schema(const std::string& name);

 private:
  Result<std::shared_ptr<const RunConfig>> parseConfig(const Context& ctx);
  std::shared_ptr<const RunConfig> config();

  void runClient(const Context& ctx, const std::shared_ptr<const RunConfig>& cfg);
  void runClientSession(const Context& session, const std::shared_ptr<const RunConfig>& cfg);
  void onConnectionUp(const Context& session, const std::shared_ptr<const RunConfig>& cfg,
                      ::tarvo::mqtt::Connection& connection);
  void onConnectError(const Error& err);
  void onPublishReceived(const std::shared_ptr<const RunConfig>& cfg, const ::tarvo::mqtt::Publish& message);
  embedded_types::ControllableResult cbHandleControl(const std::shared_ptr<types::ControlMessage>& message);
  void cleanUpRetainedMessages();

  struct RetainedMessage {
    std::shared_ptr<const Payload> payload;
    Context ctx;
    CancelFunc cancel;  // set only with a positive ttl
    types::Metadata meta;
  };

  const Context ctx_;
  const logging::Logger log_;
  integration::SourcerFace face_;
  const std::shared_ptr<types::Suppression> suppression_ = types::NewSuppression();

  core::Mutex configMu_;
  std::shared_ptr<const RunConfig> config_ TARVO_GUARDED_BY(configMu_);

  core::Mutex cmLock_;
  std::shared_ptr<::tarvo::mqtt::Connection> cm_ TARVO_GUARDED_BY(cmLock_);

  core::Mutex sessionMu_;
  CancelFunc cancelSession_ TARVO_GUARDED_BY(sessionMu_);

  // Set by a session's connection-up, read by the session loop once the
  // session is done.
  std::atomic<bool> sessionUp_{false};

  core::Mutex cacheLock_;
  std::map<std::string, RetainedMessage> retainedMessageCache_ TARVO_GUARDED_BY(cacheLock_);
};

}  // namespace tarvo::kinds::mqtt
