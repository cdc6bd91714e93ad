// The "leica" component: one laser scanner reached through its gRPC API
// (leicaapi/) over a TLS channel that trusts only the certificate the
// scanner serves. From Start until Stop it polls twelve status topics once a
// second while they have subscribers, and it offers seven services: starting
// and stopping a scan (each waiting for the scanner's new state), static-pose
// annotations, fault acknowledgement, reboot, and the download of the latest
// scan to a file that appears whole, by one rename.
//
// An older-generation component: the manager drives it through its adaptor
// (SetConfig, Start, Stop). Each successful Start makes a new channel and
// swaps the whole set of stubs under the lock; Stop lets go of the channel,
// so a service call after Stop fails as on a closing channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/timer.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/robot.h"
#include "internal/shared/integration/sourcer_face.h"
#include "internal/shared/integration/topic.h"

namespace tarvo::kinds::leica {

inline constexpr const char* kKind = "leica";
inline constexpr const char* kDefaultAddress = "192.168.42.1";
inline constexpr const char* kDownloadBelowCache = "data/raw/leica";

// The channel to one scanner and its nine stubs (stubs.h).
struct Stubs;

// The component's settings as SetConfig read them.
struct Settings {
  std::string name;
  std::string address = kDefaultAddress;
  std::string download_directory;
  std::string certificate_fingerprint;
};

class C final : public types::v1::LifecycleComponent, public embedded_types::DefaultSourcer {
 public:
  struct Options {
    // The directory that holds "certificates/" with the integrator pair.
    std::string resource_dir;
    // The robot the component's face names.
    integration::Robot robot{};
  };
  explicit C(Options options);
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // The settings of the last configuration (for tests).
  Settings CurrentSettings();

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status PrepareStart(const Context& ctx) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // The connection set-up (channel_dial.cpp): a new channel and its stubs,
  // swapped in on success.
  Status dialBlkArc(const Context& run);
  std::shared_ptr<const Stubs> CurrentStubs();

  // The status topics (status_topics.cpp).
  void defineTopics();
  void startPollers(const Context& run);
  void refreshDue();
  bool anySubscribed(std::initializer_list<std::string_view> topics);
  void sendValueMessage(const integration::Topic& topic, types::PayloadValue value);
  void pollLeicaStatus(const Context& ctx);
  void pollAboutInfo(const Context& ctx);
  void pollDeviceInfo(const Context& ctx);
  void pollFaultReport(const Context& ctx);
  void pollPowerStatus(const Context& ctx);
  void pollStorageStatus(const Context& ctx);

  // The services (services.cpp) and the scan download (latest_scan_download.cpp).
  void BootstrapServiceDefinitions();
  Status startScan(const Context& ctx);
  Status stopScan(const Context& ctx);
  Status waitForCaptureState(const Context& ctx, bool starting);
  Status beginStaticPose(const Context& ctx);
  Status endStaticPose(const Context& ctx);
  Status reboot(const Context& ctx);
  Status acknowledgeFault(const Context& ctx, const std::string& location, std::uint32_t code);
  Result<std::string> downloadLatestScan(const Context& ctx);

  const Options options_;
  core::Mutex mu_;
  Settings settings_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<const Stubs> stubs_ TARVO_GUARDED_BY(mu_);
  CancelFunc cancel_ TARVO_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<core::PeriodicTask>> pollers_ TARVO_GUARDED_BY(mu_);
  // The watchdog of the last set-up: it outlives a failed one until its
  // time runs out or the run ends.
  std::unique_ptr<core::Timer> watchdog_ TARVO_GUARDED_BY(mu_);
  std::chrono::nanoseconds poll_interval_ = std::chrono::seconds(1);
  std::chrono::nanoseconds status_interval_ = std::chrono::seconds(1);

  // Which pollers have a subscribed topic, one bit each, read by the
  // pollers' due checks on the timer thread.
  core::Mutex due_mu_;
  std::atomic<std::uint32_t> due_{0};

  // The topics and services, defined under the component; there is no
  // control part.
  integration::SourcerFace face_{
      *this, nullptr, options_.robot.project, options_.robot.callsign, {.form = integration::DocumentForm::kDomain}};
};

}  // namespace tarvo::kinds::leica
