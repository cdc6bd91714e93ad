/*
 * Connects the agent to an MQTT broker: received publishes become telemetry, and control messages
 * become publishes. Run stores the parsed settings, installs the control handler and then repeats
 * client sessions with a back-off until its context ends. Each session reads the credential anew,
 * opens one connection and waits until it is done, while the connection's callbacks subscribe,
 * pass on messages and end the session on refused credentials. Retained messages can be cached
 * with a time to live and replayed to later subscribers. Separate mutexes guard the settings, the
 * session's cancel function, the connection and the cache.
 */
#include "internal/components/int/mqtt/component.h"

#include <re2/re2.h>

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/auth/auth.h"
#include "corelib/core/retry.h"
#include "corelib/core/timer.h"
#include "corelib/url/url.h"
#include "internal/mqtt/control.h"
#include "internal/mqtt/topics.h"
#include "internal/config/helpers/credentials.h"
#include "internal/config/helpers/template.h"
#include "internal/recording/replay.h"
#include "internal/shared/integration/robot.h"

namespace tarvo::kinds::mqtt {

namespace client = ::tarvo::mqtt;

namespace {

using namespace std::chrono_literals;

constexpr logging::Level kErrorLevel = 2;
constexpr logging::Level kWarnLevel = 3;
constexpr logging::Level kDebugLevel = 5;
constexpr logging::Level kTraceLevel = 6;

constexpr auto kKeepAlive = 5s;
constexpr auto kSessionExpiry = 60s;
constexpr auto kSessionBackoffMin = 50ms;
constexpr auto kSessionBackoffMax = 10s;
constexpr auto kSubscribeBackoffMin = 1ms;
constexpr auto kSubscribeBackoffMax = 10s;
// A SUBACK that never comes counts as a failed attempt after this long.
constexpr auto kSubscribeTimeout = 10s;
// Bounds one publish of a control message, and with it the time that cbHandleControl keeps
// `cmLock_` while sending.
constexpr auto kControlTimeout = 1s;
// The CONNACK refusals that end a session, so that the next one reads the
// credential again: 134 "bad user name or password", and 135 "not
// authorized", which brokers such as mosquitto answer to a wrong password.
constexpr int kBadUserNameOrPassword = 134;
constexpr int kNotAuthorized = 135;

// Compiled once, at the first call, and shared after that. From "server denied connect (reason:
// 135)" the group captures "135".
const re2::RE2& ReConnackReason() {
  static const re2::RE2 re(R"(server denied connect \(reason:\s*(\d+)\))");
  return re;
}

// Takes at most one slash from each end: "/a/b/" becomes "a/b" and "//a//" becomes "/a/". For "/"
// the first step leaves an empty string, which the second check accepts.
std::string StripOne(std::string text) {
  if (text.starts_with('/')) {
    text.erase(0, 1);
  }
  if (text.ends_with('/')) {
    text.pop_back();
  }
  return text;
}

// Builds the refusal for a control message: a final, negative ack with the error's text, and the
// error itself. The text is read before the error is moved into the result.
embedded_types::ControllableResult Failed(const std::shared_ptr<types::ControlMessage>& message, Error err) {
  embedded_types::ControllableResult result;
  result.ack = std::make_shared<types::ControlAck>(
      types::ControlAck{message->TxID(), err.what(), false, std::string(types::kControlAckStageFinal)});
  result.error = std::move(err);
  return result;
}

}  // namespace

// Project "p", callsign "r1" and subsystem "arm" give "tarvo-agent:p.r1.arm/" followed by the
// kind. An empty subsystem leaves out its dot as well.
std::string ClientID(const std::string& project, const std::string& callsign, const std::string& subsystem) {
  std::string id = "tarvo-agent:" + project + "." + callsign;
  if (!subsystem.empty()) {
    id += "." + subsystem;
  }
  return id + "/" + kKind;
}

std::string URLForLog(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  // The search runs backwards from the end of the host part. A password that contains "@" is thus
  // removed whole, and an "@" in the path is not taken for the separator.
  const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) {
    return url;
  }
  return url.substr(0, start) + url.substr(at + 1);
}

