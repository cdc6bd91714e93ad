// The control handler: a message of the dialect built from its JSON form and
// sent on every link, or a mission upload started on the upload task.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corelib/strings/strings.h"
#include "internal/components/int/mavlink/component.h"

namespace tarvo::kinds::mavlink {
namespace {

constexpr const char* kNotStarted = "can't send message when component not started";
constexpr const char* kParseEndpoint = "error sending MAVLink message: failed to parse endpoint";
constexpr const char* kNoLink = "no MAVLink link is open";
constexpr const char* kUploadBusy = "a mission upload is already in progress";

}  // namespace

Status C::HandleControl(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) {
  if (State() != types::v1::ComponentStarted) {
    Log.trace(kNotStarted);
    return Fail(Error(kNotStarted));
  }
  Log.debug("handling downstream control with ack");
  types::ControlAck final{.TxID = message->TxID(),
                          .Message = "unknown error",
                          .Success = false,
                          .Stage = std::string(types::kControlAckStageFinal)};
  // Every way out from here answers once.
  const auto answer = [&](Status status) -> Status {
    if (ack) {
      (void)ack(&final);
    }
    return status;
  };
  const types::TarvoURIPtr endpoint = message->Endpoint();
  Result<std::string> local =
      endpoint ? endpoint->ToLocal() : Result<std::string>(Fail("local address requires component element"));
  if (!local) {
    Log.error(kParseEndpoint, {{"error", local.error()}});
    final.Message = std::string(kParseEndpoint) + ": " + local.error().what();
    return answer(Fail(std::move(local.error())));
  }
  const std::shared_ptr<const Link> link = currentLink();
  if (!link) {  // stopped since the look at the state
    final.Message = kNotStarted;
    return answer(Fail(Error(kNotStarted)));
  }
  const std::string prefix = "/" + InstanceName() + "/";
  if (strings::ToLower(*local).starts_with(strings::ToLower(prefix + "mission/upload"))) {
    return startUpload(link, *message, ack, std::move(final));
  }
  const std::string name = local->starts_with(prefix) ? local->substr(prefix.size()) : *local;
  auto m = link->dialect->CreateMessageByName(name);
  if (!m) {
    final.Message = m.error().what();
    return answer(Fail(std::move(m.error())));
  }
  if (Status filled = (*m)->UnmarshalJSON(message->Payload()); !filled) {
    Error err("couldn't unmarshal payload", std::move(filled.error()));
    final.Message = err.what();
    return answer(Fail(std::move(err)));
  }
  // Nothing went out when no channel took it: no link is open (every one
  // closed, or a server with no peer yet).
  if (link->node->WriteMessageAll(std::shared_ptr<mavwire::Message>(std::move(*m))) == 0) {
    final.Message = kNoLink;
    return answer(Fail(Error(kNoLink)));
  }
  final.Message = "ok";
  final.Success = true;
  return answer(Ok());
}

// The upload runs on a task of the component's own, not on the caller's:
// the control receiver hands every message on its one run task, which an
// upload of minutes would hold. One upload at a time: two would share the
// vehicle's answers on the one mission queue.
Status C::startUpload(const std::shared_ptr<const Link>& link, const types::ControlMessage& message,
                      const types::ControlAckCallback& ack, types::ControlAck final) {
  std::optional<std::string> refusal;
  {
    const core::MutexLock lock(linkMu_);
    if (link_ != link || !uploads_) {
      refusal = kNotStarted;
    } else if (uploading_) {
      refusal = kUploadBusy;
    } else {
      uploading_ = true;
      Status spawned = uploads_->spawn(
          "mavlink-upload", [this, link, payload = message.Payload(), ack, final](const Context& ctx) mutable {
            const Status sent = sendMission(*link, ctx, payload, final.TxID, ack);
            if (sent) {
              final.Message = "Control sent successfully";
              final.Success = true;
            } else {
              final.Message = sent.error().what();
              Log.error("error sending mission to vehicle", {{"error", sent.error()}});
            }
            {
              const core::MutexLock done(linkMu_);
              uploading_ = false;
            }
            if (ack) {
              (void)ack(&final);
            }
          });
      if (!spawned) {
        uploading_ = false;
        refusal = spawned.error().what();
      }
    }
  }
  if (refusal) {
    final.Message = *refusal;
    if (ack) {
      (void)ack(&final);
    }
    return Fail(Error(std::move(*refusal)));
  }
  return Ok();
}

}  // namespace tarvo::kinds::mavlink
