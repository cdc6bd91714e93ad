/*
 * Tests telemetry messages through the two factory functions: copying and sharing, endpoints, both
 * hashes, the JSON form, the log line and concurrent use. Expected hashes come from Fnv, a second
 * implementation fed with bytes spelled out by hand, so an error in the production hash or in its
 * input order shows up. Most messages are built by Encoded or EncodedBytes with the fixed time
 * kCreated, which keeps hashes and texts reproducible. CountingPayload and the counting codecs
 * show when work was reused rather than repeated.
 */
#include "corelib-shared/v2/types/telemetry.h"

#include "corelib-shared/v2/types/payload_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/time/scoped_time_zone.h"

namespace tarvo::types {
namespace {

using json = nlohmann::json;
using testutil::B;
using testutil::CountingCodec;
using testutil::Octets;
using namespace std::chrono_literals;


// FNV-1a 64 written out independently of the code under test.
std::uint64_t Fnv(const Bytes& data) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The loop variable is unsigned because a signed char such as 0xa1 would be sign-extended and
  // flip the upper 56 bits of the hash as well.
  for (const unsigned char b : data) {
    h = (h ^ b) * 0x100000001b3ULL;
  }
  return h;
}

// Builds the 16 input bytes of the full hash: a, then b, each with its lowest byte first. For a =
// 1 the output starts with 01 and seven zeros.
Bytes LittleEndian(std::uint64_t a, std::uint64_t b) {
  Bytes out;
  for (auto v : {a, b}) {
    for (int i = 0; i < 8; ++i) {
      out.push_back(static_cast<char>(v >> (8 * i)));
    }
  }
  return out;
}


// A payload that counts how often it is asked for anything.
class CountingPayload final : public Payload {
 public:
  explicit CountingPayload(PayloadPtr inner) : inner_(std::move(inner)) {}
  // The return type is written types::Bytes because the method's own name hides the type inside
  // this class.
  Result<types::Bytes> Bytes(const PayloadCodec* codec) override {
    ++calls;
    return inner_->Bytes(codec);
  }
  std::vector<std::string> Codecs() override {
    ++calls;
    return inner_->Codecs();
  }
  Result<PayloadValuePtr> Value() override {
    ++calls;
    return inner_->Value();
  }
  // Raised by each of the three methods, so an unchanged count proves that the payload was not
  // consulted at all. Atomic, so calls from several threads would be counted correctly.
  std::atomic<int> calls{0};

