#include "agentkit/proto/conversionspb/conversions.h"

#include <google/protobuf/timestamp.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "conversionspb/tarvo_agent_shared_conversions.pb.h"
#include "protoshelf/schema_test_util.h"

namespace tarvo::conversionspb {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pointee;

TEST(ConversionsSchema, FileDeclaresTheMessagesInOrder) {
  const auto* file = wire::AnySupportedField::descriptor()->file();
  EXPECT_EQ(file->name(), "conversionspb/tarvo_agent_shared_conversions.proto");
  EXPECT_EQ(file->package(), "agentkit.proto.conversionspb");
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_THAT(protoshelf::schema_test::MessageNames(file),
              ElementsAre("AnySupportedField", "InterfaceMap", "Query", "TreelikeQuery", "ServiceSchema",
                          "ServiceDefinition", "ServiceDefinitionMap", "ServiceRequest", "ServiceResponse",
                          "SourceDefinition", "SourceDefinitionMap"));
  const auto* oneof = wire::AnySupportedField::descriptor()->FindOneofByName("fields");
  ASSERT_NE(oneof, nullptr);
  EXPECT_EQ(oneof->field_count(), 5);
}

TEST(ConversionsSchema, FieldNumbersOnTheWire) {
  using protoshelf::schema_test::ExpectFields;
  wire::AnySupportedField zero_int;
  zero_int.set_int_(0);  // a oneof member set to zero is still written
  ExpectFields(zero_int, {"int=2"});
  wire::AnySupportedField empty_text;
  empty_text.set_str("");
  ExpectFields(empty_text, {"str=1"});
  wire::AnySupportedField dbl;
  dbl.set_dbl(0.5);
  ExpectFields(dbl, {"dbl=3"});
  wire::AnySupportedField boolean;
  boolean.set_boolean(false);
  ExpectFields(boolean, {"boolean=4"});

  wire::TreelikeQuery query;
  query.set_type(1);
  (*query.mutable_data()->mutable_interface_map())["path"].set_str("a/*");
  ExpectFields(query, {"type=1", "data=2"});
  wire::Query wrapped;
  *wrapped.mutable_query() = query;
  ExpectFields(wrapped, {"query=1"});

  wire::ServiceDefinition service;
  service.mutable_schema()->set_request_schema("{}");
  service.add_children("c");
  service.set_hash("h");
  service.set_is_nil(true);
  ExpectFields(service, {"schema=1", "children=2", "hash=3", "isNil=4"});

  wire::ServiceResponse response;
  response.set_status(2);
  response.set_msg("m");
  response.set_payload("p");
  response.set_tx_id("t");
  (*response.mutable_meta())["k"] = "v";
  response.mutable_created()->set_seconds(1);
  ExpectFields(response, {"status=1", "msg=2", "payload=3", "txId=4", "meta=5", "created=6"});

  wire::SourceDefinition source;
  source.set_schema("{}");
  (*source.mutable_child_definitions()->mutable_source_definition_map())["x"].set_is_nil(true);
  source.add_parent("p");
  source.set_depth(1);
  source.set_has_children(true);
  source.set_hash("h");
  source.set_calculate_hash("c");
  source.set_is_nil(true);
  ExpectFields(source, {"schema=1", "children=2", "parent=3", "depth=4", "hasChildren=5", "hash=6",
                        "calculateHash=7", "isNil=8"});
}

// One value inside a map, out to the wire and back.
TEST(Interfacer, ValuesThatCrossBothWays) {
  struct Case {
    const char* name;
    json value;
    wire::AnySupportedField::FieldsCase member;
    json back;
  } cases[] = {
      {"text", "a", wire::AnySupportedField::kStr, "a"},
      {"empty text", "", wire::AnySupportedField::kStr, ""},
      {"negative integer", -3, wire::AnySupportedField::kInt, -3},
      {"signed integer from code", json(std::int64_t{1}), wire::AnySupportedField::kInt, 1},
      {"largest int64", std::numeric_limits<std::int64_t>::max(), wire::AnySupportedField::kInt,
       std::numeric_limits<std::int64_t>::max()},
      {"double", 0.5, wire::AnySupportedField::kDbl, 0.5},
      {"float widened", json(0.5f), wire::AnySupportedField::kDbl, 0.5},
      {"false", false, wire::AnySupportedField::kBoolean, false},
      {"nested map", json{{"x", {{"y", "z"}}}}, wire::AnySupportedField::kInterfaceMap, json{{"x", {{"y", "z"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = GrpcInterfacer(json{{"k", c.value}});
    ASSERT_TRUE(out) << out.error().what();
    ASSERT_EQ(out->interface_map().count("k"), 1u);
    EXPECT_EQ(out->interface_map().at("k").fields_case(), c.member);
    // Through the wire's bytes, as a plug-in reads it.
    wire::InterfaceMap decoded;
    ASSERT_TRUE(decoded.ParseFromString(out->SerializeAsString()));
    auto back = Interfacer(decoded);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, (json{{"k", c.back}}));
    if (c.member == wire::AnySupportedField::kInt) {
      EXPECT_TRUE((*back)["k"].is_number_integer()) << "int comes back as a signed 64-bit integer";
    }
  }
}

TEST(Interfacer, EmptyAndNullMapsGiveEmptyMaps) {
  for (const json& map : {json::object(), json()}) {
    auto out = GrpcInterfacer(map);
    ASSERT_TRUE(out);
    EXPECT_THAT(out->interface_map(), IsEmpty());
    auto back = Interfacer(*out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, json::object());
  }
}

TEST(Interfacer, RefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* name;
    json map;
    std::string error;
  } cases[] = {
      {"list", {{"k", {1, 2}}}, "unsupported variable [1,2], type:(array)"},
      {"null", {{"k", nullptr}}, "unsupported variable null, type:(null)"},
      {"unsigned integer", {{"k", json(std::uint64_t{7})}}, "unsupported variable 7, type:(number)"},
      {"binary", {{"k", json::binary({1})}}, "unsupported variable"},
      {"list two maps deep", {{"a", {{"b", {{"c", json::array({true})}}}}}}, "unsupported variable [true], type:(array)"},
      {"not a map", json::array({1}), "unsupported variable [1], type:(array)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = GrpcInterfacer(c.map);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().what(), ::testing::StartsWith(c.error));
  }
}

TEST(Interfacer, SettingsSendEveryNumberAsDouble) {
  // Parsed as the agent's configuration is: 8080 is an unsigned number there.
  const json settings = json::parse(R"({"port": 8080, "gain": -2, "rate": 0.25, "inner": {"n": 3}, "name": "x"})");
  EXPECT_FALSE(GrpcInterfacer(settings)) << "the plain table refuses unsigned numbers";
  auto out = GrpcSettingsInterfacer(settings);
  ASSERT_TRUE(out) << out.error().what();
  const auto& m = out->interface_map();
  EXPECT_EQ(m.at("port").fields_case(), wire::AnySupportedField::kDbl);
  EXPECT_EQ(m.at("port").dbl(), 8080.0);
  EXPECT_EQ(m.at("gain").dbl(), -2.0);
  EXPECT_EQ(m.at("rate").dbl(), 0.25);
  EXPECT_EQ(m.at("inner").interface_map().interface_map().at("n").dbl(), 3.0);
  EXPECT_EQ(m.at("name").str(), "x");
  EXPECT_FALSE(GrpcSettingsInterfacer(json{{"list", json::array()}}));
}

TEST(Interfacer, WireValuesWithoutAMember) {
  wire::InterfaceMap top;
  (*top.mutable_interface_map())["k"];  // no member set
  auto out = Interfacer(top);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().what(), "unsupported gRPC conversion <nil>");

  wire::InterfaceMap outer;
  *(*outer.mutable_interface_map())["n"].mutable_interface_map() = top;
  out = Interfacer(outer);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().what(), "could not convert back the interface");
}

TEST(Interfacer, NestingStaysWithinWhatAReceiverDecodes) {
  json deep = "leaf";
  for (int i = 0; i < kMaxNesting; ++i) {
    deep = json{{"n", deep}};
  }
  auto at_limit = GrpcInterfacer(deep);
  ASSERT_TRUE(at_limit) << at_limit.error().what();
  // A plug-in decodes it within the protocol buffers' recursion limit, inside
  // the deepest request that carries a map (a query inside its wrapper).
  wire::Query query;
  *query.mutable_query()->mutable_data() = *at_limit;
  wire::Query decoded;
  ASSERT_TRUE(decoded.ParseFromString(query.SerializeAsString()));
  EXPECT_TRUE(Interfacer(decoded.query().data()));

  auto too_deep = GrpcInterfacer(json{{"n", deep}});
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error().what(), ::testing::HasSubstr("nested deeper than"));
}

TEST(Queries, TypeAndDataBothWays) {
  types::TreelikeQuery query{.Type = 1, .Data = std::make_shared<const json>(json{{"path", "a/*"}})};
  auto out = GrpcQueryMaker(query);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->query().type(), 1u);
  EXPECT_EQ(out->query().data().interface_map().at("path").str(), "a/*");
  auto back = QueryConverterFromGrpc(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, 1u);
  EXPECT_EQ(*back->Data, (json{{"path", "a/*"}}));

  wire::TreelikeQuery wide;
  wide.set_type(0x1'0000'0002ull);
  auto low = TreelikeQueryConverterFromGrpc(wide);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->Type, 2u);
  EXPECT_EQ(*low->Data, json::object());
}

