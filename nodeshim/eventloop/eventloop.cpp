#include "nodeshim/eventloop/eventloop.h"

#include <cmath>
#include <deque>
#include <future>
#include <limits>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"
#include "nodeshim/console/console.h"
#include "nodeshim/require/require.h"
#include "nodeshim/vm/jsapi.h"

namespace tarvo::eventloop {

// What timer and ticker callbacks (on the process's timer thread) and other
// threads hand to the loop.
struct EventLoop::Shared {
  core::Mutex mu;
  // Timer expiries, interval ticks and the stop request, taken one at a time.
  std::deque<std::function<void()>> offers TARVO_GUARDED_BY(mu);
  // Jobs posted from any thread, run in order at the loop's next turn.
  std::vector<std::function<void()>> aux TARVO_GUARDED_BY(mu);
  bool wakeup TARVO_GUARDED_BY(mu) = false;  // aux is not empty; notices coalesce
  vm::Runtime* rt = nullptr;
};

struct Timer {
  std::int64_t id = 0;
  Job fn;
  bool cancelled = false;  // fired or cleared; changed on the loop only
  core::Timer timer;
};

struct Interval {
  std::int64_t id = 0;
  Job fn;
  std::unique_ptr<core::Ticker> ticker;
  bool cancelled = false;
  bool executing = false;
  bool clear_requested = false;
  // Under Shared::mu: a tick is waiting for the loop; one more came meanwhile;
  // the ticker has been stopped.
  bool offered = false;
  bool extra_tick = false;
  bool stopped = false;
};

Option WithoutConsole() {
  return [](EventLoop& loop) { loop.enable_console_ = false; };
}

namespace {

template <class T>
void FinalizeHandle(JS::GCContext*, JSObject* obj) {
  delete JS::GetMaybePtrFromReservedSlot<std::shared_ptr<T>>(obj, 0);
}

const JSClassOps kTimeoutOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, FinalizeHandle<Timer>, nullptr, nullptr, nullptr};
const JSClassOps kIntervalOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, FinalizeHandle<Interval>, nullptr, nullptr, nullptr};
const JSClass kTimeoutClass = {"Timeout", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                               &kTimeoutOps, nullptr, nullptr, nullptr};
const JSClass kIntervalClass = {"Interval", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                                &kIntervalOps, nullptr, nullptr, nullptr};

template <class T>
JSObject* NewHandle(JSContext* cx, const JSClass* cls, std::shared_ptr<T> value) {
  JSObject* obj = JS_NewObject(cx, cls);
  if (obj != nullptr) {
    JS::SetReservedSlot(obj, 0, JS::PrivateValue(new std::shared_ptr<T>(std::move(value))));
  }
  return obj;
}

// Milliseconds of a script to a duration, saturating at the ends of the
// signed 64-bit nanosecond range.
EventLoop::Duration FromMilliseconds(double ms) {
  if (std::isnan(ms)) {
    return EventLoop::Duration(0);
  }
  const double ns = std::trunc(ms) * 1e6;
  if (ns >= 9.2e18) return EventLoop::Duration(std::numeric_limits<std::int64_t>::max());
  if (ns <= -9.2e18) return EventLoop::Duration(std::numeric_limits<std::int64_t>::min());
  return EventLoop::Duration(static_cast<std::int64_t>(ns));
}

// Calls the script function with `this` undefined and the arguments; its
// result and any exception are discarded.
Job ScriptJob(vm::Value fn, std::vector<vm::Value> args) {
  return [fn = std::move(fn), args = std::move(args)](vm::Runtime& rt) {
    JSContext* cx = rt.cx();
    JS::RootedValue f(cx);
    JS::RootedValueVector argv(cx);
    if (!vm::ValueAccess::Unwrap(cx, fn, &f)) {
      JS_ClearPendingException(cx);
      return;
    }
    for (const vm::Value& a : args) {
      JS::RootedValue v(cx);
      if (!vm::ValueAccess::Unwrap(cx, a, &v) || !argv.append(v)) {
        JS_ClearPendingException(cx);
        return;
      }
    }
    JS::RootedValue rval(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, f, JS::HandleValueArray(argv), &rval)) {
      JS_ClearPendingException(cx);
    }
    vm::RunPendingJobs(cx);
  };
}

bool SetTimeoutNative(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return ScriptSchedule(*static_cast<EventLoop*>(vm::NativeData(args)), false, &args);
}
bool SetIntervalNative(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return ScriptSchedule(*static_cast<EventLoop*>(vm::NativeData(args)), true, &args);
}
bool ClearTimeoutNative(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return ScriptClear(*static_cast<EventLoop*>(vm::NativeData(args)), false, &args);
}
bool ClearIntervalNative(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return ScriptClear(*static_cast<EventLoop*>(vm::NativeData(args)), true, &args);
}

}  // namespace

