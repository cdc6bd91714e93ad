/*
 * Exercises the component lifecycle at two levels: the state checks that DefaultComponent lends to
 * hand-written Start and Stop methods, and LifecycleComponent, which runs a fixed sequence around
 * overridable hooks. Small local classes play the components, and tables of steps compare the
 * answer, the state and an ordered trace of hooks, state callbacks and log lines. Order matters
 * throughout: a component needs a configuration before it can start, and the trace is emptied
 * between steps so that a step is compared with its own events alone. The later tests cover state
 * callbacks, naming, the UID forms and the label helper.
 */
#include "corelib-shared/types/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::types::v1 {
namespace {

// A first-generation component on the shared lifecycle rules (CheckConfigurable,
// BeginStart, BeginStop). Its start-up step can be made to fail.
class TinyComponent : public DefaultComponent, public Configurable {
 public:
  Status SetConfig(const ComponentConfig& config) override {
    // The check comes before any change, so a refused call leaves the configured flag, the kind
    // and the name as they were.
    if (auto configurable = CheckConfigurable(); !configurable) {
      return configurable;
    }
    // Cleared before the settings are read: if reading fails below, an earlier good configuration
    // no longer counts and the next Start is refused.
    configured_ = false;
    auto [kind, name] = config.ConfigName();
    SetComponentID(kind);
    // ConfigName falls back to the ID when there is no text name, so the instance name is set only
    // when the settings really carry one.
    if (config.Settings && config.Settings->contains("name") && (*config.Settings)["name"].is_string()) {
      SetInstanceName(name);
    }
    if (config.Settings && config.Settings->contains("broken")) {
      return Fail("failed to read settings");
    }
    configured_ = true;
    return Ok();
  }

  Status Start(const Context& ctx) override {
    // BeginStart has three outcomes. An error means the start is refused, false means another
    // start is already under way and this call answers Ok without work, and true means this caller
    // has moved the state to starting and must finish the job.
    auto begin = BeginStart(configured_);
    if (!begin || !*begin) {
      return begin ? Ok() : Fail(begin.error());
    }
    if (fail_start) {
      // The state is already starting here. Without this change it would stay there, and later
      // calls to Start would answer Ok without doing anything.
      SetState(ComponentFailed);
      return Fail("failed to open device");
    }
    // The context and its cancel function are stored before the component reports started, so a
    // Stop that follows has something to cancel.
    std::tie(work_ctx_, cancel_) = WithCancel(ctx);
    SetState(ComponentStarted);
    return Ok();
  }

  Status Stop() override {
    // On success BeginStop has already moved the state to stopping, so a second caller is refused
    // and does not reach the cancel below.
    if (auto begin = BeginStop(); !begin) {
      return begin;
    }
    cancel_();
    SetState(ComponentStopped);
    return Ok();
  }

  bool fail_start = false;
  Context work_ctx_;

 private:
  // True only after SetConfig has run to its end; Start hands it to BeginStart, which refuses the
  // start while it is false.
  bool configured_ = false;
  // Empty until a Start succeeds; each later successful Start replaces it together with work_ctx_.
  CancelFunc cancel_;
};

// DefaultComponent alone, for its own operations.
class Bare : public DefaultComponent {
 public:
  // These overrides do nothing and leave the state alone, so tests on this class drive BeginStart,
  // BeginStop and SetState directly.
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
};

// The result has a Settings pointer even when the settings are an empty object or null. A test
// that needs a configuration with no settings at all builds it by hand.
ComponentConfig Config(std::string id, nlohmann::json settings) {
  ComponentConfig c;
  c.ID = std::move(id);
  c.Enabled = true;
  c.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return c;
}

// Holds its own copy of the UID, because the callback receives it by reference and the test looks
// at it after the call has returned.
struct Change {
  ComponentUID uid;
  ComponentState state;
};

TEST(FirstGenerationComponent, LifecycleMessagesAndTransitions) {
  TinyComponent c;
  std::vector<Change> changes;
  c.RegisterStateCB("rec", [&](const ComponentUID& uid, ComponentState s) { changes.push_back({uid, s}); });

  // Not configured: failed, with the message.
  auto st = c.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "attempted to start component without configuration loaded");
  EXPECT_TRUE(st.error().is(ErrStartWithoutConfig));
  EXPECT_EQ(c.State(), ComponentFailed);

