/*
 * Pins the exact bytes and error texts that the codecs and payloads give. The codec tests call
 * Marshal and Unmarshal directly on small hand-written inputs, and the payload tests then go
 * through Bytes, Value and Codecs. To see whether a result was cached or computed again, payload
 * tests pass a CountingCodec around a built-in codec and read its marshals and unmarshals
 * counters. Those checks depend on the order of calls, because a call to Bytes or Value can itself
 * decode, encode or add a codec name. Packet and Reading serve as object values with and without a
 * raw form.
 */
#include "corelib-shared/v2/types/payload.h"

#include "corelib-shared/v2/types/payload_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::types {
namespace {

using json = nlohmann::json;
using testutil::B;
using testutil::CountingCodec;
using testutil::Octets;
using namespace std::chrono_literals;



// A media-like value: a structured form, and raw bytes of its own.
class Packet : public PayloadObject, public Marshaler {
 public:
  Result<json> ToJSONValue() const override { return json{{"seq", 7}}; }
  // These bytes have nothing in common with the tree above, so a RAW result equal to them can only
  // have come from here.
  Result<Bytes> MarshalRaw() const override { return Octets({0x80, 0x60, 0x00, 0x07}); }
};

// A structured value without a raw form.
class Reading : public PayloadObject {
 public:
  // With no MarshalRaw beside it, this tree serves JSON and CBOR only; asking for RAW must fail
  // and name the class.
  Result<json> ToJSONValue() const override { return json{{"celsius", 21.5}}; }
};

// Returns a copy of the tree. The pointer must not be null, and std::get throws
// std::bad_variant_access when the value holds anything but a tree.
json Tree(const PayloadValuePtr& value) { return std::get<json>(*value); }

TEST(PayloadCodecTest, GetCodecByNameIsExactAndDefaultsToJSON) {
  // "RAW " with its trailing blank falls back to JSON, so names are not trimmed before they are
  // compared.
  const std::vector<std::pair<std::string, const PayloadCodec*>> cases = {
      {"JSON", JSONPayloadCodec}, {"json", JSONPayloadCodec}, {"", JSONPayloadCodec},
      {"XML", JSONPayloadCodec},  {"CBOR", CBORPayloadCodec}, {"cbor", JSONPayloadCodec},
      {"RAW", RawPayloadCodec},   {"Raw", JSONPayloadCodec},  {"RAW ", JSONPayloadCodec},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(GetCodecByName(name), want) << "'" << name << "'";
  }
  EXPECT_EQ(JSONPayloadCodec->Name(), "JSON");
  EXPECT_EQ(CBORPayloadCodec->Name(), "CBOR");
  EXPECT_EQ(RawPayloadCodec->Name(), "RAW");
}

TEST(PayloadCodecTest, CodecFromMimeType) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"video/h264", "H264"}, {"Video/H264", "H264"}, {"VIDEO/VP8", "VP8"},
      {"video/vp9", "VP9"},   {"audio/opus", "OPUS"},
  };
  for (const auto& [mime, want] : known) {
    auto got = CodecFromMimeType(mime);
    ASSERT_TRUE(got.has_value()) << mime;
    EXPECT_EQ(*got, want) << mime;
  }
  // The error repeats the type as the caller wrote it: "Video/AV1" keeps its capitals although
  // matching ignores case. The trailing blank in "video/h264 " makes it an unknown type.
  for (const std::string mime : {"video/av1", "Video/AV1", "", "video/h264 "}) {
    auto got = CodecFromMimeType(mime);
    ASSERT_FALSE(got.has_value()) << mime;
    EXPECT_EQ(got.error().what(), "unknown mimetype: " + mime);
  }
}

TEST(PayloadCodecTest, FromTimestamp) {
  using time::TimePoint;
  // Negative times are a sign and a magnitude, not two's complement: -256 gives "-100", since 256
  // is hexadecimal 100. The smallest 64-bit count has the magnitude 2^63, which a signed 64-bit
  // integer cannot hold, so negating it as signed would overflow.
  const std::vector<std::pair<TimePoint, std::string>> cases = {
      {TimePoint(1700000000123456789ns), "17979cfe3d85cd15"},
      {TimePoint(0ns), "0"},
      {TimePoint(255ns), "ff"},
      {TimePoint(-1ns), "-1"},
      {TimePoint(-256ns), "-100"},
      {TimePoint(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min())), "-8000000000000000"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(FromTimestamp(t), want);
  }
}

