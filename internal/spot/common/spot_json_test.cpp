// The Spot JSON form: messages built here against fixtures written from the
// forms the services answer with; the typed decoder; protobuf's mapping and
// text format; the published value payload.
#include "internal/spot/common/spot_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/mission/mission.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "internal/spot/common/json_shapes_test.pb.h"

namespace tarvo::spot {
namespace {

namespace shapes = tarvo::spot::testing;
using nlohmann::json;

// Failure here is not fatal: the macro evaluates text.error() just when the expectation fails,
// since there is no error to read on success. The "<failed>" fallback keeps value() off a failed
// result, so the caller's comparison then fails too and shows what was wanted.
std::string Encode(const google::protobuf::Message& m) {
  auto text = MarshalJSON(m);
  EXPECT_TRUE(text.has_value()) << text.error().what();
  return text.value_or("<failed>");
}

// ---- fixtures of the service answers --------------------------------------

TEST(SpotJSON, DirectoryEntriesNameTheirServiceTypeGroup) {
  bosdyn::api::ListServiceEntriesResponse response;
  // Touching the header makes it present without setting anything in it. It is therefore written
  // as {}, where an absent header would be left out.
  response.mutable_header();
  auto* lease = response.add_service_entries();
  lease->set_name("lease");
  lease->set_type("bosdyn.api.LeaseService");
  lease->set_authority("lease.spot.robot");
  lease->mutable_last_update()->set_seconds(1700000000);
  lease->set_user_token_required(true);
  lease->set_liveness_timeout_secs(2.5);
  // This entry sets nothing but its name. The zero fields vanish, yet the group of the unset type
  // still appears as null, so readers find ServiceType in both entries.
  auto* bare = response.add_service_entries();
  bare->set_name("bare");
  EXPECT_EQ(Encode(response),
            R"({"header":{},"service_entries":[)"
            R"({"name":"lease","ServiceType":{"Type":"bosdyn.api.LeaseService"},"authority":"lease.spot.robot",)"
            R"("last_update":{"seconds":1700000000},"user_token_required":true,"liveness_timeout_secs":2.5},)"
            R"({"name":"bare","ServiceType":null}]})");
}

TEST(SpotJSON, ImageSourcesNameTheirCameraModel) {
  bosdyn::api::ImageSource source;
  source.set_name("frontleft_fisheye_image");
  source.set_cols(640);
  source.set_rows(480);
  // Calling the mutable accessor is enough to choose this oneof member. Its content stays empty,
  // so the group holds {"PinholeBrownConrady":{}} and not null.
  source.mutable_pinhole_brown_conrady();
  source.set_image_type(bosdyn::api::ImageSource::IMAGE_TYPE_VISUAL);
  source.add_pixel_formats(bosdyn::api::Image::PIXEL_FORMAT_RGB_U8);
  source.add_image_formats(bosdyn::api::Image::FORMAT_JPEG);
  EXPECT_EQ(Encode(source),
            R"({"name":"frontleft_fisheye_image","cols":640,"rows":480,"CameraModels":{"PinholeBrownConrady":{}},)"
            R"("image_type":1,"pixel_formats":[1],"image_formats":[1]})");
  // A message with a oneof never encodes as {}: even with nothing set, the null group is written.
  bosdyn::api::ImageSource none;
  EXPECT_EQ(Encode(none), R"({"CameraModels":null})");
}

TEST(SpotJSON, MissionStateWritesAnAcceptedAnswerUnderItsGroup) {
  bosdyn::api::mission::GetStateResponse response;
  auto* state = response.mutable_state();
  auto* asked = state->add_questions();
  asked->set_id(7);
  asked->set_text("Continue?");
  auto* answered = state->add_answered_questions();
  answered->mutable_question()->set_id(6);
  answered->set_accepted_answer_code(0);  // chosen, even though zero
  // No answer code is chosen here, so the group is null. Together with the entry before it, this
  // separates "code 0 was accepted" from "nothing was accepted", which a plain zero-value rule
  // would merge.
  state->add_answered_questions()->mutable_question()->set_id(5);
  state->set_status(bosdyn::api::mission::State::STATUS_RUNNING);
  // The largest 64-bit value must come out digit for digit as a number. A pass through double
  // would round it to 9223372036854775808.
  state->set_tick_counter(std::numeric_limits<std::int64_t>::max());
  state->set_mission_id(-42);
  EXPECT_EQ(Encode(response),
            R"({"state":{"questions":[{"id":7,"text":"Continue?"}],)"
            R"("answered_questions":[{"question":{"id":6},"AcceptedAnswer":{"AcceptedAnswerCode":0}},)"
            R"({"question":{"id":5},"AcceptedAnswer":null}],)"
            R"("status":2,"tick_counter":9223372036854775807,"mission_id":-42}})");
}

TEST(SpotJSON, ChoiceGroupsOfEveryShape) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* want;
  };
  // Each row builds its message in a callable, so that rows of different message types share one
  // table through the base class pointer.
  const Case cases[] = {
      {"a sequence node",
       [] {
         // The choice is made between two ordinary fields, which shows the place of the group:
         // after name and before priority, where its members are declared.
         auto n = std::make_unique<shapes::Node>();
         n->set_name("root");
         n->mutable_sequence()->add_children("a");
         n->set_priority(3);
         return n;
       },
       R"({"name":"root","Type":{"Sequence":{"children":["a"]}},"priority":3})"},
      {"a metric",
       [] {
         auto m = std::make_unique<shapes::Metric>();
         m->set_label("distance");
         m->set_float_value(12.5f);
         return m;
       },
       R"({"label":"distance","Values":{"FloatValue":12.5}})"},
      {"no exposure",
       [] {
         auto p = std::make_unique<shapes::StreamParams>();
         p->set_targetbitrate(2097152);
         return p;
       },
       R"({"targetbitrate":2097152,"Exposure":null})"},
      {"an empty chosen message",
       [] {
         auto p = std::make_unique<shapes::StreamParams>();
         p->mutable_auto_exposure();
         return p;
       },
       R"({"Exposure":{"AutoExposure":{}}})"},
      {"a member named string",
       [] {
         auto v = std::make_unique<shapes::SignalValue>();
         v->set_string("ok");
         return v;
       },
       R"({"Value":{"String_":"ok"}})"},
      {"a member named double",
       [] {
         auto v = std::make_unique<shapes::SignalValue>();
         // The trailing underscore belongs to the generated C++ accessor, because double is a
         // keyword. It does not reach the JSON, where the member is "Double"; "String_" in the row
         // above is a rule of the JSON form itself.
         v->set_double_(1.5);
         return v;
       },
       R"({"Value":{"Double":1.5}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message made by the row is a temporary that lives until the end of this full expression.
    // Encode returns its own string, so nothing refers to the message afterwards.
    EXPECT_EQ(Encode(*c.make()), c.want);
  }
}

// ---- rules over the fields ------------------------------------------------

TEST(SpotJSON, ZeroValuesAreLeftOutAtEveryLevelAndOrderIsDeclarationOrder) {
  shapes::Containers c;
  c.mutable_scalars();  // present but holding only zeros
  c.add_nodes();        // an element of a list is written even when empty
  // The scalars were touched first but nodes is written first: the order of the setter calls has
  // no influence. The empty node is not {} because its Type group is always written.
  EXPECT_EQ(Encode(c), R"({"nodes":[{"Type":null}],"scalars":{}})");

  shapes::Scalars s;
  s.set_level(shapes::Scalars::LEVEL_HIGH);  // declared after text, written after it
  s.set_text("t");
  s.set_i32(-1);
  EXPECT_EQ(Encode(s), R"({"i32":-1,"text":"t","level":2})");
}

TEST(SpotJSON, NumbersBytesAndTexts) {
  shapes::Scalars s;
  s.set_i64(std::numeric_limits<std::int64_t>::min());
  s.set_u32(std::numeric_limits<std::uint32_t>::max());
  s.set_u64(std::numeric_limits<std::uint64_t>::max());
  s.set_s32(-7);
  // The same decimal goes into a 32-bit and a 64-bit field. Widening the float to double before
  // printing would give 0.10000000149011612, so f32 must be formatted at its own width to yield
  // 0.1.
  s.set_f32(0.1f);
  s.set_f64(0.1);
  s.set_flag(true);
  s.set_text("a<b>&\"c\"\n\x01\xe2\x80\xa8\xff");
  // The explicit length is needed because the first byte is zero; without it the string would end
  // up empty. The bytes 00 ff 10 give the base64 text AP8Q.
  s.set_blob(std::string("\x00\xff\x10", 3));
  s.add_levels(shapes::Scalars::LEVEL_LOW);
  s.add_levels(static_cast<shapes::Scalars::Level>(9));  // a number without a name
  s.add_floats(1e-7f);
  s.add_floats(3.4028235e38f);
  // Negative zero keeps its sign and is written as -0. As a list element it stays in place
  // although it compares equal to zero.
  s.add_floats(-0.0f);
  EXPECT_EQ(Encode(s),
            R"({"i64":-9223372036854775808,"u32":4294967295,"u64":18446744073709551615,"s32":-7,"f32":0.1,"f64":0.1,)"
            R"("flag":true,"text":"a\u003cb\u003e\u0026\"c\"\n\u0001\u2028\ufffd","blob":"AP8Q","levels":[1,9],)"
            R"("floats":[1e-7,3.4028235e+38,-0]})");

