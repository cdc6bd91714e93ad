// A device value meant to stay at a target chosen on the agent side: the
// setting listens to the property that reports the device's value and
// writes the target again whenever a report shows another value, at most
// once per back-off interval (measured on the agent clock from the last
// attempt). Set and Reset write at once.
//
// SettingSimple keeps one value; SettingSlice a list compared without regard
// to order (kept sorted). Every value handed in or out is a copy.
//
// Locks: one lock serialises the pushes (and guards the time of the last
// attempt); the target has a lock of its own, so Get never waits for a push.
// A push made from a report is bounded by the report limit (30 s), so a dock
// that never answers holds the setting for that long at most.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/dji/shared/property/property.h"

namespace tarvo::dji::setting {

// Heads every push failure; the setter's error follows it.
extern const ErrorKind ErrWillRetry;  // "failed to push setting now; will retry on next callback"

using Subscriber = std::function<Status(const std::string& id, property::Callback callback)>;
using Unsubscriber = std::function<Status(const std::string& id)>;

struct Options {
  // The limit of a push made from a device report.
  std::chrono::steady_clock::duration ReportPushTimeout{std::chrono::seconds(30)};
};

class SettingBase {
 public:
  virtual ~SettingBase() = default;
  // Listens to the device's reports until ctx ends.
  virtual void Start(const Context& ctx) = 0;
};

template <class T>
class SettingSimple : public SettingBase {
 public:
  virtual std::optional<T> Get() = 0;
  // Pushes the current target now.
  virtual Status Reset(const Context& ctx) = 0;
  // Makes the value (nothing clears it) the target and pushes it now.
  virtual Status Set(const Context& ctx, std::optional<T> value) = 0;
};

template <class T>
using SettingSlice = SettingSimple<std::vector<T>>;

namespace internal {

inline constexpr std::chrono::seconds kDefaultBackoff{5};

// What a report is compared in; the list form sorts it first.
template <class T>
struct Form {
  static std::optional<T> Normal(const property::Value& v) { return v.Get<T>(); }
  static T Normal(T v) { return v; }
};
template <class T>
struct Form<std::vector<T>> {
  static std::optional<std::vector<T>> Normal(const property::Value& v) {
    auto list = v.Get<std::vector<T>>();
    if (list) {
      std::sort(list->begin(), list->end());
    }
    return list;
  }
  static std::vector<T> Normal(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

template <class T>
nlohmann::json JsonOf(const T& v) {
  return property::Value::Of(v).ToJson();
}

template <class T>
class SettingImp final : public SettingSimple<T>, public std::enable_shared_from_this<SettingImp<T>> {
 public:
  using Setter = std::function<Status(const Context& ctx, const T& value)>;

  SettingImp(const logging::Logger& log, std::string name, Setter setter, Subscriber subscriber,
             Unsubscriber unsubscriber, std::optional<T> initial, std::chrono::steady_clock::duration backoff,
             Options options)
      : name_(std::move(name)),
        log_(log.with({{"setting", name_}})),
        subscriber_(std::move(subscriber)),
        unsubscriber_(std::move(unsubscriber)),
        backoff_(backoff == std::chrono::steady_clock::duration::zero() ? kDefaultBackoff : backoff),
        setter_(std::move(setter)),
        options_(options) {
    if (initial) {
      value_ = Form<T>::Normal(std::move(*initial));
    }
  }

  std::optional<T> Get() override {
    const core::ReaderLock lock(value_mu_);
    return value_;
  }

  Status Reset(const Context& ctx) override {
    const core::MutexLock push(push_mu_);
    return Push(ctx);
  }

  Status Set(const Context& ctx, std::optional<T> value) override {
    const core::MutexLock push(push_mu_);
    {
      const core::WriterLock lock(value_mu_);
      value_ = value ? std::optional<T>(Form<T>::Normal(std::move(*value))) : std::nullopt;
    }
    return Push(ctx);
  }

  void Start(const Context& ctx) override {
    {
      const core::MutexLock push(push_mu_);
      ctx_ = ctx;
    }
    // A report still queued for the listener when the setting is gone finds
    // nothing to do.
    auto cb = [weak = this->weak_from_this()](const property::Value& v) {
      if (auto self = weak.lock()) {
        self->OnReport(v);
      }
    };
    if (auto s = subscriber_(name_, cb); !s) {
      log_.error("failed to subscribe to setting updates", {{"err", s.error()}});
      return;
    }
    ctx.wait();
    (void)unsubscriber_(name_);
  }

 private:
  Status Push(const Context& ctx) TARVO_REQUIRES(push_mu_) {
    std::optional<T> target = Get();
    if (!target) {
      return Ok();
    }
    Status s = setter_(ctx, *target);
    last_push_ = time::Now();
    if (!s) {
      return Fail(Error(std::string(ErrWillRetry.name()), std::move(s.error())));
    }
    return Ok();
  }

  void OnReport(const property::Value& reported) {
    const core::MutexLock push(push_mu_);
    std::optional<T> target = Get();
    if (!target) {
      log_.trace("no target value defined; skipping callback");
      return;
    }
    std::optional<T> got = Form<T>::Normal(reported);
    if (!got) {
      log_.error("callback received unexpected type");
      return;
    }
    if (*got == *target) {
      if (log_.enabled(logging::Severity::kTrace)) {
        log_.trace("setting has not changed; skipping", {{"value", logging::RawJson{JsonOf(*got).dump()}}});
      }
      return;
    }
    if (last_push_ != time::TimePoint{} && time::Now() - last_push_ < backoff_) {
      log_.debug("pushed recently; backing off");
      return;
    }
    log_.debug("setting has been changed; pushing...",
               {{"got", logging::RawJson{reported.ToJson().dump()}}, {"want", logging::RawJson{JsonOf(*target).dump()}}});
    auto [ctx, cancel] = WithTimeout(ctx_, options_.ReportPushTimeout);
    Status s = Push(ctx);
    cancel();
    if (!s) {
      log_.error("failed to push setting", {{"err", s.error()}});
      return;
    }
    log_.debug("setting pushed", {{"val", logging::RawJson{JsonOf(*target).dump()}}});
  }

  const std::string name_;
  const logging::Logger log_;
  const Subscriber subscriber_;
  const Unsubscriber unsubscriber_;
  const std::chrono::steady_clock::duration backoff_;
  const Setter setter_;
  const Options options_;

  core::Mutex push_mu_;
  Context ctx_ TARVO_GUARDED_BY(push_mu_) = Context::Background();
  time::TimePoint last_push_ TARVO_GUARDED_BY(push_mu_){};

  core::SharedMutex value_mu_;
  std::optional<T> value_ TARVO_GUARDED_BY(value_mu_);
};

}  // namespace internal

// A setting of one value. A zero back-off is 5 s.
template <class T>
std::shared_ptr<SettingSimple<T>> NewSimple(const logging::Logger& log, std::string name,
                                            std::function<Status(const Context&, const T&)> setter,
                                            Subscriber subscriber, Unsubscriber unsubscriber,
                                            std::optional<T> initial, std::chrono::steady_clock::duration backoff,
                                            Options options = {}) {
  return std::make_shared<internal::SettingImp<T>>(log, std::move(name), std::move(setter), std::move(subscriber),
                                                   std::move(unsubscriber), std::move(initial), backoff, options);
}

// A setting of a list compared without regard to order.
template <class T>
std::shared_ptr<SettingSlice<T>> NewSlice(const logging::Logger& log, std::string name,
                                          std::function<Status(const Context&, const std::vector<T>&)> setter,
                                          Subscriber subscriber, Unsubscriber unsubscriber,
                                          std::optional<std::vector<T>> initial,
                                          std::chrono::steady_clock::duration backoff, Options options = {}) {
  return NewSimple<std::vector<T>>(log, std::move(name), std::move(setter), std::move(subscriber),
                                   std::move(unsubscriber), std::move(initial), backoff, options);
}

}  // namespace tarvo::dji::setting