TEST(PayloadCodecTest, RawCodec) {
  EXPECT_EQ(RawPayloadCodec->Marshal(Bytes{1, 2, 3}), Bytes({1, 2, 3}));
  // A tree whose root is a binary node counts as a byte string too, so RAW takes its bytes.
  EXPECT_EQ(RawPayloadCodec->Marshal(json::binary({4, 5})), Bytes({4, 5}));
  EXPECT_EQ(RawPayloadCodec->Marshal(std::make_shared<const Packet>()), Octets({0x80, 0x60, 0x00, 0x07}));

  // The message ends in a type name for text, numbers and objects, but in nothing for maps,
  // arrays, null and the empty value. The name expected for Reading includes its namespaces, so
  // moving or renaming the class changes this text.
  const std::vector<std::pair<PayloadValue, std::string>> unmarshalable = {
      {json{{"a", 1}}, ""},
      {json::array({1}), ""},
      {json(nullptr), ""},
      {std::monostate{}, ""},
      {json("text"), "string"},
      {json(1.5), "number"},
      {std::make_shared<const Reading>(), "tarvo::types::(anonymous namespace)::Reading"},
  };
  for (const auto& [value, type] : unmarshalable) {
    auto got = RawPayloadCodec->Marshal(value);
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error().what(), "unable to marshal raw payload value of type " + type);
  }

  // The target starts with a 9 in it, so decoding must replace what is there; appending would
  // leave 9, 1, 2.
  Bytes out{9};
  ASSERT_TRUE(RawPayloadCodec->Unmarshal(Bytes{1, 2}, &out).has_value());
  EXPECT_EQ(out, Bytes({1, 2}));

  // Copies the bytes during the call, because a string_view does not own them and they may be gone
  // afterwards.
  struct Sink : Unmarshaler {
    Status UnmarshalRaw(std::string_view bytes) override {
      got.assign(bytes.begin(), bytes.end());
      return Ok();
    }
    Bytes got;
  } sink;
  ASSERT_TRUE(RawPayloadCodec->Unmarshal(Bytes{3}, &sink).has_value());
  EXPECT_EQ(sink.got, Bytes({3}));

  // A slot for any value gives RAW no hint of the form wanted, so it is refused. The expected text
  // ends in a blank, with no type name after it.
  PayloadValue any;
  auto st = RawPayloadCodec->Unmarshal(Bytes{1}, &any);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "unable to unmarshal raw payload value of type ");
}

TEST(PayloadCodecTest, ByteStringsAndObjectsInJSONAndCBOR) {
  struct Case {
    std::string name;
    PayloadValue value;
    std::string json_text;
    Bytes cbor;
  };
  // In CBOR the first byte holds kind and length: 0x45 is a byte string of 5 bytes, 0x65 a text of
  // 5 bytes, 0x40 an empty byte string. An empty byte string therefore stays distinct from
  // nothing, which becomes null (0xf6). JSON output escapes <, > and &, while CBOR keeps them as
  // they are.
  const std::vector<Case> cases = {
      {"bytes", B("hello"), R"("aGVsbG8=")", Octets({0x45, 'h', 'e', 'l', 'l', 'o'})},
      {"empty bytes", Bytes{}, R"("")", Octets({0x40})},
      {"bytes in a tree", json{{"b", json::binary({1, 2})}}, R"({"b":"AQI="})", Octets({0xa1, 0x61, 'b', 0x42, 1, 2})},
      {"object", std::make_shared<const Packet>(), R"({"seq":7})", Octets({0xa1, 0x63, 's', 'e', 'q', 0x07})},
      {"nothing", std::monostate{}, "null", Octets({0xf6})},
      {"html characters", json("<a&b>"), R"("\u003ca\u0026b\u003e")", Octets({0x65, '<', 'a', '&', 'b', '>'})},
  };
  for (const auto& c : cases) {
    auto j = JSONPayloadCodec->Marshal(c.value);
    ASSERT_TRUE(j.has_value()) << c.name << ": " << j.error().what();
    EXPECT_EQ(*j, c.json_text) << c.name;
    auto cb = CBORPayloadCodec->Marshal(c.value);
    ASSERT_TRUE(cb.has_value()) << c.name;
    EXPECT_EQ(*cb, c.cbor) << c.name;
  }
}

