/*
 * Pins the wire contract of the URI schema: type names, field numbers and encoded bytes. The first
 * test reads the generated descriptors, while the others build or parse messages and compare
 * fields and raw bytes. A renumbered or reordered declaration therefore fails here even if code
 * using the schema still compiles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protoshelf/schema_test_util.h"
#include "protoshelf/uri/v1/uri.pb.h"

namespace tarvo::protoshelf {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace schema_test;

TEST(UriSchema, FileDeclaresTheTypesInOrder) {
  const auto* file = uri::v1::TarvoURI::descriptor()->file();
  EXPECT_EQ(file->name(), "uri/v1/uri.proto");
  EXPECT_EQ(file->package(), "uri.v1");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_THAT(MessageNames(file), ElementsAre("TarvoURI", "TarvoURIQueryValues", "TarvoURIPath"));
  EXPECT_THAT(EnumValues(uri::v1::TarvoURIScheme_descriptor()), ElementsAre(Pair("GRPC", 0)));
  const auto* query = uri::v1::TarvoURI::descriptor()->FindFieldByName("query");
  // Stops the test if the field is not a map, because map_value() below is meaningful only on a
  // map entry type.
  ASSERT_TRUE(query->is_map());
  EXPECT_EQ(query->message_type()->full_name(), "uri.v1.TarvoURI.QueryEntry");
  EXPECT_EQ(query->message_type()->map_value()->message_type(), uri::v1::TarvoURIQueryValues::descriptor());
}

TEST(UriSchema, RoundTrips) {
  uri::v1::TarvoURI u;
  u.set_authority("gateway.example:443");
  auto* path = u.mutable_path();
  path->set_project("p-1");
  path->set_callsign("rover-1");
  path->set_subsystem("spot");
  path->set_component("arm");
  path->set_topic("grip/close");
  (*u.mutable_query())["a"].add_values("1");
  (*u.mutable_query())["a"].add_values("2");
  (*u.mutable_query())["b"];  // a key without values

  ExpectFields(u, {"authority=2", "path=3", "query=4"});  // GRPC is the default
  ExpectFields(*path, {"project=1", "callsign=2", "subsystem=3", "component=4", "topic=5"});
  ExpectFields(u.query().at("a"), {"values=1"});

  uri::v1::TarvoURI back;
  ASSERT_TRUE(back.ParseFromString(u.SerializeAsString()));
  EXPECT_THAT(back.query().at("a").values(), ElementsAre("1", "2"));
  // Key b was made by operator[] alone, so this shows that an entry with an empty value still
  // travels; at() fails on a missing key.
  EXPECT_EQ(back.query().at("b").values_size(), 0);
}

TEST(UriSchema, TopicOnlyIsFieldThreeHoldingFieldFive) {
  uri::v1::TarvoURI u;
  u.mutable_path()->set_topic("t");
  // 0x1a is field 3, length-delimited (3 * 8 + 2 = 26), and 0x03 is the size of the nested path.
  // Inside it 0x2a is field 5 (5 * 8 + 2 = 42), 0x01 the length and t the topic.
  EXPECT_EQ(u.SerializeAsString(), std::string("\x1a\x03\x2a\x01t", 5));

  uri::v1::TarvoURI back;
  ASSERT_TRUE(back.ParseFromString(u.SerializeAsString()));
  EXPECT_EQ(back.scheme(), uri::v1::GRPC);
  EXPECT_EQ(back.authority(), "");
  EXPECT_EQ(back.path().project(), "");
  EXPECT_EQ(back.path().callsign(), "");
  EXPECT_EQ(back.path().subsystem(), "");
  EXPECT_EQ(back.path().component(), "");
  EXPECT_TRUE(back.query().empty());
}

TEST(UriSchema, AbsentPathReadsEmptyAndUnnamedSchemeSurvives) {
  uri::v1::TarvoURI u;
  // 0x08 is field 1 as a varint (1 * 8 + 0) and 0x07 its value. The enum has no name for 7, yet
  // the number must be kept and written back unchanged.
  ASSERT_TRUE(u.ParseFromString(std::string("\x08\x07", 2)));  // scheme 7, no path
  EXPECT_EQ(static_cast<int>(u.scheme()), 7);
  EXPECT_FALSE(u.has_path());
  EXPECT_EQ(u.path().topic(), "");
  EXPECT_EQ(u.SerializeAsString(), std::string("\x08\x07", 2));
  EXPECT_EQ(uri::v1::TarvoURIScheme_Name(uri::v1::GRPC), "GRPC");
}

}  // namespace
}  // namespace tarvo::protoshelf