  struct Case {
    double value;
    const char* text;
  };
  // The pairs sit around the switch between plain and exponent notation: 1e20 is written out in
  // full while 1e21 is not, and 1.5e-6 is written out while 1e-7 is not. The last one needs 17
  // significant digits to read back as the same double.
  for (const Case& c : {Case{1e21, "1e+21"}, Case{1e20, "100000000000000000000"}, Case{1e-7, "1e-7"},
                        Case{1.5e-6, "0.0000015"}, Case{123456789, "123456789"}, Case{-2.5e-300, "-2.5e-300"},
                        Case{0.30000000000000004, "0.30000000000000004"}}) {
    shapes::Scalars d;
    d.set_f64(c.value);
    EXPECT_EQ(Encode(d), std::string(R"({"f64":)") + c.text + "}");
  }
}

TEST(SpotJSON, NaNAndInfinitiesFailTheWholeEncoding) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    shapes::Containers c;
    // This node encodes without trouble and is declared before the scalars. The bad number that
    // follows must still fail the whole call, with no partial text returned.
    c.add_nodes()->set_name("fine");
    c.mutable_scalars()->set_f64(bad);
    EXPECT_FALSE(MarshalJSON(c).has_value());
    shapes::Scalars f;
    // The cast keeps a NaN a NaN and an infinity an infinity, so this covers the same refusal for
    // 32-bit values inside a list.
    f.add_floats(static_cast<float>(bad));
    EXPECT_FALSE(MarshalJSON(f).has_value());
  }
}

