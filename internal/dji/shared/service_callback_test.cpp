#include "internal/dji/shared/service_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "internal/dji/shared/service_callback_json.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::shared {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

struct Args {
  int height = 0;
  std::string name;
};
void from_json(const nlohmann::json& j, Args& a) {
  j.at("height").get_to(a.height);
  a.name = j.value("name", "");
}

struct Reply {
  int n = 0;
};
void to_json(nlohmann::json& j, const Reply& r) { j = nlohmann::json{{"n", r.n}}; }

class TextProgress final : public Progress {
 public:
  explicit TextProgress(std::string text) : text_(std::move(text)) {}
  Status Error() const override { return Ok(); }
  bool IsLast() const override { return false; }
  std::string Print() const override { return text_; }

 private:
  std::string text_;
};

// Runs one call of the callback on its own thread and collects every
// response until the stream ends.
class Call {
 public:
  Call(const ServiceCallback& cb, std::string payload, const Context& ctx = Context::Background())
      : responses_(std::make_shared<Channel<tt::CallableResponse>>()) {
    auto request = std::make_shared<tt::DefaultCallableRequest>(nullptr, std::move(payload), "tx-1",
                                                               std::map<std::string, std::string>{},
                                                               std::chrono::system_clock::time_point{});
    thread_ = std::jthread([cb, request, ctx, q = responses_] { cb(ctx, request, q); });
  }
  // Every response up to the end of the stream.
  std::vector<tt::CallableResponse> All() {
    std::vector<tt::CallableResponse> out;
    while (auto r = responses_->receive()) {
      out.push_back(std::move(*r));
    }
    thread_.join();
    return out;
  }
  std::optional<tt::CallableResponse> Next() { return responses_->receive(); }
  std::optional<tt::CallableResponse> TryNext() { return responses_->try_receive(); }

 private:
  std::shared_ptr<Channel<tt::CallableResponse>> responses_;
  std::jthread thread_;
};

TEST(DjiServiceCallback, ParameterParsing) {
  testing::FakeComponent cmpt;
  std::atomic<int> runs{0};
  auto cb = NewServiceCallback(cmpt.GetLogger("test"), "set height")
                .WithParam(JsonDecoder<Args>())
                .Build([&](const Context&, const Args& a) -> Status {
                  ++runs;
                  return a.height > 0 ? Ok() : Status(Fail(ErrBadType));
                });
  struct Case {
    const char* payload;
    tt::CallableResultStatus status;
    const char* msg_prefix;
    int runs;
  };
  const Case cases[] = {
      {"", tt::CallableStatusFailed, "failed to parse request; err: empty payload", 0},
      {"{bad", tt::CallableStatusFailed, "failed to parse request; err: failed to unmarshal request: ", 0},
      {R"({"name":"x"})", tt::CallableStatusFailed, "failed to parse request; err: failed to unmarshal request: ", 0},
      {R"({"height":-1})", tt::CallableStatusFailed, "failed to set height; err: param has bad type", 1},
      {R"({"height":120})", tt::CallableStatusSuccess, "", 1},
  };
  for (const Case& c : cases) {
    runs = 0;
    auto all = Call(cb, c.payload).All();
    ASSERT_EQ(all.size(), 1u) << c.payload;
    EXPECT_EQ(all[0].Status, c.status) << c.payload;
    EXPECT_EQ(all[0].TxID, "tx-1");
    EXPECT_TRUE(all[0].Msg.starts_with(c.msg_prefix)) << c.payload << ": " << all[0].Msg;
    EXPECT_EQ(runs.load(), c.runs) << c.payload;
  }
  EXPECT_GE(cmpt.Logged("set height successfully"), 1u);
  EXPECT_GE(cmpt.Logged("failed to parse request"), 1u);
}

