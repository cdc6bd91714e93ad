/*
 * Drives a work function from a ticker through a one-slot channel: the ticker only posts to the
 * channel, and the loop in Start receives each post and calls the work in its own task. Tick swaps
 * in a new ticker under the same lock, then calls the work in its caller's task. Start holds the
 * lock only to set up and to tear down, so Tick can get in while it loops.
 */
#include "internal/dji/shared/spinner.h"

#include <utility>

#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"

namespace tarvo::dji::shared {
namespace {

class SpinnerImpl final : public Spinner {
 public:
  SpinnerImpl(std::chrono::steady_clock::duration period, std::function<void(const Context&)> work)
      : period_(period), work_(std::move(work)) {}

  Status Start(const Context& ctx) override {
    auto inbox = std::make_shared<Channel<int>>(1);
    {
      const core::WriterLock lock(ticker_lock_);
      if (ticker_) {
        return Fail("spinner is already running");
      }
      inbox_ = inbox;
      ticker_ = MakeTicker(inbox);
    }
    while (inbox->receive(ctx)) {
      work_(ctx);
    }
    {
      const core::WriterLock lock(ticker_lock_);
      ticker_.reset();
      inbox_.reset();
    }
    return Ok();
  }

  void Tick(const Context& ctx) override {
    {
      const core::WriterLock lock(ticker_lock_);
      if (ticker_) {
        ticker_.reset();
        // Drops a post left by the old ticker, which would make the loop run the work again right
        // after this Tick.
        inbox_->clear();
        ticker_ = MakeTicker(inbox_);
      }
    }
    work_(ctx);
  }

 private:
  std::unique_ptr<Ticker> MakeTicker(const std::shared_ptr<Channel<int>>& inbox) const {
    return std::make_unique<Ticker>(period_, [inbox] { inbox->try_send(0); });
  }

  const std::chrono::steady_clock::duration period_;
  const std::function<void(const Context&)> work_;
  core::SharedMutex ticker_lock_;
  std::unique_ptr<Ticker> ticker_ TARVO_GUARDED_BY(ticker_lock_);  // present while Start runs
  std::shared_ptr<Channel<int>> inbox_;
};

}  // namespace

std::shared_ptr<Spinner> NewSpinner(std::chrono::steady_clock::duration period,
                                    std::function<void(const Context&)> work) {
  return std::make_shared<SpinnerImpl>(period, std::move(work));
}

}  // namespace tarvo::dji::shared