TEST(SpotJSON, MapsAreObjectsWithSortedKeyTexts) {
  shapes::Containers c;
  (*c.mutable_by_name())["b"] = 2;
  (*c.mutable_by_name())["a"] = 1;
  (*c.mutable_by_name())["zero"] = 0;  // a map value is written even when zero
  (*c.mutable_by_number())[10] = "ten";
  (*c.mutable_by_number())[9] = "nine";
  (*c.mutable_by_number())[-1] = "minus one";
  (*c.mutable_sequences())["s"];
  // Numeric keys are sorted as text and not by value: "10" comes before "9" because '1' sorts
  // before '9', and "-1" comes first because '-' sorts before the digits. The entry "s" was
  // created by indexing alone and is written as {}.
  EXPECT_EQ(Encode(c), R"({"by_name":{"a":1,"b":2,"zero":0},"by_number":{"-1":"minus one","10":"ten","9":"nine"},)"
                       R"("sequences":{"s":{}}})");
}

TEST(SpotJSON, WellKnownTypesFieldByFieldAndStructsAsPlainJSON) {
  shapes::WellKnown w;
  w.mutable_stamp()->set_seconds(5);
  w.mutable_wait()->set_seconds(1);
  w.mutable_wait()->set_nanos(500);
  // The wrapper is present but its false value is a zero value, so it gives {}. The count next to
  // it holds 5 and therefore shows its value member.
  w.mutable_auto_scale()->set_value(false);
  w.mutable_count()->set_value(5);
  w.mutable_ratio();
  shapes::Sequence packed;
  packed.add_children("x");
  // Packing stores the type URL and the serialized bytes, and the Any is written with just those
  // two. The bytes are 0a 01 78 (field 1, length 1, "x"), which is CgF4 in base64; the packed
  // message is not expanded.
  w.mutable_packed()->PackFrom(packed);
  auto& fields = *w.mutable_params()->mutable_fields();
  // Each call returns the same list under "b" and appends to it. The key "b" is filled before "a",
  // yet "a" comes first in the output because Struct keys are sorted as well.
  fields["b"].mutable_list_value()->add_values()->set_number_value(1);
  fields["b"].mutable_list_value()->add_values()->set_string_value("x");
  fields["b"].mutable_list_value()->add_values()->set_bool_value(true);
  // A Value explicitly set to null is a chosen kind and encodes as null. That differs from a Value
  // with no kind set, which fails further down.
  fields["b"].mutable_list_value()->add_values()->set_null_value(google::protobuf::NULL_VALUE);
  (*fields["a"].mutable_struct_value()->mutable_fields())["k"].set_number_value(2.5);
  w.mutable_any_value()->set_string_value("v");
  w.mutable_list();
  EXPECT_EQ(Encode(w), R"({"stamp":{"seconds":5},"wait":{"seconds":1,"nanos":500},"auto_scale":{},"count":{"value":5},)"
                       R"("ratio":{},"packed":{"type_url":"type.googleapis.com/tarvo.spot.testing.Sequence",)"
                       R"("value":"CgF4"},"params":{"a":{"k":2.5},"b":[1,"x",true,null]},"any_value":"v","list":[]})");

  shapes::WellKnown unset_value;
  unset_value.mutable_any_value();  // a Value that holds nothing has no JSON form
  EXPECT_FALSE(MarshalJSON(unset_value).has_value());
}