bool ScriptSchedule(EventLoop& loop, bool interval, void* raw_args) {
  JS::CallArgs& args = *static_cast<JS::CallArgs*>(raw_args);
  JSContext* cx = loop.vm_->cx();
  if (args.length() == 0 || !args[0].isObject() || !JS::IsCallable(&args[0].toObject())) {
    args.rval().setUndefined();
    return true;
  }
  double ms = 0;
  if (args.length() > 1 && !JS::ToNumber(cx, args[1], &ms)) {
    return false;
  }
  std::vector<vm::Value> extra;
  for (unsigned i = 2; i < args.length(); ++i) {
    extra.push_back(vm::ValueAccess::Wrap(cx, args[i]));
  }
  Job job = ScriptJob(vm::ValueAccess::Wrap(cx, args[0]), std::move(extra));
  ++loop.job_count_;
  JSObject* handle = interval ? NewHandle(cx, &kIntervalClass, loop.AddInterval(std::move(job), FromMilliseconds(ms)))
                              : NewHandle(cx, &kTimeoutClass, loop.AddTimeout(std::move(job), FromMilliseconds(ms)));
  if (handle == nullptr) {
    return false;
  }
  args.rval().setObject(*handle);
  return true;
}

bool ScriptClear(EventLoop& loop, bool interval, void* raw_args) {
  JS::CallArgs& args = *static_cast<JS::CallArgs*>(raw_args);
  JSContext* cx = loop.vm_->cx();
  args.rval().setUndefined();
  if (args.length() == 0 || args[0].isNullOrUndefined()) {
    return true;
  }
  const JSClass* want = interval ? &kIntervalClass : &kTimeoutClass;
  if (!args[0].isObject() || JS::GetClass(&args[0].toObject()) != want) {
    return vm::ThrowTypeError(cx, interval ? "clearInterval: the argument is not an Interval"
                                           : "clearTimeout: the argument is not a Timeout");
  }
  JSObject* obj = &args[0].toObject();
  if (interval) {
    loop.ClearIntervalOnLoop(*JS::GetMaybePtrFromReservedSlot<std::shared_ptr<Interval>>(obj, 0));
  } else {
    loop.ClearTimeoutOnLoop(*JS::GetMaybePtrFromReservedSlot<std::shared_ptr<Timer>>(obj, 0));
  }
  return true;
}

EventLoop::EventLoop() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<EventLoop> EventLoop::New(std::vector<Option> options) {
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->vm_ = vm::Runtime::New();
  loop->shared_->rt = loop->vm_.get();
  for (auto& o : options) {
    o(*loop);
  }
  loop->vm_->Do([&] { loop->Install(); });
  return loop;
}

void EventLoop::Install() {
  vm::Runtime& rt = *vm_;
  require::Enable(std::make_shared<require::Registry>(), rt);
  if (enable_console_) {
    (void)console::Enable(rt);
  }
  JSContext* cx = rt.cx();
  JS::RootedObject global(cx, rt.global());
  vm::DefineNativeWithData(cx, global, "setTimeout", SetTimeoutNative, 2, this);
  vm::DefineNativeWithData(cx, global, "setInterval", SetIntervalNative, 2, this);
  vm::DefineNativeWithData(cx, global, "clearTimeout", ClearTimeoutNative, 1, this);
  vm::DefineNativeWithData(cx, global, "clearInterval", ClearIntervalNative, 1, this);
}

EventLoop::~EventLoop() {
  vm_->Do([&] {
    // Nothing fires any more: every system timer and ticker stops (waiting
    // for a callback in progress) before the instance goes.
    // The lists' locks are uncontended here; the timers' and tickers'
    // callbacks take only the shared lock, so stopping under them is safe.
    {
      core::MutexLock timeouts(timeouts_mu_);
      core::MutexLock intervals(intervals_mu_);
      for (auto& [id, t] : timeouts_) t->timer.stop();
      for (auto& [id, i] : intervals_) {
        {
          core::MutexLock lock(shared_->mu);
          i->stopped = true;
        }
        i->ticker->stop();
      }
      timeouts_.clear();
      intervals_.clear();
    }
    core::MutexLock lock(shared_->mu);
    shared_->offers.clear();
    shared_->aux.clear();
  });
  vm_.reset();
}

// --- Posting ---------------------------------------------------------------

void EventLoop::AddAuxJob(std::function<void()> fn) {
  {
    core::MutexLock lock(shared_->mu);
    shared_->aux.push_back(std::move(fn));
    if (shared_->wakeup) {
      return;  // a notice is already pending
    }
    shared_->wakeup = true;
  }
  vm_->Wake();
}

