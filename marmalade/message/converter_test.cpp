/*
 * Runs one set of typed tests against the v1 and v2 converters, so both must behave alike. The
 * fixture holds a new converter and builds a filled wrapper; the tests send it through Into, write
 * a Telemetry through From, and check what is shared, what is copied and which inputs are refused.
 * One more typed test makes the first Into calls from several threads at once. A last plain test
 * covers the v1 wrapper's getters, which need no converter.
 */
#include "marmalade/message/converter.h"

#include <google/protobuf/map.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "marmalade/message/messagev1.h"
#include "marmalade/message/messagev2.h"

namespace tarvo::marmalade::message {
namespace {

// One wire version under test: its wire type, wrapper, converter and the
// other version's wrapper.
struct V1 {
  using Wire = ::marmalade::v1::TelemetryMessage;
  using Wrapped = messagev1::TelemetryMessageWrapped;
  using OtherWrapped = messagev2::TelemetryMessageWrapped;
  static std::unique_ptr<Converter> New() { return messagev1::NewConverter(); }
  static constexpr const char* kNil = "nil v1 telemetry message";
};
struct V2 {
  using Wire = ::telemetry::v2::TelemetryMessage;
  using Wrapped = messagev2::TelemetryMessageWrapped;
  using OtherWrapped = messagev1::TelemetryMessageWrapped;
  static std::unique_ptr<Converter> New() { return messagev2::NewConverter(); }
  static constexpr const char* kNil = "nil v2 telemetry message";
};

// GoogleTest builds a new fixture for each test, so each starts with a converter that has not yet
// made its URI builder.
template <class V>
class ConverterTest : public ::testing::Test {
 protected:
  // The returned wrapper is the sole owner of the wire message once this function ends, which the
  // lifetime check in the sharing test relies on.
  typename V::Wrapped wrap(const std::string& source, const std::string& callsign, const std::string& project,
                           const std::string& subsystem) {
    auto wire = std::make_shared<typename V::Wire>();
    wire->set_source(source);
    wire->set_callsign(callsign);
    wire->set_payload("payload-bytes");
    // Non-zero down to the last nanosecond, so a detour through a coarser unit would change the
    // value and fail the comparison.
    wire->set_created(1'700'000'000'123'456'789);
    wire->set_seq(42);
    wire->set_uid("uid-1");
    (*wire->mutable_meta())["ttl"] = "10s";
    return typename V::Wrapped(wire, project, subsystem);
  }