TEST(SpotJSON, AbsentMessagesAndLists) {
  EXPECT_EQ(MarshalJSON(static_cast<const google::protobuf::Message*>(nullptr)).value(), "null");
  shapes::Sequence a;
  a.add_children("x");
  shapes::Sequence b;
  // The absent entry sits in the middle to show that it keeps its place as null, so positions in
  // the array match positions in the input. The last message has no fields set and no oneof, hence
  // {}.
  const google::protobuf::Message* list[] = {&a, nullptr, &b};
  EXPECT_EQ(MarshalJSONArray(list).value(), R"([{"children":["x"]},null,{}])");
  EXPECT_EQ(MarshalJSONArray({}).value(), "[]");
}

// ---- the typed decoder ----------------------------------------------------

TEST(SpotJSONDecoder, ReadsBackWhatTheEncoderWrote) {
  shapes::Containers c;
  (*c.mutable_by_name())["a"] = 1;
  (*c.mutable_by_number())[-1] = "minus one";
  (*c.mutable_sequences())["s"].add_children("x");
  // The node gets a name but no choice. The decoder does not read oneof members, so a chosen one
  // would be lost and the comparison below would fail.
  c.add_nodes()->set_name("n");
  auto* s = c.mutable_scalars();
  s->set_i64(std::numeric_limits<std::int64_t>::min());
  s->set_u64(std::numeric_limits<std::uint64_t>::max());
  s->set_f32(0.1f);
  s->set_f64(-1e-300);
  s->set_text("a<b>\n\xe2\x80\xa8");
  s->set_blob(std::string("\x00\xff\x10\x20", 4));
  s->set_level(shapes::Scalars::LEVEL_HIGH);
  s->add_numbers(3);
  s->add_names("n1");
  s->add_floats(3.4028235e38f);
  shapes::Containers back;
  auto decoded = UnmarshalJSON(Encode(c), back);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().what();
  EXPECT_TRUE(*decoded);
  // Comparing serialized bytes covers every field at once, presence included. It works because
  // each map here holds a single entry: protobuf does not promise a fixed order for the entries of
  // a larger map.
  EXPECT_EQ(back.SerializeAsString(), c.SerializeAsString()) << back.ShortDebugString();

  shapes::WellKnown w;
  w.mutable_stamp()->set_seconds(5);
  w.mutable_wait()->set_nanos(7);
  w.mutable_auto_scale()->set_value(true);
  (*w.mutable_params()->mutable_fields())["k"].mutable_list_value()->add_values()->set_bool_value(true);
  shapes::WellKnown wback;
  ASSERT_TRUE(UnmarshalJSON(Encode(w), wback).has_value());
  EXPECT_EQ(wback.SerializeAsString(), w.SerializeAsString()) << wback.ShortDebugString();
}

