// The camera payload on the robot double: its ten services at the payload's
// one authority, with a camera's usual answers scripted.
//
//   RobotSpotCam cam(*robot);
//   cam.Defaults();                                     // every call answered
//   cam.Temperatures({{"ptz", 41.5}, {"mainboard", 38}});
//   robot->Answer(kSpotCamGetLEDBrightness, LedBrightness({0.5, NAN}));
//   auto sent = cam.Sent<SetLEDBrightnessRequest>(kSpotCamSetLEDBrightness);
//
// Defaults answers every method of the services this project's camera client
// calls with an answer holding the values below, and the setters with an
// empty one; a test re-scripts a method through the double as usual
// (Answer, Enqueue, Handle), so NaN values, header errors and transport
// errors are the test's own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/spot_cam/LED.pb.h"
#include "bosdyn/api/spot_cam/audio.pb.h"
#include "bosdyn/api/spot_cam/compositor.pb.h"
#include "bosdyn/api/spot_cam/health.pb.h"
#include "bosdyn/api/spot_cam/media_log.pb.h"
#include "bosdyn/api/spot_cam/network.pb.h"
#include "bosdyn/api/spot_cam/power.pb.h"
#include "bosdyn/api/spot_cam/ptz.pb.h"
#include "bosdyn/api/spot_cam/streamquality.pb.h"
#include "bosdyn/api/spot_cam/version.pb.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

inline constexpr char kSpotCamGetTemperature[] = "/bosdyn.api.spot_cam.HealthService/GetTemperature";
inline constexpr char kSpotCamGetBITStatus[] = "/bosdyn.api.spot_cam.HealthService/GetBITStatus";
inline constexpr char kSpotCamClearBITEvents[] = "/bosdyn.api.spot_cam.HealthService/ClearBITEvents";
inline constexpr char kSpotCamGetPowerStatus[] = "/bosdyn.api.spot_cam.PowerService/GetPowerStatus";
inline constexpr char kSpotCamSetPowerStatus[] = "/bosdyn.api.spot_cam.PowerService/SetPowerStatus";
inline constexpr char kSpotCamCyclePower[] = "/bosdyn.api.spot_cam.PowerService/CyclePower";
inline constexpr char kSpotCamGetLEDBrightness[] = "/bosdyn.api.spot_cam.LightingService/GetLEDBrightness";
inline constexpr char kSpotCamSetLEDBrightness[] = "/bosdyn.api.spot_cam.LightingService/SetLEDBrightness";
inline constexpr char kSpotCamGetStreamParams[] = "/bosdyn.api.spot_cam.StreamQualityService/GetStreamParams";
inline constexpr char kSpotCamSetStreamParams[] = "/bosdyn.api.spot_cam.StreamQualityService/SetStreamParams";
inline constexpr char kSpotCamGetSoftwareVersion[] = "/bosdyn.api.spot_cam.VersionService/GetSoftwareVersion";
inline constexpr char kSpotCamGetICEConfiguration[] = "/bosdyn.api.spot_cam.NetworkService/GetICEConfiguration";
inline constexpr char kSpotCamSetICEConfiguration[] = "/bosdyn.api.spot_cam.NetworkService/SetICEConfiguration";
inline constexpr char kSpotCamListScreens[] = "/bosdyn.api.spot_cam.CompositorService/ListScreens";
inline constexpr char kSpotCamGetScreen[] = "/bosdyn.api.spot_cam.CompositorService/GetScreen";
inline constexpr char kSpotCamSetScreen[] = "/bosdyn.api.spot_cam.CompositorService/SetScreen";
inline constexpr char kSpotCamGetVisibleCameras[] = "/bosdyn.api.spot_cam.CompositorService/GetVisibleCameras";
inline constexpr char kSpotCamSetIrColormap[] = "/bosdyn.api.spot_cam.CompositorService/SetIrColormap";
inline constexpr char kSpotCamGetIrColormap[] = "/bosdyn.api.spot_cam.CompositorService/GetIrColormap";
inline constexpr char kSpotCamSetIrMeterOverlay[] = "/bosdyn.api.spot_cam.CompositorService/SetIrMeterOverlay";
inline constexpr char kSpotCamSetPtzPosition[] = "/bosdyn.api.spot_cam.PtzService/SetPtzPosition";
inline constexpr char kSpotCamGetPtzPosition[] = "/bosdyn.api.spot_cam.PtzService/GetPtzPosition";
inline constexpr char kSpotCamSetPtzVelocity[] = "/bosdyn.api.spot_cam.PtzService/SetPtzVelocity";
inline constexpr char kSpotCamGetPtzVelocity[] = "/bosdyn.api.spot_cam.PtzService/GetPtzVelocity";
inline constexpr char kSpotCamListPtz[] = "/bosdyn.api.spot_cam.PtzService/ListPtz";
inline constexpr char kSpotCamInitializeLens[] = "/bosdyn.api.spot_cam.PtzService/InitializeLens";
inline constexpr char kSpotCamSetPtzFocusState[] = "/bosdyn.api.spot_cam.PtzService/SetPtzFocusState";
inline constexpr char kSpotCamLoadSound[] = "/bosdyn.api.spot_cam.AudioService/LoadSound";
inline constexpr char kSpotCamPlaySound[] = "/bosdyn.api.spot_cam.AudioService/PlaySound";
inline constexpr char kSpotCamDeleteSound[] = "/bosdyn.api.spot_cam.AudioService/DeleteSound";
inline constexpr char kSpotCamListSounds[] = "/bosdyn.api.spot_cam.AudioService/ListSounds";
inline constexpr char kSpotCamSetVolume[] = "/bosdyn.api.spot_cam.AudioService/SetVolume";
inline constexpr char kSpotCamGetVolume[] = "/bosdyn.api.spot_cam.AudioService/GetVolume";
inline constexpr char kSpotCamSetAudioCaptureChannel[] = "/bosdyn.api.spot_cam.AudioService/SetAudioCaptureChannel";
inline constexpr char kSpotCamGetAudioCaptureChannel[] = "/bosdyn.api.spot_cam.AudioService/GetAudioCaptureChannel";
inline constexpr char kSpotCamSetAudioCaptureGain[] = "/bosdyn.api.spot_cam.AudioService/SetAudioCaptureGain";
inline constexpr char kSpotCamGetAudioCaptureGain[] = "/bosdyn.api.spot_cam.AudioService/GetAudioCaptureGain";
inline constexpr char kSpotCamStore[] = "/bosdyn.api.spot_cam.MediaLogService/Store";
inline constexpr char kSpotCamGetStatus[] = "/bosdyn.api.spot_cam.MediaLogService/GetStatus";
inline constexpr char kSpotCamTag[] = "/bosdyn.api.spot_cam.MediaLogService/Tag";
inline constexpr char kSpotCamListCameras[] = "/bosdyn.api.spot_cam.MediaLogService/ListCameras";
inline constexpr char kSpotCamRetrieve[] = "/bosdyn.api.spot_cam.MediaLogService/Retrieve";
inline constexpr char kSpotCamDelete[] = "/bosdyn.api.spot_cam.MediaLogService/Delete";
inline constexpr char kSpotCamListLogpoints[] = "/bosdyn.api.spot_cam.MediaLogService/ListLogpoints";