void EventLoop::RunAux() {
  std::vector<std::function<void()>> jobs;
  {
    core::MutexLock lock(shared_->mu);
    jobs.swap(shared_->aux);
  }
  for (auto& job : jobs) {
    job();
  }
}

void EventLoop::RunOnLoop(Job job) {
  AddAuxJob([this, job = std::move(job)] { job(*vm_); });
}

Status EventLoop::AddTimeoutCallback(TimeoutCallback callback) {
  if (!callback) {
    return Fail("must provide a non-nil callback");
  }
  core::MutexLock lock(timeout_callbacks_mu_);
  timeout_callbacks_.push_back(std::move(callback));
  return Ok();
}

Status EventLoop::AddIntervalCallback(IntervalCallback callback) {
  if (!callback) {
    return Fail("must provide a non-nil callback");
  }
  core::MutexLock lock(interval_callbacks_mu_);
  interval_callbacks_.push_back(std::move(callback));
  return Ok();
}

// Each tells every callback, holding the callbacks' lock, when anything is
// pending.
void EventLoop::FireTimeoutCallbacks(bool added) {
  core::MutexLock lock(timeout_callbacks_mu_);
  if (timeouts_.empty()) {
    return;
  }
  for (const auto& cb : timeout_callbacks_) {
    cb(*vm_, added);
  }
}

void EventLoop::FireIntervalCallbacks(bool added) {
  core::MutexLock lock(interval_callbacks_mu_);
  if (intervals_.empty()) {
    return;
  }
  for (const auto& cb : interval_callbacks_) {
    cb(*vm_, added);
  }
}

// --- Timers ----------------------------------------------------------------

std::shared_ptr<Timer> EventLoop::AddTimeout(Job job, Duration delay) {
  auto t = std::make_shared<Timer>();
  t->fn = std::move(job);
  core::MutexLock lock(timeouts_mu_);
  t->id = next_timeout_id_++;
  timeouts_.emplace(t->id, t);
  FireTimeoutCallbacks(true);
  std::weak_ptr<Timer> weak = t;
  t->timer.reset(std::max(delay, Duration(0)), [this, shared = shared_, weak] {
    std::shared_ptr<Timer> fired = weak.lock();
    if (!fired) {
      return;
    }
    {
      core::MutexLock l(shared->mu);
      shared->offers.push_back([this, fired] { DoTimeout(fired); });
    }
    shared->rt->Wake();
  });
  return t;
}

void EventLoop::DoTimeout(const std::shared_ptr<Timer>& timer) {
  if (timer->cancelled) {
    return;
  }
  timer->cancelled = true;
  timer->fn(*vm_);
  --job_count_;
  core::MutexLock lock(timeouts_mu_);
  FireTimeoutCallbacks(false);
  timeouts_.erase(timer->id);
}

void EventLoop::ClearTimeoutOnLoop(const std::shared_ptr<Timer>& timer) {
  if (timer->cancelled) {
    return;
  }
  timer->cancelled = true;
  timer->timer.stop();
  --job_count_;
  core::MutexLock lock(timeouts_mu_);
  FireTimeoutCallbacks(false);
  timeouts_.erase(timer->id);
}

std::shared_ptr<Timer> EventLoop::SetTimeout(Job job, Duration delay) {
  auto t = AddTimeout([job = std::move(job)](vm::Runtime& rt) { job(rt); }, delay);
  AddAuxJob([this] { ++job_count_; });
  return t;
}

void EventLoop::ClearTimeout(std::shared_ptr<Timer> timer) {
  AddAuxJob([this, timer = std::move(timer)] { ClearTimeoutOnLoop(timer); });
}

// --- Intervals -------------------------------------------------------------

std::shared_ptr<Interval> EventLoop::AddInterval(Job job, Duration period) {
  auto i = std::make_shared<Interval>();
  i->fn = std::move(job);
  {
    core::MutexLock lock(intervals_mu_);
    i->id = next_interval_id_++;
    intervals_.emplace(i->id, i);
    FireIntervalCallbacks(true);
  }
  // The system ticker needs a positive period: shorter ones tick every
  // millisecond.
  const Duration p = std::max<Duration>(period, std::chrono::milliseconds(1));
  std::weak_ptr<Interval> weak = i;
  i->ticker = std::make_unique<core::Ticker>(p, [this, shared = shared_, weak] {
    std::shared_ptr<Interval> ticked = weak.lock();
    if (!ticked) {
      return;
    }
    {
      core::MutexLock l(shared->mu);
      if (ticked->stopped) {
        return;
      }
      if (ticked->offered) {
        ticked->extra_tick = true;  // at most one more; later ticks drop
        return;
      }
      ticked->offered = true;
      shared->offers.push_back([this, ticked] { Tick(ticked); });
    }
    shared->rt->Wake();
  });
  return i;
}

