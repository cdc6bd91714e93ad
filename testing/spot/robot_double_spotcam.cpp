#include "testing/spot/robot_double_spotcam.h"

namespace tarvo::testing {

namespace sc = bosdyn::api::spot_cam;

sc::GetTemperatureResponse Temperatures(const std::vector<std::pair<std::string, double>>& readings) {
  sc::GetTemperatureResponse response;
  for (const auto& [channel, reading] : readings) {
    auto* temperature = response.add_temps();
    temperature->set_channel_name(channel);
    temperature->set_temperature(reading);
  }
  return response;
}

sc::GetLEDBrightnessResponse LedBrightness(const std::vector<float>& brightnesses) {
  sc::GetLEDBrightnessResponse response;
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

  robot_.Answer(kSpotCamGetLEDBrightness, LedBrightness({0.25F, 0.5F, 0.75F, 1.0F}));
  robot_.Answer(kSpotCamSetLEDBrightness, sc::SetLEDBrightnessResponse());

  sc::GetStreamParamsResponse params;
  *params.mutable_params() = DefaultStreamParams();
  robot_.Answer(kSpotCamGetStreamParams, params);
  robot_.Answer(kSpotCamSetStreamParams, sc::SetStreamParamsResponse());

  sc::GetSoftwareVersionResponse version;
  version.mutable_version()->set_major_version(1);
  version.mutable_version()->set_minor_version(2);
  version.mutable_version()->set_patch_level(3);
  version.set_detail("double");
  robot_.Answer(kSpotCamGetSoftwareVersion, version);

  sc::GetICEConfigurationResponse ice;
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
  robot_.Answer(kSpotCamGetScreen, screen);
  robot_.Handle(kSpotCamSetScreen, [](const RobotDouble::Call& call) {
    sc::SetScreenRequest request;
    (void)call.Request(request);
    sc::SetScreenResponse response;
    response.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_OK);
    response.set_name(request.name());
    return RobotDouble::Reply::Of(response);
  });
  robot_.Answer(kSpotCamGetVisibleCameras, sc::GetVisibleCamerasResponse());
  robot_.Answer(kSpotCamSetIrColormap, sc::SetIrColormapResponse());
  sc::GetIrColormapResponse colormap;
  colormap.mutable_map()->set_colormap(sc::IrColorMap::COLORMAP_JET);
  robot_.Answer(kSpotCamGetIrColormap, colormap);
  robot_.Answer(kSpotCamSetIrMeterOverlay, sc::SetIrMeterOverlayResponse());
}

}  // namespace tarvo::testing
