// DefaultControllable: the control part of a component. It maps the topics of
// control messages to handlers and turns each handler's outcome into exactly
// one acknowledgement, answering the Controllable contract of the inward
// control router.
//
//   camera.SetControlHandler("zoom", [&](auto message) -> ControllableResult { ... });
//   camera.SetDefaultControlHandler(...);   // topics without a handler of their own
//
// Handlers run on the caller's task, outside the part's lock, and the
// acknowledgement callback is called on the same task.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/init.h"

namespace tarvo::embedded_types {

// What a control handler gives back: an acknowledgement or none, and an
// error or none.
struct ControllableResult {
  std::shared_ptr<types::ControlAck> ack;
  std::optional<Error> error;
};

using ControllableHandler = std::function<ControllableResult(std::shared_ptr<types::ControlMessage> message)>;

class DefaultControllable : public types::Controllable, public DefaultControllableInitializer {
 public:
  DefaultControllable() = default;
  DefaultControllable(const DefaultControllable&) = delete;
  DefaultControllable& operator=(const DefaultControllable&) = delete;

  // Keeps the component's context, whose registry names the component.
  void DefaultControllableInit(const Context& ctx) override;

  void SetControlHandler(const std::string& topic, ControllableHandler handler);
  void SetDefaultControlHandler(ControllableHandler handler);
  // Drops the topic handlers and the default handler.
  void ClearControlHandlers();

  // Runs the handler of the message endpoint's topic (else the default
  // handler) and acknowledges its outcome once through ack, when given, with
  // the message's transaction id:
  //   - no handler: "missing controllable handler";
  //   - neither an acknowledgement nor an error: "ack is nil";
  //   - an error without acknowledgement: {Message = the error's text,
  //     Success false, Stage "final"};
  //   - an acknowledgement with Success false and no error: the error is the
  //     acknowledgement's Message.
  // Returns that error, else the error of ack.
  Status HandleControl(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override;
  // The component's instance name, asked of the registry on every call.
  std::string Root() override;

 private:
  Context ctx_;
  core::SharedMutex lock_;
  ControllableHandler defaultHandler_ TARVO_GUARDED_BY(lock_);
  std::map<std::string, ControllableHandler> topicHandlers_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::embedded_types
