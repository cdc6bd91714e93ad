// Test support of the clock tests: the platform's "/time" endpoint on the
// REST test double, answering with a chosen offset to the host clock, or
// with the faults a test selects; and a host clock whose wall clock a test
// can move.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "corelib-shared/time/sync.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/rest_double.h"

namespace tarvo::time::testing {

// Runs the endpoint on a REST double whose handler calls Answer. Offset, mode and count are
// atomics and the release flag is under a mutex, so a test may change them while a request is
// being answered.
class TimeServer {
 public:
  enum class Mode { kOk, kNotJSON, kNoNow, kTextNow, kZeroNow, kServerError, kSlow, kBlockUntilReleased };

  TimeServer() {
    auto started = tarvo::testing::RestDouble::Start();
    if (!started) {
      // A constructor cannot return the error. As it throws, the destructor does not run and so
      // does not touch the empty double_.
      throw std::runtime_error(started.error().what());
    }
    double_ = std::move(*started);
    double_->Handle("GET", "/time", [this](const tarvo::testing::HttpRequest&) { return Answer(); });
  }
  ~TimeServer() {
    // Release comes before Stop so that an answer still held does not sit out its 20 s during the
    // shutdown.
    Release();
    double_->Stop();
  }

  std::string url() const { return double_->base_url() + "/time"; }
  void SetOffset(std::chrono::nanoseconds offset) { offset_ = offset.count(); }
  void SetMode(Mode m) { mode_ = m; }
  // Answers held by kBlockUntilReleased go out.
  void Release() {
    core::MutexLock lock(mu_);
    // The flag is not set back, so later requests in kBlockUntilReleased mode are answered at
    // once.
    released_ = true;
    cv_.notify_all();
  }
  int requests() const { return requests_; }
  bool WaitForRequests(int n, std::chrono::milliseconds within) const {
    return double_->WaitForRequests(static_cast<std::size_t>(n), within);
  }

 private:
  tarvo::testing::HttpResponse Answer() {
    // Counted before the mode is looked at, so faulty and delayed answers count too.
    ++requests_;
    // Read on arrival, before any delay. An answer held for 600 ms thus looks 300 ms too early to
    // a client that adds half the round trip.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     offset_.load();
    switch (mode_.load()) {
      case Mode::kOk:
        break;
      case Mode::kNotJSON:
        return {200, "<html>gateway</html>", "text/html", {}};
      case Mode::kNoNow:
        return {200, R"({"time":1})", "application/json", {}};
      case Mode::kTextNow:
        return {200, R"({"now":"1700000000000000000"})", "application/json", {}};
      case Mode::kZeroNow:
        return {200, R"({"now":0})", "application/json", {}};
      case Mode::kServerError:
        // The body is a valid answer, so only the status can be the reason to refuse it.
        return {500, "{\"now\":" + std::to_string(now) + "}", "application/json", {}};
      case Mode::kSlow:
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        break;
      case Mode::kBlockUntilReleased: {
        core::UniqueLock lock(mu_);
        // After 20 s without a release the normal answer goes out anyway, so a forgotten release
        // cannot hang the test for good.
        lock.WaitFor(cv_, std::chrono::seconds(20), [this]() TARVO_REQUIRES(mu_) { return released_; });
        break;
      }
    }
    return {200, "{\"now\":" + std::to_string(now) + "}", "application/json", {}};
  }

  std::unique_ptr<tarvo::testing::RestDouble> double_;
  std::atomic<std::int64_t> offset_{0};
  std::atomic<Mode> mode_{Mode::kOk};
  std::atomic<int> requests_{0};
  core::Mutex mu_;
  std::condition_variable cv_;
  bool released_ TARVO_GUARDED_BY(mu_) = false;
};

// The real clocks, with the wall clock moved by whatever the test jumps.
class JumpingHostClock final : public HostClock {
 public:
  TimePoint SystemNow() override {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(jump_.load()));
  }
  // Jumps leave this clock alone, so a wall clock change shows up as a difference between the two.
  std::chrono::steady_clock::time_point MonotonicNow() override { return std::chrono::steady_clock::now(); }
  // Jumps add up: +5 s and then -2 s leave the wall clock 3 s ahead.
  void Jump(std::chrono::nanoseconds d) { jump_ += d.count(); }

 private:
  std::atomic<std::int64_t> jump_{0};
};

}  // namespace tarvo::time::testing
