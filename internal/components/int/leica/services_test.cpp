// The services against the scanner double, each case in its own network
// namespace: the start and stop waits on the manual clock, the refusals of
// malformed acknowledgements, and the scan download with its checks, its
// hidden file and its names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/blk/capture.pb.h"
#include "api/blk/fault.pb.h"
#include "api/blk/scanlibrary/scanlibrary.pb.h"
#include "corelib/core/manual_clock.h"
#include "internal/leica/download.h"
#include "internal/components/int/leica/leica_test_util.h"

namespace tarvo::kinds::leica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::ScannerDouble;
using namespace std::chrono_literals;
using State = api::blk::CaptureStatusResponse;

class LeicaServices : public ::testing::Test, protected testutil::Fixture {
 protected:
  void StartComponent() {
    scanner_ = Scanner({.host = "127.0.0.1"});
    ASSERT_NE(scanner_, nullptr);
    ASSERT_TRUE(c_->SetConfig(testutil::Config({{"address", "127.0.0.1"}, {"downloadDirectory", dir_ / "scans"}})));
    ASSERT_TRUE(c_->Start(env_.ctx));
  }
  types::CallableResponseQueue Begin(const Context& ctx, const std::string& service, std::string payload = "") {
    auto queue = c_->HandleCall(ctx, embedded_types::testutil::Request("leica", service, std::move(payload)));
    EXPECT_TRUE(queue) << (queue ? "" : queue.error().what());
    return queue ? *queue : nullptr;
  }
  std::vector<types::CallableResponse> Call(const std::string& service, std::string payload = "") {
    auto queue = Begin(env_.ctx, service, std::move(payload));
    return queue == nullptr ? std::vector<types::CallableResponse>{} : embedded_types::testutil::Drain(queue, 20s);
  }
  void Enqueue(State::CaptureState state) {
    State status;
    status.set_state(state);
    scanner_->server().Enqueue(ScannerDouble::kGetCaptureStatus, tarvo::testing::GrpcDouble::Reply::Of(status));
  }
  std::size_t StatusCalls() { return scanner_->server().Calls(ScannerDouble::kGetCaptureStatus).size(); }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "scans")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<ScannerDouble> scanner_;
};

// Moves the manual clock a second at a time until the condition holds (the
// call's wait may arm only after a move, so one move can miss it).
bool AdvanceUntil(ScopedManualClock& clock, const std::function<bool()>& condition) {
  for (int i = 0; i < 20; ++i) {
    clock.Advance(1s);
    if (Eventually(condition, 300ms)) {
      return true;
    }
  }
  return false;
}

