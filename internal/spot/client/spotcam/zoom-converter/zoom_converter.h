// The camera payload's zoom calibrations: for each of its cameras, how the
// zoom factor the camera takes relates to the field of view it gives.
//
// A converter models the effective magnification as growing linearly with the
// zoom, from MinZoom at the smallest zoom to MaxHFOV / MinHFOV at the largest,
// so that the horizontal field of view (MaxHFOV over that magnification) runs
// from MaxHFOV down to MinHFOV. The slope (the gradient) is fixed when the
// converter is made, from its first values, and kept when they are replaced.
// A fixed lens (MinZoom == MaxZoom) has the gradient 0 and always answers
// MaxHFOV. Everything is single precision; angles are degrees in the values
// and radians in the conversions.
//
// The process has one table of converters (DefaultCalibrations()), built with
// the built-in calibrations on first use; every camera payload client holds
// that very table, so a calibration applied while one client is built stays
// in force for later ones. Thread-safe: the values of a converter are read
// and replaced under its lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "corelib/core/error.h"

namespace tarvo::spot::zoom {

struct CalibratedValues {
  float MinZoom = 0;
  float MaxZoom = 0;
  // Horizontal field of view at MaxZoom, degrees.
  float MinHFOV = 0;
  // Horizontal field of view at MinZoom, degrees.
  float MaxHFOV = 0;
  // Image width over height.
  float AspectRatio = 0;
  // True once the values came from the settings.
  bool IsManuallyUpdated = false;

  bool operator==(const CalibratedValues&) const = default;
};

struct FieldOfView {
  // Radians.
  float horizontal = 0;
  float vertical = 0;
};

class ZoomConverter {
 public:
  virtual ~ZoomConverter() = default;
  virtual CalibratedValues GetCalibration() const = 0;
  // The zoom giving the horizontal field of view (radians), clamped into
  // [MinZoom, MaxZoom]; MinZoom for a fixed lens or a gradient of 0.
  virtual Result<float> HFOVToZoom(float hfov) const = 0;
  virtual bool IsFixedLense() const = 0;
  // Replaces the values; the gradient stays.
  virtual void SetCalibration(const CalibratedValues& values) = 0;
  // The fields of view (radians) at the zoom. A vertical field of view that
  // the aspect ratio cannot give (an aspect ratio of 0) is 0.
  virtual Result<FieldOfView> ZoomToFOV(float zoom) const = 0;
};

// A converter whose gradient is computed from values.
std::shared_ptr<ZoomConverter> NewZoomConverter(const CalibratedValues& values);

class Calibrations {
 public:
  virtual ~Calibrations() = default;
  // The converter of the camera (exact, case-sensitive name); an unknown name
  // fails with "unable to get zoom converter for unknown camera name: <name>".
  virtual Result<std::shared_ptr<ZoomConverter>> GetZoomConverter(const std::string& camera) const = 0;
  // Every camera's current values.
  virtual std::map<std::string, CalibratedValues> ListCalibrations() const = 0;
  // Replaces the camera's values; fails as GetZoomConverter for an unknown
  // name.
  virtual Status UpdateCalibration(const std::string& camera, const CalibratedValues& values) = 0;
};

// A table of new converters, one per camera, made from the built-in
// calibrations of the payload's fifteen cameras.
std::shared_ptr<Calibrations> NewDefaultCalibrations();
// The process's one table (made by NewDefaultCalibrations on first use).
std::shared_ptr<Calibrations> DefaultCalibrations();

}  // namespace tarvo::spot::zoom