Mqtt::Mqtt(const Context& ctx, logging::Logger log)
    : ctx_(ctx),
      log_(std::move(log)),
      face_(*this, this, integration::RobotOf(ctx).project, integration::RobotOf(ctx).callsign) {
  face_.SetLogger(log_);
}

// Hands out a shared snapshot. A caller can go on using it without the lock, even if another Run
// replaces the settings meanwhile. It is null until Run has stored the first one.
std::shared_ptr<const RunConfig> Mqtt::config() {
  const core::MutexLock lock(configMu_);
  return config_;
}

std::string Mqtt::schema(const std::string& name) {
  auto cfg = config();
  return recording::ReplaySchema(cfg ? cfg->settings.name : std::string(kDefaultName), name);
}

// Turns the component's settings into a RunConfig that is not changed afterwards. Bad settings, a
// bad URL or a prefix that cannot be templated fail the call; missing credentials are just logged.
Result<std::shared_ptr<const RunConfig>> Mqtt::parseConfig(const Context& ctx) {
  auto component_config = dependency::Get<types::ComponentConfig>(ctx);
  const nlohmann::json settings_map =
      component_config && component_config->Settings ? *component_config->Settings : nlohmann::json();
  auto decoded = SettingsSpec().ReadChecked(settings_map, log_);
  if (!decoded) {
    return Fail(std::move(decoded.error()));
  }
  auto cfg = std::make_shared<RunConfig>();
  cfg->settings = WithDefaults(std::move(*decoded));
  // The parsed URL is dropped: this step exists to report a bad one now, rather than at every
  // connection attempt.
  if (auto parsed = url::Parse(cfg->settings.url); !parsed) {
    return Fail(parsed.error(), "failed to parse settings; bad URL");
  }
  cfg->urlForLog = URLForLog(cfg->settings.url);
  cfg->topics = std::make_shared<integration::FirstUseTopics>(face_);

  std::vector<config::helpers::CredentialsOption> options;
  // Either of the two is enough to offer the settings as defaults for the credential.
  if (!cfg->settings.user.empty() || !cfg->settings.pass.empty()) {
    options.push_back(config::helpers::WithDefaults({.ID = cfg->settings.user, .Key = cfg->settings.pass}));
  }
  auto read = config::helpers::ReadCredentials(ctx, "broker", std::move(options));
  if (!read.status) {
    log_.warn("no username or password specified for MQTT connection", {{"error", read.status.error()}});
  }
  cfg->credentials = std::move(read.credentials);

  if (!cfg->settings.topicPrefix.empty()) {
    // The slashes are taken off before the template is filled in, so a slash that comes from a
    // template value stays.
    auto prefix = config::helpers::TemplateString(ctx, StripOne(cfg->settings.topicPrefix));
    if (!prefix) {
      return Fail(prefix.error(), "failed to template topic prefix");
    }
    cfg->prefix = std::move(*prefix);
  }
  return std::shared_ptr<const RunConfig>(std::move(cfg));
}

