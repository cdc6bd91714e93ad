// The capture services of the host diagnostics component end to end on the
// agent harness: the calls go through the registry's callables as the inward
// service router makes them, the CPU profiler is the process's real one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/diagnostics/cpu_profiler.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/server.h"
#include "corelib/diagnostics/stacks.h"
#include "corelib/strings/strings.h"
#include "internal/shared/panicwatcher/panicwatcher.h"
#include "testing/agent_harness.h"
#include "testing/support/child_agent.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::diag_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

constexpr const char* kCpu = "host/diagnostics/captureCPUProfile";

// Gives each test a new agent with the diagnostics component running and the real profiler
// installed. The profiler belongs to the process, so it is taken out again after each test.
class DiagHostCaptures : public ::testing::Test {
 protected:
  // The order matters: the profiler is in place before the agent can serve a capture, and the
  // component is waited for before its services are called.
  void SetUp() override {
    diagnostics::InstallCpuProfiler();
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    ASSERT_TRUE(agent_->PushSettings({{{"id", "diag-host"}, {"enabled", true}, {"settings", json::object()}}}).has_value());
    ASSERT_TRUE(agent_->WaitForState("diag-host:diagnostics", "running"));
    // The capture services go in after the manager reports it running.
    ASSERT_TRUE(Eventually([&] {
      // Asks for the panic trace because addCaptureServices registers that service last: once it
      // answers, the other captures are registered too. Failed attempts are simply repeated.
      auto r = agent_->Call("diagnostics", "host/diagnostics/getLastPanicTrace", "", 1s);
      return r && !r->empty() && r->back().Status == types::CallableStatusSuccess;
    }));
  }
  void TearDown() override {
    // The agent goes first, so that no capture of its component is still using the profiler when
    // that is removed. Resetting is also fine when SetUp stopped before there was an agent.
    agent_.reset();
    diagnostics::SetCpuProfiler(nullptr);
  }

  // A failed call is recorded as a test failure and returned as an empty list, so tests check for
  // emptiness before they use front or back.
  std::vector<types::CallableResponse> Call(const std::string& service, const std::string& payload,
                                            std::chrono::milliseconds within = kTestWait) {
    auto responses = agent_->Call("diagnostics", service, payload, within);
    EXPECT_TRUE(responses.has_value()) << service << ": " << (responses ? "" : responses.error().what());
    return responses.value_or(std::vector<types::CallableResponse>{});
  }
  // Every response of a started call until the callee closes it.
  static std::vector<types::CallableResponse> Drain(AgentHarness::OpenCall& call, std::chrono::milliseconds within) {
    std::vector<types::CallableResponse> out;
    // One deadline for the whole series, not a new one for each response.
    auto [deadline, cancel] = WithTimeout(Context::Background(), within);
    // Ends when the queue is closed or the deadline passes; the two look the same to the caller,
    // who has to judge by the last response.
    while (auto response = call.queue->receive(deadline)) {
      out.push_back(std::move(*response));
    }
    call.end();
    return out;
  }
  // Keeps the order of the responses, so back() of the result is the latest one with that status.
  static std::vector<types::CallableResponse> Of(const std::vector<types::CallableResponse>& all,
                                                 types::CallableResultStatus status) {
    std::vector<types::CallableResponse> out;
    for (const auto& r : all) {
      if (r.Status == status) {
        out.push_back(r);
      }
    }
    return out;
  }
  // Text for failure messages; the check for emptiness keeps back() off an empty list.
  static std::string Last(const std::vector<types::CallableResponse>& all) {
    return all.empty() ? "(no response)" : all.back().Msg;
  }

  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(DiagHostCaptures, StackTraceIsOneProgressThenOneStringPerThread) {
  // Threads may start or end around the call, so the count is taken on both sides and the number
  // of blocks has to lie between the two. With 20 before and 22 after, 20 to 22 results pass.
  const std::size_t before = diagnostics::ThreadCount();
  const auto responses = Call("host/diagnostics/captureStackTrace", "");
  const std::size_t after = diagnostics::ThreadCount();
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.front().Status, types::CallableStatusProgress);
  EXPECT_TRUE(responses.front().Msg.starts_with("processing ")) << responses.front().Msg;
  EXPECT_TRUE(responses.front().Msg.ends_with(" bytes (max 524288)")) << responses.front().Msg;
  const auto results = Of(responses, types::CallableStatusSuccess);
  // One response is the progress message, and all the others have to be results; a failure among
  // them would break the sum.
  EXPECT_EQ(results.size() + 1, responses.size()) << "a progress response and results only";
  EXPECT_GE(results.size(), std::min(before, after));
  EXPECT_LE(results.size(), std::max(before, after));
  for (const auto& r : results) {
    // Each payload is a JSON document of its own that holds one string.
    const json block = json::parse(r.Payload);
    ASSERT_TRUE(block.is_string()) << r.Payload;
    EXPECT_TRUE(block.get<std::string>().starts_with("thread ")) << r.Payload;
  }
}

