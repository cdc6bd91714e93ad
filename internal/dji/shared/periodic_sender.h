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

#include "internal/dji/shared/component.h"
#include "internal/dji/shared/spinner.h"

namespace tarvo::dji::shared {

class PeriodicSender {
 public:
  virtual ~PeriodicSender() = default;
  // Defines the topic, sends the value every period until ctx ends, and
  // removes the topic again on every way out.
  virtual Status Start(const Context& ctx) = 0;
  // Sends the value now; the next periodic send comes one period later.
  virtual void Tick() = 0;
};

namespace internal {

class PeriodicSenderImpl final : public PeriodicSender {
 public:
  PeriodicSenderImpl(std::shared_ptr<Component> cmpt, std::string topic, std::shared_ptr<Spinner> spinner)
      : cmpt_(std::move(cmpt)), topic_(std::move(topic)), spinner_(std::move(spinner)) {}

  Status Start(const Context& ctx) override {
    cmpt_->DefineTelemetry(topic_, hide_);
    Status result = spinner_->Start(ctx);
    cmpt_->RemoveTelemetry(topic_);
    return result;
  }

  void Tick() override {
    auto [ctx, cancel] = WithCancel(Context::Background());
    spinner_->Tick(ctx);
    cancel();
  }

 private:
  std::shared_ptr<Component> cmpt_;
  std::string topic_;
  std::shared_ptr<Spinner> spinner_;
  bool hide_ = false;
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
  auto spinner = NewSpinner(period, [cmpt, topic, getter = std::move(getter)](const Context&) {
    if constexpr (std::is_convertible_v<T, std::shared_ptr<const tarvo::types::PayloadObject>>) {
      cmpt->SendTelemetryObject(topic, getter());
    } else {
      cmpt->SendTelemetry(topic, nlohmann::json(getter()));
    }
  });
  return std::make_shared<internal::PeriodicSenderImpl>(std::move(cmpt), std::move(topic), std::move(spinner));
}

}  // namespace tarvo::dji::shared