TEST(PayloadCodecTest, JSONNumbersWithoutFractionDecodeToIntegers) {
  PayloadValue v;
  ASSERT_TRUE(JSONPayloadCodec->Unmarshal(B(R"({"i": 1, "f": 1.0, "e": 1e2, "n": -3})"), &v).has_value());
  // The tree is const, so operator[] cannot insert a missing member; each name looked up below
  // must be present in the text above.
  const json& j = std::get<json>(v);
  EXPECT_TRUE(j["i"].is_number_integer());
  EXPECT_TRUE(j["n"].is_number_integer());
  // The way a number is written decides its type, not its value: 1.0 and 1e2 are whole, yet both
  // become doubles.
  EXPECT_TRUE(j["f"].is_number_float());
  EXPECT_TRUE(j["e"].is_number_float());
}

TEST(PayloadCodecTest, MalformedInputFailsToDecode) {
  // Used twice: bare, it must be refused for its depth, and inside quotes it must be accepted as
  // ordinary text.
  std::string deep_array(100000, '[');
  // This text and the next are both balanced, so only their depth can make one fail and the other
  // pass. The nesting limit must therefore lie from 500 up to 599 levels.
  std::string nested_too_deep = std::string(600, '[') + std::string(600, ']');
  std::string nested_in_limit = std::string(500, '[') + std::string(500, ']');
  struct Case {
    std::string name;
    const PayloadCodec* codec;
    Bytes bytes;
    bool ok;
  };
  // Texts with a NUL give string_view an explicit length, as it would otherwise stop at the NUL.
  // In the CBOR rows, 0x19 needs two more bytes and gets one, 0x5a announces 4294967295 bytes and
  // has one, and 0x9f opens an array that no 0xff closes. A map with an integer key is well-formed
  // CBOR, but the tree has only text keys, so decoding fails.
  const std::vector<Case> cases = {
      {"json empty", JSONPayloadCodec, {}, false},
      {"json unclosed object", JSONPayloadCodec, B("{"), false},
      {"json missing value", JSONPayloadCodec, B(R"({"a":})"), false},
      {"json unclosed array", JSONPayloadCodec, B("[1,2"), false},
      {"json trailing garbage", JSONPayloadCodec, B("{} x"), false},
      {"json two values", JSONPayloadCodec, B("1 2"), false},
      {"json bad literal", JSONPayloadCodec, B("nul"), false},
      {"json invalid utf-8", JSONPayloadCodec, B("\"\xff\""), false},
      {"json NUL after the value", JSONPayloadCodec, B(std::string_view("{}\0junk", 7)), false},
      {"json NUL in a string", JSONPayloadCodec, B(std::string_view("\"a\0b\"", 5)), false},
      {"json 100000 brackets", JSONPayloadCodec, B(deep_array), false},
      {"json 600 levels", JSONPayloadCodec, B(nested_too_deep), false},
      {"json 500 levels", JSONPayloadCodec, B(nested_in_limit), true},
      {"json brackets inside strings do not nest", JSONPayloadCodec, B("\"" + deep_array + "\""), true},
      {"json surrounded by white space", JSONPayloadCodec, B(" \n{\"a\":1}\t "), true},
      {"cbor truncated head", CBORPayloadCodec, Octets({0x19, 0x01}), false},
      {"cbor length beyond buffer", CBORPayloadCodec, Octets({0x5a, 0xff, 0xff, 0xff, 0xff, 0x00}), false},
      {"cbor indefinite never closed", CBORPayloadCodec, Octets({0x9f, 0x01}), false},
      {"cbor trailing bytes", CBORPayloadCodec, Octets({0x01, 0x02}), false},
      {"cbor deep nesting", CBORPayloadCodec, Bytes(100000, '\x81'), false},
      {"cbor integer key", CBORPayloadCodec, Octets({0xa1, 0x01, 0x02}), false},
      {"cbor indefinite map", CBORPayloadCodec, Octets({0xbf, 0x61, 'a', 0x01, 0xff}), true},
  };
  for (const auto& c : cases) {
    PayloadValue v;
    auto st = c.codec->Unmarshal(c.bytes, &v);
    // The error is read only when there is one, since a successful status holds none.
    EXPECT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : ": " + st.error().what());
  }
}

