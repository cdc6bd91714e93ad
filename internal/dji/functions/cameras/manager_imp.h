// The camera manager's one implementation, for the camera package and its
// tests: the promoted camera state, the devices, the controls, the stream
// calls and the device telemetry.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "internal/dji/functions/cameras/manager.h"
#include "internal/dji/functions/cameras/settings.h"

namespace tarvo::dji::cameras {

// Answers the camera manager's calls in three ways. State reads, subscriptions and the thermal
// setters go straight to props_, the stored choices of lens and stream go to settings_, and the
// device, control and stream calls have bodies of their own. A request for a slot names it by the
// device values, so those must resolve first, from a report or from the aircraft model. Start
// brings the parts up under one context, and its end takes their topics and services down. The
// object must be owned by a shared_ptr, or shared_from_this throws.
class managerImp final : public Manager, public std::enable_shared_from_this<managerImp> {
 public:
  managerImp(const Config& cfg, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             std::shared_ptr<system::Manager> sys, StreamEnabledWaits waits = {});

  // The camera state.
  bool DockIsOn() override { return props_->DockIsOn(); }
  std::int64_t DockStreamError() override { return props_->DockStreamError(); }
  std::string DockStreamId() override { return props_->DockStreamId(); }
  bool DockStreamIsEnabled() override { return props_->DockStreamIsEnabled(); }
  Lens DockStreamLens() override { return props_->DockStreamLens(); }
  // The callback is taken by value and moved on, so nothing here keeps a copy of it. The id is the
  // only handle on the subscription: the caller must pass the same one to the matching
  // unsubscribe.
  Status DockStreamLensSubscribe(const std::string& id, property::Callback callback) override { return props_->DockStreamLensSubscribe(id, std::move(callback)); }
  Status DockStreamLensUnsubscribe(const std::string& id) override { return props_->DockStreamLensUnsubscribe(id); }
  StreamQuality DockStreamQuality() override { return props_->DockStreamQuality(); }
  bool FpvIsOn() override { return props_->FpvIsOn(); }
  std::int64_t FpvStreamError() override { return props_->FpvStreamError(); }
  std::string FpvStreamId() override { return props_->FpvStreamId(); }
  bool FpvStreamIsEnabled() override { return props_->FpvStreamIsEnabled(); }
  Lens FpvStreamLens() override { return props_->FpvStreamLens(); }
  Status FpvStreamLensSubscribe(const std::string& id, property::Callback callback) override { return props_->FpvStreamLensSubscribe(id, std::move(callback)); }
  Status FpvStreamLensUnsubscribe(const std::string& id) override { return props_->FpvStreamLensUnsubscribe(id); }
  StreamQuality FpvStreamQuality() override { return props_->FpvStreamQuality(); }
  properties::LiveCapacity LiveCapacity() override { return props_->LiveCapacity(); }
  Status LiveCapacitySubscribe(const std::string& id, property::Callback callback) override { return props_->LiveCapacitySubscribe(id, std::move(callback)); }
  Status LiveCapacityUnsubscribe(const std::string& id) override { return props_->LiveCapacityUnsubscribe(id); }
  properties::LiveStatus LiveStatus() override { return props_->LiveStatus(); }
  Status LiveStatusSubscribe(const std::string& id, property::Callback callback) override { return props_->LiveStatusSubscribe(id, std::move(callback)); }
  Status LiveStatusUnsubscribe(const std::string& id) override { return props_->LiveStatusUnsubscribe(id); }
  double LiveViewBottom() override { return props_->LiveViewBottom(); }
  double LiveViewLeft() override { return props_->LiveViewLeft(); }
  double LiveViewRight() override { return props_->LiveViewRight(); }
  double LiveViewTop() override { return props_->LiveViewTop(); }
  properties::Mode Mode() override { return props_->Mode(); }
  property::Orientation Orientation() override { return props_->Orientation(); }
  bool PayloadIsOn() override { return props_->PayloadIsOn(); }
  std::int64_t PayloadStreamError() override { return props_->PayloadStreamError(); }
  std::string PayloadStreamId() override { return props_->PayloadStreamId(); }
  bool PayloadStreamIsEnabled() override { return props_->PayloadStreamIsEnabled(); }
  Lens PayloadStreamLens() override { return props_->PayloadStreamLens(); }
  Status PayloadStreamLensSubscribe(const std::string& id, property::Callback callback) override { return props_->PayloadStreamLensSubscribe(id, std::move(callback)); }
  Status PayloadStreamLensUnsubscribe(const std::string& id) override { return props_->PayloadStreamLensUnsubscribe(id); }
  StreamQuality PayloadStreamQuality() override { return props_->PayloadStreamQuality(); }
  std::int64_t PhotoCapacity() override { return props_->PhotoCapacity(); }
  bool PhotoIsShooting() override { return props_->PhotoIsShooting(); }
  std::vector<Lens> PhotoLenses() override { return props_->PhotoLenses(); }
  Status PhotoLensesSubscribe(const std::string& id, property::Callback callback) override { return props_->PhotoLensesSubscribe(id, std::move(callback)); }
  Status PhotoLensesUnsubscribe(const std::string& id) override { return props_->PhotoLensesUnsubscribe(id); }
  double RangeFinderDistance() override { return props_->RangeFinderDistance(); }
  properties::RangeFinderState RangeFinderState() override { return props_->RangeFinderState(); }
  property::Position RangeFinderTarget() override { return props_->RangeFinderTarget(); }
  Status SetThermalGain(const Context& ctx, properties::ThermalGain gain) override { return props_->SetThermalGain(ctx, gain); }
  Status SetThermalPalette(const Context& ctx, properties::ThermalPalette palette) override { return props_->SetThermalPalette(ctx, palette); }
  Status SetThermalRangeIsOn(const Context& ctx, bool on) override { return props_->SetThermalRangeIsOn(ctx, on); }
  Status SetThermalRangeMax(const Context& ctx, std::int64_t max) override { return props_->SetThermalRangeMax(ctx, max); }
  Status SetThermalRangeMin(const Context& ctx, std::int64_t min) override { return props_->SetThermalRangeMin(ctx, min); }
  bool SplitScreenIsOn() override { return props_->SplitScreenIsOn(); }
  properties::ThermalGain ThermalGain() override { return props_->ThermalGain(); }
  double ThermalMeasureMax() override { return props_->ThermalMeasureMax(); }
  double ThermalMeasureMin() override { return props_->ThermalMeasureMin(); }
  properties::ThermalPalette ThermalPalette() override { return props_->ThermalPalette(); }
  bool ThermalRangeIsOn() override { return props_->ThermalRangeIsOn(); }
  std::int64_t ThermalRangeMax() override { return props_->ThermalRangeMax(); }
  std::int64_t ThermalRangeMin() override { return props_->ThermalRangeMin(); }
  std::int64_t VideoCapacity() override { return props_->VideoCapacity(); }
  std::int64_t VideoDuration() override { return props_->VideoDuration(); }
  bool VideoIsRecording() override { return props_->VideoIsRecording(); }
  std::vector<Lens> VideoLenses() override { return props_->VideoLenses(); }
  Status VideoLensesSubscribe(const std::string& id, property::Callback callback) override { return props_->VideoLensesSubscribe(id, std::move(callback)); }
  Status VideoLensesUnsubscribe(const std::string& id) override { return props_->VideoLensesUnsubscribe(id); }
  double ZoomColor() override { return props_->ZoomColor(); }
  double ZoomThermal() override { return props_->ZoomThermal(); }
  // Not part of the Manager interface, so it needs a managerImp. It lets a caller run the camera
  // state alone, without the services, telemetry and demands that Start brings.
  void StartPropertiesInternal(const Context& ctx) { props_->StartPropertiesInternal(ctx); }