Status Mqtt::Run(const Context& ctx) {
  auto cfg = parseConfig(ctx);
  if (!cfg) {
    return Fail(std::move(cfg.error()));
  }
  {
    // Stored before the control handler is installed, because cbHandleControl uses the settings
    // without checking for null.
    const core::MutexLock lock(configMu_);
    config_ = *cfg;
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  SetDefaultControlHandler([this](std::shared_ptr<types::ControlMessage> message) { return cbHandleControl(message); });

  std::optional<core::Ticker> sweep;
  // The sweep runs once per TTL, so an expired entry can stay in the cache for nearly one more
  // TTL; Subscribe therefore checks the expiry itself. With a TTL of zero entries do not expire
  // and there is nothing to sweep.
  if ((*cfg)->retentionOn() && (*cfg)->ttl() > std::chrono::nanoseconds::zero()) {
    sweep.emplace((*cfg)->ttl(), [this] { cleanUpRetainedMessages(); });
  } else {
    log_.debug("no retention settings or TTL set, so not cleaning up retained messages");
  }
  // Blocks until the context ends. The sweep and the control handler are in place for exactly this
  // time and are taken down after it.
  runClient(ctx, *cfg);
  sweep.reset();
  SetDefaultControlHandler(nullptr);
  return Ok();
}

void Mqtt::runClient(const Context& ctx, const std::shared_ptr<const RunConfig>& cfg) {
  // Every session ends in the end, to be followed by the next after the
  // back-off's wait; a session whose connection came up starts the waits
  // again from the first. The back-off is this thread's own: the session's
  // connection-ups have all run once its connection is done.
  core::Backoff backoff(kSessionBackoffMin, kSessionBackoffMax);
  (void)core::Retry(
      ctx, backoff,
      [&](const Context& run) -> Status {
        // A context for this session alone: onConnectError can cancel it to force a new session
        // while `run` goes on.
        auto [session, cancel] = WithCancel(run);
        {
          const core::MutexLock lock(sessionMu_);
          cancelSession_ = cancel;
        }
        // Cleared for each session; otherwise one good connection would reset the back-off after
        // every later failure as well.
        sessionUp_.store(false, std::memory_order_relaxed);
        runClientSession(session, cfg);
        cancel();
        {
          const core::MutexLock lock(sessionMu_);
          cancelSession_ = CancelFunc();
        }
        if (sessionUp_.load(std::memory_order_relaxed)) {
          backoff.Reset();
        }
        // Returned even after an orderly end, because Retry makes another attempt only after a
        // failure.
        return Fail("MQTT session ended");
      },
      nullptr);
}

// Runs one connection from its creation until it is done. An early return leaves `sessionUp_`
// false, so the waits between sessions keep their course.
void Mqtt::runClientSession(const Context& session, const std::shared_ptr<const RunConfig>& cfg) {
  // No identity holder yet is a failure of this session, not of the agent.
  auto registry = dependency::FromContext(ctx_);
  auto auther = registry ? dependency::GetFromRegistry<auth::Auther>(*registry) : nullptr;
  Result<std::shared_ptr<auth::RobotIdentity>> id = auther ? auther->GetID() : Fail("no robot identity holder");
  if (!id) {
    log_.error("failed to build client ID for MQTT client", {{"error", id.error()}});
    return;
  }
  client::ClientConfig cc;
  cc.ServerURL = cfg->settings.url;
  cc.KeepAlive = kKeepAlive;
  cc.CleanStartOnInitialConnection = true;
  cc.SessionExpiry = kSessionExpiry;
  cc.MaxPacketSize = static_cast<std::uint32_t>(cfg->settings.maxPacketSize);
  if (cfg->credentials) {
    // Read now, so that a changed credential takes effect at the next session.
    cc.Username = cfg->credentials->ID();
    cc.Password = cfg->credentials->Key();
  }
  cc.ClientID = ClientID((*id)->ProjectID(), (*id)->Callsign(), (*id)->Subsystem());
  cc.OnConnectionUp = [this, session, cfg](client::Connection& c) { onConnectionUp(session, cfg, c); };
  cc.OnConnectError = [this](const Error& err) { onConnectError(err); };
  cc.OnPublishReceived = [this, cfg](const client::Publish& p) { onPublishReceived(cfg, p); };
  cc.OnServerDisconnect = [this](const client::Disconnect& d) {
    log_.warn("MQTT RX DISCONNECT", {{"code", d.ReasonCode}, {"reason", d.ReasonString}});
  };
  cc.OnClientError = [this](const Error& err) { log_.error("MQTT client error", {{"error", err}}); };
  cc.Log = log_;
  // Copied for the log line below, since `cc` is moved into the connection before that.
  const std::string user = cc.Username;

  std::shared_ptr<client::Connection> conn;
  {
    // Held until `cm_` is set. onConnectionUp can run on another thread as soon as the connection
    // exists, and its Subscribe waits for this lock.
    const core::MutexLock lock(cmLock_);
    auto made = client::Connection::New(session, std::move(cc));
    if (!made) {
      log_.error("failed to create MQTT client connection", {{"error", made.error()}});
      return;
    }
    conn = *made;
    cm_ = conn;
  }
  log_.debug("MQTT client connection created", {{"url", cfg->urlForLog}, {"user", user}});
  // Waits without the lock, which subscribing and the control handler need while the connection is
  // alive.
  conn->AwaitDone();
  {
    // From here on cbHandleControl answers that the connection is not started, instead of
    // publishing on one that is done.
    const core::MutexLock lock(cmLock_);
    cm_.reset();
  }
}

// Subscribes the configured filters each time a connection comes up. Filters that cannot be used
// are logged and left out, and the rest go to the broker in one request, repeated with a back-off
// until it succeeds or the session ends.
void Mqtt::onConnectionUp(const Context& session, const std::shared_ptr<const RunConfig>& cfg,
                          client::Connection& connection) {
  log_.info("MQTT connection is up", {{"url", cfg->urlForLog}});
  suppression_->Reset("bad-connection");
  sessionUp_.store(true, std::memory_order_relaxed);
  std::vector<client::Subscription> subscriptions;
  std::string topics;
  for (const std::string& filter : cfg->settings.subscribe) {
    auto topic = AddTopicPrefix(cfg->prefix, filter);
    if (!topic) {
      // Skipped: subscribing the prefix alone, or "", would not be what the
      // filter asked for.
      log_.error("failed to unescape topic", {{"error", topic.error()}, {"topic", filter}});
      continue;
    }
    // A filter the broker refuses would end the session, and with it every
    // other subscription: it is left out, named. An empty one is refused
    // as it is, not taken for the prefix alone.
    if (Status valid = CheckTopicFilter(filter.empty() ? filter : *topic); !valid) {
      log_.error("MQTT subscription filter skipped", {{"error", valid.error()}, {"topic", filter}});
      continue;
    }
    // The list for the log is extended first, as the next statement moves the topic away.
    topics += (topics.empty() ? "" : ",") + *topic;
    subscriptions.push_back({.Topic = std::move(*topic)});
  }
  // MQTT does not allow a SUBSCRIBE without any filter.
  if (subscriptions.empty()) {
    return;
  }
  core::Backoff backoff(kSubscribeBackoffMin, kSubscribeBackoffMax);
  bool failed = false;
  // Remembers that something failed, so that the success after it is logged at info and ends the
  // story in the log. A success at the first attempt stays at debug.
  const auto report = [&](const Error& err) {
    failed = true;
    suppression_->DoLogAtLevel(log_, "bad-subscription", kErrorLevel, kDebugLevel)
        .Msg("MQTT failed to subscribe", {{"error", err}});
  };
  const Status subscribed = core::Retry(
      session, backoff,
      [&](const Context& run) -> Status {
        log_.debug("attempt MQTT subscribe...", {{"topics", topics}});
        Status s = Ok();
        {
          // The time starts before the lock is taken, so waiting for a control publish to finish
          // counts against the 10 s.
          auto [attempt, cancel] = WithTimeout(run, kSubscribeTimeout);
          const core::MutexLock lock(cmLock_);
          s = connection.Subscribe(attempt, subscriptions);
          cancel();
        }
        // A failure as the session ends is still told, though no retry
        // follows it.
        if (!s && run.done()) {
          report(s.error());
        }
        return s;
      },
      [&](const Error& err, core::Backoff::Duration) { report(err); });
  if (subscribed) {
    log_.log(failed ? logging::Severity::kInfo : logging::Severity::kDebug, "MQTT subscribe successful");
    suppression_->Reset("bad-subscription");
  }
}

void Mqtt::onConnectError(const Error& err) {
  const std::string text = err.what();
  std::string digits;
  // Other connection errors, such as an unreachable host, carry no reason code and do not end the
  // session here.
  if (!re2::RE2::PartialMatch(text, ReConnackReason(), &digits)) {
    return;
  }
  int code = 0;
  // The pattern lets through any number of digits, so "99999999999" does match but overflows an
  // int. That case is logged and leaves the session running.
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    suppression_->DoLogAtLevel(log_, "connack-reason-parse-error", kErrorLevel, kTraceLevel)
        .Msg("MQTT connection error: failed to parse reason code", {{"raw", text}});
    return;
  }
  if (code == kBadUserNameOrPassword) {
    suppression_->DoLogAtLevel(log_, "bad-connection", kWarnLevel, kTraceLevel)
        .Msg("MQTT connection failed: bad username or password", {{"error", err}});
  } else {
    suppression_->DoLogAtLevel(log_, "bad-connection", kWarnLevel, kTraceLevel)
        .Msg("MQTT connection failed: unknown reason", {{"error", err}, {"code", code}});
  }
  // Cancelling makes AwaitDone return, and the next session reads the credential again. Both 134
  // and 135 do this, although 135 is logged with its code in the general branch; any other code
  // leaves the session alone.
  if (code == kBadUserNameOrPassword || code == kNotAuthorized) {
    const core::MutexLock lock(sessionMu_);
    cancelSession_();
  }
}