// A GetTemperature answer of the channels and readings.
bosdyn::api::spot_cam::GetTemperatureResponse Temperatures(
    const std::vector<std::pair<std::string, double>>& readings);
// A position of the named camera (pan and tilt in degrees).
bosdyn::api::spot_cam::PtzPosition PtzAt(const std::string& name, float pan, float tilt, float zoom);
// A response header holding the code and message.
bosdyn::api::ResponseHeader HeaderOf(int code, const std::string& message = {});
// A GetLEDBrightness answer of the brightnesses.
bosdyn::api::spot_cam::GetLEDBrightnessResponse LedBrightness(const std::vector<float>& brightnesses);
// The stream settings the double reports by default: 1,000,000 bit/s, a
// refresh interval of 30, an IDR interval of 60, white-balance mode 0 and
// the auto exposure.
bosdyn::api::spot_cam::StreamParams DefaultStreamParams();

class RobotSpotCam {
 public:
  explicit RobotSpotCam(RobotDouble& robot);

  // Answers every method named above: the getters with the defaults (the
  // temperatures {"ptz": 41.5, "mainboard": 38}, the brightnesses {0.25, 0.5,
  // 0.75, 1}, ptz on and aux1 off, DefaultStreamParams, version 1.2.3, one
  // STUN server, the screens "mech" and "pano" with "mech" shown, the
  // colour map JET), the setters with an empty answer (SetScreen echoes the
  // name with CODE_OK); the pan-tilt-zoom cameras as below; the audio
  // service with the sounds {"beep"}, volume 50, the internal microphone
  // and gain 0.5; the media log with the cameras {"pano", "ptz"}, the log
  // points {"log-1", "log-2"} in one message, log-1 COMPLETE with the data
  // "image-bytes". Answers that have a header carry CODE_OK.
  void Defaults();

  // The pan-tilt-zoom cameras "mech" and "digi", each at pan 0, tilt 0,
  // zoom 1 (the camera's coordinates) until a SetPtzPosition moves it. Each
  // GetPtzPosition answers the named camera's position under the name asked
  // for; a name the camera does not have is answered at the defaults.
  void SetPtzPosition(const bosdyn::api::spot_cam::PtzPosition& position);
  bosdyn::api::spot_cam::PtzPosition PtzPositionOf(const std::string& name) const;

  // Request i of every call of the method, parsed (calls without that
  // request are left out).
  template <typename Request>
  std::vector<Request> Sent(const char* method) const {
    std::vector<Request> out;
    for (const auto& call : robot_.Calls(method)) {
      Request request;
      if (call.Request(request)) {
        out.push_back(std::move(request));
      }
    }
    return out;
  }

 private:
  struct PtzState;

  RobotDouble& robot_;
  std::shared_ptr<PtzState> ptz_;
};

}  // namespace tarvo::testing