  // The devices, with their fallbacks.
  std::string DockCameraIndex() override;
  // The dock and FPV slots have no fallback lenses: without a report both lists are empty whatever
  // the aircraft model, unlike the payload's list.
  std::vector<Lens> DockLensAvailable() override;
  // Falls back to the dock's own serial number, where the FPV and payload slots fall back to the
  // aircraft's.
  std::string DockParentSn() override;
  std::string DockVideoIndex() override;
  // The fallback depends on the model: 39-0-7 for 0-67-0 and 0-67-1, 176-0-0 for the 0-91 and
  // 0-100 models, and an empty string for a model that is not known.
  std::string FpvCameraIndex() override;
  std::vector<Lens> FpvLensAvailable() override;
  std::string FpvParentSn() override;
  std::string FpvVideoIndex() override;
  std::string PayloadCameraIndex() override;
  // The fallback is chosen by the aircraft model and not by the reported camera index. With model
  // 0-67-0 and a reported index of 99-0-0 the list is still wide and zoom.
  std::vector<Lens> PayloadLensAvailable() override;
  std::string PayloadParentSn() override;
  // Falls back to normal-0, also when the camera is reported with an empty video list.
  std::string PayloadVideoIndex() override;

  // The controls.
  Status Aim(const Context& ctx, const AimPointOnScreen& point) override;
  Status DisableScreenSplit(const Context& ctx) override;
  // The gimbal lock goes out with the speeds as "locked", so the same drag gives a different
  // request after LockGimbal.
  Status Drag(const Context& ctx, const DragSpeed& speed) override;
  Status EnableScreenSplit(const Context& ctx) override;
  Status GrabPayloadAuthority(const Context& ctx) override;
  // The lock is the manager's own flag, not a value read back from the dock. It starts as false,
  // and changing it sends no request; it takes effect through the "locked" field of later aim,
  // drag and look-at requests.
  bool IsGimbalLocked() override;
  void LockGimbal() override;
  // The altitude is sent under the key "height", and the keys keep a fixed order: payload_index,
  // locked, latitude, longitude, height.
  Status LookAt(const Context& ctx, const property::Position& target) override;
  Status ResetGimbal(const Context& ctx, GimbalResetMode mode) override;
  // A reset is an ordinary zoom request with factor 2, here for the zoom lens and in
  // ResetZoomThermal for the infrared one.
  Status ResetZoomColor(const Context& ctx) override;
  Status ResetZoomThermal(const Context& ctx) override;
  Status SetZoomColor(const Context& ctx, double factor) override;
  // A factor that JSON cannot hold, such as NaN, fails while the request is being built, so
  // nothing reaches the dock.
  Status SetZoomThermal(const Context& ctx, double factor) override;
  Status StartRecording(const Context& ctx) override;
  Status StopRecording(const Context& ctx) override;
  Status SwitchToPhotoMode(const Context& ctx) override;
  Status SwitchToVideoMode(const Context& ctx) override;
  // An unknown payload index does not stop the call: the request goes out with an empty
  // payload_index and the dock's answer decides the outcome.
  Status TakePhoto(const Context& ctx) override;
  void UnlockGimbal() override;
  // The storage lenses of photos and videos, in the given order.
  Status setPhotoLensesInternal(const Context& ctx, const std::vector<Lens>& lenses);
  // An empty list is sent as an empty array and not left out. Lens names are those of the storage
  // request, so wide goes out as "vision" and infrared as "ir".
  Status setVideoLensesInternal(const Context& ctx, const std::vector<Lens>& lenses);

