#include "internal/spot/client/services/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/weak.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

struct Probe {
  int calls = 0;
  void Echo(const integration::ServiceCall& call) {
    ++calls;
    call.Answer(call.Payload());
  }
  core::WeakFactory<Probe> weak{this};
};

// The handler over a live client runs the callback on the call; over a gone
// one it fails with the gone text, or without one ends the call unanswered.
// Either way the stream is closed when the handler returns.
TEST(CallHandler, ServesALiveClientAndEndsAGoneOnesCallAsTold) {
  struct Case {
    std::string name;
    bool live;
    std::optional<std::string> gone;
    std::vector<std::pair<types::CallableResultStatus, std::string>> want;  // status, message or payload
  };
  const std::vector<Case> cases = {
      {"live", true, "probe client is gone", {{types::CallableStatusSuccess, "{\"a\":1}"}}},
      {"gone, answered", false, "probe client is gone", {{types::CallableStatusFailed, "probe client is gone"}}},
      {"gone, unanswered", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_unique<Probe>();
    const types::CallableHandler handler = CallHandler(probe->weak.GetWeak(), &Probe::Echo, c.gone);
    if (!c.live) {
      probe.reset();
    }
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>();
    handler(Context::Background(),
            std::make_shared<types::DefaultCallableRequest>(nullptr, "{\"a\":1}", "tx-3",
                                                            std::map<std::string, std::string>{}, time::Now()),
            queue);
    EXPECT_TRUE(queue->closed());
    std::vector<std::pair<types::CallableResultStatus, std::string>> got;
    while (auto response = queue->try_receive()) {
      EXPECT_EQ(response->TxID, "tx-3");
      got.emplace_back(response->Status,
                       response->Status == types::CallableStatusSuccess ? response->Payload : response->Msg);
    }
    EXPECT_EQ(got, c.want);
    if (c.live) {
      EXPECT_EQ(probe->calls, 1);
    }
  }
}

// Releasing a client while one of its calls runs: later calls are answered
// gone at once, the running one finishes on the live client, and only then
// is the client destroyed.
TEST(CallHandler, ReleasingTheClientWaitsForTheCallUnderWayAndAnswersLaterOnesGone) {
  struct Held {
    explicit Held(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
    ~Held() {
      weak.Invalidate();
      destroyed = true;
    }
    void Serve(const integration::ServiceCall& call) {
      entered.set_value();
      go.wait();
      call.Answer("done");
    }
    std::atomic<bool>& destroyed;
    std::promise<void> entered;
    std::shared_future<void> go;
    core::WeakFactory<Held> weak{this};
  };
  const auto request = [] {
    return std::make_shared<types::DefaultCallableRequest>(nullptr, "{}", "tx-9", std::map<std::string, std::string>{},
                                                           time::Now());
  };
  std::atomic<bool> destroyed{false};
  std::promise<void> go;
  auto held = std::make_unique<Held>(destroyed);
  held->go = go.get_future().share();
  auto entered = held->entered.get_future();
  const auto ref = held->weak.GetWeak();
  const types::CallableHandler handler = CallHandler(ref, &Held::Serve, "held client is gone");

  auto first = std::make_shared<core::Channel<types::CallableResponse>>();
  std::thread caller([&] { handler(Context::Background(), request(), first); });
  entered.wait();
  std::thread releaser([&] { held.reset(); });
  if (!tarvo::testing::Eventually([&] { return ref.expired(); })) {
    go.set_value();
    caller.join();
    releaser.join();
    FAIL() << "the release never closed the client to new calls";
  }

  auto later = std::make_shared<core::Channel<types::CallableResponse>>();
  handler(Context::Background(), request(), later);
  const auto gone = later->try_receive();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->Status, types::CallableStatusFailed);
  EXPECT_EQ(gone->Msg, "held client is gone");
  EXPECT_FALSE(destroyed.load());

  go.set_value();
  caller.join();
  releaser.join();
  EXPECT_TRUE(destroyed.load());
  const auto done = first->try_receive();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Status, types::CallableStatusSuccess);
  EXPECT_EQ(done->Payload, "done");
}

