#include "internal/shared/codec/codec.h"

#include "corelib-shared/v2/types/payload_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace tarvo::codec {
namespace {

using types::Bytes;
using types::CBORPayloadCodec;
using types::JSONPayloadCodec;
using types::RawPayloadCodec;
using types::testutil::B;
using types::testutil::Octets;


types::TarvoURI WithQuery(std::optional<types::QueryMap> query) {
  types::TarvoURI uri;
  uri.Path.Project = "p-alpha";
  uri.Path.Callsign = "rover7";
  uri.Path.Component = "camera";
  uri.Path.Topic = "front";
  uri.Query = std::move(query);
  return uri;
}

TEST(CodecSelectionTest, EncQueryParameterNamesTheCodec) {
  struct Case {
    std::string name;
    std::optional<types::QueryMap> query;
    const types::PayloadCodec* want;
  };
  const std::vector<Case> cases = {
      {"enc=cbor", types::QueryMap{{"enc", {"cbor"}}}, CBORPayloadCodec},
      {"enc=CBOR", types::QueryMap{{"enc", {"CBOR"}}}, CBORPayloadCodec},
      {"enc=Raw", types::QueryMap{{"enc", {"Raw"}}}, RawPayloadCodec},
      {"enc=json", types::QueryMap{{"enc", {"json"}}}, JSONPayloadCodec},
      {"enc=xml", types::QueryMap{{"enc", {"xml"}}}, JSONPayloadCodec},
      {"enc=", types::QueryMap{{"enc", {""}}}, JSONPayloadCodec},
      {"enc without values", types::QueryMap{{"enc", {}}}, JSONPayloadCodec},
      {"only the first enc counts", types::QueryMap{{"enc", {"json", "cbor"}}}, JSONPayloadCodec},
      {"an empty first enc counts", types::QueryMap{{"enc", {"", "raw"}}}, JSONPayloadCodec},
      {"other keys", types::QueryMap{{"int", {"1s"}}, {"encoding", {"cbor"}}}, JSONPayloadCodec},
      {"empty query", types::QueryMap{}, JSONPayloadCodec},
      {"no query", std::nullopt, JSONPayloadCodec},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCodecFromURI(WithQuery(c.query)), c.want) << c.name;
  }
}

TEST(CodecSelectionTest, FromCanonicalText) {
  const std::vector<std::pair<std::string, const types::PayloadCodec*>> cases = {
      {"rover7.p-alpha/camera/front?enc=cbor", CBORPayloadCodec},
      {"rover7.p-alpha/camera/front?int=1s&enc=raw", RawPayloadCodec},
      {"rover7.p-alpha/camera/front", JSONPayloadCodec},
      {"/camera/front?enc=CBOR", CBORPayloadCodec},
  };
  for (const auto& [text, want] : cases) {
    auto got = GetCodecFromCanonicalURI(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().what();
    EXPECT_EQ(*got, want) << text;
  }
  auto bad = GetCodecFromCanonicalURI("p-beta/router");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(), "failed to parse canonical URI: invalid uri");
}

// A codec the transcoder does not know.
class OtherCodec final : public types::PayloadCodec {
 public:
  Result<Bytes> Marshal(const types::PayloadValue&) const override { return Bytes{}; }
  std::string_view Name() const override { return "JSON"; }
  Status Unmarshal(std::string_view, types::UnmarshalTarget) const override { return Ok(); }
};

TEST(TranscodeBytesTest, KeepsWhatFitsAndWrapsTheRest) {
  struct Case {
    std::string name;
    Bytes in;
    const types::PayloadCodec* codec;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"json object", B(R"({"a":1})"), JSONPayloadCodec, B(R"({"a":1})")},
      {"json with white space", B(" [1, 2]\n"), JSONPayloadCodec, B(" [1, 2]\n")},
      {"json scalar", B("42"), JSONPayloadCodec, B("42")},
      {"text for json", B("hello"), JSONPayloadCodec, B(R"("aGVsbG8=")")},
      {"empty for json", {}, JSONPayloadCodec, B(R"("")")},
      {"broken json", B(R"({"a":)"), JSONPayloadCodec, B(R"("eyJhIjo=")")},
      {"two json values", B("1 2"), JSONPayloadCodec, B(R"("MSAy")")},
      {"json followed by NUL", B(std::string_view("{}\0x", 4)), JSONPayloadCodec, B(R"("e30AeA==")")},
      {"invalid utf-8 in a json string", B("\"\xff\""), JSONPayloadCodec, B(R"("Iv8i")")},
      {"text for cbor", B("hello"), CBORPayloadCodec, Octets({0x45, 'h', 'e', 'l', 'l', 'o'})},
      {"cbor item", Octets({0xa1, 0x61, 'a', 0x01}), CBORPayloadCodec, Octets({0xa1, 0x61, 'a', 0x01})},
      {"indefinite cbor", Octets({0x9f, 0x01, 0xff}), CBORPayloadCodec, Octets({0x9f, 0x01, 0xff})},
      {"cbor with trailing bytes", Octets({0x01, 0x02}), CBORPayloadCodec, Octets({0x42, 0x01, 0x02})},
      {"truncated cbor", Octets({0x19, 0x01}), CBORPayloadCodec, Octets({0x42, 0x19, 0x01})},
      {"empty for cbor", {}, CBORPayloadCodec, Octets({0x40})},
      {"text for raw", B("hello"), RawPayloadCodec, B("hello")},
      {"empty for raw", {}, RawPayloadCodec, {}},
  };
  for (const auto& c : cases) {
    auto got = TranscodeBytes(c.in, c.codec);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.name << ": got " << *got;
  }

  // A long input gets a CBOR head with a four-byte length.
  Bytes big(70000, 'x');
  auto wrapped = TranscodeBytes(big, CBORPayloadCodec);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(Bytes(wrapped->begin(), wrapped->begin() + 5), Octets({0x5a, 0x00, 0x01, 0x11, 0x70}));
  EXPECT_EQ(wrapped->size(), big.size() + 5);
}