TEST(SpotJSONDecoder, MatchesNamesExactlyThenWithoutCaseAndIgnoresTheRest) {
  shapes::Scalars s;
  // TEXT and Flag reach their fields by the match without case. The nested unknown member must be
  // skipped as a whole, without failing the decode.
  ASSERT_TRUE(UnmarshalJSON(R"({"TEXT":"folded","Flag":true,"autoScale":1,"unknown":{"deep":[1]}})", s).has_value());
  EXPECT_EQ(s.text(), "folded");
  EXPECT_TRUE(s.flag());

  shapes::WellKnown w;
  // Ignoring case does not bridge an underscore: autoScale is not auto_scale, so it counts as an
  // unknown member and its odd content is not an error.
  ASSERT_TRUE(UnmarshalJSON(R"({"auto_scale":{"value":false},"wait":{"seconds":3,"nanos":5},"autoScale":{"x":1}})", w)
                  .has_value());
  // A wrapper holding false must be present after decoding, or "set to false" could not be told
  // from "not set".
  EXPECT_TRUE(w.has_auto_scale());
  EXPECT_FALSE(w.auto_scale().value());
  EXPECT_EQ(w.wait().seconds(), 3);
  EXPECT_EQ(w.wait().nanos(), 5);
}

TEST(SpotJSONDecoder, ChoiceMembersAreNotReadAndNullLeavesFieldsUnset) {
  shapes::Node n;
  // The choice is offered both by its member names and by the group name that the encoder writes.
  // Neither form sets it, so a message with a chosen member does not survive a trip through
  // encoder and decoder.
  ASSERT_TRUE(UnmarshalJSON(R"({"name":"x","simple":"s","sequence":{"children":["a"]},"Type":{"Simple":"t"}})", n)
                  .has_value());
  EXPECT_EQ(n.name(), "x");
  EXPECT_EQ(n.type_case(), shapes::Node::TYPE_NOT_SET);

  shapes::Containers c;
  ASSERT_TRUE(UnmarshalJSON(R"({"scalars":null,"nodes":null,"by_name":null})", c).has_value());
  EXPECT_FALSE(c.has_scalars());
  EXPECT_EQ(c.nodes_size(), 0);
  shapes::Scalars s;
  ASSERT_TRUE(UnmarshalJSON(R"({"i32":null,"text":null,"level":null})", s).has_value());
  // A size of zero proves that no field was set at all, which looking at single getters could not
  // show, since they return zero for unset fields too.
  EXPECT_EQ(s.ByteSizeLong(), 0u);

  shapes::Scalars untouched;
  untouched.set_text("kept");
  // Whitespace around null is accepted. The call succeeds yet yields false, so callers must look
  // at both the result and the value inside it.
  auto decoded = UnmarshalJSON(" null ", untouched);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(*decoded);
  EXPECT_EQ(untouched.text(), "kept");
}

TEST(SpotJSONDecoder, WholeNumbersInRangeForIntegersAndEnumerations) {
  struct Case {
    const char* body;
    bool ok;
  };
  // For whole-number fields the spelling counts and not just the value: 2.0 and 1e2 are refused
  // although they equal 2 and 100. The limits are tried on both sides, such as 2147483648, one
  // above the int32 maximum, and 18446744073709551616, one above the uint64 maximum. Floating
  // fields accept whole numbers, but 1e39 exceeds the largest 32-bit float, about 3.4e38.
  const Case cases[] = {
      {R"({"level":2})", true},
      {R"({"level":9})", true},  // a number without a name is kept
      {R"({"level":"LEVEL_HIGH"})", false},
      {R"({"level":2.0})", false},
      {R"({"level":2147483648})", false},
      {R"({"i32":1e2})", false},
      {R"({"i32":-2147483648})", true},
      {R"({"i32":2147483648})", false},
      {R"({"i32":1.5})", false},
      {R"({"u32":-1})", false},
      {R"({"u32":4294967295})", true},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":"5"})", false},
      {R"({"f64":5})", true},
      {R"({"f64":1e308})", true},
      {R"({"f32":1e39})", false},
      {R"({"f32":-3.4e38})", true},
      {R"({"numbers":[1,2.5]})", false},
      {R"({"levels":[1,"LEVEL_LOW"]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets a new message because a failed decode may leave part of its input behind.
    shapes::Scalars s;
    EXPECT_EQ(UnmarshalJSON(c.body, s).has_value(), c.ok);
  }
  shapes::Scalars s;
  ASSERT_TRUE(UnmarshalJSON(R"({"level":2,"u64":18446744073709551615,"f64":5})", s).has_value());
  EXPECT_EQ(s.level(), shapes::Scalars::LEVEL_HIGH);
  EXPECT_EQ(s.u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.f64(), 5.0);
}

