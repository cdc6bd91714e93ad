// The face over a component's advertising source part, for a kind whose
// topics the subscription manager serves by calling the component back once
// for each subscription. A kind advertises its own topics with the handler
// that serves one subscription, and the document, intervals and hiding of
// each as its Part gives them:
//
//   class Nut : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
//     integration::AdvertisingFace face_{*this, project, callsign, {.form = integration::DocumentForm::kDomain}};
//   };
//   face_.Advertise(this, ctx, "ups1", {.schema = UnitSchema(), .default_interval = 1s},
//                   [](const Context& sub, const types::TarvoURI&, types::TelemetryEmitCallback emit) { ... });
//
// A topic defined through the Face (AddTopic, Topic::Declare) is advertised
// the same way on the context the face's run gives it (Start), with a
// handler of the face's own: what is sent on the topic goes to each of its
// current subscriptions. An advertisement ends with its context, with its
// owner's RemoveAll or RemoveTopic, or with the face.
//
// Subscriptions are the manager's, so the face knows no subscriber sources
// (GetSubscribers is empty, CheckSubscriber false, a source parses to
// nothing); it counts the subscriptions each topic has, and its subscriber
// callbacks hear each one start and end, with the topic as the source, on
// the subscription's own task, one at a time. The component has no control
// part: a control topic is a wiring fault.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/integration/face.h"
#include "internal/shared/integration/topic.h"

namespace tarvo::integration {

// How a topic is advertised: its document's body (null: the open object),
// the intervals it offers (zero: none given), whether it is hidden and the
// draft its Part writes the document in (empty: the face's form).
struct Advertisement {
  std::shared_ptr<const schema::JsonType> schema{};
  std::chrono::nanoseconds default_interval{0};
  std::chrono::nanoseconds min_interval{0};
  bool hidden = false;
  std::string_view draft{};
};

class AdvertisingFace final : public Face {
 public:
  // The part is the component's own and outlives the face. The project and
  // callsign are the robot's (types::Tenant), read when the instance is made.
  AdvertisingFace(embedded_types::DefaultAdvertisingSourcer& sourcer, std::string project, std::string callsign,
                  Documents documents = {});
  // Ends every advertisement the face made.
  ~AdvertisingFace() override;

  void SetLogger(logging::Logger log);
  // The context of the run, on which the topics defined through the Face
  // are advertised: defining one before is a wiring fault (core::Fatal).
  void Start(const Context& run);

  // Advertises the topic under the owner until ctx ends or the owner takes
  // it back, replacing an earlier advertisement of the same name. The
  // advertisement's options are, in order, the topic's document and the
  // default and least intervals it gives. Each subscription runs handler on
  // the subscription's context; a message sent on the topic through the
  // face reaches it too.
  void Advertise(Owner owner, const Context& ctx, const std::string& topic, const Advertisement& advertisement,
                 types::OnSubscribeCallback handler);
  // The same for a declared topic, whose name, hiding and schema the
  // declaration gives, with the intervals it offers.
  void Advertise(Owner owner, const Context& ctx, const Topic& topic, std::chrono::nanoseconds default_interval,
                 std::chrono::nanoseconds min_interval, types::OnSubscribeCallback handler);

  // Whether the topic has a subscription now.
  bool CheckForTopicSubscribers(std::string_view topic) override;
  bool CheckSubscriber(std::string_view /*source*/) override { return false; }
  void DefineControl(const std::string& topic, ControlCallback callback) override;
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                     std::shared_ptr<const schema::JsonType> response, ServiceCallback callback) override;
  // A service with its whole documents as they stand.
  void DefineServiceDocuments(const std::string& name, std::string request, std::string response,
                              ServiceCallback callback) override;
  void DefineTelemetry(const std::string& topic, bool hidden) override;
  void DefineTelemetry(const std::string& topic, bool hidden,
                       const std::shared_ptr<const schema::JsonType>& schema) override;
  void DefineDraftTelemetry(const std::string& topic, bool hidden, std::string_view draft,
                            const std::shared_ptr<const schema::JsonType>& schema) override;
  // Advertises the topic with the document as it stands.
  void DefineTelemetryDocument(const std::string& topic, const std::string& document) override;
  std::string GetCallsign() override { return callsign_; }
  logging::Logger GetLogger(std::string_view name) override;
  std::string GetProjectID() override { return project_; }
  std::vector<std::string> GetSubscribers() override { return {}; }
  std::optional<tarvo::types::QueryMap> QueryFromSource(std::string_view /*source*/) override { return std::nullopt; }
  void RegisterSubscribersCallback(const std::string& name, SubscriberCallback callback) override;
  void RemoveControl(const std::string& /*topic*/) override {}
  void RemoveService(const std::string& name) override;
  // Ends the topic's advertisement and its subscriptions.
  void RemoveTelemetry(const std::string& topic) override;
  // Sends the value to each current subscription of the topic.
  void SendTelemetry(const std::string& topic, const nlohmann::json& value) override;
  void SendTelemetryObject(const std::string& topic, std::shared_ptr<const tarvo::types::PayloadObject> value) override;
  void SendTelemetryMessage(const std::string& topic, const tarvo::types::TelemetryMessagePtr& message) override;
  std::optional<std::string> TopicFromSource(std::string_view /*source*/) override { return std::nullopt; }

 private:
  struct State;
  struct Advertised;

  // Advertises a topic defined through the Face on the run's context.
  void advertiseDefined(const std::string& topic, std::string document);

  embedded_types::DefaultAdvertisingSourcer& sourcer_;
  const std::string project_;
  const std::string callsign_;
  const Documents documents_;
  // Shared with the handlers the advertiser holds, which may outlive the face.
  const std::shared_ptr<State> state_;
};

}  // namespace tarvo::integration
