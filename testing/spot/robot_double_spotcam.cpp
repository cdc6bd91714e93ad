/*
 * Scripts a camera payload's answers on the robot double. Most methods get a fixed message, while
 * a few handlers build their answer from the request. Only the pan-tilt-zoom positions and
 * velocities are remembered between calls: they live in a PtzState shared by the RobotSpotCam
 * object and the handlers, so a position set by a test or by a client call is seen by both. The
 * object's constructor scripts nothing; the answers exist once Defaults has run.
 */
#include "testing/spot/robot_double_spotcam.h"

#include "corelib/core/mutex.h"

namespace tarvo::testing {

namespace sc = bosdyn::api::spot_cam;

// Positions and velocities by camera name, guarded by one mutex because the handlers and the
// test's own calls both reach them.
struct RobotSpotCam::PtzState {
  void Set(const sc::PtzPosition& position) {
    const core::MutexLock held(mu);
    // The name inside the message is the key, so a second position for the same camera replaces
    // the first.
    positions[position.ptz().name()] = position;
  }
  sc::PtzPosition Of(const std::string& name) const;

  mutable core::Mutex mu;
  std::map<std::string, sc::PtzPosition> positions TARVO_GUARDED_BY(mu);
  std::map<std::string, sc::PtzVelocity> velocities TARVO_GUARDED_BY(mu);
};

RobotSpotCam::RobotSpotCam(RobotDouble& robot) : robot_(robot), ptz_(std::make_shared<PtzState>()) {}

sc::PtzPosition PtzAt(const std::string& name, float pan, float tilt, float zoom) {
  sc::PtzPosition position;
  position.mutable_ptz()->set_name(name);
  position.mutable_pan()->set_value(pan);
  position.mutable_tilt()->set_value(tilt);
  position.mutable_zoom()->set_value(zoom);
  return position;
}

// The code comes in as a plain int and is cast unchecked, so a test can also build a header with a
// number the enum does not name.
bosdyn::api::ResponseHeader HeaderOf(int code, const std::string& message) {
  bosdyn::api::ResponseHeader header;
  header.mutable_error()->set_code(static_cast<bosdyn::api::CommonError::Code>(code));
  header.mutable_error()->set_message(message);
  return header;
}

sc::PtzPosition RobotSpotCam::PtzState::Of(const std::string& name) const {
  const core::MutexLock held(mu);
  const auto it = positions.find(name);
  // A camera that was never moved is answered at pan 0, tilt 0, zoom 1 without being added to the
  // map; zoom 1 is also the lower zoom limit that ListPtz reports.
  sc::PtzPosition position = it == positions.end() ? PtzAt(name, 0, 0, 1) : it->second;
  position.mutable_ptz()->set_name(name);
  return position;
}

void RobotSpotCam::SetPtzPosition(const sc::PtzPosition& position) { ptz_->Set(position); }

sc::PtzPosition RobotSpotCam::PtzPositionOf(const std::string& name) const { return ptz_->Of(name); }

sc::GetTemperatureResponse Temperatures(const std::vector<std::pair<std::string, double>>& readings) {
  sc::GetTemperatureResponse response;
  // One entry is added per reading in the order given, so a repeated channel name gives two
  // entries.
  for (const auto& [channel, reading] : readings) {
    auto* temperature = response.add_temps();
    temperature->set_channel_name(channel);
    temperature->set_temperature(reading);
  }
  return response;
}

sc::GetLEDBrightnessResponse LedBrightness(const std::vector<float>& brightnesses) {
  sc::GetLEDBrightnessResponse response;
  // A brightness has no name, only its place in the list, so the order given here is the order the
  // client reads. Values are passed on unchecked, NaN included.
  for (const float brightness : brightnesses) {
    response.add_brightnesses(brightness);
  }
  return response;
}

sc::StreamParams DefaultStreamParams() {
  sc::StreamParams params;
  params.mutable_targetbitrate()->set_value(1000000);
  params.mutable_refreshinterval()->set_value(30);
  params.mutable_idrinterval()->set_value(60);
  params.mutable_awb()->set_awb(sc::StreamParams::AwbModeEnum::AWB_MODE_UNKNOWN);
  // The call is made for its side effect: it marks the auto exposure as present in the message
  // although nothing is set inside it.
  params.mutable_auto_exposure();
  return params;
}

void RobotSpotCam::Defaults() {
  robot_.Answer(kSpotCamGetTemperature, Temperatures({{"ptz", 41.5}, {"mainboard", 38}}));
  sc::GetBITStatusResponse bit;
  bit.add_events()->set_error_message("fan stalled");
  bit.add_degradations()->set_description("reduced frame rate");
  robot_.Answer(kSpotCamGetBITStatus, bit);
  robot_.Answer(kSpotCamClearBITEvents, sc::ClearBITEventsResponse());

  sc::GetPowerStatusResponse power;
  power.mutable_status()->mutable_ptz()->set_value(true);
  power.mutable_status()->mutable_aux1()->set_value(false);
  robot_.Answer(kSpotCamGetPowerStatus, power);
  // Echoes the status asked for and remembers nothing: after a request that turns aux1 on,
  // GetPowerStatus still answers ptz on and aux1 off.
  robot_.Handle(kSpotCamSetPowerStatus, [](const RobotDouble::Call& call) {
    sc::SetPowerStatusRequest request;
    (void)call.Request(request);
    sc::SetPowerStatusResponse response;
    *response.mutable_status() = request.status();
    return RobotDouble::Reply::Of(response);
  });
  robot_.Handle(kSpotCamCyclePower, [](const RobotDouble::Call& call) {
    sc::CyclePowerRequest request;
    (void)call.Request(request);
    sc::CyclePowerResponse response;
    *response.mutable_status() = request.status();
    return RobotDouble::Reply::Of(response);
  });

  // These four values are exact in binary floating point, so a test can compare them for equality
  // after the round trip.
  robot_.Answer(kSpotCamGetLEDBrightness, LedBrightness({0.25F, 0.5F, 0.75F, 1.0F}));
  robot_.Answer(kSpotCamSetLEDBrightness, sc::SetLEDBrightnessResponse());

  sc::GetStreamParamsResponse params;
  *params.mutable_params() = DefaultStreamParams();
  robot_.Answer(kSpotCamGetStreamParams, params);
  // The setter is not tied to the getter above: GetStreamParams keeps answering the defaults after
  // a successful set.
  robot_.Answer(kSpotCamSetStreamParams, sc::SetStreamParamsResponse());

  sc::GetSoftwareVersionResponse version;
  version.mutable_version()->set_major_version(1);
  version.mutable_version()->set_minor_version(2);
  version.mutable_version()->set_patch_level(3);
  version.set_detail("double");
  robot_.Answer(kSpotCamGetSoftwareVersion, version);

  sc::GetICEConfigurationResponse ice;
  // The pointer refers to an element inside ice, so the fields filled through it are part of the
  // message that Answer is given below.
  auto* stun = ice.add_servers();
  stun->set_type(sc::ICEServer::STUN);
  stun->set_address("stun.example.test");
  stun->set_port(3478);
  robot_.Answer(kSpotCamGetICEConfiguration, ice);
  robot_.Answer(kSpotCamSetICEConfiguration, sc::SetICEConfigurationResponse());

  sc::ListScreensResponse screens;
  screens.add_screens()->set_name("mech");
  screens.add_screens()->set_name("pano");
  robot_.Answer(kSpotCamListScreens, screens);
  sc::GetScreenResponse screen;
  screen.set_name("mech");
  // A fixed answer: GetScreen says "mech" even after SetScreen has echoed "pano".
  robot_.Answer(kSpotCamGetScreen, screen);
  robot_.Handle(kSpotCamSetScreen, [](const RobotDouble::Call& call) {
    sc::SetScreenRequest request;
    (void)call.Request(request);
    sc::SetScreenResponse response;
    // CODE_OK has to be set explicitly, since an untouched header would read as the unspecified
    // code, which is the enum's zero value.
    response.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_OK);
    response.set_name(request.name());
    return RobotDouble::Reply::Of(response);
  });
  // An empty message, so by default the client sees no visible cameras.
  robot_.Answer(kSpotCamGetVisibleCameras, sc::GetVisibleCamerasResponse());
  robot_.Answer(kSpotCamSetIrColormap, sc::SetIrColormapResponse());
  sc::GetIrColormapResponse colormap;
  colormap.mutable_map()->set_colormap(sc::IrColorMap::COLORMAP_JET);
  robot_.Answer(kSpotCamGetIrColormap, colormap);
  robot_.Answer(kSpotCamSetIrMeterOverlay, sc::SetIrMeterOverlayResponse());

