// The plug-in component outside the agent: its settings, its answers while
// no plug-in runs, launch failures, and the source-definition callbacks
// kept while no plug-in runs, registered at its start and told at its stop
// that the definitions are gone.
#include "internal/components/int/plugin/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "internal/shared/process/process_testing.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::plugin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The 20 s default leaves a real plug-in time to start; a test that expects the launch to fail on
// the time-out or the handshake passes a shorter one.
std::shared_ptr<C> Component(std::chrono::milliseconds start_timeout = std::chrono::seconds(20)) {
  PluginOptions options;
  options.launch.StartTimeout = start_timeout;
  return std::make_shared<C>(options);
}

// The launch fails because the path does not exist, yet the entries can be read afterwards: they
// are taken from the settings even when no process comes up.
TEST(PluginComponent, EnvironmentEntriesInTextForm) {
  auto out = std::make_shared<logging::MemoryOutput>();
  auto c = Component();
  c->SetLog(logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  const json settings = {{"name", "env"},
                         {"envVariables",
                          {{"BIG", 1000000}, {"PORT", 8080}, {"HALF", 0.5}, {"ON", true}, {"TEXT", "x y"},
                           {"LIST", {1, 2}}, {"NOTHING", nullptr}}}};
  const auto started = c->StartProcess(Context::Background(), "/nonexistent/plugin", types::ProcessConfig(settings));
  ASSERT_FALSE(started);
  // Numbers appear in their short floating form, so the integer 1000000 becomes 1e+06 while 8080
  // keeps its digits. Booleans become words, and a string is passed with its space and without
  // quotes. The order of the entries is left open.
  EXPECT_THAT(c->EnvVariables(),
              UnorderedElementsAre("BIG=1e+06", "PORT=8080", "HALF=0.5", "ON=true", "TEXT=x y"));
  // One warning each for LIST (an array) and NOTHING (null); neither gives an entry, and neither
  // keeps the other five from being taken.
  EXPECT_EQ(out->count("ignored unsupported value"), 2u);
  EXPECT_EQ(c->Key(), "plugin:env");
  EXPECT_EQ(RunningPlugin("plugin:env"), nullptr);
}

TEST(PluginComponent, LaunchFailuresAreReportedOnOneLineAndLeaveNothing) {
  const struct {
    json settings;
    const char* error;
  } cases[] = {
      {json::array(), "invalid config type"},
      {{{"name", "missing"}}, "failed to start plugin /nonexistent/plugin: could not connect to the plugin client: "},
  };
  // Each case gets a component of its own, so that nothing from the first refusal can shape the
  // second. The array is refused for its type, with an error that does not begin with the path.
  for (const auto& c : cases) {
    auto component = Component();
    const auto started =
        component->StartProcess(Context::Background(), "/nonexistent/plugin", types::ProcessConfig(c.settings));
    ASSERT_FALSE(started) << c.settings;
    // Only the beginning is compared, since the second message goes on with the cause of the
    // failed connection.
    EXPECT_THAT(started.error().what(), ::testing::StartsWith(c.error));
  }
  // A plug-in that closes its output without a handshake: the two-line
  // refusal comes on one line.
  auto component = Component(std::chrono::milliseconds(300));
  const auto started = component->StartProcess(
      Context::Background(), TARVO_TEST_PLUGIN_PROGRAM,
      types::ProcessConfig(json{{"name", "quiet"}, {"envVariables", {{"TEST_PLUGIN_MODE", "close-stdout"}}}}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), std::string("failed to start plugin ") + TARVO_TEST_PLUGIN_PROGRAM +
                                        ": could not connect to the plugin client: Unrecognized remote plugin "
                                        "message: Failed to read any lines from plugin's stdout");
  // A failed launch must not hold its key, or a later start under the same name would be refused
  // as already running.
  EXPECT_EQ(RunningPlugin("plugin:quiet"), nullptr);
  // Checked without waiting: the process that was started has to be gone by the time StartProcess
  // returns its error.
  EXPECT_TRUE(process::testing::Children().empty());
}

TEST(PluginComponent, AnswersWhileNoPluginRuns) {
  auto c = Component();
  EXPECT_EQ(c->State(), types::v1::ComponentFailed);
  EXPECT_EQ(c->InstanceName(), "plugin");
  EXPECT_EQ(c->Key(), "plugin:plugin") << "an unnamed component takes the kind as its name";
  // The four calls run in this order on the same component while the array is built, so each
  // refusal must also leave the component fit for the next call. HandleControl gets a null message
  // and a null callback, so the refusal has to come before either is used.
  const struct {
    Status status;
    const char* error;
  } cases[] = {
      {c->SetConfig({}), "failed to configure plugin since the plugin has not started"},
      {c->Subscribe("counter"), "failed to subscribe since the plugin has not started"},
      {c->HandleControl(nullptr, nullptr), "failed to handle control since the plugin has not started"},
      {c->Start(Context::Background()), "failed to start the plugin since the plugin binary has not started"},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.status) << k.error;
    EXPECT_EQ(k.status.error().what(), std::string(k.error));
  }
  const auto call = c->HandleCall(Context::Background(), nullptr);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().what(), std::string("failed to handle the call since the plugin has not started"));
  // These queries have no error to return; with no plug-in to ask, they answer with an empty map
  // and with no value.
  EXPECT_TRUE(c->GetSourceDefinitions({}).empty());
  EXPECT_FALSE(c->GetCallableDefinition("echo").has_value());
}