  std::unique_ptr<Converter> converter_ = V::New();
};

using Versions = ::testing::Types<V1, V2>;
TYPED_TEST_SUITE(ConverterTest, Versions);

// Checks both the rebuilt address and the fields taken over from the wire message. Refused sources
// stop at the error check.
TYPED_TEST(ConverterTest, IntoParsesTheCanonicalTextOfSubsystemCallsignProjectAndSource) {
  struct Case {
    const char* name;
    const char* source;
    const char* subsystem;
    std::string canonical;  // "" when refused
    std::string error;
  };
  // An empty subsystem leaves no leading dot in the canonical text. A topic may hold further
  // slashes, as "joint/0" does, but must be present. The query comes back sorted by key, so
  // dbg.trace moves ahead of rx.p.
  const std::vector<Case> cases = {
      {"full", "/arm/state", "s1", "s1.r1.p1/arm/state", ""},
      {"empty subsystem", "/arm/state", "", "r1.p1/arm/state", ""},
      {"deep topic", "/arm/joint/0", "s1", "s1.r1.p1/arm/joint/0", ""},
      {"query kept", "/arm/state?rx.p=unary&dbg.trace=true", "s1", "s1.r1.p1/arm/state?dbg.trace=true&rx.p=unary", ""},
      {"no topic", "/arm", "s1", "", "invalid uri"},
      {"noop", "noop", "s1", "", "noop message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wrapped = this->wrap(c.source, "r1", "p1", c.subsystem);
    auto got = this->converter_->Into(&wrapped);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // A substring is enough, so further detail around "invalid uri" does not fail the case.
      EXPECT_NE(got.error().what().find(c.error), std::string::npos) << got.error().what();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().what();
    ASSERT_TRUE(got->Uri.has_value());
    EXPECT_EQ(got->Uri->ToCanonical(), c.canonical);
    EXPECT_EQ(got->Uri->Path.Subsystem, c.subsystem);
    EXPECT_EQ(got->Uri->Path.Callsign, "r1");
    EXPECT_EQ(got->Uri->Path.Project, "p1");
    EXPECT_EQ(got->Uri->Path.Component, "arm");
    EXPECT_EQ(got->PayloadBytes(), "payload-bytes");
    EXPECT_EQ(got->Sequence, 42u);
    EXPECT_EQ(got->Uid, "uid-1");
    EXPECT_EQ(got->Created.time_since_epoch(), std::chrono::nanoseconds(1'700'000'000'123'456'789));
  }
}

// Sharing works in both senses: the same memory is seen from either side, and the result alone
// keeps it alive.
TYPED_TEST(ConverterTest, IntoSharesThePayloadAndMetadataOfTheWireMessage) {
  auto wrapped = this->wrap("/arm/state", "r1", "p1", "s1");
  auto got = this->converter_->Into(&wrapped);
  ASSERT_TRUE(got.has_value()) << got.error().what();
  // Compares addresses, not contents; an equal copy would fail.
  EXPECT_EQ(got->Payload.get(), &wrapped.TelemetryMessage->payload()) << "the payload is not copied";
  (*got->Metadata)["t.gw.in"] = "stamp";
  // The stamp was written through the result's metadata, yet it is read here from the wire
  // message.
  EXPECT_EQ(wrapped.TelemetryMessage->meta().at("t.gw.in"), "stamp");
  // The message keeps the wire message alive.
  std::weak_ptr<typename TypeParam::Wire> wire = wrapped.TelemetryMessage;
  // Drops the wrapper's reference. What still owns the wire message is the result, through its
  // payload and metadata pointers.
  wrapped.TelemetryMessage.reset();
  EXPECT_FALSE(wire.expired());
  EXPECT_EQ(got->PayloadBytes(), "payload-bytes");
}

// Fills each field of a Telemetry, writes it over a target with leftover metadata, then reuses the
// same target for a second message and a round trip.
TYPED_TEST(ConverterTest, FromWritesTheLocalSourceSortedQueryAndIdentityIntoTheWrapper) {
  Telemetry msg;
  msg.Uri.emplace();
  msg.Uri->Path = {.Project = "p1", .Callsign = "r1", .Subsystem = "s1", .Component = "arm", .Topic = "state"};
  // Keys are given out of order, and the values of "b" hold a space and an ampersand, so both
  // sorting and escaping show in the source.
  msg.Uri->Query = types::v1::QueryMap{{"rx.p", {"unary"}}, {"b", {"x y", "z&"}}, {"a", {"1"}}};
  msg.Payload = std::make_shared<const std::string>("data");
  msg.Metadata = std::make_shared<MetaMap>();
  (*msg.Metadata)["ttl"] = "5s";
  msg.Sequence = 9;
  msg.Created = time::TimePoint(std::chrono::nanoseconds(123));
  msg.Uid = "u9";

  typename TypeParam::Wrapped target(std::make_shared<typename TypeParam::Wire>(), "", "");
  (*target.TelemetryMessage->mutable_meta())["stale"] = "x";
  ASSERT_TRUE(this->converter_->From(&msg, &target).has_value());
  const auto& wire = *target.TelemetryMessage;
  // Keys come out as a, b, rx.p, while the two values of b keep their given order. The space
  // becomes '+' and the ampersand "%26", which keeps it from splitting the pair.
  EXPECT_EQ(wire.source(), "/arm/state?a=1&b=x+y&b=z%26&rx.p=unary");
  EXPECT_EQ(wire.payload(), "data");
  EXPECT_EQ(wire.created(), 123);
  EXPECT_EQ(wire.seq(), 9u);
  EXPECT_EQ(wire.uid(), "u9");
  EXPECT_EQ(wire.callsign(), "r1");
  EXPECT_EQ(target.ProjectID, "p1");
  EXPECT_EQ(target.Subsystem, "s1");
  // A size of 1 proves that "stale" is gone; looking up "ttl" alone would not.
  ASSERT_EQ(wire.meta().size(), 1u) << "the metadata is replaced, not merged";
  EXPECT_EQ(wire.meta().at("ttl"), "5s");
  // A copy: a later change on the message stays on the message.
  (*msg.Metadata)["ttl"] = "1s";
  EXPECT_EQ(wire.meta().at("ttl"), "5s");

  // Without a query, and back again through Into.
  msg.Uri->Query.reset();
  ASSERT_TRUE(this->converter_->From(&msg, &target).has_value());
  // The target still held the longer source of the first call, so this also shows that the old
  // query is overwritten.
  EXPECT_EQ(target.TelemetryMessage->source(), "/arm/state");
  auto back = this->converter_->Into(&target);
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(back->Uri->ToCanonical(), "s1.r1.p1/arm/state");
}

// Covers the order of the checks as well as their errors: wrapper type first, then the wire
// message, then the input and its URI.
TYPED_TEST(ConverterTest, MissingAndForeignValuesAreRefused) {
  // Has no wire message either, yet must be reported as unsupported, since the type is checked
  // before the content.
  typename TypeParam::OtherWrapped foreign(nullptr, "p1", "s1");
  // Right type but no wire message: Supported looks only at the type and accepts it, while both
  // conversions refuse it.
  typename TypeParam::Wrapped empty;
  auto wrapped = this->wrap("/arm/state", "r1", "p1", "s1");
  Telemetry msg;
  // An empty URI is enough here, because the calls that use msg fail on their target first.
  msg.Uri.emplace();
  Telemetry no_uri;

  EXPECT_FALSE(this->converter_->Supported(&foreign));
  EXPECT_FALSE(this->converter_->Supported(nullptr));
  EXPECT_TRUE(this->converter_->Supported(&empty));

  // A failed ASSERT returns from the lambda only, so the checks after it still run.
  auto expectError = [](const auto& result, const std::string& want) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().what(), want);
  };
  expectError(this->converter_->Into(&foreign), "unsupported message type");
  expectError(this->converter_->Into(&empty), TypeParam::kNil);
  expectError(this->converter_->Into(nullptr), TypeParam::kNil);
  expectError(this->converter_->From(&msg, &foreign), "unsupported message type");
  expectError(this->converter_->From(&msg, &empty), TypeParam::kNil);
  expectError(this->converter_->From(&msg, nullptr), TypeParam::kNil);
  expectError(this->converter_->From(nullptr, &wrapped), "input message is nil");
  expectError(this->converter_->From(&no_uri, &wrapped), "input message has a nil Uri");
  // Shows that the wrapper is valid after the refused From calls, so the refusal below comes from
  // the changed source alone.
  ASSERT_TRUE(this->converter_->Into(&wrapped).has_value());
  wrapped.TelemetryMessage->set_source("noop");
  auto refused = this->converter_->Into(&wrapped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrNoopMessage));
}