  const bosdyn::api::ResponseHeader ok = HeaderOf(bosdyn::api::CommonError::CODE_OK);
  // The handlers copy this shared pointer and not this, so they keep a valid state even if the
  // RobotSpotCam object is destroyed before the double.
  const std::shared_ptr<PtzState> ptz = ptz_;
  robot_.Handle(kSpotCamSetPtzPosition, [ptz, ok](const RobotDouble::Call& call) {
    sc::SetPtzPositionRequest request;
    (void)call.Request(request);
    // Writes the map that PtzPositionOf reads, so a test can check where a client moved the
    // camera. The position is stored as sent, without comparing it to the limits ListPtz reports.
    ptz->Set(request.position());
    sc::SetPtzPositionResponse response;
    *response.mutable_header() = ok;
    return RobotDouble::Reply::Of(response);
  });
  robot_.Handle(kSpotCamGetPtzPosition, [ptz, ok](const RobotDouble::Call& call) {
    sc::GetPtzPositionRequest request;
    (void)call.Request(request);
    sc::GetPtzPositionResponse response;
    *response.mutable_header() = ok;
    *response.mutable_position() = ptz->Of(request.ptz().name());
    return RobotDouble::Reply::Of(response);
  });
  robot_.Handle(kSpotCamSetPtzVelocity, [ptz, ok](const RobotDouble::Call& call) {
    sc::SetPtzVelocityRequest request;
    (void)call.Request(request);
    {
      // The inner block keeps the lock to the map write; the answer is built after it is released.
      const core::MutexLock held(ptz->mu);
      ptz->velocities[request.velocity().ptz().name()] = request.velocity();
    }
    sc::SetPtzVelocityResponse response;
    *response.mutable_header() = ok;
    return RobotDouble::Reply::Of(response);
  });
  robot_.Handle(kSpotCamGetPtzVelocity, [ptz, ok](const RobotDouble::Call& call) {
    sc::GetPtzVelocityRequest request;
    (void)call.Request(request);
    sc::GetPtzVelocityResponse response;
    *response.mutable_header() = ok;
    {
      const core::MutexLock held(ptz->mu);
      // Uses find and not operator[], so asking about a camera does not create an entry for it.
      // Without an entry the velocity holds just the name set below, and its speeds read as unset.
      if (const auto it = ptz->velocities.find(request.ptz().name()); it != ptz->velocities.end()) {
        *response.mutable_velocity() = it->second;
      }
    }
    // Must follow the copy, which would overwrite the name; it also creates the velocity message
    // when none was stored.
    response.mutable_velocity()->mutable_ptz()->set_name(request.ptz().name());
    return RobotDouble::Reply::Of(response);
  });
  sc::ListPtzResponse ptzs;
  // Both cameras get the same limits: a pan maximum of 360, tilt from -30 to 90 and zoom from 1 to
  // 30. No pan minimum is set, so that field is absent from the answer.
  for (const char* name : {"mech", "digi"}) {
    sc::PtzDescription* description = ptzs.add_ptzs();
    description->set_name(name);
    description->mutable_pan_limit()->mutable_max()->set_value(360);
    description->mutable_tilt_limit()->mutable_min()->set_value(-30);
    description->mutable_tilt_limit()->mutable_max()->set_value(90);
    description->mutable_zoom_limit()->mutable_min()->set_value(1);
    description->mutable_zoom_limit()->mutable_max()->set_value(30);
  }
  robot_.Answer(kSpotCamListPtz, ptzs);
  sc::InitializeLensResponse lens;
  *lens.mutable_header() = ok;
  robot_.Answer(kSpotCamInitializeLens, lens);
  sc::SetPtzFocusStateResponse focus;
  *focus.mutable_header() = ok;
  robot_.Answer(kSpotCamSetPtzFocusState, focus);