TEST(PluginComponent, SourceCallbacksKeptWhileNoPluginRunsRegisteredAtStartAndToldGoneAtStop) {
  struct Call {
    std::string key;
    std::string root;
    // No value means the definitions are gone, which is different from an empty map.
    std::optional<types::SourceDefinitionMap> definitions;
  };
  // Shared with the listener, which holds its own reference, so a late callback still finds the
  // channel.
  auto calls = std::make_shared<core::Channel<Call>>();
  const auto listener = [calls](const std::string& key, const std::string& root,
                                const std::optional<types::SourceDefinitionMap>& definitions) {
    (void)calls->try_send({key, root, definitions});
  };
  auto c = Component();
  // Registered before any process exists, so the component has to keep the listener itself and
  // pass it on when the plug-in starts.
  c->RegisterSourceDefinitionsCB("kept", {}, listener);
  c->RegisterSourceDefinitionsCB("dropped", {}, listener);
  c->RegisterSourceDefinitionsCB("dropped", {}, nullptr);  // no callback: the pending entry goes
  ASSERT_TRUE(c->StartProcess(Context::Background(), TARVO_TEST_PLUGIN_PROGRAM,
                              types::ProcessConfig(json{{"name", "defs"}})));
  // One 10 s limit covers both waits below, so a callback that never comes fails the test and does
  // not hang it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  const auto registered = calls->receive(ctx);
  ASSERT_TRUE(registered.has_value()) << "the plug-in reported its sources to the pending callback";
  EXPECT_EQ(registered->key, "kept");
  EXPECT_EQ(registered->root, "defs");
  ASSERT_TRUE(registered->definitions.has_value());
  EXPECT_TRUE(registered->definitions->contains("counter"));

  // The stop itself produces the second message, the one without definitions, to the listener that
  // had been registered with the plug-in.
  ASSERT_TRUE(c->StopProcess());
  const auto gone = calls->receive(ctx);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->key, "kept");
  EXPECT_FALSE(gone->definitions.has_value()) << "told that the definitions are gone";
  // Exactly two messages are expected, both for "kept"; a third would mean that "dropped" was
  // registered or told of the stop.
  EXPECT_FALSE(calls->try_receive().has_value()) << "the dropped registration never ran";
  EXPECT_EQ(RunningPlugin("plugin:defs"), nullptr);
  EXPECT_TRUE(process::testing::Children().empty());
}

TEST(PluginComponent, APluginThatDoesNotAnswerCostsTheOperationTimeOut) {
  auto out = std::make_shared<logging::MemoryOutput>();
  auto c = Component();
  c->SetLog(logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  const json settings = {{"name", "slow"},
                         {"operationTimeout", "250ms"},
                         {"envVariables", {{"TEST_PLUGIN_MODE", "hang-subscribe"}}}};
  // The process has to run before SetConfig, which is refused while there is no plug-in.
  ASSERT_TRUE(c->StartProcess(Context::Background(), TARVO_TEST_PLUGIN_PROGRAM, types::ProcessConfig(settings)));
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const json>(settings);
  ASSERT_TRUE(c->SetConfig(config));
  EXPECT_EQ(c->OperationTimeout(), std::chrono::milliseconds(250));

  const auto started = std::chrono::steady_clock::now();
  const auto subscribed = c->Subscribe("counter");
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().what(), std::string("plugin timed out while handling subscribe"));
  // Unsubscribe returns nothing, so its time-out can be seen only in the log.
  c->Unsubscribe("counter");
  EXPECT_EQ(out->count("plugin timed out while handling unsubscribe"), 1u);
  // Two calls at 250 ms each come to about 0.5 s. Had the setting been ignored, the default of 5 s
  // would be used up by the first call alone and the check would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "not the plug-in's 10 s";

  // A bad time-out text: a warning and the default.
  config.Settings = std::make_shared<const json>(json{{"name", "slow"}, {"operationTimeout", "soon"}});
  // The bad text does not make the configuration fail, and the earlier 250 ms does not survive it:
  // the value goes back to 5 s.
  ASSERT_TRUE(c->SetConfig(config));
  EXPECT_EQ(c->OperationTimeout(), kDefaultOperationTimeout);
  EXPECT_EQ(out->count("invalid operationTimeout format; using default"), 1u);
  // The stop has to succeed although the plug-in may still be busy with the calls that timed out.
  ASSERT_TRUE(c->StopProcess());
  EXPECT_TRUE(process::testing::Children().empty());
}

}  // namespace
}  // namespace tarvo::kinds::plugin