TEST_F(LeicaServices, StartAndStopWaitForTheScannersState) {
  LEICA_IN_OWN_NAMESPACE();
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartComponent());
  scanner_->server().Answer(ScannerDouble::kStartCapture, api::blk::StartCaptureResponse());
  scanner_->server().Answer(ScannerDouble::kStopCapture, api::blk::StopCaptureResponse());
  struct Case {
    const char* service;
    std::vector<State::CaptureState> states;
    std::string failure;  // "" for success
  };
  const Case cases[] = {
      {"startScan", {State::STARTING, State::STARTING, State::RUNNING}, ""},
      {"startScan", {State::IDLE},
       "error starting scan; err: unexpected state returned waiting for start scan completion: IDLE"},
      {"startScan", {State::STARTING, State::RUNNING_STATIC},
       "error starting scan; err: unexpected state returned waiting for start scan completion: RUNNING_STATIC"},
      {"stopScan", {State::IDLE}, ""},
      {"stopScan", {State::STOPPING, State::RUNNING},
       "error stopping scan; err: unexpected state returned waiting for stop scan completion: RUNNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.failure);
    for (State::CaptureState state : c.states) {
      Enqueue(state);
    }
    const std::size_t before = StatusCalls();
    const auto began = clock.steady_now();
    auto queue = Begin(env_.ctx, c.service);
    ASSERT_NE(queue, nullptr);
    // Responses are taken as they come: progress is not held for a caller
    // that reads late.
    auto drained = std::async(std::launch::async, [&] { return embedded_types::testutil::Drain(queue, 20s); });
    // The first check one period after the call, then one a period.
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return StatusCalls() == before + c.states.size(); }));
    const auto responses = drained.get();
    ASSERT_FALSE(responses.empty());
    EXPECT_GE(clock.steady_now() - began, std::chrono::seconds(c.states.size()));
    EXPECT_EQ(StatusCalls(), before + c.states.size()) << "no check after the last state";
    const auto& last = responses.back();
    if (c.failure.empty()) {
      EXPECT_EQ(last.Status, types::CallableStatusSuccess) << last.Msg;
      EXPECT_EQ(last.Payload, "");
    } else {
      EXPECT_EQ(last.Status, types::CallableStatusFailed);
      EXPECT_EQ(last.Msg, c.failure);
    }
    if (c.states.size() > 1) {
      const bool progressed = std::any_of(responses.begin(), responses.end(), [&](const types::CallableResponse& r) {
        return r.Status == types::CallableStatusProgress && r.Msg.starts_with(std::string(c.service) == "startScan"
                                                                                  ? "starting scan"
                                                                                  : "stopping scan");
      });
      EXPECT_TRUE(progressed);
    }
  }
  EXPECT_EQ(scanner_->server().Calls(ScannerDouble::kStartCapture).size(), 3u);

  // A start whose call ends during its wait asks nothing more. The call ends
  // once the first check has found the scan still starting and the wait
  // goes on (the double sees a call before its answer is back, so a call
  // ended at once could still be in the start itself).
  Enqueue(State::STARTING);
  auto [call, end] = WithCancel(env_.ctx);
  const std::size_t before = StatusCalls();
  const std::size_t logged = LinesWith("error waiting for start scan completion");
  const std::size_t waiting = LinesWith("waiting for scan initialization phase to complete...");
  auto queue = Begin(call, "startScan");
  auto drained = std::async(std::launch::async, [&] { return embedded_types::testutil::Drain(queue, 20s); });
  ASSERT_TRUE(AdvanceUntil(
      clock, [&] { return LinesWith("waiting for scan initialization phase to complete...") == waiting + 1; }));
  end();
  ASSERT_TRUE(Eventually([&] { return LinesWith("error waiting for start scan completion") == logged + 1; }));
  drained.get();
  clock.Advance(3s);
  EXPECT_EQ(StatusCalls(), before + 1) << "no check after the call ended";
  EXPECT_EQ(scanner_->server().Calls(ScannerDouble::kStartCapture).size(), 4u);
  EXPECT_NE(env_.LinesWith("error waiting for start scan completion").back().dump().find("context canceled"),
            std::string::npos);
}

TEST_F(LeicaServices, AcknowledgementsAreCheckedBeforeTheScannerIsAsked) {
  LEICA_IN_OWN_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(StartComponent());
  scanner_->server().Answer(ScannerDouble::kAcknowledgeFault, google::protobuf::Empty());
  struct Case {
    std::string payload;
    std::string refusal;      // "" when sent
    std::uint32_t code = 0;   // as sent
  };
  const Case cases[] = {
      {"", "invalid request"},
      {"[1]", "failed to unmarshal request"},
      {"{", "failed to unmarshal request"},
      {"{}", "invalid or missing parameters in request"},
      {R"({"location":"x"})", "invalid or missing parameters in request"},
      {R"({"location":"x","code":"7"})", "invalid or missing parameters in request"},
      {R"({"location":7,"code":7})", "invalid or missing parameters in request"},
      {R"({"location":"x","code":7.9})", "", 7},
      {R"({"location":"x","code":-3})", "", 0},
      {R"({"location":"x","code":5e9})", "", 4294967295u},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto responses = Call("faults/acknowledge", c.payload);
    if (!c.refusal.empty()) {
      ASSERT_EQ(responses.size(), 1u) << "one failure, no progress";
      EXPECT_EQ(responses[0].Status, types::CallableStatusFailed);
      EXPECT_EQ(responses[0].Msg, c.refusal);
      EXPECT_EQ(responses[0].TxID, "tx-1");
      continue;
    }
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().Status, types::CallableStatusSuccess) << responses.back().Msg;
    const auto calls = scanner_->server().Calls(ScannerDouble::kAcknowledgeFault);
    ASSERT_EQ(calls.size(), ++sent);
    api::blk::AcknowledgeFaultRequest request;
    ASSERT_TRUE(calls.back().Request(request));
    EXPECT_EQ(request.location(), "x");
    ASSERT_TRUE(request.has_code());
    EXPECT_EQ(request.code().value(), c.code);
  }
  EXPECT_EQ(scanner_->server().Calls(ScannerDouble::kAcknowledgeFault).size(), 3u);

  // A scanner error is the service's failure text.
  const auto reboot = Call("power/reboot");
  ASSERT_FALSE(reboot.empty());
  EXPECT_TRUE(reboot.back().Msg.starts_with("error rebooting leica blk arc; err: rpc error: code = Unimplemented"))
      << reboot.back().Msg;
}