  // The streams.
  Status SetStreamQualityDock(const Context& ctx, StreamQuality quality) override;
  // Acts on the slot's current stream id. An unknown quality is refused before sending, whereas
  // startStream accepts it and sends 1.
  Status SetStreamQualityFpv(const Context& ctx, StreamQuality quality) override;
  Status SetStreamQualityPayload(const Context& ctx, StreamQuality quality) override;
  // The slot's parent serial number, camera index and video index.
  std::string payloadStreamId();
  // Joins the three parts with slashes, for example A/39-0-7/normal-0. It differs from FpvStreamId
  // by its first letter's case only: that one reads the camera state, this one is built from the
  // device values.
  std::string fpvStreamId();
  std::string dockStreamId();
  // A repeated start or stop and a missing aircraft give the sentinels.
  Status startStream(const Context& ctx, const std::string& stream_id, StreamQuality quality, const std::string& url);
  // Sends the video id alone. The dock's refusals pass through wrapStreamError, so a caller can
  // tell a repeated stop from a real failure by the error's kind.
  Status stopStream(const Context& ctx, const std::string& stream_id);
  // Refusals here keep this call's own error text, even for a result code that startStream would
  // turn into a sentinel.
  Status setStreamQuality(const Context& ctx, const std::string& stream_id, StreamQuality quality);
  Status setStreamLens(const Context& ctx, const std::string& stream_id, Lens lens);
  // The three slot variants send the lens request at once for their slot's own id, while the
  // public SetStreamLens methods go through settings_.
  Status setStreamLensPayloadInternal(const Context& ctx, Lens lens);
  Status setStreamLensFpvInternal(const Context& ctx, Lens lens);
  Status setStreamLensDockInternal(const Context& ctx, Lens lens);

