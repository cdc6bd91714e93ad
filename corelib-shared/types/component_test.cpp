#include "corelib-shared/types/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::types::v1 {
namespace {

// A first-generation component on the shared lifecycle rules (CheckConfigurable,
// BeginStart, BeginStop). Its start-up step can be made to fail.
class TinyComponent : public DefaultComponent, public Configurable {
 public:
  Status SetConfig(const ComponentConfig& config) override {
    if (auto configurable = CheckConfigurable(); !configurable) {
      return configurable;
    }
    configured_ = false;
    auto [kind, name] = config.ConfigName();
    SetComponentID(kind);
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
    auto begin = BeginStart(configured_);
    if (!begin || !*begin) {
      return begin ? Ok() : Fail(begin.error());
    }
    if (fail_start) {
      SetState(ComponentFailed);
      return Fail("failed to open device");
    }
    std::tie(work_ctx_, cancel_) = WithCancel(ctx);
    SetState(ComponentStarted);
    return Ok();
  }

  Status Stop() override {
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
  bool configured_ = false;
  CancelFunc cancel_;
};

// DefaultComponent alone, for its own operations.
class Bare : public DefaultComponent {
 public:
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
};

ComponentConfig Config(std::string id, nlohmann::json settings) {
  ComponentConfig c;
  c.ID = std::move(id);
  c.Enabled = true;
  c.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return c;
}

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
  EXPECT_TRUE(c.work_ctx_.done());

  const std::vector<ComponentState> want = {ComponentFailed, ComponentStarting, ComponentStarted, ComponentStopping,
                                            ComponentStopped};
  ASSERT_EQ(changes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(changes[i].state, want[i]) << i;
  }
  // The first change came before configuration: no kind, no name yet.
  EXPECT_EQ(changes[0].uid, (ComponentUID{"", ""}));
  EXPECT_EQ(changes[1].uid, (ComponentUID{"files", "files-2"}));
}

TEST(FirstGenerationComponent, StartWhileStartingSucceedsAndStopWhileStopping) {
  TinyComponent c;
  ASSERT_TRUE(c.SetConfig(Config("files", nlohmann::json::object())));
  c.SetState(ComponentStarting);
  EXPECT_TRUE(c.Start(Context::Background()));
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
      t.join();
    }
    return went.load();
  };
  for (int round = 0; round < 20; ++round) {
    Bare c;
    ASSERT_EQ(race([&] {
                auto begin = c.BeginStart(true);
                return begin && *begin;
              }),
              1)
        << round;
    ASSERT_EQ(c.State(), ComponentStarting);
    ASSERT_EQ(race([&] { return static_cast<bool>(c.BeginStop()); }), 1) << round;
    ASSERT_EQ(c.State(), ComponentStopping);
  }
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
  EXPECT_EQ(first + second + other, 0);

  c.SetState(ComponentStarting);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 1);

  c.SetState(ComponentStarting);
  EXPECT_EQ(second, 1);
}

TEST(DefaultComponent, NamesAndDefaulting) {
  Bare c;
  c.SetComponentID("files");
  EXPECT_EQ(c.GetInstanceName(), "");
  EXPECT_EQ(c.InstanceName(), "files");
  EXPECT_EQ(c.GetInstanceName(), "files");  // the default was stored
  EXPECT_EQ(c.GetUID(), (ComponentUID{"files", "files"}));
  EXPECT_EQ(UID(c), (ComponentUID{"files", "files"}));

  c.SetInstanceName("files-2");
  EXPECT_EQ(c.ComponentID(), "files");
  EXPECT_EQ(c.GetComponentID(), "files");
  EXPECT_EQ(c.GetUID().Str(), "files:files-2");
}

TEST(ComponentUID, Forms) {
  const ComponentUID uid{"files", "files-2"};
  EXPECT_EQ(uid.Str(), "files:files-2");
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
  for (const auto& c : cases) {
    auto [kind, name] = Config("files", c.settings).ConfigName();
    EXPECT_EQ(kind, "files");
    EXPECT_EQ(name, c.want_name) << c.settings.dump();
  }
  ComponentConfig none;
  none.ID = "files";
  EXPECT_EQ(none.ConfigName().second, "files");
}

struct Named {
  std::string String() const { return "named-thing"; }
};
struct Plain {};

TEST(ExtractUIDLabel, Kinds) {
  auto c = std::make_shared<Bare>();
  c->SetComponentID("files");
  c->SetInstanceName("files-2");
  EXPECT_EQ(ExtractUIDLabel(*c), "files:files-2");
  EXPECT_EQ(ExtractUIDLabel(c), "files:files-2");
  std::shared_ptr<Component> as_component = c;
  EXPECT_EQ(ExtractUIDLabel(as_component), "files:files-2");
  EXPECT_EQ(ExtractUIDLabel(Named{}), "named-thing");
  EXPECT_EQ(ExtractUIDLabel(Plain{}), "");
  EXPECT_EQ(ExtractUIDLabel(42), "");
  std::shared_ptr<Component> null_component;
  EXPECT_EQ(ExtractUIDLabel(null_component), "");
}

}  // namespace
}  // namespace tarvo::types::v1
