/*
 * Runs one GNSS receiver's link as a component. A configuration is stored with a random id, and
 * each start makes a new ReceiverSession from the two, whose publishers come back through Publish
 * to define topics and send telemetry. Bytes for the receiver arrive as the control message
 * "rtcmIn" or through the service "passthrough", and both end in write, which needs a current
 * session. mu_ guards the settings, the id, the write time-out and the session pointer, but the
 * session is stopped outside it.
 */
#include "internal/components/int/gnss/component.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/randomid/randomid.h"
#include "internal/shared/integration/request.h"

namespace tarvo::kinds::gnss {

namespace {

namespace protocols = ::tarvo::gnss;

// Publish puts the topic's address in place of this mark in a schema template.
constexpr std::string_view kPlaceholder = "%[1]s";

// The two documents of "passthrough": its request's declaration under the
// service's id, and an empty response object.
std::pair<std::string, std::string> PassthroughDocuments(const std::string& instance) {
  static const integration::Request kNoBody({});
  const std::string id = "/" + instance + "/passthrough";
  return {protocols::WriteRequest(true).Document(id, false), kNoBody.Document(id)};
}

}  // namespace

C::C(std::string project, std::string callsign)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Logs("starting gnss source", "",
                                                                   "stopping gnss source...", "stopped gnss source")),
      face_(*this, nullptr, std::move(project), std::move(callsign)) {}

// Covers a component destroyed without a stop. The session's publisher factory holds a plain
// pointer to this object, so the session has to end here, while the members still exist.
C::~C() {
  std::shared_ptr<protocols::ReceiverSession> session;
  {
    const core::MutexLock lock(mu_);
    session = std::move(session_);
  }
  if (session != nullptr) {
    session->Stop();
  }
}

// The caller gets a share of its own, so a session in use outlives a stop that drops session_.
std::shared_ptr<protocols::ReceiverSession> C::Session() {
  const core::MutexLock lock(mu_);
  return session_;
}

protocols::ReceiverSettings C::Settings() {
  const core::MutexLock lock(mu_);
  return settings_;
}

void C::SetWriteTimeout(std::chrono::milliseconds timeout) {
  const core::MutexLock lock(mu_);
  write_timeout_ = timeout;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  auto read = protocols::ReadSettings(config.Settings, Log);
  // The name is taken before the settings are judged, so a refused configuration can still rename
  // the instance.
  if (!read.name.empty()) {
    SetInstanceName(read.name);
  }
  if (!read.settings) {
    return Fail(std::move(read.settings.error()));
  }
  auto id = randomid::GenerateRandomID();
  if (!id) {
    return Fail(std::move(id.error()));
  }
  // Settings and id are stored together, once both have succeeded; a failure above leaves the
  // earlier pair in place. The id belongs to the configuration, so restarts without a new one
  // share it.
  const core::MutexLock lock(mu_);
  settings_ = std::move(*read.settings);
  id_ = std::move(*id);
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  face_.SetLogger(Log);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  // Defined at every start and left at the stop, as the built-in services are.
  auto [request, response] = PassthroughDocuments(InstanceName());
  face_.AddServiceDocuments(this, "passthrough", std::move(request), std::move(response),
                            [this](const Context& call_ctx, std::shared_ptr<types::CallableRequest> call_request,
                                   types::CallableResponseQueue responses) {
                              passthrough(integration::ServiceCall(call_ctx, call_request, std::move(responses)));
                            });
  SetControlHandler("rtcmIn", [this](std::shared_ptr<types::ControlMessage> message) {
    embedded_types::ControllableResult result;
    // A failure is told twice, as the text of the acknowledgement and as the result's error. The
    // text is read first, because the error is moved away afterwards.
    if (auto written = write(message->Payload(), false); !written) {
      result.ack = std::make_shared<types::ControlAck>(types::ControlAck{
          message->TxID(), written.error().what(), false, std::string(types::kControlAckStageFinal)});
      result.error = std::move(written.error());
    } else {
      result.ack = std::make_shared<types::ControlAck>(
          types::ControlAck{message->TxID(), "ok", true, std::string(types::kControlAckStageFinal)});
    }
    return result;
  });
  std::shared_ptr<protocols::ReceiverSession> session;
  {
    const core::MutexLock lock(mu_);
    const logging::Logger log = Log;
    session = std::make_shared<protocols::ReceiverSession>(
        settings_, id_, log,
        [this, log] { return std::make_unique<protocols::Publisher>(static_cast<protocols::TopicSink&>(*this), log); },
        protocols::ReceiverSession::Options{.write_timeout = write_timeout_});
    // Stored before Start runs, so that a write arriving during the start already finds this
    // session.
    session_ = session;
  }
  return session->Start(ctx);
}

void C::OnStop() {
  std::shared_ptr<protocols::ReceiverSession> session;
  {
    const core::MutexLock lock(mu_);
    // Taken out under the lock and stopped outside it: Session() and write need mu_ too, and from
    // here on they find no session.
    session = std::move(session_);
  }
  // The run ends before the tables are cleared: a frame read meanwhile
  // would otherwise define its topic again after the clearing.
  if (session != nullptr) {
    session->Stop();
  }
  topics_.Clear();
  ClearSubscribers();
  ClearControlHandlers();
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

void C::Publish(const std::string& topic, std::string_view schema_template,
                const std::function<types::PayloadValue()>& make) {
  (void)topics_.Define(topic, [&]() -> Result<std::string> {
    // Only the first mark is replaced, and a template without one is used as it stands. With the
    // root "r" and the topic "parsed/dop" the address is "/r/parsed/dop".
    std::string schema(schema_template);
    if (const auto at = schema.find(kPlaceholder); at != std::string::npos) {
      std::string address = "/";
      address.append(Root()).append("/").append(topic);
      schema.replace(at, kPlaceholder.size(), address);
    }
    return schema;
  });
  face_.SendLazyTelemetryMessage(topic, [&make] { return types::NewTelemetryMessage(types::NewValuePayload(make())); });
}

// Without a session the payload is refused unread, so even malformed text gets the connection
// error. With one, the session judges the payload and the state of its link.
Status C::write(std::string_view payload, bool objects_carry_message) {
  const auto session = Session();
  if (session == nullptr) {
    return Fail(Error("no open connection to the GNSS device"), "failed to write data to port");
  }
  return session->WritePayload(payload, objects_carry_message);
}

void C::passthrough(const integration::ServiceCall& call) {
  // The write comes before the check for an ended call, so a caller that has gone away may still
  // have had its bytes written.
  const Status written = write(call.Payload(), true);
  // A call that ended meanwhile gets no answer.
  if (call.Ctx().done()) {
    return;
  }
  if (!written) {
    call.Fail(written.error().what());
    return;
  }
  call.Answer("");
}

}  // namespace tarvo::kinds::gnss