  // Stop when not started.
  st = c.Stop();
  // A stop that is refused leaves the failed state in place, which is why no change for it appears
  // in the list checked at the end.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "attempted to stop component which is not started");

  ASSERT_TRUE(c.SetConfig(Config("files", {{"name", "files-2"}})));
  ASSERT_TRUE(c.Start(Context::Background()));
  EXPECT_EQ(c.State(), ComponentStarted);

  st = c.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "attempted to start component which is already started");

  st = c.SetConfig(Config("files", nlohmann::json::object()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "attempted to load configuration while started");
  EXPECT_EQ(c.State(), ComponentStarted);  // the messages change no state

  ASSERT_TRUE(c.Stop());
  EXPECT_EQ(c.State(), ComponentStopped);
  // The kept context is still readable after Stop, and being done shows that Stop called the
  // cancel function made by Start.
  EXPECT_TRUE(c.work_ctx_.done());

  // Seven lifecycle calls give five changes: one for the start refused for lack of a
  // configuration, two for the good start and two for the good stop. The other refusals and the
  // accepted SetConfig give none.
  const std::vector<ComponentState> want = {ComponentFailed, ComponentStarting, ComponentStarted, ComponentStopping,
                                            ComponentStopped};
  // Must be an ASSERT: the loop below indexes changes by the size of want and would read past the
  // end of a shorter list.
  ASSERT_EQ(changes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(changes[i].state, want[i]) << i;
  }
  // The first change came before configuration: no kind, no name yet.
  EXPECT_EQ(changes[0].uid, (ComponentUID{"", ""}));
  // The UID is the one in force at the time of the change, so the callback registered before
  // SetConfig sees the new kind and name.
  EXPECT_EQ(changes[1].uid, (ComponentUID{"files", "files-2"}));
}

TEST(FirstGenerationComponent, StartWhileStartingSucceedsAndStopWhileStopping) {
  TinyComponent c;
  ASSERT_TRUE(c.SetConfig(Config("files", nlohmann::json::object())));
  // Forcing the state imitates the moment when another thread is inside Start, without needing a
  // second thread.
  c.SetState(ComponentStarting);
  EXPECT_TRUE(c.Start(Context::Background()));
  // Still starting, not started: the call returned before reaching the work and the final SetState
  // in TinyComponent::Start.
  EXPECT_EQ(c.State(), ComponentStarting);

  c.SetState(ComponentStopping);
  auto st = c.Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "attempted to stop component which is already stopping");
  EXPECT_TRUE(st.error().is(ErrAlreadyStopping));
}

TEST(FirstGenerationComponent, FailedStartUpStepAndRestartAfterFailure) {
  TinyComponent c;
  ASSERT_TRUE(c.SetConfig(Config("radio", nlohmann::json::object())));
  // The fault strikes after BeginStart has accepted the call, so this covers a failure part-way
  // through a start rather than a refusal.
  c.fail_start = true;
  auto st = c.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "failed to open device");
  EXPECT_EQ(c.State(), ComponentFailed);

  // Failed components take configuration and start again.
  ASSERT_TRUE(c.SetConfig(Config("radio", nlohmann::json::object())));
  c.fail_start = false;
  EXPECT_TRUE(c.Start(Context::Background()));
  EXPECT_EQ(c.State(), ComponentStarted);
}