// Overlaps two captures in one component: the second has to be refused by the lock while the first
// runs on to a full result.
TEST_F(DiagHostCaptures, CpuProfileAnswersWithTopAndRawAndASecondOneFailsAtOnce) {
  auto first = agent_->StartCall("diagnostics", kCpu, R"({"duration":"2s"})");
  ASSERT_TRUE(first.has_value()) << first.error().what();
  const auto started = std::chrono::steady_clock::now();
  // Without this wait the second call could reach the lock before the first and be the one that
  // succeeds.
  ASSERT_TRUE(Eventually([] { return diagnostics::CpuProfilerRunning(); }));
  const auto second = Call(kCpu, R"({"duration":"2s"})");
  // The refusal is the only response, since no progress message starts before the lock is held.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.back().Status, types::CallableStatusFailed);
  EXPECT_EQ(second.back().Msg, "CPU profiling already in progress");

  const auto responses = Drain(*first, 30s);
  // The clock was started after the call, so a little of the 2 s may already have passed; 1900 ms
  // leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  ASSERT_FALSE(responses.empty());
  ASSERT_EQ(responses.back().Status, types::CallableStatusSuccess) << Last(responses);
  const auto progress = Of(responses, types::CallableStatusProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().Msg, "processing results...");
  // Looks at all progress messages but the last. Writing i + 1 < size avoids subtracting from an
  // unsigned size.
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_TRUE(progress[i].Msg.starts_with("collecting data")) << progress[i].Msg;
  }
  const json payload = json::parse(responses.back().Payload);
  const json& top = payload.at("top");
  ASSERT_TRUE(top.is_array());
  EXPECT_LE(top.size(), 10u);
  for (std::size_t i = 0; i + 1 < top.size(); ++i) {
    // The entries are sorted by falling share; equal neighbours are allowed.
    EXPECT_GE(top[i].at("percent").get<double>(), top[i + 1].at("percent").get<double>()) << top.dump();
  }
  // The raw profile travels as Base64 inside the JSON, so it is decoded and then parsed to show
  // that it arrived whole.
  auto raw = strings::Base64Decode(payload.at("raw").get<std::string>());
  ASSERT_TRUE(raw.has_value());
  auto profile = diagnostics::ParseProfile(*raw);
  ASSERT_TRUE(profile.has_value()) << profile.error().what();
  EXPECT_FALSE(payload.contains("mem"));
}

TEST_F(DiagHostCaptures, UnreadableRequestsAndABusyProfilerFailWithTheirTexts) {
  struct Case {
    const char* payload;
    const char* prefix;
  };
  // The prefix shows which check refused the request: a number as duration fails as a request,
  // while "soon", an empty text and a missing key get as far as the duration parser.
  for (const Case& c : {Case{"{}", "failed to parse duration: "}, Case{R"({"duration":""})", "failed to parse duration: "},
                        Case{R"({"duration":"soon"})", "failed to parse duration: "},
                        Case{"not json", "failed to parse request: "}, Case{R"({"duration":5})", "failed to parse request: "},
                        Case{"[1]", "failed to parse request: "}}) {
    const auto responses = Call(kCpu, c.payload);
    // Exactly one response: the request is refused before any progress message is sent.
    ASSERT_EQ(responses.size(), 1u) << c.payload;
    EXPECT_EQ(responses.back().Status, types::CallableStatusFailed) << c.payload;
    EXPECT_TRUE(responses.back().Msg.starts_with(c.prefix)) << c.payload << " -> " << responses.back().Msg;
  }

  // The profiler is one for the process: the status component's capture
  // holds it, so this one cannot start, and says so.
  ASSERT_TRUE(Eventually([&] {
    // The capture used next belongs to another component, so that one has to answer before it can
    // be called.
    auto r = agent_->Call("tarvo", "agent/ping", "", 1s);
    return r && !r->empty() && r->back().Status == types::CallableStatusSuccess;
  }));
  // Holds the profiler of the process but not the lock of the diagnostics component. The next call
  // thus gets past the lock and fails at the profiler, with a different text.
  auto other = agent_->StartCall("tarvo", "agent/diagnostics/captureCPUProfile", R"({"duration":"30s"})");
  ASSERT_TRUE(other.has_value()) << other.error().what();
  ASSERT_TRUE(Eventually([] { return diagnostics::CpuProfilerRunning(); }));
  const auto refused = Call(kCpu, R"({"duration":"1s"})");
  // Does not ask for exactly one response, as a progress message may come before this failure.
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().Status, types::CallableStatusFailed);
  EXPECT_TRUE(refused.back().Msg.starts_with("failed to start CPU profiling: ")) << refused.back().Msg;
  // Ends the 30 s capture early; the wait after it makes sure the profiler is idle before the test
  // is over.
  other->end();
  EXPECT_TRUE(Eventually([] { return !diagnostics::CpuProfilerRunning(); }));
}

