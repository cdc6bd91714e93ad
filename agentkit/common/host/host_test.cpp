#include "agentkit/common/host/host.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/common/host/launch.h"
#include "agentkit/proto/logspb/logs.h"
#include "corelib-shared/logging/memory_output.h"
#include "internal/shared/process/process_testing.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::pluginhost {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Handshake, LinesAndRefusals) {
  const struct {
    const char* line;
    const char* network;  // empty: refused
    const char* error;
  } cases[] = {
      {"1|1|unix|/tmp/p.sock|grpc", "unix", ""},
      {"  1|1|tcp|127.0.0.1:1234|grpc \n", "tcp", ""},
      {"1|1|unix|/tmp/p.sock", "", "Unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
      {"1|1|unix", "", "Unrecognized remote plugin message: 1|1|unix"},
      {"x|1|unix|/a|grpc", "", "Error parsing core protocol version: parsing \"x\": invalid syntax"},
      {"2|1|unix|/a|grpc", "", "Incompatible core API version with plugin. Plugin version: 2, Core version: 1"},
      {"1|3|unix|/a|grpc", "", "Incompatible API version with plugin. Plugin version: 3, Client versions: [1]"},
      {"1|1|pigeon|/a|grpc", "", "Unknown address type: pigeon"},
      {"1|1|unix|/a|netrpc", "", "Unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseHandshake(c.line);
    if (*c.network != '\0') {
      ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().what();
      EXPECT_EQ(parsed->Network, c.network);
    } else {
      ASSERT_FALSE(parsed) << c.line;
      EXPECT_EQ(parsed.error().what(), std::string(c.error)) << c.line;
    }
  }
}

TEST(StderrLines, FormsAndLevels) {
  std::vector<json> written;
  const pluginlogger::HostLogger log([&](std::string_view line) { written.push_back(json::parse(line)); });
  const struct {
    std::string line;
    const char* level;
    const char* message;
  } cases[] = {
      {R"({"@level":"warn","@message":"m","@timestamp":"2024-01-02T03:04:05.000006Z","k":1})", "warn", "m"},
      {R"({"@level":"loud","@message":"m"})", "debug", R"({"@level":"loud","@message":"m"})"},
      {R"({"@level":"info","@message":5})", "debug", R"({"@level":"info","@message":5})"},
      {"[ERROR] it broke", "error", "[ERROR] it broke"},
      {"[TRACE] detail", "trace", "[TRACE] detail"},
      {"just text", "debug", "just text"},
      {"{not json", "debug", "{not json"},
  };
  for (const auto& c : cases) {
    written.clear();
    LogStderrLine(log, c.line);
    ASSERT_EQ(written.size(), 1u) << c.line;
    EXPECT_EQ(written[0]["@level"], c.level) << c.line;
    EXPECT_EQ(written[0]["@message"], c.message) << c.line;
  }
  written.clear();
  LogStderrLine(log, cases[0].line);
  EXPECT_EQ(written[0]["k"], 1);
  EXPECT_THAT(written[0]["timestamp"].get<std::string>(), StartsWith("2024-01-02T"));
  EXPECT_FALSE(written[0].contains("@timestamp"));
}

TEST(PluginLogLevel, FromTheEnvironmentEntries) {
  using logging::Severity;
  const struct {
    std::vector<std::string> env;
    Severity level;
  } cases[] = {
      {{}, Severity::kWarn},
      {{"TARVO_PLUGIN_LOG_LEVEL=debug"}, Severity::kDebug},
      {{"TARVO_PLUGIN_LOG_LEVEL=9"}, Severity::kInfo},
      {{"TARVO_PLUGIN_LOG_LEVEL=-2"}, Severity::kPanic},
      {{"TARVO_PLUGIN_LOG_LEVEL= Trace "}, Severity::kTrace},
      {{"TARVO_PLUGIN_LOG_LEVEL=a=b"}, Severity::kWarn},
      {{"TARVO_PLUGIN_LOG_LEVEL=bogus"}, Severity::kWarn},
      {{"TARVO_PLUGIN_LOG_LEVEL=error", "OTHER=1", "TARVO_PLUGIN_LOG_LEVEL=5"}, Severity::kDebug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PluginLogLevel(Severity::kWarn, c.env), c.level) << ::testing::PrintToString(c.env);
  }
}

// Launches of the test plug-in, with everything a launch may leave behind
// looked at: children, zombies, threads, descriptors and socket directories.
class Launches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent's own environment wins over the entries: the mode must not
    // be in it.
    ASSERT_EQ(unsetenv("TEST_PLUGIN_MODE"), 0);
    out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
  }

  Result<PluginLaunch> Launch(const std::string& mode, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return GetPluginClient(TARVO_TEST_PLUGIN_PROGRAM, log_, {"TEST_PLUGIN_MODE=" + mode},
                           {.StartTimeout = timeout, .TempDir = tmp_.path()});
  }
  bool NoSocketDirectories() {
    return std::filesystem::is_empty(tmp_.path());
  }
  std::size_t Lines(std::string_view text) { return out_->count(text); }

  tarvo::testing::TempDir tmp_;
  std::shared_ptr<logging::MemoryOutput> out_;
  logging::Logger log_;
};