// Eight threads race to the converter's first Into, where the shared URI builder is made.
TYPED_TEST(ConverterTest, AFreshConverterServesConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  std::atomic<int> converted{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto wrapped = this->wrap("/arm/state" + std::to_string(t), "r1", "p1", "s1");
      for (int i = 0; i < 50; ++i) {
        // Each thread has its own topic, so a result mixed up between threads is not counted.
        if (auto got = this->converter_->Into(&wrapped); got && got->Uri->Path.Topic == "state" + std::to_string(t)) {
          ++converted;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // 8 threads with 50 conversions each make 400; one failed or wrong result lowers the sum.
  EXPECT_EQ(converted.load(), 8 * 50);
}

// The getters must work on a wrapper that has no wire message, before one is set and again after
// Reset.
TEST(ConverterWrapper, GettersGiveEmptyValuesWithoutAWireMessage) {
  messagev1::TelemetryMessageWrapped empty;
  EXPECT_EQ(empty.GetSource(), "");
  EXPECT_EQ(empty.GetCallsign(), "");
  EXPECT_EQ(empty.GetCreated(), 0);
  EXPECT_EQ(empty.GetSeq(), 0u);
  EXPECT_TRUE(empty.GetMeta().empty());
  EXPECT_EQ(empty.String(), "<nil>");
  auto wire = std::make_shared<::marmalade::v1::TelemetryMessage>();
  wire->set_source("/arm/state");
  messagev1::TelemetryMessageWrapped full(wire, "p1", "s1");
  EXPECT_EQ(full.GetSource(), "/arm/state");
  // Only the source has to appear; the rest of the text is left open.
  EXPECT_NE(full.String().find("/arm/state"), std::string::npos);
  full.Reset();
  EXPECT_EQ(full.GetSource(), "");
}

}  // namespace
}  // namespace tarvo::marmalade::message