  sc::LoadSoundResponse loaded;
  *loaded.mutable_header() = ok;
  robot_.Answer(kSpotCamLoadSound, loaded);
  robot_.Answer(kSpotCamPlaySound, sc::PlaySoundResponse());
  robot_.Answer(kSpotCamDeleteSound, sc::DeleteSoundResponse());
  sc::ListSoundsResponse sounds;
  sounds.add_sounds()->set_name("beep");
  robot_.Answer(kSpotCamListSounds, sounds);
  robot_.Answer(kSpotCamSetVolume, sc::SetVolumeResponse());
  sc::GetVolumeResponse volume;
  volume.set_volume(50);
  robot_.Answer(kSpotCamGetVolume, volume);
  robot_.Answer(kSpotCamSetAudioCaptureChannel, sc::SetAudioCaptureChannelResponse());
  sc::GetAudioCaptureChannelResponse channel;
  channel.set_channel(sc::AUDIO_CHANNEL_INTERNAL_MIC);
  robot_.Answer(kSpotCamGetAudioCaptureChannel, channel);
  robot_.Answer(kSpotCamSetAudioCaptureGain, sc::SetAudioCaptureGainResponse());
  sc::GetAudioCaptureGainResponse gain;
  *gain.mutable_header() = ok;
  gain.set_gain(0.5);
  robot_.Answer(kSpotCamGetAudioCaptureGain, gain);

