// Publishes a value as one telemetry topic of the DJI component on a fixed
// period and at once on request. The value type needs a JSON form
// (nlohmann's to_json), or is a payload object, sent as itself (so that an
// ordered record keeps its member order); include this header only where
// values are sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::shared {

class PeriodicSender {
 public:
  virtual ~PeriodicSender() = default;
  // Defines the topic and returns at once; the value is then sent every
  // period, on a task started for each send, until ctx ends, when the topic
  // is removed. "spinner is already running" while an earlier Start's
  // context lasts.
  virtual Status Start(const Context& ctx) = 0;
  // Waits until the topic of the last Start has been removed (its context
  // has ended); at once when not started.
  virtual void Wait() = 0;
  // Sends the value now, in the caller; while started, the next periodic send
  // comes one period later.
  virtual void Tick() = 0;
};

namespace internal {

class PeriodicSenderImpl final : public PeriodicSender {
 public:
  PeriodicSenderImpl(std::shared_ptr<Component> cmpt, std::string topic, std::chrono::steady_clock::duration period,
                     std::function<void()> send)
      : cmpt_(std::move(cmpt)), topic_(std::move(topic)), period_(period), send_(std::move(send)) {}
  // Ends the sends of a context that still lasts (removing the topic).
  ~PeriodicSenderImpl() override {
    std::shared_ptr<core::PeriodicTask> sends;
    {
      const core::MutexLock lock(mu_);
      sends = std::move(sends_);
    }
    sends.reset();  // its end takes mu_
  }

  Status Start(const Context& ctx) override {
    const core::MutexLock lock(mu_);
    if (sends_ && !ended_) {
      return Fail("spinner is already running");
    }
    ended_ = false;
    cmpt_->DefineTelemetry(topic_, false);
    // The earlier sends have ended (their end has run): dropping them here
    // waits for nothing that takes mu_.
    sends_ = std::make_shared<core::PeriodicTask>(ctx, "dji-sender", period_,
                                                  [send = send_](const Context&) { send(); },
                                                  core::PeriodicTask::Options{.end = [this] {
                                                    cmpt_->RemoveTelemetry(topic_);
                                                    const core::MutexLock lock(mu_);
                                                    ended_ = true;
                                                  }});
    return Ok();
  }

  void Wait() override {
    std::shared_ptr<core::PeriodicTask> sends;
    {
      const core::MutexLock lock(mu_);
      sends = sends_;
    }
    if (sends) {
      sends->wait();
    }
  }

  void Tick() override {
    {
      const core::MutexLock lock(mu_);
      if (sends_ && !ended_) {
        sends_->restart();
      }
    }
    send_();
  }

 private:
  const std::shared_ptr<Component> cmpt_;
  const std::string topic_;
  const std::chrono::steady_clock::duration period_;
  const std::function<void()> send_;
  core::Mutex mu_;
  bool ended_ TARVO_GUARDED_BY(mu_) = false;
  std::shared_ptr<core::PeriodicTask> sends_ TARVO_GUARDED_BY(mu_);
};

}  // namespace internal

// A sender of getter()'s value on the topic every period (1 s when the period
// is zero or negative), the first one period after Start.
template <class T>
std::shared_ptr<PeriodicSender> NewPeriodicSender(std::shared_ptr<Component> cmpt, std::string topic,
                                                  std::function<T()> getter,
                                                  std::chrono::steady_clock::duration period) {
  if (period <= std::chrono::steady_clock::duration::zero()) {
    period = std::chrono::seconds(1);
  }
  auto send = [cmpt, topic, getter = std::move(getter)] {
    if constexpr (std::is_convertible_v<T, std::shared_ptr<const tarvo::types::PayloadObject>>) {
      cmpt->SendTelemetryObject(topic, getter());
    } else {
      cmpt->SendTelemetry(topic, nlohmann::json(getter()));
    }
  };
  return std::make_shared<internal::PeriodicSenderImpl>(std::move(cmpt), std::move(topic), period, std::move(send));
}

}  // namespace tarvo::dji::shared
