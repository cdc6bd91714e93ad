// The "nut" component: the state of the UPS units a upsd server manages, one
// telemetry topic per unit, named after it, whose payload is the unit's
// whole variable list (names to texts).
//
// The units are the configured "upsNames", advertised at once, or those the
// server lists: discovery passes, the first at once, then after a pause of
// Interval × 2^n (n counting the passes since the last that found a new
// unit), held between Interval and 5 minutes. Each pass is a task started by
// a timer, so no thread waits between passes. A unit the server no longer
// lists is withdrawn after the pass that misses it (a failed pass withdraws
// nothing), and at most MaxUnits discovered units are kept: further names
// are left out, with one warning for the component's life, and do not count
// as new for the pause.
//
// A unit's topic is read only while somebody subscribes: each active
// subscription has its own protocol client, which keeps its connection from
// tick to tick and connects again at the next tick after a failure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "internal/nut/client.h"
#include "internal/nut/settings.h"
#include "internal/config/helpers/credentials.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/integration/advertising_face.h"

namespace tarvo::kinds::nut {

inline constexpr char kKind[] = "nut";
// The longest pause between two discovery passes.
inline constexpr std::chrono::minutes kMaxDiscoveryPause{5};
// The bound of one discovery pass: dial, login and listing.
inline constexpr std::chrono::seconds kDiscoveryPassTimeout{3};

// The body of a unit's topic document: an object of string members only.
std::shared_ptr<const schema::JsonType> UnitSchema();

class Nut final : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
 public:
  Nut() = default;
  ~Nut() override;
  Nut(const Nut&) = delete;
  Nut& operator=(const Nut&) = delete;

  // Reads the settings and the credentials, advertises or starts
  // discovering the units, and returns once ctx has ended and a discovery
  // pass under way has finished. A settings error fails it for good; a
  // credential that cannot be read fails it recoverably.
  Status Run(const Context& ctx) override;

 private:
  void bootstrapTelemetry(const Context& ctx);
  // Starts a discovery pass on the component's task group.
  void startPass();
  // One pass and its outcome: new names advertised, the next pass armed.
  void discover(const Context& ctx);
  Result<std::vector<std::string>> discoverUPSNames(const Context& ctx);
  void advertiseUPS(const Context& ctx, const std::string& ups);
  tarvo::nut::ClientOptions clientOptions() const;

  logging::Logger log_ = logging::Nop();
  tarvo::nut::Settings settings_;
  std::shared_ptr<config::helpers::Credentials> creds_;
  // The discovery passes, one at a time; a timer starts each after the first.
  std::unique_ptr<core::TaskGroup> passes_;
  // The pause after a pass, the attempt-th since discovery started or last
  // found a new name: the interval doubled at each attempt, without jitter,
  // up to kMaxDiscoveryPause (that pause for an interval at least as long).
  // Made by the run, with the interval of the settings.
  std::optional<core::RetryTimer> next_pass_;
  // The units' topics, advertised under the component; made by the run,
  // with the robot its context names.
  std::optional<integration::AdvertisingFace> face_;
  // Touched by the passes alone: each discovered unit, advertised until the
  // server no longer lists it.
  std::set<std::string> known_;
  bool warnedLimit_ = false;
};

// The message of one tick of a unit's topic, or nothing when the client
// failed (logged: a protocol error at debug level, anything else as a
// warning; nothing once ctx has ended).
types::TelemetryMessagePtr produceVars(const Context& ctx, tarvo::nut::Client& client, const std::string& ups,
                                       const logging::Logger& log);

}  // namespace tarvo::kinds::nut