TEST(TranscodeBytesTest, UnknownCodecFails) {
  const OtherCodec other;
  for (const types::PayloadCodec* codec : {static_cast<const types::PayloadCodec*>(&other),
                                           static_cast<const types::PayloadCodec*>(nullptr)}) {
    auto got = TranscodeBytes(B("x"), codec);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), "unknown codec");
  }
}

std::string ReadAll(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

TEST(TranscodeTest, ReadsTheWholeStream) {
  const std::vector<std::tuple<std::string, std::string, const types::PayloadCodec*, std::string>> cases = {
      {"empty for json", "", JSONPayloadCodec, R"("")"},
      {"empty for cbor", "", CBORPayloadCodec, std::string(1, '\x40')},
      {"json kept", R"({"a":[1,2]})", JSONPayloadCodec, R"({"a":[1,2]})"},
      {"text for json", "hello", JSONPayloadCodec, R"("aGVsbG8=")"},
      {"longer than one read", std::string(40000, 'r'), RawPayloadCodec, std::string(40000, 'r')},
  };
  for (const auto& [name, input, codec, want] : cases) {
    std::istringstream in(input);
    auto out = Transcode(in, codec);
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error().what();
    EXPECT_EQ(ReadAll(**out), want) << name;
  }

  std::istringstream in("x");
  auto unknown = Transcode(in, nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "unknown codec");
}

// A stream buffer that gives some bytes and then breaks.
class BrokenBuf final : public std::streambuf {
 protected:
  int_type underflow() override {
    if (given_) {
      throw std::runtime_error("device unplugged");
    }
    given_ = true;
    setg(data_, data_, data_ + 3);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[3] = {'a', 'b', 'c'};
  bool given_ = false;
};

TEST(TranscodeTest, ReadFailureIsReported) {
  BrokenBuf buf;
  std::istream in(&buf);
  auto out = Transcode(in, RawPayloadCodec);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().what().starts_with("failed to read content: ")) << out.error().what();

  std::istringstream failed("{}");
  failed.setstate(std::ios::failbit);
  EXPECT_FALSE(Transcode(failed, JSONPayloadCodec).has_value());

  // A stream that throws at its end is read to its end, not failed.
  std::istringstream throwing("[1]");
  throwing.exceptions(std::ios::failbit);
  auto whole = Transcode(throwing, JSONPayloadCodec);
  ASSERT_TRUE(whole.has_value()) << whole.error().what();
  EXPECT_EQ(ReadAll(**whole), "[1]");
}

// A payload whose CBOR encoding always fails.
class NoCBORPayload final : public types::Payload {
 public:
  Result<types::Bytes> Bytes(const types::PayloadCodec* codec) override {
    if (codec == JSONPayloadCodec) {
      return B(R"({"ok":true})");
    }
    return Fail("no such encoding");
  }
  std::vector<std::string> Codecs() override { return {}; }
  Result<types::PayloadValuePtr> Value() override { return Fail("no value"); }
};

TEST(TranscodePayloadTest, FallsBackToJSON) {
  auto value = types::NewValuePayload(nlohmann::json{{"a", 1}});
  auto cbor = TranscodePayload(*value, CBORPayloadCodec);
  ASSERT_TRUE(cbor.has_value());
  EXPECT_EQ(cbor->codec, "CBOR");
  EXPECT_EQ(cbor->bytes, Octets({0xa1, 0x61, 'a', 0x01}));

  NoCBORPayload no_cbor;
  auto fallback = TranscodePayload(no_cbor, CBORPayloadCodec);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->codec, "JSON");
  EXPECT_EQ(fallback->bytes, R"({"ok":true})");

  // Raw bytes have neither a CBOR nor a JSON form: the JSON error comes back.
  auto raw = types::NewEncodedPayload(B("hello"), RawPayloadCodec);
  auto neither = TranscodePayload(*raw, CBORPayloadCodec);
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().what(),
            "dynamicPayload.Value: {codec: RAW } unable to unmarshal raw payload value of type ");
}

}  // namespace
}  // namespace tarvo::codec