TEST_F(Launches, RefusedStartsLeaveNothingBehind) {
  // One launch first, so that gRPC's lazily made threads are in the
  // baseline.
  {
    auto warm = Launch("");
    ASSERT_TRUE(warm) << warm.error().what();
    warm->Kill();
  }
  const auto baseline = tarvo::testing::ProcessResources::Now();
  const struct {
    const char* mode;
    const char* error;
  } cases[] = {
      {"exit-before-handshake", "could not connect to the plugin client: plugin exited before we could connect"},
      {"handshake=1|1|pigeon|/x|grpc", "could not connect to the plugin client: Unknown address type: pigeon"},
      {"handshake=1|1|unix|/x", "could not connect to the plugin client: Unsupported plugin protocol \"netrpc\""},
      {"hang", "could not connect to the plugin client: timeout while waiting for plugin to start"},
  };
  for (const auto& c : cases) {
    const auto launched = Launch(c.mode, std::chrono::milliseconds(1500));
    ASSERT_FALSE(launched) << c.mode;
    EXPECT_THAT(launched.error().what(), StartsWith(c.error)) << c.mode;
    EXPECT_TRUE(process::testing::Children().empty()) << c.mode << ": no process left";
    EXPECT_TRUE(process::testing::Zombies().empty()) << c.mode;
    EXPECT_TRUE(NoSocketDirectories()) << c.mode;
  }
  EXPECT_EQ(Lines("could not connect to client"), 4u);
  const auto diagnostics = tarvo::testing::LogEntriesWith(*out_, "could not connect to client");
  EXPECT_THAT(diagnostics[1]["pluginDiagnostics"].get<std::string>(), HasSubstr("json warning | "))
      << "the plug-in's console before the refusal";
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST_F(Launches, EnvironmentOrderAndCookie) {
  const std::string script = tmp_.path() + "/../env-plugin-" + std::to_string(getpid());
  const std::string dump = script + ".env";
  tarvo::testing::WriteFile(script, "#!/bin/sh\nenv > '" + dump + "'\n");
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  const auto launched = GetPluginClient(script, log_, {"PATH=/nowhere", "TARVO_TEST_ONLY_HERE=8080"},
                                        {.StartTimeout = std::chrono::seconds(20), .TempDir = tmp_.path()});
  ASSERT_FALSE(launched);
  EXPECT_THAT(launched.error().what(), HasSubstr("plugin exited before we could connect"));
  const std::string env = tarvo::testing::ReadFile(dump);
  EXPECT_THAT(env, HasSubstr("\nTARVO_TEST_ONLY_HERE=8080\n"));
  EXPECT_THAT(env, HasSubstr("\nPATH=" + std::string(std::getenv("PATH")) + "\n")) << "the agent's own value counts";
  EXPECT_THAT(env, HasSubstr(std::string(kCookieKey) + "=" + std::string(kCookieValue)));
  EXPECT_THAT(env, HasSubstr("PLUGIN_MIN_PORT=10000\n"));
  EXPECT_THAT(env, HasSubstr("PLUGIN_MAX_PORT=25000\n"));
  EXPECT_THAT(env, HasSubstr("PLUGIN_PROTOCOL_VERSIONS=1\n"));
  std::filesystem::remove(script);
  std::filesystem::remove(dump);
}

TEST_F(Launches, BrokeredLogServiceStderrAndGracefulStop) {
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (const char* mode : {"", "no-stdio"}) {
    auto launched = Launch(mode);
    ASSERT_TRUE(launched) << launched.error().what();
    const auto dir = launched->host->SocketDir();
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the brokered sockets are the agent's alone";
    auto logging_server = logspb::RegisterLoggingServerWithBroker(log_.with({{"component", "plugin-wrapper:t"}}),
                                                                  *launched->host);
    const Context ctx;
    ASSERT_TRUE(launched->client->PassLoggingBrokerID(ctx, logging_server.broker_id));
    ASSERT_TRUE(launched->client->Start(ctx));
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return Lines("test plugin started") == 1; }));
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return Lines("plain console line") == 1; }));
    const auto warning = tarvo::testing::LogEntriesWith(*out_, "json warning");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0]["level"], "warn");
    EXPECT_EQ(warning[0]["k"], "v");
    EXPECT_EQ(tarvo::testing::LogEntriesWith(*out_, "[ERROR] prefixed error line")[0]["level"], "error");
    const auto record = tarvo::testing::LogEntriesWith(*out_, "test plugin started");
    EXPECT_EQ(record[0]["answer"], 42);
    const auto started = std::chrono::steady_clock::now();
    launched->Kill();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(Lines("plugin failed to exit gracefully"), 0u);
    EXPECT_TRUE(launched->client->Exited());
    EXPECT_FALSE(std::filesystem::exists(dir));
    logging_server.server->Shutdown(std::chrono::system_clock::now());
    out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
  }
  EXPECT_TRUE(process::testing::Children().empty());
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST_F(Launches, APluginThatIgnoresShutdownIsKilled) {
  auto launched = Launch("linger");
  ASSERT_TRUE(launched) << launched.error().what();
  launched->Kill();
  EXPECT_EQ(Lines("plugin failed to exit gracefully"), 1u);
  EXPECT_TRUE(process::testing::Children().empty());
  EXPECT_TRUE(process::testing::Zombies().empty());
}

TEST_F(Launches, AnOverlongStandardErrorLineComesInPiecesAtDebug) {
  auto launched = Launch("big-object");
  ASSERT_TRUE(launched) << launched.error().what();
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Lines("after the big object") == 1; }));
  // 40 KiB in pieces of at most kMaxLine bytes, none of them dropped.
  const std::string piece(1024, 'x');
  std::size_t pieces = 0;
  for (const auto& entry : tarvo::testing::LogEntries(*out_)) {
    if (entry.value("msg", "").find(piece) != std::string::npos) {
      EXPECT_EQ(entry["level"], "debug");
      EXPECT_LE(entry["msg"].get<std::string>().size(), kMaxLine);
      ++pieces;
    }
  }
  EXPECT_EQ(pieces, (40 * 1024 + kMaxLine - 1) / kMaxLine);
  EXPECT_EQ(Lines("dropped plugin log output"), 0u);
  launched->Kill();
}

}  // namespace
}  // namespace tarvo::pluginhost
