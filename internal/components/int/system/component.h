// The "system" component: live statistics of the host the agent runs on,
// as six advertised topics sampled only while subscribed ("block",
// "hwmon", "cpu", "processes", "memory", "network"), and its hardware
// inventory as ten services ("static/cpu" ... "static/product").
//
// "cpu" and "processes" take one sample a second, the first one second
// after the subscription began, whatever the subscribers ask; the other
// four are paced by their subscribers. What a topic keeps between samples
// (the CPU counters, the process tables) belongs to one subscription and
// goes with it. An idle component holds nothing but its run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/hwinventory/hwinventory.h"
#include "internal/shared/integration/advertising_face.h"

namespace tarvo::kinds::system {

inline constexpr char kKind[] = "system";
inline constexpr std::chrono::seconds kDefaultInterval{1};
inline constexpr std::chrono::milliseconds kMinInterval{100};
// The period of the "cpu" and "processes" samples.
inline constexpr std::chrono::seconds kSampleTick{1};

// Where the samplers and the services read the host: its /sys, /proc and
// /dev, and the program that reports a wireless station's signal, found
// through the search path. Tests give fixture trees and a stand-in.
struct Sources {
  hwinventory::Roots roots;
  std::string iw = "iw";
};

// The kind's settings: it has none.
struct Config {};

// Reads the settings: an object with any members, null or none are no
// settings; any other value fails with "failed to unmarshal settings: ...".
Result<Config> parseConfig(const Context& ctx);

// A sample as a message: its members in record order.
types::TelemetryMessagePtr RecordMessage(std::optional<nlohmann::ordered_json> record);

// The bodies of the six topics' documents.
std::shared_ptr<const schema::JsonType> blockSchema();
std::shared_ptr<const schema::JsonType> hwmonSchema();
std::shared_ptr<const schema::JsonType> cpuSchema();
std::shared_ptr<const schema::JsonType> procSchema();
std::shared_ptr<const schema::JsonType> memSchema();
std::shared_ptr<const schema::JsonType> networkSchema();

// Takes a sample every kSampleTick until ctx ends, the first one tick from
// now, and hands each message to emit; the emission's result is not read.
void sampleAndEmit(const Context& ctx, const types::TelemetryEmitCallback& emit,
                   const std::function<types::TelemetryMessagePtr()>& sample);

class C final : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
 public:
  explicit C(logging::Logger log, Sources sources = {}) : log_(std::move(log)), sources_(std::move(sources)) {}

  // Reads the settings, adds the services and advertises the topics, then
  // waits until ctx ends; the samplers end with their subscriptions.
  Status Run(const Context& ctx) override;

 private:
  void bootstrapServiceDefinitions(const Context& ctx);
  void bootstrapTelemetry(const Context& ctx);

  const logging::Logger log_;
  const Sources sources_;
  // The instance name, the kind's when the instance has none.
  std::string instance_ = kKind;
  // The topics and services, under the instance name; made by the run, which
  // knows it, with the robot the run's context names.
  std::optional<integration::AdvertisingFace> face_;
};

}  // namespace tarvo::kinds::system
