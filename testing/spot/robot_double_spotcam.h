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

#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/spot_cam/LED.pb.h"
#include "bosdyn/api/spot_cam/compositor.pb.h"
#include "bosdyn/api/spot_cam/health.pb.h"
#include "bosdyn/api/spot_cam/network.pb.h"
#include "bosdyn/api/spot_cam/power.pb.h"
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

// A GetTemperature answer of the channels and readings.
bosdyn::api::spot_cam::GetTemperatureResponse Temperatures(
    const std::vector<std::pair<std::string, double>>& readings);
// A GetLEDBrightness answer of the brightnesses.
bosdyn::api::spot_cam::GetLEDBrightnessResponse LedBrightness(const std::vector<float>& brightnesses);
// The stream settings the double reports by default: 1,000,000 bit/s, a
// refresh interval of 30, an IDR interval of 60, white-balance mode 0 and
// the auto exposure.
bosdyn::api::spot_cam::StreamParams DefaultStreamParams();

class RobotSpotCam {
 public:
  explicit RobotSpotCam(RobotDouble& robot) : robot_(robot) {}

  // Answers every method named above: the getters with the defaults (the
  // temperatures {"ptz": 41.5, "mainboard": 38}, the brightnesses {0.25, 0.5,
  // 0.75, 1}, ptz on and aux1 off, DefaultStreamParams, version 1.2.3, one
  // STUN server, the screens "mech" and "pano" with "mech" shown, the
  // colour map JET), the setters with an empty answer (SetScreen echoes the
  // name with CODE_OK).
  void Defaults();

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
  RobotDouble& robot_;
};

}  // namespace tarvo::testing