// The check and the change of state are one step: of many callers racing to
// start (or to stop) the same component, exactly one goes on to do the work.
TEST(FirstGenerationComponent, RacingStartsAndStopsBeginOnce) {
  constexpr int kCallers = 8;
  // Runs kCallers threads released together, each calling begin once, and
  // gives how many of them were told to go on.
  auto race = [](const std::function<bool()>& begin) {
    std::atomic<int> went{0};
    // Holds the threads back until all of them exist; otherwise the first could finish before the
    // last is created and nothing would race.
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        while (!go.load()) {
          std::this_thread::yield();
        }
        if (begin()) {
          ++went;
        }
      });
    }
    go = true;
    for (auto& t : callers) {
      // Joining before the count is read makes it final, and keeps the locals captured by
      // reference alive for as long as the threads use them.
      t.join();
    }
    return went.load();
  };
  // One round may happen to run without overlap, so the race is repeated, each time on a fresh
  // component that begins as stopped.
  for (int round = 0; round < 20; ++round) {
    Bare c;
    ASSERT_EQ(race([&] {
                auto begin = c.BeginStart(true);
                // An error and a false value both count as not going on. The losers here find the
                // component starting, so their answer is a success holding false.
                return begin && *begin;
              }),
              1)
        << round;
    ASSERT_EQ(c.State(), ComponentStarting);
    // The stops race from the starting state, which also shows that BeginStop accepts a component
    // whose start has not finished.
    ASSERT_EQ(race([&] { return static_cast<bool>(c.BeginStop()); }), 1) << round;
    ASSERT_EQ(c.State(), ComponentStopping);
  }
}

// The lifecycle base, with every hook and state change and every debug line
// written to one trace in the order they happened.
class Trace {
 public:
  void add(std::string event) {
    const core::MutexLock lock(mu_);
    events_.push_back(std::move(event));
  }
  // Hands over the events and empties the list under one lock, so an event added from another
  // thread lands in this batch or the next, but is neither lost nor repeated.
  std::vector<std::string> take() {
    const core::MutexLock lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> events_ TARVO_GUARDED_BY(mu_);
};

// Log lines as "log:<message>".
class TraceOutput final : public logging::Output {
 public:
  explicit TraceOutput(Trace& trace) : trace_(trace) {}
  void write(std::string_view line) override {
    // A log line is a JSON object, of which only the message is kept. A line without one shows up
    // as "log:?", so it fails a comparison instead of vanishing.
    trace_.add("log:" + nlohmann::json::parse(line).value("msg", std::string("?")));
  }

 private:
  // Not owned: the trace must outlive the logger that writes to it. The tests see to this by
  // declaring the trace before the probe.
  Trace& trace_;
};

// What the probe's hooks answer.
struct Faults {
  std::optional<std::string> configure;  // OnConfigure fails with this text
  bool stay_unconfigured = false;        // OnConfigure answers Ok but calls StayUnconfigured
  std::optional<std::string> prepare;    // PrepareStart fails with this text
  std::optional<std::string> start;      // OnStart fails with this text
  std::optional<ComponentState> start_sets;  // OnStart sets this state before answering
};

// Records each hook as it is called and answers as the faults direct. The hooks are private
// overrides, reached through the public SetConfig, Start and Stop of the base class.
class Probe final : public LifecycleComponent {
 public:
  Probe(Trace& trace, LifecycleOptions options, Faults faults)
      : LifecycleComponent("probe", std::move(options)), trace_(trace), faults_(std::move(faults)) {
    // The lifecycle lines are written at debug level, so the level has to be lowered this far for
    // them to reach the trace.
    SetLog(logging::Nop().with_output(std::make_shared<TraceOutput>(trace)).with_level(logging::Severity::kDebug));
    RegisterStateCB("trace", [&trace](const ComponentUID&, ComponentState state) {
      // Indexed by the numeric value of the state, so the order must match ComponentState: value 0
      // gives "=stopped" and value 4 gives "=failed". A state added after these needs an entry
      // here, or the index runs past the end.
      static constexpr const char* kNames[] = {"stopped", "starting", "started", "stopping", "failed"};
      trace.add(std::string("=") + kNames[state]);
    });
  }
  using LifecycleComponent::Configured;

