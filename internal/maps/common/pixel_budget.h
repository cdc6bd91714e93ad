// The bound on the pixel memory of one map's raster layers: every decoded
// image a layer node holds is charged to its map's budget, taken before the
// image is allocated and given back when it goes, so that a few small calls
// cannot make a map hold gigabytes of pixels.
#pragma once

#include <cstdint>
#include <memory>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::maps {

class PixelBudget {
 public:
  explicit PixelBudget(std::uint64_t limit) : limit_(limit) {}

  // Changes one holder's charge from held to want bytes. Growing past the
  // limit fails with "raster layers of the map would hold <n> bytes of
  // pixels, more than the map's bound of <limit>" and changes nothing;
  // shrinking always succeeds.
  Status Charge(std::uint64_t& held, std::uint64_t want);
  // As Charge, never failing: for what a holder keeps whatever the limit.
  void Settle(std::uint64_t& held, std::uint64_t want);
  // The bytes a holder of held bytes could grow to.
  std::uint64_t Room(std::uint64_t held) const;

  void SetLimit(std::uint64_t limit);
  std::uint64_t Limit() const;
  std::uint64_t Used() const;

 private:
  mutable core::Mutex mu_;
  std::uint64_t limit_ TARVO_GUARDED_BY(mu_);
  std::uint64_t used_ TARVO_GUARDED_BY(mu_) = 0;
};

}  // namespace tarvo::maps
