/*
 * Checks the zoom conversions against worked figures, in both directions, and the table's lookup,
 * update and listing. Most cases take a fresh table from NewDefaultCalibrations, so an update in
 * one test cannot reach another. The shared table is used solely to compare pointers and is never
 * updated here, since a change to it would last for the rest of the process.
 */
#include "internal/spot/client/spotcam/zoom-converter/zoom_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tarvo::spot::zoom {
namespace {

// Conversions speak radians while the expectations are in degrees; multiplying by this turns
// degrees into radians.
constexpr float kDegree = std::numbers::pi_v<float> / 180.0F;

float Degrees(float radians) { return radians / kDegree; }

TEST(ZoomConverter, TheBuiltInCamerasConvertZoomAndFieldOfViewInSinglePrecision) {
  const auto table = NewDefaultCalibrations();
  struct Case {
    std::string camera;
    float zoom;
    float horizontal_degrees;
    float vertical_degrees;
  };
  // Zoom 0.5 and zoom 45 lie outside 1 to 30 and must give the same view as the nearer limit. The
  // fixed cameras ignore the zoom altogether. The vertical figure is the horizontal one over the
  // aspect ratio: 90 / (16 / 9) = 50.625 and 69 / 1.25 = 55.2.
  const std::vector<Case> cases = {
      {"mech", 1, 63.7F, 35.83F},  {"mech", 0.5F, 63.7F, 35.83F}, {"mech", 2, 33.17F, 18.66F},
      {"mech", 10, 6.861F, 3.859F}, {"mech", 30, 2.3F, 1.294F},    {"digi_overlay", 45, 2.3F, 1.294F},
      {"c0", 1, 90, 50.625F},       {"c3", 20, 90, 50.625F},       {"mech_full_ir", 3, 69, 55.2F},
      {"pano_full", 1, 360, 180},   {"mech_ir", 1, 69, 38.8125F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera + " at zoom " + std::to_string(c.zoom));
    auto converter = table->GetZoomConverter(c.camera);
    ASSERT_TRUE(converter.has_value());
    auto view = (*converter)->ZoomToFOV(c.zoom);
    ASSERT_TRUE(view.has_value());
    // The expected angles are rounded, some to two decimals, so the tolerance covers the rounding
    // as well as single precision.
    EXPECT_NEAR(Degrees(view->horizontal), c.horizontal_degrees, 0.005);
    EXPECT_NEAR(Degrees(view->vertical), c.vertical_degrees, 0.005);
  }
}

TEST(ZoomConverter, AFieldOfViewGivesTheZoomThatProducesItWithinTheClamps) {
  const auto table = NewDefaultCalibrations();
  const auto mech = table->GetZoomConverter("mech").value();
  struct Case {
    float degrees;
    float zoom;
  };
  // For 30 degrees the magnification is 63.7 / 30 = 2.1233, and 1.1233 / 0.9205 + 1 gives 2.2203.
  // The inputs 1 and 120 degrees are first clamped to 2.3 and 63.7, hence the zooms 30 and 1.
  for (const Case c : std::vector<Case>{{10, 6.8335F}, {30, 2.2203F}, {2.3F, 30}, {1, 30}, {63.7F, 1}, {120, 1}}) {
    SCOPED_TRACE(c.degrees);
    EXPECT_NEAR(mech->HFOVToZoom(c.degrees * kDegree).value(), c.zoom, 0.0005);
  }
  // Inverse of each other inside the clamps.
  for (const float zoom : {1.5F, 4.0F, 17.0F}) {
    const auto view = mech->ZoomToFOV(zoom).value();
    EXPECT_NEAR(mech->HFOVToZoom(view.horizontal).value(), zoom, 0.001);
  }
  const auto c0 = table->GetZoomConverter("c0").value();
  EXPECT_TRUE(c0->IsFixedLense());
  EXPECT_FALSE(mech->IsFixedLense());
  // A fixed lens returns its MinZoom without any arithmetic, so the comparison can be exact.
  for (const float degrees : {1.0F, 90.0F, 200.0F}) {
    EXPECT_EQ(c0->HFOVToZoom(degrees * kDegree).value(), 1.0F);
  }
}

TEST(ZoomConverter, ReplacedValuesKeepTheGradientOfTheFirstOnes) {
  const auto table = NewDefaultCalibrations();
  // The new values alone would give a gradient of (60 / 2 - 1) / 29 = 1, clearly different from
  // the 0.9205 that is kept.
  ASSERT_TRUE(table->UpdateCalibration("mech", {1, 30, 2, 60, 16.0F / 9.0F, true}).has_value());
  const auto mech = table->GetZoomConverter("mech").value();
  // 60 / 27.695654, not the 2 a gradient made from the new values would give.
  EXPECT_NEAR(Degrees(mech->ZoomToFOV(30).value().horizontal), 2.166F, 0.001);
  // The unclamped zoom would be 29 / 0.9205 + 1, about 32.5, so the clamp returns exactly 30.
  EXPECT_EQ(mech->HFOVToZoom(2 * kDegree).value(), 30.0F);
  // The other zooming cameras have converters of their own.
  EXPECT_NEAR(Degrees(table->GetZoomConverter("digi").value()->ZoomToFOV(30).value().horizontal), 2.3F, 0.001);
}

TEST(ZoomConverter, CalibrationsThatDivideByZeroGiveFiniteFieldsOfViewAndZooms) {
  const auto table = NewDefaultCalibrations();
  // Every key left out of a configured calibration: a fixed lens of zeros.
  ASSERT_TRUE(table->UpdateCalibration("mech", {0, 0, 0, 0, 0, true}).has_value());
  const auto mech = table->GetZoomConverter("mech").value();
  // The gradient from the first values is still not 0 here; it is the equal zoom limits that make
  // the lens fixed and keep the conversions away from the division.
  EXPECT_TRUE(mech->IsFixedLense());
  const auto zeros = mech->ZoomToFOV(5).value();
  EXPECT_EQ(zeros.horizontal, 0.0F);
  EXPECT_EQ(zeros.vertical, 0.0F);
  EXPECT_EQ(mech->HFOVToZoom(0.5F).value(), 0.0F);

  // A fixed lens given a zoom range keeps its gradient of 0.
  ASSERT_TRUE(table->UpdateCalibration("c0", {1, 10, 20, 90, 0, true}).has_value());
  const auto c0 = table->GetZoomConverter("c0").value();
  const auto view = c0->ZoomToFOV(5).value();
  // With the gradient 0 the magnification stays at MinZoom, which is 1, so zoom 5 still shows the
  // full 90 degrees.
  EXPECT_NEAR(Degrees(view.horizontal), 90, 0.001);
  EXPECT_EQ(view.vertical, 0.0F);
  const float zoom = c0->HFOVToZoom(45 * kDegree).value();
  EXPECT_TRUE(std::isfinite(zoom));
  EXPECT_EQ(zoom, 1.0F);
}

TEST(ZoomCalibrations, UnknownNamesAreRefusedAndListingsShowManualUpdates) {
  const auto table = NewDefaultCalibrations();
  // The second name differs from a known one just in case, which must be enough to miss.
  for (const std::string name : {"ptz", "Mech", ""}) {
    auto converter = table->GetZoomConverter(name);
    ASSERT_FALSE(converter.has_value());
    EXPECT_EQ(converter.error().what(), "unable to get zoom converter for unknown camera name: " + name);
    // An update looks the camera up in the same way, so both calls have to fail with the same
    // text.
    EXPECT_EQ(table->UpdateCalibration(name, {}).error().what(),
              "unable to get zoom converter for unknown camera name: " + name);
  }
  ASSERT_TRUE(table->UpdateCalibration("mech_ir", {1, 1, 50, 50, 1.5F, true}).has_value());
  const auto listed = table->ListCalibrations();
  ASSERT_EQ(listed.size(), 15U);
  for (const auto& [name, values] : listed) {
    EXPECT_EQ(values.IsManuallyUpdated, name == "mech_ir") << name;
  }
  // The values are stored and copied without arithmetic, so exact float comparison holds.
  EXPECT_EQ(listed.at("mech_ir"), (CalibratedValues{1, 1, 50, 50, 1.5F, true}));
  EXPECT_EQ(listed.at("mech"), (CalibratedValues{1, 30, 2.3F, 63.7F, 16.0F / 9.0F, false}));
}

TEST(ZoomCalibrations, TheProcessHasOneTable) {
  // Comparing shared pointers compares addresses: the same table twice, then a newly built one.
  EXPECT_EQ(DefaultCalibrations(), DefaultCalibrations());
  EXPECT_NE(DefaultCalibrations(), NewDefaultCalibrations());
}

}  // namespace
}  // namespace tarvo::spot::zoom
