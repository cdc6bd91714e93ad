// The twelve status topics: their definitions, the six pollers that read
// the scanner once a period while a topic of theirs has a subscriber, and the
// value form of what they publish.
#include <google/protobuf/empty.pb.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

#include "internal/components/int/leica/component.h"
#include "internal/leica/stubs.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/message-types/proto-fields/proto_fields.h"

namespace tarvo::kinds::leica {

namespace {

namespace blk = ::api::blk;
using google::protobuf::Empty;

// The two bodies of the topics' documents: the type alone.
std::shared_ptr<const schema::JsonType> TextSchema() {
  static const auto schema = integration::TypeOnlySchema("string");
  return schema;
}
std::shared_ptr<const schema::JsonType> ObjectSchema() {
  static const auto schema = integration::TypeOnlySchema("object");
  return schema;
}

// Each document is "$id", the draft-04 identifier and the type.
constexpr integration::Topic Text(std::string_view name) {
  return {.name = name, .schema = TextSchema, .draft = integration::kDraft04};
}
constexpr integration::Topic Object(std::string_view name) {
  return {.name = name, .schema = ObjectSchema, .draft = integration::kDraft04};
}
constexpr integration::Topic kCaptureState = Text("capture/state");
constexpr integration::Topic kCaptureStatus = Object("capture/status");
constexpr integration::Topic kApiVersion = Object("about/apiVersion");
constexpr integration::Topic kSoftwareVersion = Object("about/softwareVersion");
constexpr integration::Topic kHardwareVersion = Object("about/hardwareVersion");
constexpr integration::Topic kCalibrationInfo = Object("about/calibrationInfo");
constexpr integration::Topic kManufactureInfo = Object("about/manufactureInfo");
constexpr integration::Topic kDeviceState = Text("device/state");
constexpr integration::Topic kDeviceStatus = Object("device/status");
constexpr integration::Topic kFaultReport = Object("faults/report");
constexpr integration::Topic kPowerStatus = Object("power/status");
constexpr integration::Topic kStorageStatus = Object("storage/status");
// In the order they are defined.
constexpr std::array<const integration::Topic*, 12> kTopics = {
    &kCaptureState,    &kCaptureStatus, &kApiVersion,   &kSoftwareVersion, &kHardwareVersion, &kCalibrationInfo,
    &kManufactureInfo, &kDeviceState,   &kDeviceStatus, &kFaultReport,     &kPowerStatus,     &kStorageStatus,
};

// The pollers, their bit in the due mask and their topics.
enum Poller : unsigned { kCapture, kAbout, kDevice, kFault, kPower, kStorage, kPollers };
struct PollerTopics {
  Poller poller;
  std::initializer_list<std::string_view> topics;
};
const std::array<PollerTopics, kPollers> kPollerTopics = {{
    {kCapture, {kCaptureState.name, kCaptureStatus.name}},
    {kAbout,
     {kApiVersion.name, kSoftwareVersion.name, kHardwareVersion.name, kCalibrationInfo.name, kManufactureInfo.name}},
    {kDevice, {kDeviceState.name, kDeviceStatus.name}},
    {kFault, {kFaultReport.name}},
    {kPower, {kPowerStatus.name}},
    {kStorage, {kStorageStatus.name}},
}};

// The name of an enumeration value; its digits for a number the
// enumeration lacks.
std::string StateName(const google::protobuf::EnumDescriptor* enumeration, int number) {
  const google::protobuf::EnumValueDescriptor* value = enumeration->FindValueByNumber(number);
  return value != nullptr ? value->name() : std::to_string(number);
}

template <typename Reply>
types::PayloadValue ProtoValue(Reply reply) {
  return protofields::NewProtoPayload(std::make_shared<const Reply>(std::move(reply)));
}

}  // namespace

void C::defineTopics() {
  // The ids name the instance as the settings left it.
  const std::string instance = InstanceName();
  for (const integration::Topic* topic : kTopics) {
    topic->Declare(face_, this, instance);
  }
}

void C::refreshDue() {
  // One writer at a time, so that the mask ends as the last change left the
  // subscribers.
  const core::MutexLock lock(due_mu_);
  std::uint32_t due = 0;
  for (const PollerTopics& entry : kPollerTopics) {
    if (anySubscribed(entry.topics)) {
      due |= 1u << entry.poller;
    }
  }
  due_.store(due);
}

bool C::anySubscribed(std::initializer_list<std::string_view> topics) {
  for (std::string_view topic : topics) {
    if (CheckForTopicSubscribers(std::string(topic))) {
      return true;
    }
  }
  return false;
}

void C::startPollers(const Context& run) {
  using Work = void (C::*)(const Context&);
  const std::array<std::pair<Poller, Work>, kPollers> work = {{
      {kCapture, &C::pollLeicaStatus},
      {kAbout, &C::pollAboutInfo},
      {kDevice, &C::pollDeviceInfo},
      {kFault, &C::pollFaultReport},
      {kPower, &C::pollPowerStatus},
      {kStorage, &C::pollStorageStatus},
  }};
  std::vector<std::unique_ptr<core::PeriodicTask>> pollers;
  for (const auto& [poller, step] : work) {
    core::PeriodicTask::Options options;
    // Read on the timer thread: a tick with nobody subscribed starts nothing.
    options.due = [this, bit = 1u << poller] { return (due_.load() & bit) != 0; };
    pollers.push_back(std::make_unique<core::PeriodicTask>(
        run, "leica-poll",
        std::chrono::duration_cast<core::PeriodicTask::Clock::duration>(poll_interval_),
        [this, step = step](const Context& ctx) { (this->*step)(ctx); }, std::move(options)));
  }
  const core::MutexLock lock(mu_);
  pollers_ = std::move(pollers);
}

void C::sendValueMessage(const integration::Topic& topic, types::PayloadValue value) {
  SendTelemetryMessage(std::string(topic.name),
                       [&value] { return types::NewTelemetryMessage(types::NewValuePayload(value)); });
}

void C::pollLeicaStatus(const Context& ctx) {
  if (!anySubscribed({kCaptureState.name, kCaptureStatus.name})) {
    return;
  }
  auto status = Unary<blk::CaptureStatusResponse>(ctx, CurrentStubs(), [](const Stubs& s, auto* call, auto* reply) {
    return s.capture->GetCaptureStatus(call, Empty(), reply);
  });
  if (!status) {
    Log.error("error getting capture status", {{logging::kErrorFieldName, status.error()}});
    return;
  }
  const std::string state = StateName(blk::CaptureStatusResponse::CaptureState_descriptor(), status->state());
  sendValueMessage(kCaptureStatus, ProtoValue(std::move(*status)));
  sendValueMessage(kCaptureState, nlohmann::json(state));
}

namespace {

// One about reply: the getter's call and its error line.
template <typename Reply, typename Invoke>
Result<Reply> Get(const Context& ctx, const std::shared_ptr<const Stubs>& stubs, const logging::Logger& log,
                  std::string_view failure, Invoke invoke) {
  auto reply = Unary<Reply>(ctx, stubs, invoke);
  if (!reply) {
    log.error(failure, {{logging::kErrorFieldName, reply.error()}});
  }
  return reply;
}

}  // namespace

void C::pollAboutInfo(const Context& ctx) {
  const auto stubs = CurrentStubs();
  // One sender: the topic's subscriber check, the getter, then the value or
  // the sender's own line.
  auto send = [&](const integration::Topic& topic, auto get) {
    const std::string name(topic.name);
    if (!CheckForTopicSubscribers(name)) {
      return;
    }
    auto reply = get();
    if (!reply) {
      Log.error("error getting " + name, {{logging::kErrorFieldName, reply.error()}});
      return;
    }
    sendValueMessage(topic, ProtoValue(std::move(*reply)));
  };
  send(kApiVersion, [&] {
    return Get<blk::APIVersionResponse>(ctx, stubs, Log, "error getting api version",
                                        [](const Stubs& s, auto* call, auto* reply) {
                                          return s.about->GetAPIVersion(call, Empty(), reply);
                                        });
  });
  send(kSoftwareVersion, [&] {
    return Get<blk::SoftwareInfoResponse>(ctx, stubs, Log, "error getting software info",
                                          [](const Stubs& s, auto* call, auto* reply) {
                                            return s.about->GetSoftwareInfo(call, Empty(), reply);
                                          });
  });
  send(kHardwareVersion, [&] {
    return Get<blk::HardwareInfoResponse>(ctx, stubs, Log, "error getting hardware info",
                                          [](const Stubs& s, auto* call, auto* reply) {
                                            return s.about->GetHardwareInfo(call, Empty(), reply);
                                          });
  });
  send(kCalibrationInfo, [&] {
    return Get<blk::CalibrationInfoResponse>(ctx, stubs, Log, "error getting calibration info",
                                             [](const Stubs& s, auto* call, auto* reply) {
                                               return s.about->GetCalibrationInfo(call, Empty(), reply);
                                             });
  });
  send(kManufactureInfo, [&] {
    return Get<blk::ManufactureInfoResponse>(ctx, stubs, Log, "error getting manufacture info",
                                             [](const Stubs& s, auto* call, auto* reply) {
                                               return s.about->GetManufactureInfo(call, Empty(), reply);
                                             });
  });
}

void C::pollDeviceInfo(const Context& ctx) {
  if (!anySubscribed({kDeviceState.name, kDeviceStatus.name})) {
    return;
  }
  auto state = Get<blk::DeviceStateResponse>(ctx, CurrentStubs(), Log, "error getting device state",
                                             [](const Stubs& s, auto* call, auto* reply) {
                                               return s.device->DeviceState(call, Empty(), reply);
                                             });
  if (!state) {
    Log.error("error getting device state", {{logging::kErrorFieldName, state.error()}});
    return;
  }
  const std::string name = StateName(blk::DeviceStateResponse::DeviceState_descriptor(), state->state());
  sendValueMessage(kDeviceStatus, ProtoValue(std::move(*state)));
  sendValueMessage(kDeviceState, nlohmann::json(name));
}

namespace {

// The poll of a one-topic sender.
template <typename Reply, typename Invoke>
void SendOne(const Context& ctx, const std::shared_ptr<const Stubs>& stubs, const logging::Logger& log,
             const integration::Topic& topic, std::string_view failure, Invoke invoke,
             const std::function<bool(const std::string&)>& subscribed,
             const std::function<void(const integration::Topic&, types::PayloadValue)>& send) {
  const std::string name(topic.name);
  if (!subscribed(name)) {
    return;
  }
  auto reply = Get<Reply>(ctx, stubs, log, failure, invoke);
  if (!reply) {
    log.error("error getting " + name, {{logging::kErrorFieldName, reply.error()}});
    return;
  }
  send(topic, ProtoValue(std::move(*reply)));
}

}  // namespace

void C::pollFaultReport(const Context& ctx) {
  SendOne<blk::FaultReportList>(
      ctx, CurrentStubs(), Log, kFaultReport, "error getting fault report",
      [](const Stubs& s, auto* call, auto* reply) { return s.fault->GetFaultReport(call, Empty(), reply); },
      [this](const std::string& topic) { return CheckForTopicSubscribers(topic); },
      [this](const integration::Topic& topic, types::PayloadValue value) { sendValueMessage(topic, std::move(value)); });
}

void C::pollPowerStatus(const Context& ctx) {
  SendOne<blk::PowerStatusResponse>(
      ctx, CurrentStubs(), Log, kPowerStatus, "error getting power status",
      [](const Stubs& s, auto* call, auto* reply) { return s.power->GetPowerStatus(call, Empty(), reply); },
      [this](const std::string& topic) { return CheckForTopicSubscribers(topic); },
      [this](const integration::Topic& topic, types::PayloadValue value) { sendValueMessage(topic, std::move(value)); });
}

void C::pollStorageStatus(const Context& ctx) {
  SendOne<blk::DiskStatusResponse>(
      ctx, CurrentStubs(), Log, kStorageStatus, "error getting disk status",
      [](const Stubs& s, auto* call, auto* reply) { return s.storage->GetDiskStatus(call, Empty(), reply); },
      [this](const std::string& topic) { return CheckForTopicSubscribers(topic); },
      [this](const integration::Topic& topic, types::PayloadValue value) { sendValueMessage(topic, std::move(value)); });
}

}  // namespace tarvo::kinds::leica