// Handles one received message: declares its topic, caches it if it is retained, and sends it on
// if somebody has subscribed to the topic.
void Mqtt::onPublishReceived(const std::shared_ptr<const RunConfig>& cfg, const client::Publish& message) {
  std::string_view mqtt_topic = message.Topic;
  if (mqtt_topic.starts_with('/')) {
    mqtt_topic.remove_prefix(1);
  }
  const std::string name = RemoveTopicPrefix(cfg->prefix, mqtt_topic);
  log_.trace("MQTT RX PUBLISH", {{"topic", name}});
  (void)cfg->topics->Define(name, [&]() -> Result<std::string> { return recording::ReplaySchema(cfg->settings.name, name); });

  // Cached whether or not anyone has subscribed yet, since the cache exists for subscribers that
  // come later.
  if (message.Retain && cfg->retentionOn()) {
    RetainedMessage entry{.payload = Payload::FromPublish(message), .ctx = ctx_, .cancel = {}, .meta = NewMetadata(message)};
    if (cfg->ttl() > std::chrono::nanoseconds::zero()) {
      std::tie(entry.ctx, entry.cancel) = WithTimeout(ctx_, cfg->ttl());
    }
    {
      const core::MutexLock lock(cacheLock_);
      // try_emplace leaves an existing entry alone and copies `entry`, which can therefore still
      // be moved in below. The old entry is cancelled first, to release its timeout.
      auto [it, inserted] = retainedMessageCache_.try_emplace(name, entry);
      if (!inserted) {
        it->second.cancel();
        it->second = std::move(entry);
      }
    }
    log_.debug("cached retained message",
               {{"raw", message.Payload}, {"topic", name}, {"ttl", types::Duration(cfg->ttl()).String()}});
  }
  if (!CheckForTopicSubscribers(name)) {
    return;
  }
  log_.trace("publishing message received from MQTT", {{"raw", message.Payload}, {"topic", name}});
  face_.SendTelemetryMessage(name, types::NewTelemetryMessage(types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(
                                                                  Payload::FromPublish(message))),
                                                              NewMetadata(message)));
}

