/*
 * Pins the placemat schema and the options it takes from the common schema. Descriptor tests
 * compare messages, enums, service methods and required marks with literal tables. Round-trip
 * tests build request and response messages with the help of Uid and Header, then pass the outer
 * messages and their inner parts to ExpectFields, which checks the name and number of the fields
 * present. Values equal to their default are left off the wire, so the expected lists omit them.
 * The last test feeds in raw bytes to show how an enum number without a name is kept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protoshelf/common/v1/common.pb.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"
#include "protoshelf/placemat/v1/placemat.pb.h"
#include "protoshelf/schema_test_util.h"
#include "protoshelf/uri/v1/uri.pb.h"

namespace tarvo::protoshelf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using namespace schema_test;

// The version set here is 0, the default, so it takes no space in the encoding: Uid("tx-1") yields
// hash=2 and nothing else.
placemat::v1::ServiceCallUID Uid(const std::string& hash) {
  placemat::v1::ServiceCallUID uid;
  uid.set_version(placemat::v1::HEADER_HASH_RAND);
  uid.set_hash(hash);
  return uid;
}

// Fills four header fields with values that differ from their defaults, so that all four show up
// in the round trip. RESULT_ONLY is 2; with ALL, which is 0, responseLevel=13 would vanish from
// the list.
placemat::v1::ServiceRequestHeader Header() {
  placemat::v1::ServiceRequestHeader h;
  // Asking for the mutable path creates both the source and the path inside the header. The header
  // owns them, so the pointer is valid only as long as h is.
  auto* path = h.mutable_source()->mutable_path();
  path->set_project("p-1");
  path->set_callsign("rover-2");
  path->set_subsystem("spot");
  path->set_component("arm");
  path->set_topic("grip");
  h.set_created(1700000000);
  (*h.mutable_meta())["ttl"] = "5s";
  h.set_responselevel(placemat::v1::RESULT_ONLY);
  return h;
}

TEST(PlacematSchema, FileDeclaresTheTypesInOrder) {
  const auto* file = placemat::v1::Heartbeat::descriptor()->file();
  EXPECT_EQ(file->name(), "placemat/v1/placemat.proto");
  EXPECT_EQ(file->package(), "placemat.v1");
  // Dependencies come back in the order of the import statements, and the ordered match below
  // makes that order part of the check.
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports.push_back(file->dependency(i)->name());
  }
  EXPECT_THAT(imports, ElementsAre("google/protobuf/empty.proto", "google/protobuf/descriptor.proto",
                                   "common/v1/common.proto", "uri/v1/uri.proto"));
  // Declaration order counts here, so a new message has to be added to this list at the position
  // it has in the schema.
  EXPECT_THAT(MessageNames(file),
              ElementsAre("Heartbeat", "ServiceCallUID", "RequestChannelMessage", "ServiceRequests",
                          "ServiceRequestChunks", "ServiceRequestChunk", "ServiceRequest", "ServiceRequestHeader",
                          "RequestCancellations", "RequestCancellation", "ResponseChannelMessage", "ServiceResponses",
                          "ServiceResponseChunks", "ServiceResponseChunk", "ServiceResponse", "ServiceReturn",
                          "ServiceReturnHeader", "ServiceAck", "ServiceResult", "WebReceiverRegistration",
                          "WebSendResponseMessage", "ReceiverRecords", "ReceiverRecord", "MeshNodeUID",
                          "MeshNodeRequest", "MeshNodeResponse", "MeshInfo"));
  // Descriptors are unique within the generated pool, so comparing pointers proves that source has
  // the type from the uri schema and not one that merely looks alike.
  EXPECT_EQ(placemat::v1::ServiceRequestHeader::descriptor()->FindFieldByName("source")->message_type(),
            uri::v1::TarvoURI::descriptor());
}

TEST(PlacematSchema, EnumValues) {
  // Enum names can change without touching the encoding, but the numbers cannot. The value 0
  // deserves the most care, because it is what a reader sees when the sender left the field out.
  EXPECT_THAT(EnumValues(placemat::v1::UIDVersion_descriptor()), ElementsAre(Pair("HEADER_HASH_RAND", 0)));
  // An unset response level therefore reads as ALL, the widest setting, and not as NONE.
  EXPECT_THAT(EnumValues(placemat::v1::ServiceResponseLevel_descriptor()),
              ElementsAre(Pair("ALL", 0), Pair("RETURN_AND_RESULT", 1), Pair("RESULT_ONLY", 2), Pair("NONE", 3)));
  EXPECT_THAT(EnumValues(placemat::v1::AckStatus_descriptor()),
              ElementsAre(Pair("RECEIVED", 0), Pair("QUEUED", 1), Pair("PROGRESS", 2), Pair("CANCELLING", 3)));
  // Numbers 1 to 9 have no name, which the last test relies on when it uses 5. Since
  // COMPLETE_SUCCESS is 0, a result whose status was never set also reads as a success.
  EXPECT_THAT(EnumValues(placemat::v1::ResultStatus_descriptor()),
              ElementsAre(Pair("COMPLETE_SUCCESS", 0), Pair("CANCELLED", 10), Pair("COMPLETE_ERROR", 11),
                          Pair("TIMED_OUT", 12), Pair("REJECTED_ID", 13), Pair("REJECTED_AUTH", 14),
                          Pair("REJECTED_PAYLOAD", 15), Pair("REJECTED_NO_RECEIVER", 16), Pair("FATAL", 17)));
  EXPECT_THAT(EnumValues(placemat::v1::Stage_descriptor()),
              ElementsAre(Pair("AGENT", 0), Pair("CLOUD_GATEWAY", 1), Pair("DEVICE_GATEWAY", 2)));
  EXPECT_THAT(EnumValues(placemat::v1::MeshNodeUIDVersion_descriptor()), ElementsAre(Pair("MESH_UID_NAME", 0)));
  EXPECT_THAT(EnumValues(placemat::v1::MeshNodeCommand_descriptor()), ElementsAre(Pair("ADD", 0), Pair("DEL", 1)));
}

TEST(PlacematSchema, ServiceMethods) {
  // This prefix is joined to the short message names in the table below. Paths are written out in
  // full instead.
  const std::string p = "placemat.v1.";
  const std::string empty = "google.protobuf.Empty";
  std::vector<Method> all;
  // The methods of six services are gathered into one list. The order of services here has to
  // match the order of the table, because the comparison is positional.
  for (const char* service :
       {placemat::v1::ServiceReceiver::service_full_name(), placemat::v1::ServiceCaller::service_full_name(),
        placemat::v1::WebServiceReceiver::service_full_name(), placemat::v1::WebServiceCaller::service_full_name(),
        placemat::v1::MeshAdmin::service_full_name(), placemat::v1::Mesh::service_full_name()}) {
    for (auto& m : Methods(ServiceByName(service))) {
      all.push_back(std::move(m));
    }
  }
  // Directions mirror each other: a receiver sends ResponseChannelMessage and is sent
  // RequestChannelMessage, while a caller does the opposite. The web services have no
  // bidirectional method. The receiver's exchange is split into a server stream for incoming
  // requests and a unary SendResponse for each answer.
  EXPECT_THAT(all, ElementsAreArray(std::vector<Method>{
                       {"/placemat.v1.ServiceReceiver/RegisterReceiver", p + "ResponseChannelMessage",
                        p + "RequestChannelMessage", Streaming::kBidi},
                       {"/placemat.v1.ServiceCaller/CallServices", p + "RequestChannelMessage",
                        p + "ResponseChannelMessage", Streaming::kBidi},
                       {"/placemat.v1.ServiceCaller/ListKnownReceivers", empty, p + "ReceiverRecords",
                        Streaming::kUnary},
                       {"/placemat.v1.WebServiceReceiver/RegisterReceiver", p + "WebReceiverRegistration",
                        p + "RequestChannelMessage", Streaming::kServer},
                       {"/placemat.v1.WebServiceReceiver/SendResponse", p + "ResponseChannelMessage",
                        p + "WebSendResponseMessage", Streaming::kUnary},
                       {"/placemat.v1.WebServiceCaller/CallService", p + "ServiceRequest",
                        p + "ResponseChannelMessage", Streaming::kServer},
                       {"/placemat.v1.WebServiceCaller/CallServices", p + "ServiceRequests",
                        p + "ResponseChannelMessage", Streaming::kServer},
                       {"/placemat.v1.WebServiceCaller/CancelService", p + "RequestCancellation",
                        p + "ResponseChannelMessage", Streaming::kServer},
                       {"/placemat.v1.WebServiceCaller/CancelServices", p + "RequestCancellations",
                        p + "ResponseChannelMessage", Streaming::kServer},
                       {"/placemat.v1.WebServiceCaller/ListKnownReceivers", empty, p + "ReceiverRecords",
                        Streaming::kUnary},
                       {"/placemat.v1.MeshAdmin/ListKnownReceivers", empty, p + "ReceiverRecords", Streaming::kUnary},
                       {"/placemat.v1.MeshAdmin/AddGatewayNode", p + "MeshNodeRequest", p + "MeshNodeResponse",
                        Streaming::kUnary},
                       {"/placemat.v1.Mesh/JoinMesh", p + "MeshInfo", p + "MeshInfo", Streaming::kBidi},
                   }));
}

// The required mark sits on exactly these 31 fields, is read as true there
// and as false (its default) on every other field.
TEST(PlacematSchema, RequiredMarks) {
  const std::set<std::string> want = {
      "placemat.v1.ServiceCallUID.version",   "placemat.v1.ServiceRequestChunk.uid",
      "placemat.v1.ServiceRequestChunk.chunkIndex", "placemat.v1.ServiceRequestChunk.chunkCount",
      "placemat.v1.ServiceRequest.uid",       "placemat.v1.ServiceRequest.header",
      "placemat.v1.ServiceRequest.payload",   "placemat.v1.ServiceRequestHeader.source",
      "placemat.v1.ServiceRequestHeader.created", "placemat.v1.RequestCancellation.uid",
      "placemat.v1.ServiceResponseChunk.uid", "placemat.v1.ServiceResponseChunk.chunkIndex",
      "placemat.v1.ServiceResponseChunk.chunkCount", "placemat.v1.ServiceResponse.uid",
      "placemat.v1.ServiceReturn.header",     "placemat.v1.ServiceReturn.payload",
      "placemat.v1.ServiceReturnHeader.created", "placemat.v1.ServiceAck.stage",
      "placemat.v1.ServiceAck.status",        "placemat.v1.ServiceResult.status",
      "placemat.v1.ReceiverRecord.gateway",   "placemat.v1.ReceiverRecord.project",
      "placemat.v1.ReceiverRecord.callsign",  "placemat.v1.ReceiverRecord.subsystem",
      "placemat.v1.ReceiverRecord.metric",    "placemat.v1.MeshNodeUID.version",
      "placemat.v1.MeshNodeUID.name",         "placemat.v1.MeshNodeRequest.command",
      "placemat.v1.MeshNodeResponse.ok",      "placemat.v1.MeshNodeResponse.uid",
      "placemat.v1.MeshInfo.uid",
  };
  // A set drops duplicates silently, so a name typed twice above would shrink it. The size check
  // catches that before the comparison.
  ASSERT_EQ(want.size(), 31u);
  std::set<std::string> marked;
  const auto* file = placemat::v1::Heartbeat::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    // Only top-level messages are walked, so the generated entry types of the map fields are not
    // examined.
    const auto* message = file->message_type(i);
    for (int j = 0; j < message->field_count(); ++j) {
      // This is the mark from the common schema, number 50002. The edmund schema declares its own
      // with number 50001. Both extend FieldOptions, where two extensions could not share a
      // number.
      if (message->field(j)->options().GetExtension(common::v1::required)) {
        marked.insert(message->field(j)->full_name());
      }
    }
  }
  EXPECT_EQ(marked, want);
  // The set above covers the placemat file alone, so a field from another file is probed
  // separately for the default.
  EXPECT_FALSE(uri::v1::TarvoURI::descriptor()->FindFieldByName("path")->options().GetExtension(common::v1::required));
}

TEST(PlacematSchema, RequiredOptionDeclaration) {
  // The common schema declares no message, so there is no generated class to ask for the
  // descriptor. The file is looked up in the pool by name instead.
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("common/v1/common.proto");
  // The lookup returns null for an unknown name, and the lines below dereference the result.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "common.v1");
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // The count must hold before extension 0 is read.
  ASSERT_EQ(file->extension_count(), 1);
  const auto* required = file->extension(0);
  EXPECT_EQ(required->full_name(), "common.v1.required");
  EXPECT_EQ(required->number(), 50002);
  EXPECT_EQ(required->type(), google::protobuf::FieldDescriptor::TYPE_BOOL);
  // Optional means a single value and not a list, so the mark is read as one bool.
  EXPECT_EQ(required->label(), google::protobuf::FieldDescriptor::LABEL_OPTIONAL);
  EXPECT_EQ(required->json_name(), "required");
  EXPECT_EQ(required->containing_type()->full_name(), "google.protobuf.FieldOptions");
}

TEST(PlacematSchema, RequestMessagesRoundTrip) {
  placemat::v1::RequestChannelMessage plain;
  // The returned pointer refers to an element owned by plain. Changes made through it below are
  // seen when plain itself is encoded.
  auto* request = plain.mutable_requests()->add_requests();
  *request->mutable_uid() = Uid("tx-1");
  *request->mutable_header() = Header();
  // The payload is three bytes: a zero, then the two braces. The length is given because a plain
  // literal would stop at the zero and yield an empty payload. It also shows that the payload is
  // carried as raw bytes.
  request->set_payload(std::string("\x00{}", 3));

  // Two pieces of one request follow, tied together by the uid tx-2 and a count of 3. The piece at
  // index 0 carries the header, and the one at index 2, the last, carries payload.
  placemat::v1::RequestChannelMessage header_chunk;
  auto* chunk = header_chunk.mutable_chunks()->add_chunks();
  *chunk->mutable_uid() = Uid("tx-2");
  chunk->set_chunkindex(0);
  chunk->set_chunkcount(3);
  *chunk->mutable_header() = Header();
  placemat::v1::RequestChannelMessage payload_chunk;
  auto* piece = payload_chunk.mutable_chunks()->add_chunks();
  *piece->mutable_uid() = Uid("tx-2");
  piece->set_chunkindex(2);
  piece->set_chunkcount(3);
  piece->set_payload("z");

  placemat::v1::RequestChannelMessage cancel;
  *cancel.mutable_cancellations()->add_cancellations()->mutable_uid() = Uid("tx-1");
  placemat::v1::RequestChannelMessage heartbeat;
  // No field is set inside the heartbeat. Its presence alone is the content, and heartbeat=1 must
  // still be listed.
  heartbeat.mutable_heartbeat();
  placemat::v1::ServiceCallUID versioned;
  // Proto3 enums are open, so a number outside the declared names is stored and encoded like a
  // named one. Version 0 could not be used here, as it would not be sent.
  versioned.set_version(static_cast<placemat::v1::UIDVersion>(1));  // no name: the number is sent

  // Each case refers to a message above and copies nothing. Inner messages are listed beside their
  // wrappers because the expected list names only the fields of the message itself: plain shows
  // requests=2, and the fields of the request need their own case.
  struct Case {
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {plain, {"requests=2"}},
      {plain.requests(), {"requests=1"}},
      {*request, {"uid=1", "header=2", "payload=3"}},
      {request->uid(), {"hash=2"}},  // HEADER_HASH_RAND is the default
      {versioned, {"version=1"}},
      {request->header(), {"source=1", "created=2", "meta=11", "responseLevel=13"}},
      {header_chunk, {"chunks=3"}},
      {header_chunk.chunks(), {"chunks=1"}},
      {*chunk, {"uid=1", "chunkCount=3", "header=10"}},  // index 0 is the default
      {*piece, {"uid=1", "chunkIndex=2", "chunkCount=3", "payload=11"}},
      {cancel, {"cancellations=4"}},
      {cancel.cancellations(), {"cancellations=1"}},
      {cancel.cancellations().cancellations(0), {"uid=1"}},
      {heartbeat, {"heartbeat=1"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

TEST(PlacematSchema, ResponseMessagesRoundTrip) {
  placemat::v1::ResponseChannelMessage responses;
  // Three responses to the call tx-1 are added to one list: an ack, a return and a result. The
  // pointer ack stays valid across the later additions, because a repeated message field keeps its
  // elements in separate objects and moves only pointers when it grows.
  auto* ack = responses.mutable_responses()->add_responses();
  *ack->mutable_uid() = Uid("tx-1");
  // CLOUD_GATEWAY is 1 and PROGRESS is 2. With AGENT or RECEIVED, both 0, the matching entry would
  // drop out of the list for the ack.
  ack->mutable_ack()->set_stage(placemat::v1::CLOUD_GATEWAY);
  ack->mutable_ack()->set_status(placemat::v1::PROGRESS);
  ack->mutable_ack()->set_message("half way");
  auto* ret = responses.mutable_responses()->add_responses();
  *ret->mutable_uid() = Uid("tx-1");
  // The word return is reserved in C++, so the generated accessors end in an underscore. The
  // schema name has none, hence return=12 in the table.
  ret->mutable_return_()->mutable_header()->set_created(1700000001);
  (*ret->mutable_return_()->mutable_header()->mutable_meta())["mimetype"] = "application/json";
  ret->mutable_return_()->set_payload("{}");
  auto* result = responses.mutable_responses()->add_responses();
  *result->mutable_uid() = Uid("tx-1");
  result->mutable_result()->set_status(placemat::v1::TIMED_OUT);
  result->mutable_result()->set_message("deadline");

  placemat::v1::ResponseChannelMessage chunks;
  auto* chunk = chunks.mutable_chunks()->add_chunks();
  *chunk->mutable_uid() = Uid("tx-3");
  // Index 1 is not the default, so unlike the first request chunk, this one lists chunkIndex=2.
  chunk->set_chunkindex(1);
  chunk->set_chunkcount(2);
  chunk->set_payload("piece");
  auto* result_chunk = chunks.mutable_chunks()->add_chunks();
  *result_chunk->mutable_uid() = Uid("tx-3");
  // Numbers differ between whole and chunked responses. A result is field 11 in ServiceResponse
  // but 13 in the chunk, where 11 is the payload. An ack is 10 in the former and 12 in the latter.
  result_chunk->mutable_result()->set_status(placemat::v1::COMPLETE_ERROR);

  placemat::v1::ReceiverRecords records;
  auto* record = records.add_records();
  // Setting the version creates the gateway, but its value is 0 and is not sent. The gateway case
  // therefore expects the name alone.
  record->mutable_gateway()->set_version(placemat::v1::MESH_UID_NAME);
  record->mutable_gateway()->set_name("gw-1");
  record->set_project("p-1");
  record->set_callsign("rover-2");
  record->set_subsystem("spot");
  record->set_metric(3);

  // A node is named by address in one request and by uid in the other. DEL is 1 and is listed as
  // command=10. The second request leaves the command at ADD, which is 0, so only uid=2 is
  // expected.
  placemat::v1::MeshNodeRequest by_address;
  by_address.set_address("10.0.0.2:9000");
  by_address.set_command(placemat::v1::DEL);
  placemat::v1::MeshNodeRequest by_uid;
  by_uid.mutable_uid()->set_name("gw-2");
  placemat::v1::MeshNodeResponse node;
  node.set_ok(true);
  node.mutable_uid()->set_name("gw-2");
  placemat::v1::MeshInfo info;
  info.mutable_uid()->set_name("gw-1");

  placemat::v1::ResponseChannelMessage heartbeat;
  heartbeat.mutable_heartbeat();
  // This chunk has no uid, although that field carries the required mark. The mark is only an
  // option on the descriptor, and encoding and parsing do not enforce it.
  placemat::v1::ServiceResponseChunk header_chunk;
  header_chunk.mutable_header()->set_created(1700000001);
  placemat::v1::ServiceResponseChunk ack_chunk;
  ack_chunk.mutable_ack()->set_message("m");
  placemat::v1::MeshNodeUID versioned;
  versioned.set_version(static_cast<placemat::v1::MeshNodeUIDVersion>(1));  // no name: the number is sent

  // Several entries point into the same outer message, so the messages built above must not be
  // changed or destroyed before the loop ends.
  struct Case {
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {responses, {"responses=2"}},
      {responses.responses(), {"responses=1"}},
      {*ack, {"uid=1", "ack=10"}},
      {ack->ack(), {"stage=1", "status=2", "message=10"}},
      {*ret, {"uid=1", "return=12"}},
      {ret->return_(), {"header=1", "payload=2"}},
      {ret->return_().header(), {"created=1", "meta=10"}},
      {*result, {"uid=1", "result=11"}},
      {result->result(), {"status=1", "message=10"}},
      {chunks, {"chunks=3"}},
      {chunks.chunks(), {"chunks=1"}},
      {*chunk, {"uid=1", "chunkIndex=2", "chunkCount=3", "payload=11"}},
      {*result_chunk, {"uid=1", "result=13"}},
      {header_chunk, {"header=10"}},
      {ack_chunk, {"ack=12"}},
      {heartbeat, {"heartbeat=1"}},
      {records, {"records=1"}},
      {*record, {"gateway=1", "project=2", "callsign=3", "subsystem=4", "metric=5"}},
      {record->gateway(), {"name=2"}},  // MESH_UID_NAME is the default
      {versioned, {"version=1"}},
      {by_address, {"address=1", "command=10"}},
      {by_uid, {"uid=2"}},
      {node, {"ok=1", "uid=2"}},
      {info, {"uid=1"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

TEST(PlacematSchema, UnnamedResultStatusStaysANumber) {
  // ServiceResult with status 5, a number the enum does not name.
  placemat::v1::ServiceResult result;
  // 0x08 is the tag for field 1 with varint type, and 0x05 is the status.
  ASSERT_TRUE(result.ParseFromString(std::string("\x08\x05", 2)));
  EXPECT_EQ(static_cast<int>(result.status()), 5);
  // Encoding gives back the same two bytes. The number stays in the status field itself, so a
  // program that does not know it can pass it on without loss.
  EXPECT_EQ(result.SerializeAsString(), std::string("\x08\x05", 2));

  // A uid without hash reads as the empty string.
  placemat::v1::ServiceCallUID uid;
  // The getter alone cannot tell an unset hash from an empty one. The content case below can, as
  // it records whether a member was chosen.
  EXPECT_EQ(uid.hash(), "");
  EXPECT_EQ(uid.content_case(), placemat::v1::ServiceCallUID::CONTENT_NOT_SET);
}

}  // namespace
}  // namespace tarvo::protoshelf
