// The device reader: polls the radio once a period and keeps the last good
// values in one cache (link and board status, MAC and bands, direct mesh
// neighbours, hard and main interfaces, the Wi-Fi station link), with the
// rule that says whether the radio is online. Readers take a snapshot; the
// maps and the band list in it are replaced by each refresh, never changed
// in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/thread_annotations.h"
#include "internal/doodlelabs/models/models.h"
#include "internal/doodlelabs/ubus/readers.h"
#include "internal/doodlelabs/ubus/wifi_transport.h"
#include "internal/doodlelabs/wifi/wifi.h"

namespace tarvo::doodlelabs {

inline constexpr int kHardInterfaceEvery = 12;

struct directNeighbor {
  std::int64_t DirectTQ = 0;
  std::int64_t LastSeenMsecs = 0;
  std::string OutgoingIF;
  bool operator==(const directNeighbor&) const = default;
};

using neighborMap = std::map<std::string, directNeighbor>;
using hardIfMap = std::map<std::string, std::string>;

struct deviceState {
  linkStatus link;
  boardStatus board;
  bool online = false;
  std::string mac;
  std::shared_ptr<const std::vector<models::BandDefinition>> bands;  // null until read
  std::shared_ptr<const neighborMap> neighbors;
  std::shared_ptr<const hardIfMap> hardIfs;
  std::string mainIF;
  wifi::wifiLink wifiLink;
  bool wifiFresh = false;
};

// The direct neighbours of "batctl o" output, by lower-case originator.
neighborMap parseOriginatorDirectLinks(std::string_view output, const logging::Logger& log);
// The main interface of "batctl o" output, or empty.
std::string parseMainInterface(std::string_view output);
// The "<name> <mac>" lines of the hard-interface script with a usable
// address.
hardIfMap parseHardInterfaceMACs(std::string_view output);
// The submodel names of the radio's FES configuration.
Result<std::vector<std::string>> parseSubmodels(const fileExecResult& result);
// The voltage from its raw reading: divided by the divisor and rounded to two
// decimals (halves away from zero); the raw reading for a zero divisor.
double scaleVoltage(double raw, double divisor);

// The POSIX shell script (BusyBox ash on the radio) that lists each hard
// interface of the mesh with its MAC address.
extern const char* const hardInterfacesScript;

struct deviceReaderSeams {
  linkStatusReader* statusReader = nullptr;
  boardStatusReader* boardReader = nullptr;
  deviceInfoReader* infoReader = nullptr;
  commandExecutor* executor = nullptr;
  wifiStationReader* wifiReader = nullptr;
};

class deviceReader {
 public:
  deviceReader(deviceReaderSeams seams, const models::DeviceModel& model, std::chrono::steady_clock::duration interval,
               logging::Logger log, std::string wifiDevice = {}, std::string wifiPathTarget = {});

  // The polling task: one poll a period, the first one period after the
  // start, a tick during a poll skipped; no thread between polls. Polling
  // ends with ctx or when the task goes.
  std::unique_ptr<core::PeriodicTask> start(const Context& ctx);
  // One poll (what run does at each tick).
  void poll(const Context& ctx);
  deviceState state() const;

 private:
  void refreshDeviceInfo(const Context& ctx);
  Result<std::vector<std::string>> readSubmodels(const Context& ctx);
  void refreshBoardStatus(const Context& ctx);
  void refreshNeighbors(const Context& ctx);
  void refreshHardInterfaces(const Context& ctx);
  void refreshWifiLink(const Context& ctx);
  // The suppressed failure of a step, and its recovery.
  void failed(const std::string& key, std::string_view message, const Error& error);
  void recovered(const std::string& key, std::string_view message);

  deviceReaderSeams seams_;
  const models::DeviceModel& model_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::duration staleThreshold_;
  logging::Logger log_;
  std::shared_ptr<types::Suppression> suppress_;
  std::string wifiDevice_;
  std::string wifiPathTarget_;

  mutable core::SharedMutex stateLock_;
  linkStatus cachedLS_ TARVO_GUARDED_BY(stateLock_);
  boardStatus cachedBS_ TARVO_GUARDED_BY(stateLock_);
  bool hasValue_ TARVO_GUARDED_BY(stateLock_) = false;
  core::SteadyClock::time_point lastSuccess_ TARVO_GUARDED_BY(stateLock_);
  bool wasOnline_ TARVO_GUARDED_BY(stateLock_) = false;
  std::string mac_ TARVO_GUARDED_BY(stateLock_);
  std::shared_ptr<const std::vector<models::BandDefinition>> bands_ TARVO_GUARDED_BY(stateLock_);
  std::shared_ptr<const neighborMap> neighbors_ TARVO_GUARDED_BY(stateLock_) = std::make_shared<neighborMap>();
  std::shared_ptr<const hardIfMap> hardIfs_ TARVO_GUARDED_BY(stateLock_) = std::make_shared<hardIfMap>();
  int hardIfPolls_ TARVO_GUARDED_BY(stateLock_) = 0;
  std::string mainIF_ TARVO_GUARDED_BY(stateLock_);
  wifi::wifiLink cachedWifi_ TARVO_GUARDED_BY(stateLock_);
  bool hasWifi_ TARVO_GUARDED_BY(stateLock_) = false;
  core::SteadyClock::time_point wifiLastSuccess_ TARVO_GUARDED_BY(stateLock_);
};

}  // namespace tarvo::doodlelabs