// Shows both effects of cancelling: the caller gets neither result nor failure, and a later
// profile can start without waiting for the 60 s to pass.
TEST_F(DiagHostCaptures, ACancelledProfileGetsNoAnswerAndFreesTheLockAtOnce) {
  auto call = agent_->StartCall("diagnostics", kCpu, R"({"duration":"60s"})");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  // The call is ended only once sampling has begun, so that the cancellation meets a running
  // profiler.
  ASSERT_TRUE(Eventually([] { return diagnostics::CpuProfilerRunning(); }));
  call->end();
  const auto responses = Drain(*call, kTestWait);
  // Compares the counts to show that nothing but progress came; no response at all passes as well.
  EXPECT_EQ(Of(responses, types::CallableStatusProgress).size(), responses.size()) << Last(responses);
  // The component writes this line after the profiler has returned, so the next check needs no
  // polling.
  EXPECT_TRUE(agent_->WaitForLogged({"cancelled CPU profiling"}));
  EXPECT_FALSE(diagnostics::CpuProfilerRunning());

  auto next = agent_->StartCall("diagnostics", kCpu, R"({"duration":"1s"})");
  ASSERT_TRUE(next.has_value()) << next.error().what();
  const auto answered = Drain(*next, 30s);
  ASSERT_FALSE(answered.empty());
  // A success here means that the cancelled call gave back profileLock_; otherwise this one would
  // have been refused.
  EXPECT_EQ(answered.back().Status, types::CallableStatusSuccess) << Last(answered);
}

// Unlike a CPU profile, a heap profile has nothing in "top" but carries the "mem" figures. An
// empty "top" is still an array and not null.
TEST_F(DiagHostCaptures, HeapProfileHasAnEmptyTopAndTheAllocatorFigures) {
  const auto responses = Call("host/diagnostics/captureHeapProfile", "");
  ASSERT_FALSE(responses.empty());
  ASSERT_EQ(responses.back().Status, types::CallableStatusSuccess) << Last(responses);
  const auto progress = Of(responses, types::CallableStatusProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(progress.back().Msg.starts_with("processing results")) << progress.back().Msg;
  const json payload = json::parse(responses.back().Payload);
  EXPECT_EQ(payload.at("top"), json::array());
  auto raw = strings::Base64Decode(payload.at("raw").get<std::string>());
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(diagnostics::ParseProfile(*raw).has_value());
  const json& mem = payload.at("mem");
  EXPECT_FALSE(mem.at("Allocator").get<std::string>().empty());
  // The figure has to be a JSON number without a sign, not a text.
  EXPECT_TRUE(mem.at("HeapInuse").is_number_unsigned());
}

// Both halves count: the status is success and the payload has no bytes, not even a JSON null.
TEST_F(DiagHostCaptures, NoPanicReportIsAnEmptyPayload) {
  const auto responses = Call("host/diagnostics/getLastPanicTrace", "");
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(responses.back().Payload, "");
  EXPECT_TRUE(Of(responses, types::CallableStatusFailed).empty());
}

}  // namespace
}  // namespace tarvo::kinds::diag_host

