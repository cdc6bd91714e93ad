/*
 * Exercises ClientBase through a minimal derived client, and ProgressOperationHandler through a
 * small operation with a scripted outcome. The client tests cover the check for missing parts, the
 * replacement of the redial client and the errors a dial can end in. The handler test runs one
 * request per outcome, then drains the response channel to see what was answered. No robot or
 * network is involved: dial functions are lambdas and the redial clients are built with a null
 * first argument.
 */
#include "internal/spot/client/client-base/client_base.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/channel.h"
#include "corelib/core/weak.h"

namespace tarvo::spot {
namespace {

// The part of a sub-client's interface the base serves.
class Dialled {
 public:
  virtual ~Dialled() = default;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// VerifyCallbacks is forwarded to the base's VerifyDialled, and the using-declarations make
// Connection and Redial callable from the tests. SetRedialClient comes from the base, since Probe
// could not be instantiated with it still pure.
class Probe final : public ClientBase<Dialled> {
 public:
  explicit Probe(DialFunc dial) : ClientBase(std::move(dial)) {}
  Status VerifyCallbacks() const override { return VerifyDialled(); }
  using ClientBase::Connection;
  using ClientBase::Redial;
};

TEST(ClientBase, TheCheckNamesWhatTheClientLacks) {
  const DialFunc dial = [](std::string_view) -> Result<Channel> { return Fail("unreachable"); };
  struct Case {
    const char* name;
    bool dial;
    bool redial;
    const char* error;  // null: passes
  };
  // The "neither" row pins the order of the check: with both parts missing, the redial client is
  // the one named.
  for (const Case& c : {Case{"neither", false, false, "nil redialClient"}, Case{"no redial", true, false, "nil redialClient"},
                        Case{"no dial", false, true, "nil dialFunc"}, Case{"both", true, true, nullptr}}) {
    SCOPED_TRACE(c.name);
    Probe probe(c.dial ? dial : DialFunc());
    if (c.redial) {
      probe.SetRedialClient(NewRedialClient(nullptr, logging::Nop()));
    }
    const Status verified = probe.VerifyCallbacks();
    if (c.error == nullptr) {
      EXPECT_TRUE(verified.has_value());
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().what(), c.error);
    }
  }
}

TEST(ClientBase, CallsReadTheRedialClientHandedOverLast) {
  Probe probe([](std::string_view) -> Result<Channel> { return Fail("unreachable"); });
  EXPECT_EQ(probe.Redial(), nullptr);
  const auto first = NewRedialClient(nullptr, logging::Nop());
  const auto second = NewRedialClient(nullptr, logging::Nop());
  probe.SetRedialClient(first);
  // Holding the shared_ptr across the second SetRedialClient stands for a call in progress: the
  // swap changes what later reads get, not what this one holds.
  const std::shared_ptr<RedialClient> held = probe.Redial();
  probe.SetRedialClient(second);
  EXPECT_EQ(held, first) << "a call keeps the one it read";
  EXPECT_EQ(probe.Redial(), second);
}

TEST(ClientBase, ConnectionsComeFromTheDialFunction) {
  std::string asked;
  Probe refusing([&](std::string_view authority) -> Result<Channel> {
    asked = authority;
    return Fail("refused");
  });
  auto refused = refusing.Connection("time.spot.robot");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "refused");
  EXPECT_EQ(asked, "time.spot.robot");

  // A dial can succeed and still hand over an empty Channel; Connection has to turn that into an
  // error of its own.
  Probe empty([](std::string_view) -> Result<Channel> { return Channel(); });
  auto none = empty.Connection("time.spot.robot");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "nil connection");

  Probe without{DialFunc()};
  auto undialled = without.Connection("time.spot.robot");
  ASSERT_FALSE(undialled.has_value());
  EXPECT_EQ(undialled.error().what(), "nil dialFunc");
}

// An operation a service runs, with the outcome the test gives it.
class Operated {
 public:
  explicit Operated(Status outcome) : outcome_(std::move(outcome)) {}
  Status Run(const Context&) {
    ++runs;
    return outcome_;
  }
  int runs = 0;

 private:
  Status outcome_;

 public:
  // Declared last, so it is destroyed first, while outcome_ and runs still exist.
  core::WeakFactory<Operated> weak{this};
};

TEST(ProgressOperationHandler, AnswersTheOutcomeOnceWithTheCallsIdAndClosesTheStream) {
  struct Case {
    const char* name;
    bool alive;
    Status outcome;
    types::CallableResultStatus status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"success", true, Ok(), types::CallableStatusSuccess, ""},
      {"failure", true, Fail("refused"), types::CallableStatusFailed, "unable to run: refused"},
      {"gone", false, Ok(), types::CallableStatusFailed, "unable to run: probe client is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<Operated>(c.outcome);
    const auto weak = client->weak.GetWeak();
    if (!c.alive) {
      // The client goes before the handler is even built, so the handler holds a weak handle whose
      // target has already ended.
      client.reset();
    }
    const auto handler =
        ProgressOperationHandler(weak, &Operated::Run, "running...", "unable to run", "probe client is gone");
    const auto responses = std::make_shared<core::Channel<types::CallableResponse>>();
    handler(Context::Background(),
            std::make_shared<types::DefaultCallableRequest>(nullptr, "{}", "tx-7", std::map<std::string, std::string>{},
                                                            types::TimePoint{}),
            responses);
    // Checked right after the handler returns, with no waiting: the answer and the close must both
    // have happened by then.
    ASSERT_TRUE(responses->closed());
    std::vector<types::CallableResponse> answers;
    while (auto answer = responses->try_receive()) {
      answers.push_back(std::move(*answer));
    }
    // One answer in total also means that no "running..." progress was sent for an operation that
    // ends at once.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, c.status);
    EXPECT_EQ(answers[0].Msg, c.message);
    EXPECT_EQ(answers[0].TxID, "tx-7");
    // Null in the "gone" row, where there is no run count left to read.
    if (client != nullptr) {
      EXPECT_EQ(client->runs, 1);
    }
  }
}

}  // namespace
}  // namespace tarvo::spot
