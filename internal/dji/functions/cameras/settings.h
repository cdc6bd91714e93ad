// The camera manager's eight desired values: the photo and video lens sets,
// the lens of each stream and whether each stream runs. Each is a setting
// of the setting model that watches what the devices report and pushes the
// desired value again when a report differs, at most every 5 s.
//
// The stream-enabled settings do not take the live status as it comes: a
// stream that is reported off while its camera is off says nothing yet, so
// each one has a watcher that waits (up to 5 s) for the camera to be on and
// then 1 s for it to be ready before it reports. The waits would hold back
// every later report on the property's ordered queue, so each watcher is one
// worker fed by a one-slot mailbox that keeps only the newest report; a
// newer report ends the wait of the older one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/dji/functions/cameras/properties/properties.h"
#include "internal/dji/functions/cameras/properties/types.h"
#include "internal/dji/shared/setting/setting.h"

namespace tarvo::dji::cameras {

class managerImp;

// The waits of a stream-enabled watcher.
struct StreamEnabledWaits {
  std::chrono::steady_clock::duration CameraOnTimeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration CameraReadyDelay = std::chrono::seconds(1);
};

class settingsImp {
 public:
  // Builds the eight settings from the manager's configuration; nothing
  // runs until startSettings.
  explicit settingsImp(managerImp& m, StreamEnabledWaits waits = {});
  ~settingsImp();
  settingsImp(const settingsImp&) = delete;
  settingsImp& operator=(const settingsImp&) = delete;

  Status SetPhotoLenses(const Context& ctx, std::optional<std::vector<properties::Lens>> lenses);
  Status SetStreamEnabledDock(const Context& ctx, bool enabled);
  Status SetStreamEnabledFpv(const Context& ctx, bool enabled);
  Status SetStreamEnabledPayload(const Context& ctx, bool enabled);
  Status SetStreamLensDock(const Context& ctx, properties::Lens lens);
  Status SetStreamLensFpv(const Context& ctx, properties::Lens lens);
  Status SetStreamLensPayload(const Context& ctx, properties::Lens lens);
  Status SetVideoLenses(const Context& ctx, std::optional<std::vector<properties::Lens>> lenses);

  // Pushes the stream-enabled values once (payload, dock, fpv; the results
  // are ignored), then runs every setting until ctx ends.
  void startSettings(const Context& ctx);

  // The desired values, for the manager's tests.
  std::optional<std::vector<properties::Lens>> photoLenses() { return photoLenses_->Get(); }
  std::optional<std::vector<properties::Lens>> videoLenses() { return videoLenses_->Get(); }
  std::optional<properties::Lens> streamLensFpv() { return streamLensFpv_->Get(); }
  std::optional<bool> streamEnabledPayload() { return streamEnabledPayload_->Get(); }

  class watcher;

 private:
  Context runContext();

  const logging::Logger log_;
  core::Mutex ctx_mu_;
  Context ctx_ TARVO_GUARDED_BY(ctx_mu_) = Context::Background();
  std::shared_ptr<setting::SettingSlice<properties::Lens>> photoLenses_;
  std::shared_ptr<setting::SettingSlice<properties::Lens>> videoLenses_;
  std::shared_ptr<setting::SettingSimple<properties::Lens>> streamLensPayload_;
  std::shared_ptr<setting::SettingSimple<properties::Lens>> streamLensDock_;
  std::shared_ptr<setting::SettingSimple<properties::Lens>> streamLensFpv_;
  std::shared_ptr<setting::SettingSimple<bool>> streamEnabledPayload_;
  std::shared_ptr<setting::SettingSimple<bool>> streamEnabledDock_;
  std::shared_ptr<setting::SettingSimple<bool>> streamEnabledFpv_;
  // The eight in start order, and the three stream-enabled ones in the
  // order of their first push.
  std::vector<std::shared_ptr<setting::SettingBase>> all_;
  std::vector<std::shared_ptr<setting::SettingSimple<bool>>> streamEnabled_;
};

}  // namespace tarvo::dji::cameras