TEST_F(LeicaServices, DownloadsTheLastScanWholeOrLeavesNothing) {
  LEICA_IN_OWN_NAMESPACE();
  // The wall clock stands still: every download falls in the same second.
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartComponent());
  const std::string stem = ScanFileStem(time::Now());
  auto result = [&](std::vector<types::CallableResponse> responses) {
    EXPECT_FALSE(responses.empty());
    return responses.empty() ? types::CallableResponse{} : responses.back();
  };

  // An empty library fails and makes no file.
  auto empty = result(Call("downloadLatestScan"));
  EXPECT_EQ(empty.Msg, "error downloading latest scan; err: empty list of scans");
  EXPECT_TRUE(Files().empty());

  // Failures in the middle leave nothing behind.
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>('a' + i % 26);
  }
  struct Failing {
    ScannerDouble::Scan scan;
    std::string failure;
  };
  const Failing failing[] = {
      {{.path = "/scan-data/scans/zero", .content = content, .chunk = 65536, .empty_from = 65536},
       "error downloading latest scan; err: chunk with zero data returned"},
      {{.path = "/scan-data/scans/over", .content = content.substr(0, 100000), .chunk = 65536, .overshoot = 65536},
       "error downloading latest scan; err: downloaded more bytes than present in scan; offset: 131072, "
       "scanSizeBytes: 100000"},
  };
  for (const Failing& f : failing) {
    scanner_->SetScans({f.scan});
    EXPECT_EQ(result(Call("downloadLatestScan")).Msg, f.failure);
    EXPECT_TRUE(Files().empty());
  }

  // 200,000 bytes in chunks of 65,536, the last item taken though an earlier
  // one is newer; a stale longer hidden file of the same name stays apart.
  const std::string stale = "." + stem + ".b2g";
  { std::ofstream(dir_ / "scans/" + stale) << std::string(300000, 'x'); }
  scanner_->SetScans({{.path = "/scan-data/scans/newer", .content = "n"},
                      {.path = "/scan-data/scans/chunked", .content = content, .chunk = 65536}});
  const std::size_t reads_before = scanner_->server().Calls(ScannerDouble::kReadItem).size();
  const auto first = result(Call("downloadLatestScan"));
  ASSERT_EQ(first.Status, types::CallableStatusSuccess) << first.Msg;
  const std::string first_path = dir_ / "scans/" + (stem + "-1.b2g");
  EXPECT_EQ(first.Payload, json({{"file", first_path}, {"scanID", "chunked"}}).dump());
  EXPECT_EQ(Read(first_path), content);
  std::vector<std::uint64_t> offsets;
  const auto reads = scanner_->server().Calls(ScannerDouble::kReadItem);
  for (std::size_t i = reads_before; i < reads.size(); ++i) {
    api::blk::scanlibrary::ReadItemRequest request;
    ASSERT_TRUE(reads[i].Request(request));
    EXPECT_EQ(request.length(), 102400u);
    offsets.push_back(request.offset());
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 65536, 131072, 196608}));
  // Only the first message of each read was taken, and no stream stays open.
  EXPECT_TRUE(Eventually([&] { return scanner_->server().InFlight() == 0; }));

  // A second download in the same second gets a name of its own; while a
  // chunk is held only the hidden name is there.
  scanner_->SetScans({{.path = "/elsewhere/small", .content = "small"}});
  scanner_->read_gate().Close();
  auto queue = Begin(env_.ctx, "downloadLatestScan");
  ASSERT_TRUE(Eventually([&] { return scanner_->Holding() == 1; }));
  EXPECT_EQ(Files(), (std::vector<std::string>{"." + stem + "-2.b2g", stale, stem + "-1.b2g"}));
  scanner_->read_gate().Open();
  const auto second = embedded_types::testutil::Drain(queue, 10s);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back().Payload,
            json({{"file", dir_ / "scans/" + (stem + "-2.b2g")}, {"scanID", "/elsewhere/small"}}).dump());
  EXPECT_EQ(Read(dir_ / "scans/" + (stem + "-2.b2g")), "small");
  EXPECT_EQ(Read(first_path), content);
  EXPECT_EQ(fs::file_size(dir_ / "scans/" + stale), 300000u);

  // An empty scan is an empty file.
  scanner_->SetScans({{.path = "/scan-data/scans/empty", .content = ""}});
  const auto nothing = result(Call("downloadLatestScan"));
  ASSERT_EQ(nothing.Status, types::CallableStatusSuccess) << nothing.Msg;
  EXPECT_EQ(fs::file_size(dir_ / "scans/" + (stem + "-3.b2g")), 0u);
  EXPECT_EQ(Files().size(), 4u);
}

}  // namespace
}  // namespace tarvo::kinds::leica