void EventLoop::Tick(const std::shared_ptr<Interval>& interval) {
  {
    core::MutexLock lock(shared_->mu);
    interval->offered = false;
    if (interval->extra_tick && !interval->stopped) {
      interval->extra_tick = false;
      interval->offered = true;
      shared_->offers.push_back([this, interval] { Tick(interval); });
    }
  }
  if (interval->cancelled) {
    return;
  }
  interval->executing = true;
  interval->fn(*vm_);
  interval->executing = false;
  if (interval->clear_requested) {
    interval->clear_requested = false;
    StopIntervalWithCallbacks(interval);
  }
}

void EventLoop::ClearIntervalOnLoop(const std::shared_ptr<Interval>& interval) {
  if (interval->cancelled) {
    return;
  }
  interval->cancelled = true;
  if (interval->executing) {
    interval->clear_requested = true;  // stopped right after its own run
    return;
  }
  StopIntervalWithCallbacks(interval);
}

void EventLoop::StopInterval(Interval& interval) {
  --job_count_;
  {
    core::MutexLock lock(shared_->mu);
    interval.stopped = true;
  }
  interval.ticker->stop();
}

void EventLoop::StopIntervalWithCallbacks(const std::shared_ptr<Interval>& interval) {
  StopInterval(*interval);
  core::MutexLock lock(intervals_mu_);
  FireIntervalCallbacks(false);
  intervals_.erase(interval->id);
}

std::shared_ptr<Interval> EventLoop::SetInterval(Job job, Duration period) {
  auto i = AddInterval(std::move(job), period);
  AddAuxJob([this] { ++job_count_; });
  return i;
}

void EventLoop::ClearInterval(std::shared_ptr<Interval> interval) {
  AddAuxJob([this, interval = std::move(interval)] { ClearIntervalOnLoop(interval); });
}

// --- The loop --------------------------------------------------------------

void EventLoop::ClearAll() {
  {
    core::MutexLock lock(timeouts_mu_);
    core::MutexLock cb_lock(timeout_callbacks_mu_);
    for (auto& [id, t] : timeouts_) {
      t->timer.stop();
      t->cancelled = true;  // an expiry still on its way is skipped
      --job_count_;
      for (auto& cb : timeout_callbacks_) cb(*vm_, false);
    }
    timeouts_.clear();
  }
  {
    core::MutexLock lock(intervals_mu_);
    core::MutexLock cb_lock(interval_callbacks_mu_);
    for (auto& [id, i] : intervals_) {
      StopInterval(*i);
      i->cancelled = true;
      for (auto& cb : interval_callbacks_) cb(*vm_, false);
    }
    intervals_.clear();
  }
}

void EventLoop::RunLoop(bool background, const Context& ctx) {
  running_ = true;
  vm::Runtime* rt = vm_.get();
  CancelCallback wake_on_end = ctx.on_cancel([rt] { rt->Wake(); });
  bool run_aux = true;
  for (;;) {
    if (run_aux) {
      RunAux();
    }
    run_aux = true;
    if (!running_ || (!background && job_count_ <= 0) || ctx.done()) {
      break;
    }
    std::function<void()> offer;
    bool woke = false;
    for (;;) {
      {
        core::MutexLock lock(shared_->mu);
        if (shared_->wakeup) {
          shared_->wakeup = false;
          woke = true;
        } else if (!shared_->offers.empty()) {
          offer = std::move(shared_->offers.front());
          shared_->offers.pop_front();
        }
      }
      if (woke || offer || ctx.done()) {
        break;
      }
      rt->WaitForWake();
    }
    if (!offer) {
      continue;
    }
    offer();
    core::MutexLock lock(shared_->mu);
    if (shared_->wakeup) {
      shared_->wakeup = false;
    } else {
      run_aux = false;
    }
  }
  running_ = false;
}

void EventLoop::Run(const Job& op, const Context& ctx) {
  vm_->Do([&] {
    op(*vm_);
    RunLoop(false, ctx);
  });
}

void EventLoop::Start() {
  vm_->Post([this] { RunLoop(true, Context::Background()); });
}

void EventLoop::Stop() {
  auto stop = [this] {
    running_ = false;
    ClearAll();
  };
  if (vm_->OnThread()) {
    stop();
    return;
  }
  std::promise<void> done;
  {
    core::MutexLock lock(shared_->mu);
    shared_->offers.push_back([&] {
      stop();
      done.set_value();
    });
  }
  vm_->Wake();
  done.get_future().wait();
}

}  // namespace tarvo::eventloop