TEST(PayloadCodecTest, IsJSON) {
  // A NUL is not white space, so it spoils the text even after a complete value.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {R"({"a":[1,2]})", true},
      {" \n\t\"x\" \r\n", true},
      {"null", true},
      {"", false},
      {"   ", false},
      {"{} {}", false},
      {"hello", false},
      {std::string_view("{}\0", 3), false},
      {std::string_view("\0", 1), false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(IsJSON(B(text)), want) << "'" << text << "'";
  }
}

TEST(NilPayloadTest, EmptyBytesGiveThePayloadWithoutContent) {
  // Two ways to get no content: no bytes, or bytes whose codec is null, in which case "{}" is
  // dropped. The second pass again expects no codec names after the first has added one, so the
  // two payloads must not share a cache.
  for (auto p : {NewEncodedPayload({}, CBORPayloadCodec), NewEncodedPayload(B("{}"), nullptr)}) {
    EXPECT_TRUE(IsNilPayload(*p));
    auto v = p->Value();
    ASSERT_TRUE(v.has_value());
    ASSERT_NE(*v, nullptr);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(**v));
    EXPECT_TRUE(p->Codecs().empty());

    auto cbor = p->Bytes(CBORPayloadCodec);
    ASSERT_TRUE(cbor.has_value());
    EXPECT_TRUE(cbor->empty());
    // The empty encoding is recorded like a real one, so the check for no names has to come before
    // the call to Bytes.
    EXPECT_EQ(p->Codecs(), std::vector<std::string>{"CBOR"});

    // The null check comes first even here, where there is nothing to encode.
    auto bad = p->Bytes(nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().what(), "invalid codec argument");
    EXPECT_TRUE(bad.error().is(ErrPayload));
  }
  EXPECT_FALSE(IsNilPayload(*NewValuePayload(json(1))));
}

TEST(DynamicPayloadTest, EncodedJSONIsDecodedOnceWhenAnotherCodecIsAsked) {
  // Declared before the payload, so they are destroyed after it; the payload keeps using the codec
  // it was given when it decodes later.
  CountingCodec counting_json(JSONPayloadCodec);
  CountingCodec counting_cbor(CBORPayloadCodec);
  // The extra blanks tell the held text from a new encoding, which would be {"a":1}. The lookup
  // below uses JSONPayloadCodec, a different object from this wrapper, and must still find these
  // bytes.
  auto p = NewEncodedPayload(B(R"({ "a" : 1 })"), &counting_json);
  EXPECT_EQ(p->Codecs(), std::vector<std::string>{"JSON"});

  // The held encoding is returned as it came, without decoding.
  auto same = p->Bytes(JSONPayloadCodec);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, R"({ "a" : 1 })");
  EXPECT_EQ(counting_json.unmarshals, 0);

  auto cbor = p->Bytes(&counting_cbor);
  ASSERT_TRUE(cbor.has_value());
  EXPECT_EQ(*cbor, Octets({0xa1, 0x61, 'a', 0x01}));
  EXPECT_EQ(counting_json.unmarshals, 1);
  EXPECT_EQ(counting_cbor.marshals, 1);
  auto codecs = p->Codecs();
  // Codecs promises no order, so the names are sorted before they are compared.
  std::sort(codecs.begin(), codecs.end());
  EXPECT_EQ(codecs, (std::vector<std::string>{"CBOR", "JSON"}));

  auto v1 = p->Value();
  auto v2 = p->Value();
  ASSERT_TRUE(v1.has_value() && v2.has_value());
  EXPECT_EQ(*v1, *v2);  // the same object, not a copy
  EXPECT_EQ(Tree(*v1), (json{{"a", 1}}));
  // Must come from the cache: the counters below still stand at one decoding and one encoding.
  EXPECT_EQ(*p->Bytes(&counting_cbor), *cbor);
  EXPECT_EQ(counting_json.unmarshals, 1);
  EXPECT_EQ(counting_cbor.marshals, 1);
}