Status Mqtt::Subscribe(const std::string& source) {
  log_.debug("subscribe requested", {{"source", source}});
  // "a/b?x=1" gives the topic "a/b"; without a "?" the whole source is the name. The subscriber
  // itself is registered under the full source.
  const std::string name = source.substr(0, source.find('?'));
  if (GetSourceDefinition(name) == nullptr) {
    log_.error("can't subscribe; no such source", {{"topicName", name}});
    return Fail("cant subscribe, no such source {}", name);
  }
  AddSubscriber(source);
  auto cfg = config();
  if (!cfg || !cfg->retentionOn()) {
    return Ok();
  }
  const std::string ttl = types::Duration(cfg->ttl()).String();
  // Held to the end, so that a replay and a newer retained message of the
  // topic never interleave. The replay goes to the outward router, never
  // back into the subscription manager that called here.
  const core::MutexLock lock(cacheLock_);
  auto it = retainedMessageCache_.find(name);
  if (it == retainedMessageCache_.end()) {
    return Ok();
  }
  // Checked here because the sweep may not have come round yet. An expired message is dropped
  // instead of replayed.
  if (it->second.ctx.done()) {
    it->second.cancel();
    retainedMessageCache_.erase(it);
    log_.debug("deleted expired retained message", {{"topic", name}, {"ttl", ttl}});
    return Ok();
  }
  log_.debug("publishing retained message", {{"raw", it->second.payload->payload()}, {"topic", name}});
  // A clone is sent, so the cached payload stays with the cache for the next subscriber.
  face_.SendTelemetryMessage(name, types::NewTelemetryMessage(types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(
                                                                  it->second.payload->Clone())),
                                                              it->second.meta));
  return Ok();
}

