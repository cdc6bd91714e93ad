/*
 * Converts between zoom factors and horizontal fields of view, and keeps a table of converters by
 * camera name. A conversion copies the converter's values under its lock and then calculates on
 * the copy with a gradient that never changes. The table's map is constant, so a lookup takes no
 * lock; an update finds the converter and replaces the values inside it, which everyone holding
 * that converter then sees. NewDefaultCalibrations builds a separate table on each call, while
 * DefaultCalibrations hands out a shared one.
 */
#include "internal/spot/client/spotcam/zoom-converter/zoom_converter.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "corelib/core/mutex.h"

namespace tarvo::spot::zoom {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// NaN fails both comparisons and comes back unchanged, so callers have to test for it themselves.
// Infinities are brought to the nearer bound.
float Clamp(float value, float low, float high) {
  if (value < low) {
    return low;
  }
  if (value > high) {
    return high;
  }
  return value;
}

class DefaultZoomConverter final : public ZoomConverter {
 public:
  // The gradient is taken from the argument and is const, which lets the conversions read it
  // without the lock.
  explicit DefaultZoomConverter(const CalibratedValues& values) : values_(values), gradient_(Gradient(values)) {}

  CalibratedValues GetCalibration() const override {
    core::MutexLock held(mu_);
    return values_;
  }

  Result<float> HFOVToZoom(float hfov) const override {
    // One copy serves the whole conversion, so a concurrent SetCalibration cannot mix old and new
    // limits in one result.
    const CalibratedValues v = GetCalibration();
    // A lens configured with a zoom range but made fixed keeps the gradient
    // 0: no zoom changes its view, so the smallest one is as good as any.
    if (v.MinZoom == v.MaxZoom || gradient_ == 0) {
      return v.MinZoom;
    }
    const float degrees = Clamp(hfov * 180.0F / kPi, v.MinHFOV, v.MaxHFOV);
    // Inverts the magnification formula of ZoomToFOV. For 10 degrees on a 1 to 30 zoom with 2.3 to
    // 63.7 degrees, the magnification is 6.37 and the gradient about 0.9205, so the zoom is 5.37 /
    // 0.9205 + 1, about 6.83.
    const float zoom = (v.MaxHFOV / degrees - v.MinZoom) / gradient_ + v.MinZoom;
    // Zero over zero ends up here, for instance when both field of view limits are 0. A division
    // by zero that gives infinity is left to the clamp below.
    if (std::isnan(zoom)) {
      return v.MinZoom;
    }
    return Clamp(zoom, v.MinZoom, v.MaxZoom);
  }

  bool IsFixedLense() const override {
    const CalibratedValues v = GetCalibration();
    return v.MinZoom == v.MaxZoom;
  }

  void SetCalibration(const CalibratedValues& values) override {
    core::MutexLock held(mu_);
    values_ = values;
  }

  Result<FieldOfView> ZoomToFOV(float zoom) const override {
    const CalibratedValues v = GetCalibration();
    float h = v.MaxHFOV;
    if (v.MinZoom != v.MaxZoom) {
      const float z = Clamp(zoom, v.MinZoom, v.MaxZoom);
      // With the same 1 to 30 lens, zoom 2 gives a magnification of 1.9205 and so 63.7 / 1.9205,
      // about 33.17 degrees.
      h = v.MaxHFOV / ((z - v.MinZoom) * gradient_ + v.MinZoom);
      if (std::isnan(h)) {
        h = v.MaxHFOV;
      }
      h = Clamp(h, v.MinHFOV, v.MaxHFOV);
    }
    FieldOfView view;
    view.horizontal = h / 180.0F * kPi;
    view.vertical = v.AspectRatio == 0 ? 0.0F : (h / v.AspectRatio) / 180.0F * kPi;
    if (!std::isfinite(view.vertical)) {
      view.vertical = 0;
    }
    return view;
  }

 private:
  static float Gradient(const CalibratedValues& v) {
    if (v.MaxZoom == v.MinZoom) {
      return 0;
    }
    // For 1 to 30 and 2.3 to 63.7 degrees this is (27.696 - 1) / 29, about 0.9205. A MinHFOV of 0
    // makes the quotient infinite or NaN, and the result is then 0, which HFOVToZoom treats like a
    // fixed lens.
    const float gradient = (v.MaxHFOV / v.MinHFOV - v.MinZoom) / (v.MaxZoom - v.MinZoom);
    return std::isfinite(gradient) ? gradient : 0.0F;
  }

  mutable core::Mutex mu_;
  CalibratedValues values_ TARVO_GUARDED_BY(mu_);
  const float gradient_;
};

class DefaultCalibrationTable final : public Calibrations {
 public:
  explicit DefaultCalibrationTable(std::map<std::string, std::shared_ptr<ZoomConverter>> converters)
      : converters_(std::move(converters)) {}

  Result<std::shared_ptr<ZoomConverter>> GetZoomConverter(const std::string& camera) const override {
    if (auto it = converters_.find(camera); it != converters_.end()) {
      return it->second;
    }
    return Fail(Error("unable to get zoom converter for unknown camera name: " + camera));
  }

  // Locks one converter at a time, so an update made during the listing may show for one camera
  // and not for another.
  std::map<std::string, CalibratedValues> ListCalibrations() const override {
    std::map<std::string, CalibratedValues> out;
    for (const auto& [name, converter] : converters_) {
      out.emplace(name, converter->GetCalibration());
    }
    return out;
  }

  Status UpdateCalibration(const std::string& camera, const CalibratedValues& values) override {
    auto converter = GetZoomConverter(camera);
    if (!converter) {
      return Fail(std::move(converter.error()));
    }
    (*converter)->SetCalibration(values);
    return Ok();
  }

 private:
  // The cameras never change; only their converters' values do.
  const std::map<std::string, std::shared_ptr<ZoomConverter>> converters_;
};

}  // namespace

std::shared_ptr<ZoomConverter> NewZoomConverter(const CalibratedValues& values) {
  return std::make_shared<DefaultZoomConverter>(values);
}

std::shared_ptr<Calibrations> NewDefaultCalibrations() {
  constexpr float kWide = 16.0F / 9.0F;
  const CalibratedValues fixed90{1, 1, 90, 90, kWide, false};
  const CalibratedValues pano{1, 1, 360, 360, 2, false};
  const CalibratedValues zooming{1, 30, 2.3F, 63.7F, kWide, false};
  const CalibratedValues ir_full{1, 1, 69, 69, 1.25F, false};
  const CalibratedValues ir{1, 1, 69, 69, kWide, false};
  std::map<std::string, std::shared_ptr<ZoomConverter>> table;
  for (const char* name : {"c0", "c1", "c2", "c3", "c4"}) {
    // Each name gets a converter of its own; sharing one would make an update to c0 change c1 as
    // well.
    table.emplace(name, NewZoomConverter(fixed90));
  }
  table.emplace("pano_full", NewZoomConverter(pano));
  for (const char* name : {"digi", "digi_full", "digi_overlay", "mech", "mech_full", "mech_overlay"}) {
    table.emplace(name, NewZoomConverter(zooming));
  }
  table.emplace("mech_full_ir", NewZoomConverter(ir_full));
  for (const char* name : {"mech_ir", "mech_overlay_ir"}) {
    table.emplace(name, NewZoomConverter(ir));
  }
  return std::make_shared<DefaultCalibrationTable>(std::move(table));
}

std::shared_ptr<Calibrations> DefaultCalibrations() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const std::shared_ptr<Calibrations> table = NewDefaultCalibrations();
  return table;
}

}  // namespace tarvo::spot::zoom
