// The "gnss" component: the wiring of one GNSS receiver's link
// (internal/gnss) to the component's parts. From Start until Stop it keeps
// the link open through the receiver session, publishes what the receiver
// sends (internal/gnss/topics.h), takes RTCM corrections as the control
// message "rtcmIn" and writes any bytes given to the service "passthrough".
//
// An older-generation component: the manager drives it through its adaptor
// (SetConfig, Start, Stop). Topics are defined as they first carry a
// message, so a subscription to a topic that has carried none is refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/types/component.h"
#include "corelib/core/mutex.h"
#include "internal/shared/integration/service_call.h"
#include "internal/gnss/receiver.h"
#include "internal/gnss/settings.h"
#include "internal/gnss/topics.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/first_use_topics.h"
#include "internal/shared/integration/sourcer_face.h"

namespace tarvo::kinds::gnss {

inline constexpr const char* kKind = "gnss";

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultControllable,
                private ::tarvo::gnss::TopicSink {
 public:
  // The project and callsign are the robot's (types::Tenant); a component
  // made without them (the tests') has them empty.
  explicit C(std::string project = {}, std::string callsign = {});
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // The receiver session of the current run, or null while stopped (for tests).
  std::shared_ptr<::tarvo::gnss::ReceiverSession> Session();
  // The settings of the last successful configuration (for tests).
  ::tarvo::gnss::ReceiverSettings Settings();
  // The write time-out of the sessions started from now on (tests shorten it).
  void SetWriteTimeout(std::chrono::milliseconds timeout);

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  void Publish(const std::string& topic, std::string_view schema_template,
               const std::function<types::PayloadValue()>& make) override;

  // Writes what the payload asks to the receiver of the current run.
  Status write(std::string_view payload, bool objects_carry_message);
  void passthrough(const integration::ServiceCall& call);

  integration::SourcerFace face_;
  // Each topic is defined with its first message and taken back at the stop.
  integration::FirstUseTopics topics_{face_};
  core::Mutex mu_;
  ::tarvo::gnss::ReceiverSettings settings_ TARVO_GUARDED_BY(mu_);
  std::string id_ TARVO_GUARDED_BY(mu_);
  std::chrono::milliseconds write_timeout_ TARVO_GUARDED_BY(mu_) = ::tarvo::gnss::kWriteTimeout;
  std::shared_ptr<::tarvo::gnss::ReceiverSession> session_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::gnss