TEST(DynamicPayloadTest, BytesAreAFreshCopy) {
  auto p = NewValuePayload(json{{"a", 1}});
  auto first = p->Bytes(JSONPayloadCodec);
  ASSERT_TRUE(first.has_value());
  (*first)[0] = 'X';
  // The caller's change to its own string must not reach the held encoding.
  EXPECT_EQ(*p->Bytes(JSONPayloadCodec), R"({"a":1})");
}

TEST(DynamicPayloadTest, ValuePayloadEncodesOnDemand) {
  CountingCodec counting_json(JSONPayloadCodec);
  // The members are given as b, a and come out as a, b, because the tree sorts them by name.
  auto p = NewValuePayload(json{{"b", 1}, {"a", json::array({true, nullptr, 2.5})}});
  EXPECT_TRUE(p->Codecs().empty());
  auto text = p->Bytes(&counting_json);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"a":[true,null,2.5],"b":1})");
  EXPECT_EQ(p->Codecs(), std::vector<std::string>{"JSON"});
  EXPECT_EQ(counting_json.unmarshals, 0);
  ASSERT_TRUE(p->Bytes(&counting_json).has_value());
  EXPECT_EQ(counting_json.marshals, 1);
}

TEST(DynamicPayloadTest, FailedEncodingIsReportedAndNotStored) {
  struct Case {
    std::string name;
    PayloadValue value;
    const PayloadCodec* codec;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"map as raw", json{{"a", 1}}, RawPayloadCodec,
       "dynamicPayload.Bytes(): unable to marshal raw payload value of type "},
      {"text as raw", json("x"), RawPayloadCodec, "dynamicPayload.Bytes(): unable to marshal raw payload value of type string"},
      {"NaN as JSON", json{{"v", std::nan("")}}, JSONPayloadCodec, ""},
  };
  for (const auto& c : cases) {
    auto p = NewValuePayload(c.value);
    auto got = p->Bytes(c.codec);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().is(ErrPayload)) << c.name;
    EXPECT_TRUE(got.error().what().starts_with("dynamicPayload.Bytes(): ")) << c.name;
    // An empty expected text means that only the prefix is checked, as for NaN, whose remaining
    // message is left open.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().what(), c.error) << c.name;
    }
    // A failed encoding must leave no entry, or a later call could return it as if it were held.
    EXPECT_TRUE(p->Codecs().empty()) << c.name;
  }
  // The same NaN value has a CBOR form.
  auto nan = NewValuePayload(json{{"v", std::nan("")}});
  auto cbor = nan->Bytes(CBORPayloadCodec);
  ASSERT_TRUE(cbor.has_value());
  // NaN is written as a half-precision float: 0xf9, then 7e 00.
  EXPECT_EQ(*cbor, Octets({0xa1, 0x61, 'v', 0xf9, 0x7e, 0x00}));
}

TEST(DynamicPayloadTest, ValuePayloadOfNothingHasNoValue) {
  auto p = NewValuePayload(std::monostate{});
  // Holding nothing is not the same as having no content: the payload without content succeeds
  // with std::monostate and empty bytes, while this one fails for both Value and Bytes.
  EXPECT_FALSE(IsNilPayload(*p));
  auto v = p->Value();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().what(), "empty payload has no value and no encoded data");
  auto b = p->Bytes(JSONPayloadCodec);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().what(), "empty payload has no value and no encoded data");
}

