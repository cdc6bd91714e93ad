/*
 * Tests the log service at three depths: the generated schema, the decoding function called
 * directly, and the whole path through a broker and a real gRPC client. The fixture's logger
 * writes into memory, and the tests read those lines back either as parsed JSON or as raw text.
 * The last test starts the base server by itself to show what a service without its own Log
 * answers.
 */
#include "agentkit/proto/logspb/logs.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/common/broker_test_util.h"
#include "agentkit/proto/logspb/server_base.h"
#include "corelib-shared/logging/memory_output.h"
#include "logspb/tarvo_agent_shared_log.grpc.pb.h"
#include "protoshelf/schema_test_util.h"
#include "testing/support/log_entries.h"

namespace tarvo::logspb {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using protoshelf::schema_test::Method;
using protoshelf::schema_test::Streaming;
namespace wire = ::agentkit::proto::logspb;

// Pins what both ends of the connection must agree on: gRPC finds the method by its full path and
// protobuf finds the payload by its field number, so a renamed package or a renumbered field would
// break a plug-in built against the earlier schema.
TEST(LogSchema, MessagesAndService) {
  const auto* file = wire::Bytes::descriptor()->file();
  EXPECT_EQ(file->name(), "logspb/tarvo_agent_shared_log.proto");
  EXPECT_EQ(file->package(), "agentkit.proto.logspb");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_THAT(protoshelf::schema_test::MessageNames(file), ElementsAre("Empty", "Bytes"));
  EXPECT_THAT(protoshelf::schema_test::Methods(protoshelf::schema_test::ServiceByName(wire::Log::service_full_name())),
              ElementsAreArray(std::vector<Method>{{"/agentkit.proto.logspb.Log/Log", "agentkit.proto.logspb.Bytes",
                                                    "agentkit.proto.logspb.Empty", Streaming::kUnary}}));
  wire::Bytes bytes;
  bytes.set_log_payload("{}");
  protoshelf::schema_test::ExpectFields(bytes, {"logPayload=1"});
}

class LogRecords : public ::testing::Test {
 protected:
  // The output is shared with the logger, so the test can read what was written. The threshold is
  // trace, so no test loses a line to filtering unless it raises the threshold itself.
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace).with(
      {{"component", "plugin-wrapper:p"}});
  std::vector<json> Entries() { return tarvo::testing::LogEntries(*out_); }
};

// One record covers each kind of value: n comes back as 1.0, s as text, b and o as JSON. The
// reserved time and component are given recognisable values, "t" and "c", so that their leaking
// through would show.
TEST_F(LogRecords, LevelMessageAndTypedFields) {
  ASSERT_TRUE(Log(R"({"level":"warn","msg":"x","time":"t","component":"c","n":1,"s":"a","b":true,"o":{"k":[1]}})",
                  log_));
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e["level"], "warn");
  EXPECT_EQ(e["msg"], "x");
  EXPECT_EQ(e["n"], 1.0);
  EXPECT_EQ(e["s"], "a");
  EXPECT_EQ(e["b"], true);
  EXPECT_EQ(e["o"], json::parse(R"({"k":[1]})"));
  EXPECT_EQ(e["component"], "plugin-wrapper:p") << "the record's component is dropped, the logger's kept";
  EXPECT_NE(e.value("time", ""), "t") << "the record's time is dropped";
}

// The text is matched without regard to case or surrounding blanks ("  DEBUG " gives debug),
// digits count as level numbers ("3" gives warn, "0" gives panic), and an unknown word such as
// "verbose" falls back to info.
TEST_F(LogRecords, LevelsFromText) {
  const struct {
    const char* level;
    const char* written;
  } cases[] = {{"3", "warn"}, {"  DEBUG ", "debug"}, {"verbose", "info"}, {"trace", "trace"},
               {"error", "error"}, {"fatal", "fatal"}, {"panic", "panic"}, {"0", "panic"}};
  for (const auto& c : cases) {
    // A new output for each case, so the count of one below speaks for this case alone.
    out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
    ASSERT_TRUE(Log(json{{"level", c.level}, {"msg", "m"}}.dump(), log_)) << c.level;
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u) << c.level;
    EXPECT_EQ(entries[0]["level"], c.written) << c.level;
  }
  // Fatal and panic records were written and the process is still here.
}