 private:
  PayloadPtr inner_;
};

// 2023-11-14T22:13:20.123456789Z. The non-zero digits down to the last nanosecond reveal any loss
// of precision in the hash or the text.
const time::TimePoint kCreated{1700000000123456789ns};

TelemetryMessagePtr Encoded(std::string_view text, const PayloadCodec* codec, Metadata meta = {},
                            time::TimePoint created = kCreated) {
  return NewEncodedTelemetryMessageAtTime(B(text), std::move(meta), created, {}, codec);
}

// For binary input such as CBOR, already held as Bytes; Encoded takes text instead.
TelemetryMessagePtr EncodedBytes(Bytes bytes, const PayloadCodec* codec, Metadata meta = {}) {
  return NewEncodedTelemetryMessageAtTime(std::move(bytes), std::move(meta), kCreated, {}, codec);
}

TEST(TelemetryMessageTest, NewMessageWithoutPayload) {
  // The creation time comes from the clock and cannot be predicted, so two readings around the
  // call bound it.
  const auto before = time::Now();
  auto m = NewTelemetryMessage(nullptr);
  const auto after = time::Now();
  ASSERT_NE(m->Payload(), nullptr);
  EXPECT_TRUE(IsNilPayload(*m->Payload()));
  EXPECT_TRUE(m->Meta().empty());
  EXPECT_TRUE(m->Endpoints().empty());
  EXPECT_GE(m->Created(), before);
  EXPECT_LE(m->Created(), after);
}

TEST(TelemetryMessageTest, MetadataIsCopiedInAndOut) {
  Metadata meta = {{"k", "v"}};
  auto payload = NewValuePayload(json(1));
  auto m = NewTelemetryMessage(payload, meta);
  // Changes the caller's map after construction, and below a returned map; neither may reach the
  // message.
  meta["k"] = "changed";
  auto out = m->Meta();
  out["x"] = "y";
  EXPECT_EQ(m->Meta(), (Metadata{{"k", "v"}}));
  EXPECT_EQ(m->Payload(), payload);  // shared, not copied
}

TEST(TelemetryMessageTest, EndpointsAreASet) {
  auto m = NewTelemetryMessage(nullptr);
  m->AddEndpoint("/gnss/fix");
  m->AddEndpoint("/gnss/fix");
  // A query makes a different text, so this is a second entry beside the plain topic.
  m->AddEndpoint("/gnss/fix?int=1s");
  auto endpoints = m->Endpoints();
  EXPECT_EQ(std::set<std::string>(endpoints.begin(), endpoints.end()),
            (std::set<std::string>{"/gnss/fix", "/gnss/fix?int=1s"}));
  // The set comparison above would hide a duplicate in the returned vector; the size check catches
  // it.
  EXPECT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(m->EndPoint(), m->Endpoints());
}

// A message sent again (or on a second topic) gains endpoints while the
// routing of its first send still reads them on another thread: every read
// sees a whole set, and in the end every endpoint is there.
TEST(TelemetryMessageTest, EndpointsAddedWhileOthersReadThem) {
  auto m = NewTelemetryMessage(nullptr);
  constexpr int kEndpoints = 2000;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    std::size_t seen = 0;
    while (!done.load()) {
      const auto endpoints = m->Endpoints();
      // Holds because endpoints are only inserted, so a later snapshot cannot be smaller than an
      // earlier one.
      EXPECT_GE(endpoints.size(), seen);  // only ever grows
      EXPECT_TRUE(std::is_sorted(endpoints.begin(), endpoints.end()));
      seen = endpoints.size();
      // MarshalJSON reads the endpoints too, so it runs against the writer as well. A failing
      // ASSERT leaves only this lambda; the main thread still adds its endpoints and joins.
      ASSERT_TRUE(m->MarshalJSON().has_value());
    }
  });
  for (int i = 0; i < kEndpoints; ++i) {
    m->AddEndpoint("/robot/topic" + std::to_string(i));
  }
  // Set after the last insertion, so the reader keeps reading during all of them; the join must
  // come before the final count.
  done = true;
  reader.join();
  EXPECT_EQ(m->Endpoints().size(), static_cast<std::size_t>(kEndpoints));
}

TEST(TelemetryMessageTest, EncodedMessageKeepsTimeEndpointsAndBytes) {
  auto m = NewEncodedTelemetryMessageAtTime(B(R"({"a":1})"), {{"k", "v"}}, kCreated, {"/a/b", "/c/d"},
                                            JSONPayloadCodec);
  EXPECT_EQ(m->Created(), kCreated);
  // Compared as a vector, so this also relies on the ascending order in which the set is copied
  // out.
  EXPECT_EQ(m->Endpoints(), (std::vector<std::string>{"/a/b", "/c/d"}));
  EXPECT_EQ(m->Meta(), (Metadata{{"k", "v"}}));
  EXPECT_EQ(m->Payload()->Codecs(), std::vector<std::string>{"JSON"});
  // Empty bytes count as no content even when a codec is named.
  EXPECT_TRUE(IsNilPayload(*Encoded("", JSONPayloadCodec)->Payload()));
}