  // The log point answers are independent of one another: Store reports "log-3" as QUEUED, while
  // GetStatus reports "log-1" as COMPLETE whichever point is asked for.
  sc::StoreResponse stored;
  stored.mutable_point()->set_name("log-3");
  stored.mutable_point()->set_status(sc::Logpoint::QUEUED);
  robot_.Answer(kSpotCamStore, stored);
  sc::GetStatusResponse status;
  status.mutable_point()->set_name("log-1");
  status.mutable_point()->set_status(sc::Logpoint::COMPLETE);
  robot_.Answer(kSpotCamGetStatus, status);
  robot_.Answer(kSpotCamTag, sc::TagResponse());
  sc::ListCamerasResponse cameras;
  cameras.add_cameras()->set_name("pano");
  cameras.add_cameras()->set_name("ptz");
  robot_.Answer(kSpotCamListCameras, cameras);
  sc::RetrieveResponse image;
  image.mutable_logpoint()->set_name("log-1");
  image.mutable_logpoint()->set_status(sc::Logpoint::COMPLETE);
  // Must equal the length of the data set next, 11 bytes for "image-bytes"; a client that joins
  // chunks until the total is reached depends on it.
  image.mutable_data()->set_total_size(11);
  image.mutable_data()->set_data("image-bytes");
  robot_.Answer(kSpotCamRetrieve, image);
  robot_.Answer(kSpotCamDelete, sc::DeleteResponse());
  sc::ListLogpointsResponse points;
  points.add_logpoints()->set_name("log-1");
  points.add_logpoints()->set_name("log-2");
  robot_.Answer(kSpotCamListLogpoints, points);
}

}  // namespace tarvo::testing