  // The settings.
  Status SetPhotoLenses(const Context& ctx, std::optional<std::vector<Lens>> lenses) override {
    // The optional keeps "no value" apart from an empty list, and settings_ receives that
    // difference untouched.
    return settings_->SetPhotoLenses(ctx, std::move(lenses));
  }
  Status SetVideoLenses(const Context& ctx, std::optional<std::vector<Lens>> lenses) override {
    return settings_->SetVideoLenses(ctx, std::move(lenses));
  }
  Status SetStreamEnabledDock(const Context& ctx, bool enabled) override {
    // Goes through the setting and does not call startStream or stopStream here, so a caller that
    // wants the stream itself switched directly must use those.
    return settings_->SetStreamEnabledDock(ctx, enabled);
  }
  Status SetStreamEnabledFpv(const Context& ctx, bool enabled) override {
    return settings_->SetStreamEnabledFpv(ctx, enabled);
  }
  Status SetStreamEnabledPayload(const Context& ctx, bool enabled) override {
    return settings_->SetStreamEnabledPayload(ctx, enabled);
  }
  Status SetStreamLensDock(const Context& ctx, Lens lens) override { return settings_->SetStreamLensDock(ctx, lens); }
  Status SetStreamLensFpv(const Context& ctx, Lens lens) override { return settings_->SetStreamLensFpv(ctx, lens); }
  Status SetStreamLensPayload(const Context& ctx, Lens lens) override {
    return settings_->SetStreamLensPayload(ctx, lens);
  }
  void startSettings(const Context& ctx) { settings_->startSettings(ctx); }
  // The reference is into an object this manager owns, so it must not outlive the manager.
  settingsImp& settings() { return *settings_; }

  // The platform services, defined until ctx ends and then removed in
  // reverse.
  void startServices(const Context& ctx);
  // Switches each slot's stream by the platform's demands until ctx ends.
  void startStreamDemands(const Context& ctx);

  // Runs under the caller's context; when that ends, the services are removed in reverse order of
  // definition, and the demand and device topics go too.
  Status Start(const Context& ctx) override;

  const Config& config() const { return cfg_; }
  const logging::Logger& logger() const { return log_; }

 private:
  Status zoom(const Context& ctx, Lens lens, double factor);
  Status switchMode(const Context& ctx, properties::Mode mode);
  Status switchScreenSplit(const Context& ctx, bool enable);
  // Takes a method name and no data from the caller, which suits requests that carry the payload
  // index alone, such as camera_photo_take.
  Status callPayloadServiceSimple(const Context& ctx, const char* method);
  void setIsGimbalLocked(bool locked);
  std::string AircraftModelKey();
  // Starts the every-second sends of the devices and the lock, which end
  // with ctx (removing their topics) or with sends.
  void startTelemetry(const Context& ctx, std::optional<core::PeriodicTask>& sends);
  void defineTelemetry();
  void removeTelemetry();
  // Sends five topics for each of the three slots. A lens list goes out twice, as numbers and as
  // names: [2,3,4] beside ["wide","zoom","ir"].
  void sendDevicesTelemetry();

  // Members are initialised in the order declared here, whatever order the constructor lists them
  // in, and destroyed in reverse. Moving one above another that its initialiser reads would read
  // it unset.
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const std::shared_ptr<system::Manager> sys_;
  const Config cfg_;
  // The pointer is fixed at construction, so the forwarding methods use it without a lock and
  // without a null check; it must be set from the start.
  const std::shared_ptr<properties::PropertiesInternal> props_;
  const std::unique_ptr<settingsImp> settings_;
  // A shared mutex, so that several requests can read the flag at the same time while a change of
  // the lock waits for exclusive use.
  core::SharedMutex isGimbalLockedLock_;
  bool isGimbalLocked_ TARVO_GUARDED_BY(isGimbalLockedLock_) = false;
};

// The stream demands' pieces: a demand source of the slot's path; any
// current one; the wait for the aircraft model (a time-out is no error).
bool matchDemandPath(shared::Component& cmpt, const std::string& source, const std::string& path);
bool checkDemand(shared::Component& cmpt, const std::string& path);
// Returns at once when the model is already known. A null sys is an error, and so is a context
// that ends first; running out of time is a success, so the caller must not take success to mean
// that the model is there.
Status waitUntilAircraftModelInfo(const Context& ctx, const logging::Logger& log, system::Manager* sys,
                                  std::chrono::steady_clock::duration timeout);

// A dock error whose text holds the text of the result code.
bool isErrorMatchingCode(const Error& err, std::int32_t code);
// The refusals of a start or stop as their sentinels; any other error as
// "failed to call stream service" around it.
Status wrapStreamError(Status s);

}  // namespace tarvo::dji::cameras