void Mqtt::Unsubscribe(const std::string& source) {
  log_.debug("unsubscribe requested", {{"source", source}});
  if (CheckSubscriber(source)) {
    RemoveSubscriber(source);
  } else {
    log_.warn("can't unsubscribe; not subscribed", {{"source", source}});
  }
}

void Mqtt::cleanUpRetainedMessages() {
  auto cfg = config();
  const std::string ttl = types::Duration(cfg ? cfg->ttl() : std::chrono::nanoseconds(0)).String();
  const core::MutexLock lock(cacheLock_);
  // erase returns the next entry, so the iterator moves forward by hand in the other branch alone.
  for (auto it = retainedMessageCache_.begin(); it != retainedMessageCache_.end();) {
    if (it->second.ctx.done()) {
      it->second.cancel();
      log_.debug("deleted expired retained message", {{"topic", it->first}, {"ttl", ttl}});
      it = retainedMessageCache_.erase(it);
    } else {
      ++it;
    }
  }
}

// Publishes one control message and reports the outcome as an ack. The lock is held throughout, so
// the session cannot take the connection away between the check and the publish.
embedded_types::ControllableResult Mqtt::cbHandleControl(const std::shared_ptr<types::ControlMessage>& message) {
  const core::MutexLock lock(cmLock_);
  if (!cm_) {
    return Failed(message, Error("MQTT connection not started"));
  }
  auto cfg = config();
  auto [publish_ctx, cancel] = WithTimeout(ctx_, kControlTimeout);
  auto endpoint = message->Endpoint();
  // A message without an endpoint is treated as one with an empty topic and goes through the same
  // checks.
  auto topic = AddTopicPrefix(cfg->prefix, endpoint ? endpoint->Path.Topic : std::string());
  if (!topic) {
    // Refused: publishing to the prefix alone, or to "", is not what the
    // destination asked for.
    cancel();
    return Failed(message, Error("failed to unescape topic", topic.error()));
  }
  // Refused before anything is sent: the broker would end the session.
  if (Status valid = CheckTopicName(*topic); !valid) {
    cancel();
    return Failed(message, std::move(valid.error()));
  }
  auto publish = BuildPublishFromControl(*topic, *message, time::Now());
  if (!publish) {
    cancel();
    return Failed(message, std::move(publish.error()));
  }
  // Waits for the result for at most the time left of `kControlTimeout`, which has been running
  // since before the topic was checked.
  Status s = cm_->Publish(publish_ctx, *publish);
  cancel();
  if (!s) {
    return Failed(message, Error("failed to publish to MQTT", s.error()));
  }
  embedded_types::ControllableResult result;
  result.ack = std::make_shared<types::ControlAck>(
      types::ControlAck{message->TxID(), "ok", true, std::string(types::kControlAckStageFinal)});
  return result;
}

}  // namespace tarvo::kinds::mqtt