 private:
  Status OnConfigure(const ComponentConfig& config) override {
    // Writing the kind into the event also checks that it is known before the hook runs: the
    // tables expect "configure probe".
    trace_.add("configure " + ComponentID());
    // ConfigName gives the kind as the name when the settings have none. In that case the instance
    // name is left alone and the base class supplies its default.
    if (auto [kind, name] = config.ConfigName(); name != kind) {
      SetInstanceName(name);
    }
    if (faults_.stay_unconfigured) {
      // Called from inside the hook, this makes the base class treat the component as unconfigured
      // although the hook answers Ok, so the next Start is refused.
      StayUnconfigured();
    }
    return faults_.configure ? Fail(Error(*faults_.configure)) : Ok();
  }
  Status PrepareStart(const Context&) override {
    trace_.add("prepare");
    return faults_.prepare ? Fail(Error(*faults_.prepare)) : Ok();
  }
  Status OnStart(const Context&) override {
    trace_.add("start");
    // Changes the state while the start is still running, so the cases can check that the base
    // class does not write its own result over it.
    if (faults_.start_sets) {
      SetState(*faults_.start_sets);
    }
    return faults_.start ? Fail(Error(*faults_.start)) : Ok();
  }
  void OnStop() override { trace_.add("stop"); }
  void StartRefused() override { trace_.add("start refused"); }
  void StopRefused() override { trace_.add("stop refused"); }
  void AfterStop() override { trace_.add("after stop"); }