TEST(SpotJSONDecoder, AValueOfTheWrongTypeOrBadTextFails) {
  // The rows mix three kinds of failure: JSON of the wrong type for a field, well-formed JSON that
  // is neither an object nor null, and broken text. AP8 fails for its missing base64 padding, and
  // the last row for a byte that is not UTF-8.
  const char* bad[] = {
      R"({"text":5})",         R"({"flag":"true"})",       R"({"flag":1})",
      R"({"numbers":5})",      R"({"names":[1]})",         R"({"blob":"!!!!"})",
      R"({"blob":"AP8"})",     R"({"blob":7})",            "[]",
      "5",                     "\"text\"",                 "",
      "{",                     R"({"a":1,})",              "{\"text\":\"\xff\"}",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    shapes::Scalars s;
    EXPECT_FALSE(UnmarshalJSON(body, s).has_value());
  }
  // Map keys for a numeric field must be the plain decimal text of a whole number: "01" is refused
  // although it could be read as 1.
  const char* bad_containers[] = {
      R"({"scalars":[]})",        R"({"scalars":"x"})",           R"({"nodes":{}})",
      R"({"by_number":{"x":"y"}})", R"({"by_number":{"1.5":"y"}})", R"({"by_number":{"01":"y"}})",
      R"({"by_name":{"a":"1"}})",   R"({"by_name":[]})",
  };
  for (const char* body : bad_containers) {
    SCOPED_TRACE(body);
    shapes::Containers c;
    EXPECT_FALSE(UnmarshalJSON(body, c).has_value());
  }
  shapes::Containers c;
  // A null map value keeps its key and gives it the zero value, while null for the whole map
  // leaves the map empty.
  ASSERT_TRUE(UnmarshalJSON(R"({"by_number":{"-1":"z","7":null}})", c).has_value());
  EXPECT_EQ(c.by_number().at(-1), "z");
  EXPECT_EQ(c.by_number().at(7), "");
}