TEST_F(LogRecords, MissingOrNonTextLevelWarnsWithEveryKeyThenWritesAtInfo) {
  // The level is the number 3, which would mean warn if it were the text "3"; as a number it
  // counts as missing.
  ASSERT_TRUE(Log(R"({"level":3,"msg":"m","k":"v"})", log_));
  // The warning's own level and message are not hidden by the record's.
  for (const auto& line : out_->lines()) {
    // Searches the raw text because a parsed object holds just one value per key and could hide a
    // second "level".
    EXPECT_EQ(line.find("\"level\":3"), std::string::npos) << line;
  }
  ASSERT_TRUE(Log("null", log_));
  const auto entries = Entries();
  // Two records give two lines each, the warning first. The null record has no keys, so its lines
  // carry an empty message and no fields of their own.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["level"], "warn");
  EXPECT_EQ(entries[0]["msg"], "missing log level");
  EXPECT_EQ(entries[0]["k"], "v");
  EXPECT_EQ(entries[1]["level"], "info");
  EXPECT_EQ(entries[1]["msg"], "m");
  EXPECT_EQ(entries[1]["k"], "v");
  EXPECT_EQ(entries[2]["msg"], "missing log level");
  EXPECT_EQ(entries[3]["level"], "info");
  EXPECT_EQ(entries[3].value("msg", ""), "");
}

TEST_F(LogRecords, MessageThatIsNotTextIsEmpty) {
  ASSERT_TRUE(Log(R"({"level":"info","msg":5})", log_));
  ASSERT_TRUE(Log(R"({"level":"info"})", log_));
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].value("msg", ""), "");
  EXPECT_EQ(entries[1].value("msg", ""), "");
}

TEST_F(LogRecords, NotAnObjectFailsAndWritesNothing) {
  // "[1,2]" and the quoted text are valid JSON of the wrong kind and fail the object check; the
  // other three already fail in the parser.
  for (const char* payload : {"[1,2]", "not json", "", "\"text\"", "{\"level\":"}) {
    EXPECT_FALSE(Log(payload, log_)) << payload;
  }
  EXPECT_TRUE(out_->lines().empty());
}

// A filtered record still counts as success: the sender is not told that its line was dropped.
TEST_F(LogRecords, BelowTheThresholdNothingIsWritten) {
  log_ = log_.with_level(logging::Severity::kInfo);
  ASSERT_TRUE(Log(R"({"level":"debug","msg":"m"})", log_));
  EXPECT_TRUE(out_->lines().empty());
}

TEST_F(LogRecords, ServedOnTheBroker) {
  common::testing::LoopbackBroker broker;
  const auto registered = RegisterLoggingServerWithBroker(log_, broker);
  auto stub = wire::Log::NewStub(broker.Connect(registered.broker_id));
  const auto call = [&](const std::string& payload) {
    grpc::ClientContext ctx;
    // Without a deadline, a server that never answered would hang the test instead of failing it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    wire::Bytes request;
    request.set_log_payload(payload);
    wire::Empty reply;
    return stub->Log(&ctx, request, &reply);
  };
  EXPECT_TRUE(call(R"({"level":"info","msg":"over the wire"})").ok());
  // An array parses, so the text comes from the object check, "cannot unmarshal array into a log
  // record", and reaches the client as the status message.
  const auto failed = call("[1]");
  EXPECT_FALSE(failed.ok());
  EXPECT_THAT(failed.error_message(), HasSubstr("log record"));
  EXPECT_TRUE(call(R"({"level":"error","msg":"still serving"})").ok()) << "a bad record fails only its own call";
  const auto entries = Entries();
  // The registration's own trace line comes first, since the fixture logs from trace upwards; the
  // failed call adds nothing.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["msg"], "start the logging Server");
  EXPECT_EQ(entries[1]["msg"], "over the wire");
  EXPECT_EQ(entries[2]["msg"], "still serving");
  // A deadline of now cancels calls still open rather than waiting for them.
  registered.server->Shutdown(std::chrono::system_clock::now());
}

TEST(LogServer, BaseAnswersUnimplemented) {
  LogServerBase base;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free one; gRPC stores the number in port during BuildAndStart,
  // so the channel can be made only after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&base);
  auto server = builder.BuildAndStart();
  auto stub = wire::Log::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  wire::Empty reply;
  const auto status = stub->Log(&ctx, wire::Bytes(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method Log not implemented");
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace tarvo::logspb