  Trace& trace_;
  const Faults faults_;
};

// The first three go through the public lifecycle calls. The forced ones set a state directly, to
// reach the middle of a transition from a single thread.
enum class Op { kConfigure, kStart, kStop, kForceStarting, kForceStopping };

// One action and what must be seen after it. The trace lists the events of this step alone, not
// those of the steps before it.
struct Step {
  Op op;
  std::string want;  // "ok" or the error text
  std::vector<std::string> trace;
  ComponentState state;
};

// The texts are for, in order, a start that begins, a start that is done, a stop that begins and a
// stop that is done.
const LifecycleOptions kLogged = LifecycleOptions().Logs("starting probe", "started probe", "stopping probe", "stopped probe");

// Works on a copy of kLogged, so a case names just the option it changes and the shared constant
// stays as it is.
LifecycleOptions With(const std::function<void(LifecycleOptions&)>& change) {
  LifecycleOptions options = kLogged;
  change(options);
  return options;
}

// Begins with no faults set, so a case names just the hook that is to misbehave.
Faults Fault(const std::function<void(Faults&)>& change) {
  Faults faults;
  change(faults);
  return faults;
}

// Stands for success where answers are compared as text, so that one string comparison covers both
// good and failed calls.
const std::string kOk = "ok";
const std::string kNotConfigured = "attempted to start component without configuration loaded";
const std::string kWhileStarted = "attempted to load configuration while started";
const std::string kAlready = "attempted to start component which is already started";
const std::string kNotStarted = "attempted to stop component which is not started";
const std::string kStopping = "attempted to stop component which is already stopping";

// Each case gets a new probe and runs its steps in order on it, so a step relies on the state the
// earlier ones left behind.
TEST(LifecycleComponent, Transitions) {
  struct Case {
    std::string name;
    LifecycleOptions options;
    Faults faults;
    std::vector<Step> steps;
  };
  // Taking a configuration is not a transition: the state stays stopped and no state event is
  // expected.
  const Step configure{Op::kConfigure, kOk, {"configure probe"}, ComponentStopped};
  // The order is part of what is checked: PrepareStart runs before the state leaves stopped,
  // OnStart runs while starting, and each log line follows the state change it describes.
  const Step start{Op::kStart, kOk, {"prepare", "=starting", "log:starting probe", "start", "=started", "log:started probe"},
                   ComponentStarted};
  // AfterStop runs once the stopped state has been reported, but still ahead of the closing log
  // line.
  const Step stop{Op::kStop,
                  kOk,
                  {"=stopping", "log:stopping probe", "stop", "=stopped", "after stop", "log:stopped probe"},
                  ComponentStopped};
  const std::vector<Case> cases = {
      {"a whole run, twice", kLogged, {}, {configure, start, stop, start, stop}},
      {"configure while started", kLogged, {}, {configure, start, {Op::kConfigure, kWhileStarted, {}, ComponentStarted}}},
      {"start without configuration fails the component",
       kLogged,
       {},
       {{Op::kStart, kNotConfigured, {"prepare", "=failed", "start refused"}, ComponentFailed},
        {Op::kConfigure, kOk, {"configure probe"}, ComponentFailed},
        {Op::kStart, kOk, {"prepare", "=starting", "log:starting probe", "start", "=started", "log:started probe"},
         ComponentStarted}}},
      {"start without configuration leaves it stopped when asked",
       With([](auto& o) { o.UnconfiguredStartLeaves(ComponentStopped); }),
       {},
       {{Op::kStart, kNotConfigured, {"prepare", "start refused"}, ComponentStopped}}},
      {"double start", kLogged, {}, {configure, start, {Op::kStart, kAlready, {}, ComponentStarted}}},
      {"a start under way answers Ok and does nothing",
       kLogged,
       {},
       {configure, {Op::kForceStarting, kOk, {"=starting"}, ComponentStarting},
        {Op::kStart, kOk, {}, ComponentStarting}}},
      {"the kind reports started",
       With([](auto& o) { o.StartedByKind(); }),
       {},
       {configure, {Op::kStart, kOk, {"prepare", "=starting", "log:starting probe", "start"}, ComponentStarting},
        {Op::kStart, kOk, {}, ComponentStarting},
        {Op::kStop, kOk, {"=stopping", "log:stopping probe", "stop", "=stopped", "after stop", "log:stopped probe"},
         ComponentStopped}}},
      {"stop when not started", kLogged, {}, {{Op::kStop, kNotStarted, {"stop refused"}, ComponentStopped}}},
      {"double stop", kLogged, {}, {configure, start, stop, {Op::kStop, kNotStarted, {"stop refused"}, ComponentStopped}}},
      {"stop while stopping",
       kLogged,
       {},
       {configure, start, {Op::kForceStopping, kOk, {"=stopping"}, ComponentStopping},
        {Op::kStop, kStopping, {"stop refused"}, ComponentStopping}}},
      {"a failed configuration is the answer and leaves the component unconfigured",
       kLogged,
       Fault([](auto& f) { f.configure = "bad settings"; }),
       {{Op::kConfigure, "bad settings", {"configure probe"}, ComponentStopped},
        {Op::kStart, kNotConfigured, {"prepare", "=failed", "start refused"}, ComponentFailed}}},
      {"a configuration that stays unconfigured",
       kLogged,
       Fault([](auto& f) { f.stay_unconfigured = true; }),
       {configure, {Op::kStart, kNotConfigured, {"prepare", "=failed", "start refused"}, ComponentFailed}}},
      {"a failed start fails the component, which takes a configuration again",
       kLogged,
       Fault([](auto& f) { f.start = "no device"; }),
       {configure, {Op::kStart, "no device", {"prepare", "=starting", "log:starting probe", "start", "=failed"}, ComponentFailed},
        {Op::kConfigure, kOk, {"configure probe"}, ComponentFailed},
        {Op::kStop, kNotStarted, {"stop refused"}, ComponentFailed}}},
      {"a failed component takes no configuration when asked",
       With([](auto& o) { o.OnlyConfigurableWhenStopped(); }),
       Fault([](auto& f) { f.start = "no device"; }),
       {configure, {Op::kStart, "no device", {"prepare", "=starting", "log:starting probe", "start", "=failed"}, ComponentFailed},
        {Op::kConfigure, kWhileStarted, {}, ComponentFailed}}},
      {"a failed start may leave the component starting",
       With([](auto& o) { o.FailedStartLeaves(std::nullopt); }),
       Fault([](auto& f) { f.start = "no token"; }),
       {configure, {Op::kStart, "no token", {"prepare", "=starting", "log:starting probe", "start"}, ComponentStarting},
        {Op::kStart, kOk, {}, ComponentStarting},
        {Op::kStop, kOk, {"=stopping", "log:stopping probe", "stop", "=stopped", "after stop", "log:stopped probe"},
         ComponentStopped}}},
      {"a failed start keeps the state the kind set",
       kLogged,
       Fault([](auto& f) { f.start = "no token"; f.start_sets = ComponentStopped; }),
       {configure, {Op::kStart, "no token", {"prepare", "=starting", "log:starting probe", "start", "=stopped"}, ComponentStopped}}},
      {"a kind that reports started part-way is not reported twice",
       kLogged,
       Fault([](auto& f) { f.start_sets = ComponentStarted; }),
       {configure, {Op::kStart, kOk, {"prepare", "=starting", "log:starting probe", "start", "=started"}, ComponentStarted}}},
      {"a state the run moved on to is kept",
       kLogged,
       Fault([](auto& f) { f.start_sets = ComponentFailed; }),
       {configure, {Op::kStart, kOk, {"prepare", "=starting", "log:starting probe", "start", "=failed"}, ComponentFailed}}},
  };
  for (const auto& c : cases) {
    Trace trace;
    // The probe keeps a reference to the trace, so it must be declared after it and thus be
    // destroyed first.
    Probe probe(trace, c.options, c.faults);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // The forced steps assign nothing here, so they keep Ok and their expected answer is kOk.
      Status answer = Ok();
      switch (step.op) {
        case Op::kConfigure: answer = probe.SetConfig(Config("probe", nlohmann::json::object())); break;
        case Op::kStart: answer = probe.Start(Context::Background()); break;
        case Op::kStop: answer = probe.Stop(); break;
        case Op::kForceStarting: probe.SetState(ComponentStarting); break;
        case Op::kForceStopping: probe.SetState(ComponentStopping); break;
      }
      EXPECT_EQ(answer ? kOk : answer.error().what(), step.want) << c.name << ", step " << i;
      // Taking the events also clears them, so this has to run once per step, even when a step
      // expects none.
      EXPECT_EQ(trace.take(), step.trace) << c.name << ", step " << i;
      EXPECT_EQ(probe.State(), step.state) << c.name << ", step " << i;
    }
  }
}