// The other hash tests take Fnv as their yardstick, so it is first held against fixed results.
TEST(TelemetryHashTest, FnvOfTheTestItself) {
  EXPECT_EQ(Fnv(B("")), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv(B("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv(B("foobar")), 0x85944171f73967e8ULL);
}

TEST(TelemetryHashTest, KnownValues) {
  // Nothing at all: the offset basis.
  EXPECT_EQ(NewTelemetryMessage(nullptr)->HashValue(), 0xcbf29ce484222325ULL);
  // The canonical CBOR of {"a": 1} is a1 61 61 01.
  EXPECT_EQ(Encoded(R"({"a":1})", JSONPayloadCodec)->HashValue(), Fnv(Octets({0xa1, 0x61, 0x61, 0x01})));
  // Metadata: key, zero, value, zero, in ascending key order.
  EXPECT_EQ(NewTelemetryMessage(nullptr, {{"b", "2"}, {"a", "1"}})->HashValue(),
            Fnv({'a', 0, '1', 0, 'b', 0, '2', 0}));
  // RAW bytes have no value: the hash covers the raw bytes themselves.
  EXPECT_EQ(Encoded("hello", RawPayloadCodec, {{"k", "v"}})->HashValue(),
            Fnv({'h', 'e', 'l', 'l', 'o', 'k', 0, 'v', 0}));
  // The full hash: value hash and creation time, little-endian.
  auto m = Encoded(R"({"a":1})", JSONPayloadCodec);
  EXPECT_EQ(m->Hash(), Fnv(LittleEndian(m->HashValue(), 1700000000123456789ULL)));
  // Five nanoseconds before the epoch: the count wraps to 2^64 - 5, whose little-endian bytes are
  // fb and seven times ff.
  auto early = Encoded(R"({"a":1})", JSONPayloadCodec, {}, time::TimePoint(-5ns));
  EXPECT_EQ(early->Hash(), Fnv(LittleEndian(early->HashValue(), static_cast<std::uint64_t>(-5))));
}

TEST(TelemetryHashTest, EqualValuesHashEqualWhateverTheirLayout) {
  const Metadata meta = {{"mimetype", "application/json"}};
  // Each entry decodes to {"a": 2, "b": 1}. In the indefinite form, bf opens a map that ff closes,
  // 18 01 is the integer 1 with a one-byte argument, 78 01 starts a one-character text, and 19 00
  // 02 is 2 in two bytes. Canonical encoding removes these differences along with the key order.
  const std::vector<std::pair<std::string, TelemetryMessagePtr>> same = {
      {"json", Encoded(R"({"b":1,"a":2})", JSONPayloadCodec, meta)},
      {"json with spaces and other order", Encoded(R"( { "a": 2, "b": 1 } )", JSONPayloadCodec, meta)},
      {"cbor in tree order", EncodedBytes(Octets({0xa2, 0x61, 'a', 0x02, 0x61, 'b', 0x01}), CBORPayloadCodec, meta)},
      {"cbor in other order", EncodedBytes(Octets({0xa2, 0x61, 'b', 0x01, 0x61, 'a', 0x02}), CBORPayloadCodec, meta)},
      {"cbor indefinite, wide heads",
       EncodedBytes(Octets({0xbf, 0x61, 'b', 0x18, 0x01, 0x78, 0x01, 'a', 0x19, 0x00, 0x02, 0xff}), CBORPayloadCodec,
                    meta)},
      {"value", NewTelemetryMessage(NewValuePayload(json{{"a", 2}, {"b", 1}}), meta)},
  };
  const auto want = same.front().second->HashValue();
  for (const auto& [name, m] : same) {
    EXPECT_EQ(m->HashValue(), want) << name;
  }
}

TEST(TelemetryHashTest, DifferentContentHashesDifferently) {
  // Near misses by design. The integer 1 is hashed as 01, the text as 61 31, the array as 81 01,
  // the byte value as 41 31 and the raw payload as a bare 31. In the metadata cases only the zero
  // bytes differ in place: ab 0 c 0 against a 0 bc 0.
  const std::vector<std::pair<std::string, TelemetryMessagePtr>> messages = {
      {"integer 1", Encoded("1", JSONPayloadCodec)},
      {"double 1.0", Encoded("1.0", JSONPayloadCodec)},
      {"text 1", Encoded(R"("1")", JSONPayloadCodec)},
      {"array", Encoded("[1]", JSONPayloadCodec)},
      {"meta ab=c", Encoded("1", JSONPayloadCodec, {{"ab", "c"}})},
      {"meta a=bc", Encoded("1", JSONPayloadCodec, {{"a", "bc"}})},
      {"meta a=b c=", Encoded("1", JSONPayloadCodec, {{"a", "b"}, {"c", ""}})},
      {"bytes value", NewTelemetryMessage(NewValuePayload(B("1")))},
      {"raw bytes", Encoded("1", RawPayloadCodec)},
  };
  std::set<std::uint64_t> hashes;
  for (const auto& [name, m] : messages) {
    // insert reports false for a hash already present, so the message names the later of two
    // colliding entries.
    EXPECT_TRUE(hashes.insert(m->HashValue()).second) << name << " collides";
  }
}

TEST(TelemetryHashTest, CreationTimeChangesOnlyTheFullHash) {
  auto a = Encoded(R"({"x":1})", JSONPayloadCodec, {{"k", "v"}}, kCreated);
  // One nanosecond is the smallest step the full hash can see.
  auto b = Encoded(R"({"x":1})", JSONPayloadCodec, {{"k", "v"}}, kCreated + 1ns);
  EXPECT_EQ(a->HashValue(), b->HashValue());
  EXPECT_NE(a->Hash(), b->Hash());
}

TEST(TelemetryHashTest, UndecodableValueFallsBackToTheHeldBytes) {
  // The JSON breaks off after the colon, so there is no value to encode, and the hash covers the
  // five received bytes as they are.
  auto broken = Encoded(R"({"a":)", JSONPayloadCodec);
  EXPECT_EQ(broken->HashValue(), Fnv(B(R"({"a":)")));
}

TEST(TelemetryHashTest, CloneInheritsHashesWithoutRecomputing) {
  auto counting = std::make_shared<CountingPayload>(NewEncodedPayload(B(R"({"a":1})"), JSONPayloadCodec));
  auto m = NewTelemetryMessage(counting, {{"k", "v"}});
  m->AddEndpoint("/x/y");
  // Hash computes the value hash on the way, so both are cached before the clone is made.
  const auto full = m->Hash();
  const auto value = m->HashValue();
  // Taken after both hashes, as the baseline for the clone. The check that it is above zero shows
  // that the counter works; otherwise the equality further down would prove nothing.
  const int calls = counting->calls;
  EXPECT_GT(calls, 0);

  auto clone = m->CloneWithoutEndpoints();
  EXPECT_TRUE(clone->Endpoints().empty());
  EXPECT_EQ(clone->Payload(), m->Payload());
  EXPECT_EQ(clone->Meta(), m->Meta());
  EXPECT_EQ(clone->Created(), m->Created());
  EXPECT_EQ(clone->Hash(), full);
  EXPECT_EQ(clone->HashValue(), value);
  // Asking the clone for both hashes must not have touched the shared payload.
  EXPECT_EQ(counting->calls, calls);

  // A clone made before hashing computes its own, equal, hashes.
  auto fresh = NewTelemetryMessage(counting, {{"k", "v"}});
  auto early_clone = fresh->CloneWithoutEndpoints();
  EXPECT_EQ(early_clone->HashValue(), value);
  // The payload is the same object as before, but the hashes are cached per message, so the new
  // message's clone has to consult it again.
  EXPECT_GT(counting->calls, calls);
}

TEST(TelemetryMessageJSONTest, Forms) {
  // The expected texts end in Z, so the zone is fixed to UTC for this test.
  time::ScopedTimeZone utc("UTC0");
  const std::string created = R"("created":"2023-11-14T22:13:20.123456789Z")";
  struct Case {
    std::string name;
    TelemetryMessagePtr message;
    std::string want;
  };
  auto with_endpoints = Encoded("{\n  \"a\": [1, 2],\n  \"s\": \"x y\"\n}", JSONPayloadCodec, {{"k", "<v>"}});
  // Added in reverse order on purpose: the expected text lists /a/t first, as the set sorts them.
  with_endpoints->AddEndpoint("/b/t");
  with_endpoints->AddEndpoint("/a/t");
  // With no fraction of a second, the expected time has no decimal part. It also covers empty
  // bytes with a null codec.
  auto whole_second = NewEncodedTelemetryMessageAtTime({}, {}, time::TimePoint(1700000000s), {}, nullptr);
  const std::vector<Case> cases = {
      {"without payload and endpoints", Encoded("", JSONPayloadCodec),
       "{" + created + R"(,"endpoints":[],"meta":{},"payload":{}})"},
      {"received JSON is compacted, strings kept", with_endpoints,
       "{" + created +
           R"(,"endpoints":["/a/t","/b/t"],"meta":{"k":"\u003cv\u003e"},"payload":{"a":[1,2],"s":"x y"}})"},
      {"CBOR payload in its JSON form",
       NewEncodedTelemetryMessageAtTime(Octets({0x81, 0xf5}), {}, kCreated, {}, CBORPayloadCodec),
       "{" + created + R"(,"endpoints":[],"meta":{},"payload":[true]})"},
      {"whole second", whole_second, R"({"created":"2023-11-14T22:13:20Z","endpoints":[],"meta":{},"payload":{}})"},
  };
  for (const auto& c : cases) {
    auto got = c.message->MarshalJSON();
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(TelemetryMessageJSONTest, PayloadWithoutJSONFormFails) {
  EXPECT_FALSE(Encoded("hello", RawPayloadCodec)->MarshalJSON().has_value());
  EXPECT_FALSE(Encoded(R"({"a":)", JSONPayloadCodec)->MarshalJSON().has_value());
  // The length 10 is given explicitly because a view made from the literal alone would end at the
  // zero byte and leave a valid {}. Text after an embedded zero must make the payload invalid.
  EXPECT_FALSE(Encoded(std::string_view("{}\0,\"x\":1}", 10), JSONPayloadCodec)->MarshalJSON().has_value());
  // JSON has no number for NaN, so a value held in memory can fail too, not just received bytes.
  EXPECT_FALSE(NewTelemetryMessage(NewValuePayload(json(std::nan(""))))->MarshalJSON().has_value());
}

TEST(TelemetryMessageTest, StringShowsTheParts) {
  time::ScopedTimeZone utc("UTC0");
  auto m = Encoded(R"({"speed":1.5})", JSONPayloadCodec, {{"k", "v"}});
  m->AddEndpoint("/gnss/fix");
  const auto text = m->String();
  for (const char* part : {"2023-11-14T22:13:20.123456789Z", "/gnss/fix", "k: v", R"({"speed":1.5})"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;
  }
  // The log form has to stay on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // A payload that cannot be decoded leaves the value out.
  const auto raw = Encoded("secret-bytes", RawPayloadCodec)->String();
  EXPECT_EQ(raw.find("secret-bytes"), std::string::npos) << raw;
  EXPECT_NE(raw.find("2023-11-14T22:13:20.123456789Z"), std::string::npos) << raw;
}

TEST(TelemetryConcurrencyTest, EachEncodingIsMadeOnceUnderConcurrentUse) {
  // Declared before m and so destroyed after it: the message is built from a pointer to the first
  // codec and is later handed the second.
  CountingCodec counting_json(JSONPayloadCodec);
  CountingCodec counting_cbor(CBORPayloadCodec);
  auto m = NewEncodedTelemetryMessageAtTime(B(R"({"lat": 59.3, "lon": 18.1, "fix": 3})"), {{"k", "v"}}, kCreated, {},
                                            &counting_json);
  // Computed on a separate message with the plain codec, so the counters stay at zero until the
  // threads start. The different key order does not change the value hash.
  const auto want_value = Encoded(R"({"fix":3,"lat":59.3,"lon":18.1})", JSONPayloadCodec, {{"k", "v"}})->HashValue();
  const auto want_cbor = *CBORPayloadCodec->Marshal(json{{"lat", 59.3}, {"lon", 18.1}, {"fix", 3}});

  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Holds the threads until all are started, so that their first calls, which do the real
      // work, overlap.
      while (!go) {
      }
      for (int i = 0; i < 40; ++i) {
        // Adding t makes neighbouring threads start with different operations: at i = 0 threads 0
        // to 3 take cases 0, 1, 2 and 3. Over 40 rounds each thread runs each case ten times.
        switch ((t + i) % 4) {
          case 0:
            wrong += m->Payload()->Bytes(&counting_cbor) != want_cbor;
            break;
          case 1:
            wrong += m->HashValue() != want_value;
            break;
          case 2:
            // The clone may be taken before or after the hash was cached; it must give the same
            // value either way.
            wrong += m->CloneWithoutEndpoints()->HashValue() != want_value;
            break;
          default:
            wrong += m->Hash() != Fnv(LittleEndian(want_value, 1700000000123456789ULL));
            break;
        }
      }
    });
  }
  go = true;
  // Destroying a jthread joins it, so the counters below are read after the threads have ended.
  threads.clear();
  EXPECT_EQ(wrong, 0);
  // Hashing and the CBOR encoding both need the decoded value, yet it is decoded once, because the
  // message and its clones share one payload.
  EXPECT_EQ(counting_json.unmarshals, 1);
  EXPECT_EQ(counting_json.marshals, 0);
  EXPECT_EQ(counting_cbor.marshals, 1);
}

}  // namespace
}  // namespace tarvo::types
