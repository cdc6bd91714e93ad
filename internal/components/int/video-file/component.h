// The video-file component: plays a fragmented MP4 file box by box as its
// topic, each fragment (a "moof" and the "mdat" after it) published with the
// initialisation segment ("ftyp" and "moov") at the moment its decode time
// gives, measured from the pass's first fragment; at the end of the file it
// starts again when "loop" is set. Fragments that fall due while nobody
// subscribes are counted and skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::video_file {

struct Settings {
  std::string name;
  std::string path;
  std::string topic;
  bool loop = true;
};

const settings::Spec<Settings>& SettingsSpec();

// The timescale fragments of unknown tracks (or of a timescale of 0) use.
inline constexpr std::uint32_t kFallbackTimescale = 90000;
// The pause after a looping pass that found no fragment.
inline constexpr std::chrono::seconds kEmptyPassPause{1};

class C final : public types::Component, public embedded_types::DefaultSourcer {
 public:
  C(Settings settings, logging::Logger log) : settings_(std::move(settings)), log_(std::move(log)) {}
  ~C() override;

  Status Run(const Context& ctx) override;
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // One pass over the open file (exposed for tests): the number of
  // fragments that fell due, or the failure that ends playback.
  Result<int> ReadOnePass(const Context& ctx, std::istream& in);

 private:
  void Work(const Context& ctx, std::istream& in);

  Settings settings_;
  logging::Logger log_;
};

}  // namespace tarvo::kinds::video_file