TEST(LifecycleComponent, LifecycleErrorsKeepTheirKinds) {
  Trace trace;
  // Default options carry no log texts. The probe still has a debug logger, so a line written for
  // an empty text would show up in the check at the end.
  Probe probe(trace, {}, {});
  // This refusal leaves the component failed, so the next line tests a stop from failed, and the
  // SetConfig after it shows that a failed component accepts a configuration.
  EXPECT_TRUE(probe.Start(Context::Background()).error().is(ErrStartWithoutConfig));
  EXPECT_TRUE(probe.Stop().error().is(ErrStopWhenNotStarted));
  ASSERT_TRUE(probe.SetConfig(Config("probe", {{"name", "probe-2"}})));
  EXPECT_TRUE(probe.Configured());
  // The name differs from the kind, so Probe passes it on as the instance name and the two halves
  // of the UID differ.
  EXPECT_EQ(probe.GetUID(), (ComponentUID{"probe", "probe-2"}));
  ASSERT_TRUE(probe.Start(Context::Background()));
  EXPECT_TRUE(probe.Start(Context::Background()).error().is(ErrAlreadyStarted));
  // The settings are JSON null here, which does not matter: the call is refused before OnConfigure
  // could read them.
  EXPECT_TRUE(probe.SetConfig(Config("probe", {})).error().is(ErrConfigWhileStarted));
  probe.SetState(ComponentStopping);
  EXPECT_TRUE(probe.Stop().error().is(ErrAlreadyStopping));
  // No lines without texts.
  for (const auto& event : trace.take()) {
    // A search backwards from position 0 can match only at the very start, so it returns 0 exactly
    // when the event begins with "log:".
    EXPECT_NE(event.rfind("log:", 0), 0u) << event;
  }
}