// A list element is read as a field of its type would be: the same values,
// the same refusals naming the field; a null element is the zero value.
TEST(SpotJSONDecoder, ListElementsReadAsFieldsAndNullElementsAreZero) {
  shapes::Scalars s;
  ASSERT_TRUE(UnmarshalJSON(R"({"numbers":[null,-7,2147483647],"names":["a",null],"levels":[2,null,9],)"
                            R"("floats":[null,1.5]})",
                            s)
                  .has_value());
  // The debug text shows the count and order of the elements in one comparison. The null elements
  // hold their places as 0, "" and LEVEL_UNKNOWN, and 9 appears as a number because it has no
  // name.
  EXPECT_EQ(s.ShortDebugString(),
            R"(numbers: 0 numbers: -7 numbers: 2147483647 names: "a" names: "" levels: LEVEL_HIGH )"
            R"(levels: LEVEL_UNKNOWN levels: 9 floats: 0 floats: 1.5)");

  struct Case {
    const char* body;
    const char* error;
  };
  // The full error texts are fixed here, so a change of wording breaks this test. A bad list
  // element is reported under the name of its list, without an index. A floating number is printed
  // anew and not quoted: 1e39 in the input reads 1e+39 in the error.
  const Case cases[] = {
      {R"({"i32":2147483648})",
       "cannot unmarshal number 2147483648 into field tarvo.spot.testing.Scalars.i32 of type int32: out of range"},
      {R"({"numbers":[1,2147483648]})",
       "cannot unmarshal number 2147483648 into field tarvo.spot.testing.Scalars.numbers of type int32: out of "
       "range"},
      {R"({"numbers":[2.5]})",
       "cannot unmarshal number 2.5 into field tarvo.spot.testing.Scalars.numbers of type int32: not a whole "
       "number"},
      {R"({"levels":["LEVEL_LOW"]})",
       "cannot unmarshal string into field tarvo.spot.testing.Scalars.levels of type enum"},
      {R"({"floats":[1e39]})",
       "cannot unmarshal number 1e+39 into field tarvo.spot.testing.Scalars.floats of type float: out of range"},
      {R"({"f32":1e39})",
       "cannot unmarshal number 1e+39 into field tarvo.spot.testing.Scalars.f32 of type float: out of range"},
      {R"({"names":[true]})", "cannot unmarshal boolean into field tarvo.spot.testing.Scalars.names of type string"},
      {R"({"blob":"!!"})", "cannot unmarshal field tarvo.spot.testing.Scalars.blob: illegal base64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    shapes::Scalars out;
    auto decoded = UnmarshalJSON(c.body, out);
    // This has to be a fatal assertion: reading error() below is valid only once the decode is
    // known to have failed.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().what(), c.error);
  }
}

TEST(SpotJSONDecoder, DeeplyNestedTextIsRefusedWithoutRecursingIntoIt) {
  // With one stack frame for each bracket, 100000 levels could exhaust the stack, so the nesting
  // has to be refused by a limit.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  shapes::Containers c;
  EXPECT_FALSE(UnmarshalJSON(deep, c).has_value());
  // Unlike the brackets above, this text is balanced and fits the schema at every level, because a
  // Struct may hold Structs. Depth is thus the one reason to refuse it. The 5001 closing braces
  // match the outer object and the 5000 nested ones.
  std::string deep_struct = R"({"params":)";
  for (int i = 0; i < 5000; ++i) {
    deep_struct += R"({"a":)";
  }
  deep_struct += "1" + std::string(5001, '}');
  shapes::WellKnown w;
  EXPECT_FALSE(UnmarshalJSON(deep_struct, w).has_value());
}

// ---- protobuf's own mapping and the text format ---------------------------

TEST(ProtoJSON, CamelCaseNamesReadsChoicesAndRefusesUnknownMembers) {
  shapes::StreamParams p;
  p.set_targetbitrate(2097152);
  p.mutable_auto_exposure()->set_enabled(true);
  // Protobuf's mapping differs from the Spot form in two ways seen here: the 64-bit number is a
  // quoted string, and the chosen member stands directly in the message without an Exposure group.
  EXPECT_EQ(MarshalProtoJSON(p).value(), R"({"targetbitrate":"2097152","autoExposure":{"enabled":true}})");

  shapes::StreamParams back;
  // The reader accepts the 64-bit number unquoted as well, and manual_exposure under its proto
  // name. This choice is read, where UnmarshalJSON would skip it.
  ASSERT_TRUE(UnmarshalProtoJSON(R"({"targetbitrate":2097152,"manual_exposure":0.5})", back).has_value());
  EXPECT_EQ(back.targetbitrate(), 2097152);
  EXPECT_EQ(back.manual_exposure(), 0.5);
  shapes::StreamParams refused;
  EXPECT_FALSE(UnmarshalProtoJSON(R"({"targetbitrate":1,"brightness":3})", refused).has_value());
  EXPECT_FALSE(UnmarshalProtoJSON("not json", refused).has_value());
}

TEST(TextForm, OneLineForLogs) {
  shapes::Node n;
  // The name holds a real line break, which the text format must escape as a backslash and an n.
  // Otherwise one message could spread over several log lines.
  n.set_name("root\nnode");
  n.mutable_sequence()->add_children("a");
  n.mutable_sequence()->add_children("b");
  const std::string text = TextForm(n);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text, R"(name: "root\nnode" sequence { children: "a" children: "b" })");
}

// ---- the published value --------------------------------------------------