namespace tarvo::kinds::diag_host {
namespace {

// Run by ThePanicReportOfTheLastRunComesBack in a child process, with the
// watcher the program entry starts: "crash" dies of an uncaught exception
// once its watcher runs; "report" writes what "getLastPanicTrace" answers to
// its standard output.
TEST(DiagHostPanicChild, DISABLED_Run) {
  const char* dir = std::getenv("DIAG_PANIC_DIR");
  const char* mode = std::getenv("DIAG_PANIC_MODE");
  // Both variables come from the parent test. Started by hand without them, the child fails here
  // before it uses the directory.
  ASSERT_TRUE(dir != nullptr && mode != nullptr);
  // Runs in both modes with the same directory: in the first process it records the crash, in the
  // second it finds what the first one left.
  panicwatcher::StartPanicWatcher(logging::Root(), dir);
  if (std::string(mode) == "crash") {
    // An exception that leaves a thread's function ends the whole process through std::terminate,
    // so no test framework code gets to catch it. The join keeps the main thread waiting; the line
    // after it is reached only if the process survived.
    std::thread([] { throw std::runtime_error("the robot fell over"); }).join();
    FAIL() << "still alive";
  }
  auto started = AgentHarness::Start();
  ASSERT_TRUE(started.has_value()) << started.error().what();
  auto agent = std::move(*started);
  agent->RegisterIdentity("token-1");
  ASSERT_TRUE(agent->PushSettings({{{"id", "diag-host"}, {"enabled", true}, {"settings", json::object()}}}).has_value());
  std::optional<std::vector<types::CallableResponse>> answer;
  ASSERT_TRUE(Eventually([&] {
    auto r = agent->Call("diagnostics", "host/diagnostics/getLastPanicTrace", "", 1s);
    if (r && !r->empty() && r->back().Status == types::CallableStatusSuccess) {
      // Keeps the answer that ended the wait, so the service need not be asked again after it has
      // given its report.
      answer = std::move(*r);
      return true;
    }
    return false;
  }));
  // The newline in front puts the marker at the start of a line whatever was printed before.
  // Dumping the payload as a JSON string escapes its newlines, so the answer fits on one line,
  // which the parent test relies on.
  std::printf("\nANSWER %s\n", json(answer->back().Payload).dump().c_str());
  // Pushes the line out of the process's buffer, so the parent finds it in the log.
  std::fflush(stdout);
}

// A file that cannot be opened gives empty text, so this can be used in failure messages without a
// check.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two child processes share one directory, one after the other: the first crashes and leaves a
// report, the second starts an agent there and prints what the service returns. The inner block
// ends the first child before the second starts.
TEST(DiagHostPanicReport, ThePanicReportOfTheLastRunComesBack) {
  ::tarvo::testing::TempDir dir;
  std::filesystem::create_directory(dir / "tmp");
  const std::vector<std::pair<std::string, std::string>> crash = {{"DIAG_PANIC_DIR", dir.path()},
                                                                  {"DIAG_PANIC_MODE", "crash"}};
  {
    ::tarvo::testing::ChildAgent child("DiagHostPanicChild.DISABLED_Run", dir.path(), crash, dir / "crash.log");
    ASSERT_TRUE(child.started());
    // Checks only that the child ended within the time, not how it ended.
    const auto status = child.WaitExit(60s);
    ASSERT_TRUE(status.has_value()) << ReadAll(dir / "crash.log");
  }
  // The report may appear some time after the crashed process is gone, so the file is polled for
  // before the second child starts.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir / "panic-report.log"); }, 30s))
      << ReadAll(dir / "crash.log");
  const std::vector<std::pair<std::string, std::string>> report = {{"DIAG_PANIC_DIR", dir.path()},
                                                                   {"DIAG_PANIC_MODE", "report"}};
  ::tarvo::testing::ChildAgent child("DiagHostPanicChild.DISABLED_Run", dir.path(), report, dir / "report.log");
  ASSERT_TRUE(child.started());
  const auto status = child.WaitExit(60s);
  ASSERT_TRUE(status.has_value());
  const std::string log = ReadAll(dir / "report.log");
  const auto at = log.find("\nANSWER ");
  // Without the marker the positions below would be meaningless, so the test stops and shows the
  // log.
  ASSERT_NE(at, std::string::npos) << log;
  // The marker is 8 characters long with its newline. Found at 100 with the next newline at 150,
  // the text starts at 108 and is 150 - 100 - 8 = 42 characters long. Parsing it undoes the
  // quoting of the print.
  const std::string payload =
      json::parse(log.substr(at + 8, log.find('\n', at + 8) - at - 8)).get<std::string>();
  // A second parse, now of the payload itself, which is the JSON object sent by the service.
  const json answer = json::parse(payload);
  const std::string trace = answer.at("stackTrace").get<std::string>();
  EXPECT_TRUE(trace.starts_with("PANIC: ")) << trace;
  // The text of the uncaught exception has to survive the way through the report file, the service
  // and the log.
  EXPECT_NE(trace.find("the robot fell over"), std::string::npos) << trace;
  // The report is taken once: it is gone from the directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "panic-report.log"));
}

}  // namespace
}  // namespace tarvo::kinds::diag_host