// Where PrepareStart runs: after the state checks, so a start that cannot
// happen claims nothing; or first, on every Start.
TEST(LifecycleComponent, PrepareStartPlacement) {
  struct Case {
    std::string name;
    bool first;
    Faults faults;
    bool configured;
    bool started;
    std::string want;
    std::vector<std::string> trace;
  };
  // StartRefused is expected where PrepareStart succeeded and the start was then refused, so a
  // kind can give back what it claimed. A PrepareStart that fails is not followed by it and
  // changes no state. Even in the later placement the hook runs ahead of the configuration check,
  // as the unconfigured case shows.
  const std::vector<Case> cases = {
      {"after the checks, a start", false, {}, true, false, kOk, {"prepare", "=starting", "start", "=started"}},
      {"after the checks, already started", false, {}, true, true, kAlready, {}},
      {"after the checks, unconfigured", false, {}, false, false, kNotConfigured, {"prepare", "=failed", "start refused"}},
      {"after the checks, failed", false, Fault([](auto& f) { f.prepare = "taken"; }), true, false, "taken", {"prepare"}},
      {"first, a start", true, {}, true, false, kOk, {"prepare", "=starting", "start", "=started"}},
      {"first, already started", true, {}, true, true, kAlready, {"prepare", "start refused"}},
      {"first, failed", true, Fault([](auto& f) { f.prepare = "invalid configuration"; }), true, true, "invalid configuration", {"prepare"}},
  };
  for (const auto& c : cases) {
    Trace trace;
    Probe probe(trace, c.first ? LifecycleOptions().PrepareFirst() : LifecycleOptions(), c.faults);
    if (c.configured) {
      ASSERT_TRUE(probe.SetConfig(Config("probe", nlohmann::json::object()))) << c.name;
    }
    if (c.started) {
      // The state is forced because a real start would not do: in the last case PrepareStart
      // fails, so Start could not bring the probe to started.
      probe.SetState(ComponentStarted);
    }
    // Drops the events of the setup, such as "configure probe" and "=started", so the comparison
    // covers the one Start under test.
    trace.take();
    auto answer = probe.Start(Context::Background());
    EXPECT_EQ(answer ? kOk : answer.error().what(), c.want) << c.name;
    EXPECT_EQ(trace.take(), c.trace) << c.name;
  }
}

// Serialized kinds run SetConfig, Start and Stop one at a time: a Stop called
// while OnStart runs waits for it.
TEST(LifecycleComponent, SerializedCallsRunOneAtATime) {
  class Slow final : public LifecycleComponent {
   public:
    Slow() : LifecycleComponent("slow", LifecycleOptions().Serialized()) {}
    // The flags are atomic because the start thread, the stop thread and the test thread use them
    // without a common lock.
    std::atomic<bool> in_start{false};
    std::atomic<bool> release{false};
    std::atomic<bool> overlapped{false};

   private:
    Status OnConfigure(const ComponentConfig&) override { return Ok(); }
    Status OnStart(const Context&) override {
      // Tells the test that the start is now inside the hook and so holds the lock that serializes
      // the calls.
      in_start = true;
      while (!release.load()) {
        std::this_thread::yield();
      }
      // Cleared before the hook returns, while the lock is still held, so an OnStop that waited
      // its turn reads false.
      in_start = false;
      return Ok();
    }
    // Once true it stays true, so an overlap seen here cannot be wiped out by a later call.
    void OnStop() override { overlapped = overlapped.load() || in_start.load(); }
  };
  Slow slow;
  ASSERT_TRUE(slow.SetConfig(Config("slow", nlohmann::json::object())));
  std::thread starter([&] { EXPECT_TRUE(slow.Start(Context::Background())); });
  // Without this wait the stop could run before the start and be refused, and the test would say
  // nothing about waiting.
  while (!slow.in_start.load()) {
    std::this_thread::yield();
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(slow.Stop());
    stopped = true;
  });
  // The stop cannot get past the lock while the start holds it; it would
  // otherwise find the component starting and stop it at once.
  for (int i = 0; i < 1000 && !stopped.load(); ++i) {
    std::this_thread::yield();
  }
  // Must not be an ASSERT: leaving the function here would destroy two threads that are not
  // joined, which ends the process.
  EXPECT_FALSE(stopped.load());
  // Has to come before the joins, since the start spins until it is released and the stop waits
  // for the start.
  slow.release = true;
  starter.join();
  stopper.join();
  EXPECT_FALSE(slow.overlapped.load());
  EXPECT_EQ(slow.State(), ComponentStopped);
}

