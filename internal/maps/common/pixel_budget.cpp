/*
 * Keeps one mutex-guarded total of charged bytes, in which each caller's held counter must already
 * be included, since it is subtracted before the new amount is added.
 */
#include "internal/maps/common/pixel_budget.h"

namespace tarvo::maps {

Status PixelBudget::Charge(std::uint64_t& held, std::uint64_t want) {
  core::MutexLock lock(mu_);
  const std::uint64_t others = used_ - held;
  // Subtracting want from the limit avoids overflow in others + want: with limit 100, others 70
  // and want 40, 70 > 60 fails. Requests that do not grow skip the test, so they pass even after
  // the limit was lowered.
  if (want > held && (want > limit_ || others > limit_ - want)) {
    return Fail("raster layers of the map would hold {} bytes of pixels, more than the map's bound of {}",
                others + want, limit_);
  }
  used_ = others + want;
  held = want;
  return Ok();
}

void PixelBudget::Settle(std::uint64_t& held, std::uint64_t want) {
  core::MutexLock lock(mu_);
  used_ = used_ - held + want;
  held = want;
}

std::uint64_t PixelBudget::Room(std::uint64_t held) const {
  core::MutexLock lock(mu_);
  const std::uint64_t others = used_ - held;
  // Settle or a lowered limit can leave others above limit_, where the subtraction would wrap.
  return others >= limit_ ? 0 : limit_ - others;
}

void PixelBudget::SetLimit(std::uint64_t limit) {
  core::MutexLock lock(mu_);
  limit_ = limit;
}

std::uint64_t PixelBudget::Limit() const {
  core::MutexLock lock(mu_);
  return limit_;
}

std::uint64_t PixelBudget::Used() const {
  core::MutexLock lock(mu_);
  return used_;
}

}  // namespace tarvo::maps