TEST(DynamicPayloadTest, RawBytesHaveNoValueButKeepTheirBytes) {
  auto p = NewEncodedPayload(B("hello"), RawPayloadCodec);
  // Two layers of text: the payload adds the part up to the brace, and the rest is the RAW codec's
  // own message, which ends in a blank.
  const std::string want =
      "dynamicPayload.Value: {codec: RAW } unable to unmarshal raw payload value of type ";
  auto v = p->Value();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().what(), want);
  EXPECT_TRUE(v.error().is(ErrPayload));

  auto raw = p->Bytes(RawPayloadCodec);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "hello");

  // Another codec needs the value; the value's error comes back unchanged.
  auto json_bytes = p->Bytes(JSONPayloadCodec);
  ASSERT_FALSE(json_bytes.has_value());
  EXPECT_EQ(json_bytes.error().what(), want);
  EXPECT_EQ(p->Codecs(), std::vector<std::string>{"RAW"});
}

TEST(DynamicPayloadTest, ObjectValues) {
  auto packet = NewValuePayload(std::make_shared<const Packet>());
  EXPECT_EQ(packet->Bytes(RawPayloadCodec), Octets({0x80, 0x60, 0x00, 0x07}));
  EXPECT_EQ(*packet->Bytes(JSONPayloadCodec), R"({"seq":7})");
  auto v = packet->Value();
  ASSERT_TRUE(v.has_value());
  // Value hands back the object itself; making its JSON form above did not replace it with the
  // tree.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const PayloadObject>>(**v));

  auto reading = NewValuePayload(std::make_shared<const Reading>());
  auto raw = reading->Bytes(RawPayloadCodec);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().what(),
            "dynamicPayload.Bytes(): unable to marshal raw payload value of type "
            "tarvo::types::(anonymous namespace)::Reading");
}

TEST(DynamicPayloadTest, MalformedEncodingFailsValueAndIsRetried) {
  CountingCodec counting_json(JSONPayloadCodec);
  auto p = NewEncodedPayload(B(R"({"a":)"), &counting_json);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto v = p->Value();
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().what().starts_with("dynamicPayload.Value: {codec: JSON } ")) << v.error().what();
  }
  // Read before the next call, because asking for CBOR needs the value and may try to decode
  // again. Two failures mean two decodings: an error is not cached.
  EXPECT_EQ(counting_json.unmarshals, 2);
  EXPECT_FALSE(p->Bytes(CBORPayloadCodec).has_value());
  // The malformed text stays held under its codec, and the failed CBOR attempt adds no name.
  EXPECT_EQ(p->Codecs(), std::vector<std::string>{"JSON"});

  // 0x82 announces an array of two items, but only one follows.
  auto cbor = NewEncodedPayload(Octets({0x82, 0x01}), CBORPayloadCodec);
  auto v = cbor->Value();
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().what().starts_with("dynamicPayload.Value: {codec: CBOR } ")) << v.error().what();
}

TEST(DynamicPayloadTest, ConcurrentCallersEncodeAndDecodeOnce) {
  CountingCodec counting_json(JSONPayloadCodec);
  CountingCodec counting_cbor(CBORPayloadCodec);
  CountingCodec counting_raw(RawPayloadCodec);
  auto p = NewEncodedPayload(B(R"({"speed": 1.5, "name": "rover"})"), &counting_json);
  // Made with the built-in codec directly, so that it does not add to counting_cbor.
  const auto want_cbor = *CBORPayloadCodec->Marshal(json{{"speed", 1.5}, {"name", "rover"}});

  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads share the locals by reference, so these must outlive them; t is copied because
    // the loop goes on changing it.
    threads.emplace_back([&, t] {
      // Holds the threads back until all have been started, so that their first calls overlap.
      while (!go) {
      }
      for (int i = 0; i < 50; ++i) {
        // Adding t staggers the work: at i = 0, threads 0, 3 and 6 ask for CBOR, 1, 4 and 7 for
        // the value, and 2 and 5 for RAW.
        switch ((t + i) % 3) {
          case 0:
            wrong += p->Bytes(&counting_cbor) != want_cbor;
            break;
          case 1:
            wrong += !p->Value().has_value();
            break;
          default:
            wrong += p->Bytes(&counting_raw).has_value();  // no raw form: fails each time
            break;
        }
      }
    });
  }
  go = true;
  // Destroying a std::jthread joins it, so all work has ended before the counters are read.
  threads.clear();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(counting_json.unmarshals, 1);
  EXPECT_EQ(counting_cbor.marshals, 1);
}

}  // namespace
}  // namespace tarvo::types