TEST(DefaultComponent, SetStateCallbacks) {
  Bare c;
  c.SetComponentID("files");
  c.SetInstanceName("files-2");

  int first = 0;
  int second = 0;
  int other = 0;
  c.RegisterStateCB("k", [&](const ComponentUID&, ComponentState) { ++first; });
  c.RegisterStateCB("k", [&](const ComponentUID&, ComponentState) { ++second; });  // replaces the first
  c.RegisterStateCB("other", [&](const ComponentUID& uid, ComponentState s) {
    EXPECT_EQ(uid, (ComponentUID{"files", "files-2"}));
    EXPECT_EQ(s, ComponentStarting);
    ++other;
  });
  c.RegisterStateCB("empty", nullptr);  // absent callbacks are skipped

  c.SetState(ComponentStopped);  // the current state: nobody is called
  // A new component is already stopped, so setting that state again is no change.
  EXPECT_EQ(first + second + other, 0);

  c.SetState(ComponentStarting);
  // The second registration under the key "k" took the place of the first, so the first callback
  // is never run.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 1);

  c.SetState(ComponentStarting);
  EXPECT_EQ(second, 1);
}

TEST(DefaultComponent, NamesAndDefaulting) {
  Bare c;
  c.SetComponentID("files");
  // GetInstanceName only reads, whereas InstanceName on the next line fills in the kind when the
  // name is empty. Swapping the two lines would hide the difference.
  EXPECT_EQ(c.GetInstanceName(), "");
  EXPECT_EQ(c.InstanceName(), "files");
  EXPECT_EQ(c.GetInstanceName(), "files");  // the default was stored
  EXPECT_EQ(c.GetUID(), (ComponentUID{"files", "files"}));
  EXPECT_EQ(UID(c), (ComponentUID{"files", "files"}));

  c.SetInstanceName("files-2");
  // Naming the instance leaves the kind alone; both accessors still give it.
  EXPECT_EQ(c.ComponentID(), "files");
  EXPECT_EQ(c.GetComponentID(), "files");
  EXPECT_EQ(c.GetUID().Str(), "files:files-2");
}

TEST(ComponentUID, Forms) {
  const ComponentUID uid{"files", "files-2"};
  EXPECT_EQ(uid.Str(), "files:files-2");
  // The address is built from the instance name, without the kind.
  EXPECT_EQ(uid.Addr(), "/files-2");
}

TEST(FirstGenerationComponentConfig, ConfigName) {
  struct Case {
    nlohmann::json settings;
    std::string want_name;
  };
  const Case cases[] = {
      {{{"name", 42}}, "files"},
      {{{"name", "files-2"}}, "files-2"},
      {nlohmann::json::object(), "files"},
      {{{"name", nullptr}}, "files"},
  };
  // A name that is a number, null or absent falls back to the ID; only the text "files-2" is
  // taken.
  for (const auto& c : cases) {
    auto [kind, name] = Config("files", c.settings).ConfigName();
    EXPECT_EQ(kind, "files");
    EXPECT_EQ(name, c.want_name) << c.settings.dump();
  }
  // Here the Settings pointer itself is null, which the helper Config cannot produce, and the ID
  // is used again.
  ComponentConfig none;
  none.ID = "files";
  EXPECT_EQ(none.ConfigName().second, "files");
}

// Has no UID but a String method, which the label helper uses instead.
struct Named {
  std::string String() const { return "named-thing"; }
};
// Offers neither a UID nor a String method, so its label is the empty string.
struct Plain {};

TEST(ExtractUIDLabel, Kinds) {
  auto c = std::make_shared<Bare>();
  c->SetComponentID("files");
  c->SetInstanceName("files-2");
  EXPECT_EQ(ExtractUIDLabel(*c), "files:files-2");
  EXPECT_EQ(ExtractUIDLabel(c), "files:files-2");
  // Through a pointer to the base interface the label is the same as through the concrete type.
  std::shared_ptr<Component> as_component = c;
  EXPECT_EQ(ExtractUIDLabel(as_component), "files:files-2");
  EXPECT_EQ(ExtractUIDLabel(Named{}), "named-thing");
  EXPECT_EQ(ExtractUIDLabel(Plain{}), "");
  EXPECT_EQ(ExtractUIDLabel(42), "");
  // A null pointer gives an empty label and is not followed.
  std::shared_ptr<Component> null_component;
  EXPECT_EQ(ExtractUIDLabel(null_component), "");
}

}  // namespace
}  // namespace tarvo::types::v1