TEST(DjiServiceCallback, PayloadsOfEachStep) {
  testing::FakeComponent cmpt;
  const auto log = cmpt.GetLogger("test");
  // No parameter: any payload, even an invalid one, is ignored.
  auto none = NewServiceCallback(log, "reboot").Build([](const Context&) { return Ok(); });
  auto r1 = Call(none, "{{{not json").All();
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].Status, tt::CallableStatusSuccess);
  EXPECT_EQ(r1[0].Payload, "");

  // Bytes in, bytes out: unchanged.
  auto bytes = NewServiceCallback(log, "echo")
                   .WithBytesParam()
                   .WithResponse()
                   .Build([](const Context&, const std::string& p) -> Result<std::string> { return "<" + p + ">"; });
  auto r2 = Call(bytes, "not json").All();
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].Payload, "<not json>");

  // A typed result is sent as its JSON text.
  auto typed = NewServiceCallback(log, "count")
                   .WithResponse<Reply>(JsonEncoder<Reply>())
                   .Build([](const Context&) -> Result<Reply> { return Reply{.n = 3}; });
  auto r3 = Call(typed, "").All();
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(r3[0].Payload, R"({"n":3})");

  // An encoder failure is a failed response.
  auto broken = NewServiceCallback(log, "count")
                    .WithResponse<Reply>([](const Reply&) -> Result<std::string> { return Fail("no form"); })
                    .Build([](const Context&) -> Result<Reply> { return Reply{}; });
  auto r4 = Call(broken, "").All();
  ASSERT_EQ(r4.size(), 1u);
  EXPECT_EQ(r4[0].Status, tt::CallableStatusFailed);
  EXPECT_EQ(r4[0].Msg, "failed to print response; err: no form");
}

TEST(DjiServiceCallback, ProgressEverySecondAndOnEachValue) {
  core::ScopedManualClock clock;
  testing::FakeComponent cmpt;
  Channel<int> release;
  std::atomic<bool> logic_started{false};
  auto cb = NewServiceCallback(cmpt.GetLogger("test"), "toggle on")
                .WithProgress()
                .Build([&](const Context& ctx, const ProgressQueue& q) -> Status {
                  logic_started = true;
                  while (auto step = release.receive(ctx)) {
                    if (*step < 0) {
                      return Ok();
                    }
                    if (!q->send(ctx, std::make_shared<TextProgress>(*step == 0 ? "" : "step " + std::to_string(*step)))) {
                      return Fail("gave up");
                    }
                  }
                  return Fail("cancelled");
                });
  Call call(cb, "");
  ASSERT_TRUE(Eventually([&] { return logic_started.load(); }));
  // Five heartbeats: one, two, three, none, one dot again. The progress
  // task arms its next 1 s timer after each response, so time moves a second
  // at a time and each step waits for its heartbeat before the next.
  std::vector<std::string> messages;
  while (messages.size() < 5) {
    clock.Advance(1s);
    std::optional<tt::CallableResponse> r;
    if (Eventually([&] { return (r = call.TryNext()).has_value(); }, 500ms)) {
      EXPECT_EQ(r->Status, tt::CallableStatusProgress);
      messages.push_back(r->Msg);
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"toggle on.", "toggle on..", "toggle on...", "toggle on", "toggle on."}));
  // A progress value sends at once, with its text after a line break.
  release.send(3);
  auto p = call.Next();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Msg, "toggle on..\nstep 3");
  // An empty text: no line break.
  release.send(0);
  p = call.Next();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Msg, "toggle on...");
  release.send(-1);
  auto rest = call.All();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Status, tt::CallableStatusSuccess);
}

TEST(DjiServiceCallback, QuickLogicSendsNoProgressAndStreamAlwaysEnds) {
  testing::FakeComponent cmpt;
  auto cb = NewServiceCallback(cmpt.GetLogger("test"), "quick").Build([](const Context&) { return Ok(); });
  auto all = Call(cb, "").All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Status, tt::CallableStatusSuccess);

  // A call whose context has ended still ends its stream.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto failing = NewServiceCallback(cmpt.GetLogger("test"), "open cover").Build([](const Context& c) -> Status {
    return Fail(c.status().error());
  });
  auto none = Call(failing, "", ctx).All();
  EXPECT_LE(none.size(), 1u);
}

}  // namespace
}  // namespace tarvo::dji::shared