// A service's documents as a face makes them for the service's id: a body's
// members after "$id" and "$schema" in the body's own order, whatever the
// hidden flag; the empty ones as the shared helpers write them.
TEST(ServiceDocuments, AreTheDocumentsTheServiceHadForTheIdItsFaceGives) {
  const std::string body = R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"number"}}})";
  const std::string want =
      R"({"$id":"/spot/arm/stow","$schema":"https://json-schema.org/draft-07/schema#","type":"object",)"
      R"("properties":{"b":{"type":"string"},"a":{"type":"number"}}})";
  EXPECT_EQ(Document(body)->GenerateSchema("/spot/arm/stow", false), want);
  EXPECT_EQ(Document(body)->GenerateSchema("/spot/arm/stow", true), want);
  EXPECT_EQ(Document("not json")->GenerateSchema("/spot/x", false),
            R"({"$id":"/spot/x","$schema":"https://json-schema.org/draft-07/schema#"})");

  // A hand-written document keeps its text, with the id where it goes.
  const auto made = DocumentFor([](std::string_view id) { return "{\n  \"$id\": \"" + std::string(id) + "\"\n}"; });
  EXPECT_EQ(made->GenerateSchema("/spot/data/x", false), "{\n  \"$id\": \"/spot/data/x\"\n}");

  const auto [request, response] =
      servicehelpers::EmptyRequestAndResponseServiceSchema("power/on", [] { return std::string("spot"); });
  EXPECT_EQ(EmptyRequestDocument()->GenerateSchema("/spot/power/on", false), request);
  EXPECT_EQ(EmptyResponseDocument()->GenerateSchema("/spot/power/on", false), response);
  const auto [hidden_request, hidden_response] =
      servicehelpers::EmptyHiddenRequestAndResponseServiceSchema("power/on", [] { return std::string("spot"); });
  EXPECT_EQ(EmptyRequestDocument()->GenerateSchema("/spot/power/on", true), hidden_request);
  EXPECT_NE(hidden_request, request);
  EXPECT_EQ(EmptyResponseDocument()->GenerateSchema("/spot/power/on", true), hidden_response);
}

// A services-only face hands each offered service on as the callable a
// component holds, its documents made for the instance; taking its owner's
// registrations back touches nothing it handed on.
TEST(ServicesOnlyFace, HandsEachServiceOnWithItsDocumentsForTheInstance) {
  std::vector<std::pair<std::string, types::CallableImp>> added;
  ServicesOnlyFace face("rover", [&](const std::string& name, types::CallableImp imp) {
    added.emplace_back(name, std::move(imp));
  });
  const int owner = 0;
  bool ran = false;
  OfferService(face, &owner, "arm/stow", Document(R"({"type":"object"})"), EmptyResponseDocument(),
               [&](const Context&, std::shared_ptr<types::CallableRequest>, types::CallableResponseQueue responses) {
                 ran = true;
                 responses->close();
               });
  face.AddService(&owner, "other", true, nullptr, nullptr, [](auto&&...) {});
  ASSERT_EQ(added.size(), 2U);
  EXPECT_EQ(added[0].first, "arm/stow");
  EXPECT_EQ(added[0].second.Definition->Schema.RequestSchema,
            R"({"$id":"/rover/arm/stow","$schema":"https://json-schema.org/draft-07/schema#","type":"object"})");
  EXPECT_EQ(added[0].second.Definition->Schema.ResponseSchema, EmptyResponseDocument()->GenerateSchema("/rover/arm/stow", false));
  EXPECT_EQ(added[1].first, "other");
  EXPECT_NE(added[1].second.Definition->Schema.RequestSchema.find(R"("$id":"/rover/other")"), std::string::npos);

  auto queue = std::make_shared<core::Channel<types::CallableResponse>>();
  added[0].second.Imp(Context::Background(),
                      std::make_shared<types::DefaultCallableRequest>(nullptr, "", "tx-1",
                                                                      std::map<std::string, std::string>{}, time::Now()),
                      queue);
  EXPECT_TRUE(ran);
  face.RemoveAll(&owner);
  EXPECT_EQ(added.size(), 2U);
}

}  // namespace
}  // namespace tarvo::spot