TEST(Queries, FailuresLeaveAnEmptyQuery) {
  types::TreelikeQuery bad{.Type = 1, .Data = std::make_shared<const json>(json{{"k", nullptr}})};
  EXPECT_FALSE(GrpcTreeLikeQueryMake(bad));
  auto wrapped = GrpcQueryMaker(bad);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.value_or(wire::Query()).ByteSizeLong(), 0u);
  wire::Query unset;
  (*unset.mutable_query()->mutable_data()->mutable_interface_map())["k"];
  EXPECT_FALSE(QueryConverterFromGrpc(unset));
}

TEST(ServiceDefinitions, MapsKeepAbsentDefinitions) {
  types::CallableDefinitions definitions;
  definitions["go"] = std::make_shared<types::CallableDefinition>(
      types::CallableDefinition{.Schema = {"{\"req\":1}", "{\"res\":1}"}, .Children = {"a", "b"}, .Hash = "h1"});
  definitions["gone"] = nullptr;
  const auto out = GrpcServiceDefinitionMapMaker(definitions);
  const auto& gone = out.service_definition_map().at("gone");
  EXPECT_TRUE(gone.is_nil());
  EXPECT_THAT(protoshelf::schema_test::WireFieldNumbers(gone), ElementsAre(4));

  wire::ServiceDefinitionMap decoded;
  ASSERT_TRUE(decoded.ParseFromString(out.SerializeAsString()));
  const auto back = ServiceDefinitionMapConverterFromGrpc(decoded);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.at("gone"), nullptr);
  EXPECT_THAT(back.at("go"), Pointee(*definitions["go"]));
}