TEST(MessagePayload, CopiesTheMessageAtTheCallAndKeepsItsEncoding) {
  shapes::Metric metric;
  metric.set_label("distance");
  metric.set_float_value(12.5f);
  types::PayloadPtr payload = NewMessagePayload(metric);
  // The publisher goes on changing its own record before anything encodes.
  metric.set_label("changed");
  metric.set_int_value(3);

  auto bytes = payload->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().what();
  EXPECT_EQ(*bytes, R"({"label":"distance","Values":{"FloatValue":12.5}})");
  EXPECT_EQ(payload->Codecs(), std::vector<std::string>{"JSON"});
  // Asking again must give the same bytes, whether or not other forms were requested in between.
  EXPECT_EQ(payload->Bytes(types::JSONPayloadCodec).value(), *bytes);

  auto cbor = payload->Bytes(types::CBORPayloadCodec);
  ASSERT_TRUE(cbor.has_value()) << cbor.error().what();
  // The ordered type is essential: plain nlohmann::json sorts its members and would put "Values"
  // before "label", hiding whether the CBOR kept the message's order.
  const auto tree = nlohmann::ordered_json::from_cbor(*cbor);
  EXPECT_EQ(tree.dump(), R"({"label":"distance","Values":{"FloatValue":12.5}})") << "member order kept";

  auto value = payload->Value();
  ASSERT_TRUE(value.has_value());
  // The first star opens the result and the second follows the pointer inside it to the variant.
  // The message is held there as an object that converts on request, not as a finished JSON tree.
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const types::PayloadObject>>(**value));
  auto as_tree = std::get<std::shared_ptr<const types::PayloadObject>>(**value)->ToJSONValue();
  ASSERT_TRUE(as_tree.has_value());
  EXPECT_EQ((*as_tree)["Values"]["FloatValue"], 12.5);
}

TEST(MessagePayload, GivesBackTheMessagesItHoldsAndNothingForOtherValues) {
  shapes::Metric metric;
  metric.set_label("distance");
  metric.set_float_value(12.5f);
  types::PayloadPtr payload = NewMessagePayload(metric);
  metric.set_label("changed");
  auto value = payload->Value();
  ASSERT_TRUE(value.has_value());
  auto held = PayloadMessage(**value);
  ASSERT_NE(held, nullptr);
  // The cast succeeds only if the copy kept its concrete type, although the payload was made
  // through a reference to the base class.
  const auto* typed = dynamic_cast<const shapes::Metric*>(held.get());
  ASSERT_NE(typed, nullptr) << held->GetTypeName();
  EXPECT_EQ(typed->label(), "distance") << "the copy made at the call";
  // The message outlives the payload through the pointer it gave.
  payload.reset();
  // With the payload and its value both released, held alone keeps the message alive. typed is a
  // raw pointer into it and is valid just as long as held is.
  value->reset();
  EXPECT_EQ(typed->float_value(), 12.5f);

  std::vector<shapes::Metric> list{metric, metric};
  list[0].set_label("first");
  list[1].set_label("second");
  // The payload is a temporary that is gone after this statement, so the value must own what it
  // refers to.
  auto listed = NewMessageListPayload(list)->Value();
  list[0].set_label("changed");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(PayloadMessage(**listed), nullptr);
  auto members = PayloadMessages(**listed);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ(dynamic_cast<const shapes::Metric&>(*(*members)[0]).label(), "first") << "copies made at the call";
  EXPECT_EQ(dynamic_cast<const shapes::Metric&>(*(*members)[1]).label(), "second");
  // An ordinary empty JSON array must not pass for a list of messages: the answer is no value, not
  // an empty vector.
  EXPECT_FALSE(PayloadMessages(types::PayloadValue(nlohmann::json::array())).has_value());
  auto single = NewMessagePayload(metric)->Value();
  EXPECT_FALSE(PayloadMessages(**single).has_value()) << "one message is no list";
  // A plain tree is not turned into a message even when its members look like those of one.
  EXPECT_EQ(PayloadMessage(types::PayloadValue(nlohmann::json{{"label", "x"}})), nullptr);
  EXPECT_EQ(PayloadMessage(types::PayloadValue()), nullptr);
  // The variant can hold the object alternative with a null pointer inside, so the alternative
  // alone does not prove that there is an object to inspect.
  EXPECT_EQ(PayloadMessage(types::PayloadValue(std::shared_ptr<const types::PayloadObject>())), nullptr);
}

TEST(MessagePayload, AMessageWithoutAJSONFormFailsToEncode) {
  shapes::Scalars s;
  s.set_f64(std::nan(""));
  // Creating the payload succeeds, because encoding waits until bytes are asked for. Publishers
  // therefore learn of a NaN from Bytes and not from this call, and CBOR fails as well since it
  // carries the same record.
  auto payload = NewMessagePayload(s);
  EXPECT_FALSE(payload->Bytes(types::JSONPayloadCodec).has_value());
  EXPECT_FALSE(payload->Bytes(types::CBORPayloadCodec).has_value());
}

}  // namespace
}  // namespace tarvo::spot