TEST(Times, SecondsAndNanosecondsBothWays) {
  google::protobuf::Timestamp stamp;
  TimestampFromTime(types::TimePoint(std::chrono::milliseconds(1500)), &stamp);
  EXPECT_EQ(stamp.seconds(), 1);
  EXPECT_EQ(stamp.nanos(), 500'000'000);
  TimestampFromTime(types::TimePoint(std::chrono::milliseconds(-1500)), &stamp);
  EXPECT_EQ(stamp.seconds(), -2);
  EXPECT_EQ(stamp.nanos(), 500'000'000);

  EXPECT_EQ(TimeFromTimestamp(google::protobuf::Timestamp()), types::TimePoint());
  google::protobuf::Timestamp carried;
  carried.set_seconds(1);
  carried.set_nanos(1'500'000'000);
  EXPECT_EQ(TimeFromTimestamp(carried), types::TimePoint(std::chrono::milliseconds(2500)));
  google::protobuf::Timestamp huge;
  huge.set_seconds(std::numeric_limits<std::int64_t>::max());
  huge.set_nanos(999'999'999);
  EXPECT_GT(TimeFromTimestamp(huge), types::TimePoint(std::chrono::hours(24 * 365 * 290)));
}

TEST(ServiceCalls, RequestsAndResponsesBothWays) {
  auto endpoint = std::make_shared<types::TarvoURI>();
  const types::DefaultCallableRequest request(endpoint, std::string("\x00\x01", 2), "tx-1", {{"k", "v"}},
                                              types::TimePoint(std::chrono::milliseconds(1500)));
  const auto out = GrpcServiceRequestMaker(request);
  EXPECT_EQ(out.payload(), std::string("\x00\x01", 2));
  EXPECT_EQ(out.created().seconds(), 1);
  EXPECT_EQ(out.created().nanos(), 500'000'000);
  const auto back = ServiceRequestConverterFromGrpc(endpoint, out);
  EXPECT_EQ(back->Endpoint(), endpoint);
  EXPECT_EQ(back->Payload(), request.Payload());
  EXPECT_EQ(back->TxID(), "tx-1");
  EXPECT_EQ(back->Meta(), request.Meta());
  EXPECT_EQ(back->Created(), request.Created());
  EXPECT_EQ(ServiceRequestConverterFromGrpc(endpoint, wire::ServiceRequest())->Created(), types::TimePoint());

  const types::CallableResponse response{.Status = types::CallableStatusProgress, .Msg = "m", .Payload = "p",
                                         .TxID = "tx-1", .Meta = {{"a", "b"}},
                                         .Created = types::TimePoint(std::chrono::nanoseconds(7))};
  auto wire_response = GrpcServiceResponseMaker(response);
  EXPECT_EQ(wire_response.status(), 2u);
  const auto read = ServiceResponseConverterFromGrpc(wire_response);
  EXPECT_EQ(read.Status, types::CallableStatusProgress);
  EXPECT_EQ(read.Msg, "m");
  EXPECT_EQ(read.Payload, "p");
  EXPECT_EQ(read.Meta, response.Meta);
  EXPECT_EQ(read.Created, response.Created);
  wire_response.set_status(0x1'0000'0001ull);
  EXPECT_EQ(ServiceResponseConverterFromGrpc(wire_response).Status, types::CallableStatusFailed);
}

// A source definition whose answers the test chooses.
class FakeSource : public types::SourceDefinition {
 public:
  FakeSource(std::string schema, bool has_children, int depth, types::SourceDefinitionMap children = {})
      : schema_(std::move(schema)), has_children_(has_children), depth_(depth), children_(std::move(children)) {}
  std::string CalculateHash() override { return "calc-" + schema_; }
  types::SourceDefinitionMap Children() override { return children_; }
  int Depth() override { return depth_; }
  bool HasChildren() override { return has_children_; }
  std::string Hash() override { return "hash-" + schema_; }
  std::vector<std::string> Parent() override { return {"root", schema_}; }
  std::string Schema() override { return schema_; }
  void SetChildren(types::SourceDefinitionMap children) override { children_ = std::move(children); }
  void SetHash(std::string) override {}
  void SetParent(std::vector<std::string>) override {}
  void SetSchema(std::string schema) override { schema_ = std::move(schema); }

 private:
  std::string schema_;
  bool has_children_;
  int depth_;
  types::SourceDefinitionMap children_;
};

TEST(SourceDefinitions, ChildrenTravelOnlyWithHasChildren) {
  auto leaf = std::make_shared<FakeSource>("leaf", false, 5);
  auto out = GrpcSourceDefinitionMaker(leaf);
  EXPECT_FALSE(out.has_children());
  EXPECT_EQ(out.depth(), 0) << "a definition without children sends no depth, whatever Depth says";
  EXPECT_EQ(out.calculate_hash(), "");
  EXPECT_FALSE(out.has_child_definitions());
  EXPECT_EQ(out.hash(), "hash-leaf");
  EXPECT_THAT(out.parent(), ElementsAre("root", "leaf"));

  auto parent = std::make_shared<FakeSource>(
      "top", true, 2,
      types::SourceDefinitionMap{{"a", std::make_shared<FakeSource>("mid", true, 1,
                                                                    types::SourceDefinitionMap{{"b", leaf}})},
                                 {"gone", nullptr}});
  out = GrpcSourceDefinitionMaker(parent);
  EXPECT_EQ(out.depth(), 2);
  EXPECT_EQ(out.calculate_hash(), "calc-top");
  const auto& a = out.child_definitions().source_definition_map().at("a");
  EXPECT_EQ(a.depth(), 1);
  EXPECT_EQ(a.child_definitions().source_definition_map().at("b").schema(), "leaf");
  EXPECT_TRUE(out.child_definitions().source_definition_map().at("gone").is_nil());
}

TEST(SourceDefinitions, RebuiltDefinitionsKeepWhatTheAgentReads) {
  wire::SourceDefinition in;
  in.set_schema("{}");
  in.add_parent("p");
  in.set_hash("h6");
  in.set_calculate_hash("h7");
  in.set_depth(3);
  in.set_has_children(true);
  (*in.mutable_child_definitions()->mutable_source_definition_map())["c"].set_schema("child");
  auto rebuilt = SourceDefinitionConverterFromGrpc(in);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->CalculateHash(), "h6");
  EXPECT_THAT(rebuilt->Children(), IsEmpty());
  EXPECT_EQ(rebuilt->Depth(), 3);
  EXPECT_TRUE(rebuilt->HasChildren());
  rebuilt->SetHash("new");
  EXPECT_EQ(rebuilt->Hash(), "new");

  in.set_has_children(false);
  EXPECT_EQ(SourceDefinitionConverterFromGrpc(in)->Depth(), 0);

  wire::SourceDefinitionMap map;
  (*map.mutable_source_definition_map())["x"].set_is_nil(true);
  const auto back = SourceDefinitionMapConverterFromGrpc(map);
  ASSERT_EQ(back.count("x"), 1u);
  EXPECT_EQ(back.at("x"), nullptr);
}

TEST(SourceDefinitions, DeepChildrenAreCutAtTheNestingLimit) {
  types::SourceDefinitionPtr chain = std::make_shared<FakeSource>("end", false, 0);
  for (int i = 0; i < kMaxNesting + 5; ++i) {
    chain = std::make_shared<FakeSource>("n", true, i + 1, types::SourceDefinitionMap{{"c", chain}});
  }
  wire::SourceDefinitionMap map;
  (*map.mutable_source_definition_map())["top"] = GrpcSourceDefinitionMaker(chain);
  wire::SourceDefinitionMap decoded;
  EXPECT_TRUE(decoded.ParseFromString(map.SerializeAsString())) << "a receiver decodes what was sent";
}

}  // namespace
}  // namespace tarvo::conversionspb
