// The "mcap" component over files laid out here, built outside the factory
// with a recording router: sources made on each channel's first message,
// the three encodings and the messages they drop, subscriptions before and
// after a source exists, the wait for a subscriber between passes, and
// files that stop the replay with one log line.

#include "internal/components/int/mcap/component.h"

#include <google/protobuf/api.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/task.h"
#include "internal/recording/mcap_peer_test_util.h"
#include "internal/recording/mcap_test_util.h"
#include "internal/recording/replay_run_test_util.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mcap {
namespace {

using namespace std::chrono_literals;
using namespace recording::testutil;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;
using nlohmann::json;
using tarvo::testing::Eventually;

// The file descriptor set of google.protobuf.Api and the files it imports,
// the importing file first, as a recording may hold them.
std::string ApiDescriptorSet() {
  google::protobuf::FileDescriptorSet set;
  const google::protobuf::FileDescriptor* api = google::protobuf::Api::descriptor()->file();
  api->CopyTo(set.add_file());
  for (int i = 0; i < api->dependency_count(); ++i) {
    const google::protobuf::FileDescriptor* dep = api->dependency(i);
    dep->CopyTo(set.add_file());
    for (int j = 0; j < dep->dependency_count(); ++j) {
      dep->dependency(j)->CopyTo(set.add_file());
    }
  }
  return set.SerializeAsString();
}

std::string ApiMessage() {
  google::protobuf::Api api;
  api.set_name("arm");
  api.set_version("v2");
  api.mutable_source_context()->set_file_name("arm.proto");
  return api.SerializeAsString();
}

std::string Point(double x, double y) {
  std::string b(16, '\0');
  std::memcpy(b.data(), &x, 8);
  std::memcpy(b.data() + 8, &y, 8);
  return b;
}

// Every channel kind the replay meets, in one file with a zstd chunk.
std::string MixedFile() {
  const std::string chunked =
      SchemaRecord(2, "geometry_msgs/Point2", "ros1msg", "float64 x\nfloat64 y\n") + ChannelRecord(2, 2, "/ros", "ros1") +
      MessageRecord(2, 2, Point(1.5, -2)) + SchemaRecord(3, "google.protobuf.Api", "protobuf", ApiDescriptorSet()) +
      ChannelRecord(3, 3, "proto", "Protobuf") + MessageRecord(3, 3, ApiMessage());
  return kMagic + HeaderRecord() + ChannelRecord(1, 0, "/json", "JSON") + MessageRecord(1, 1, R"({"n":1})") +
         ChunkRecord(chunked, "zstd", chunked.size()) +
         // The same topic as "/ros" without its slash, through another schema.
         SchemaRecord(4, "pkg/One", "ros1msg", "int32 v\n") + ChannelRecord(4, 4, "ros", "ros1") +
         MessageRecord(4, 4, std::string("\x07\0\0\0", 4)) +
         // A ros1 schema whose encoding is not exactly "ros1msg", a ros1
         // channel without a schema, an unknown encoding.
         SchemaRecord(5, "pkg/Bad", "ROS1MSG", "int32 v\n") + ChannelRecord(5, 5, "badschema", "ros1") + MessageRecord(5, 5, "") +
         ChannelRecord(6, 0, "noschema", "ros1") + MessageRecord(6, 6, "") + ChannelRecord(7, 0, "cbor", "cbor") +
         MessageRecord(7, 7, "x") + MessageRecord(7, 8, "y") + Record(0x0f, Bytes{}.U32(0).b);
}

class McapTest : public ::testing::Test {
 protected:
  ~McapTest() override { Stop(); }

  void Start(const std::string& bytes) {
    path = dir / "f.mcap";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    registry::Register(env.ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
    runner.Start(env.ctx, recording::ReplaySettings{.path = path, .name = "m1"});
    component = runner.component;
  }
  void Stop() {
    runner.Stop();
    result = runner.result;
  }

  // The JSON payloads the router got for the topic.
  std::vector<json> Sent(const std::string& topic) {
    std::vector<json> out;
    for (const auto& message : router->Messages()) {
      const auto endpoints = message->Endpoints();
      if (endpoints.empty() || endpoints.front().find("/m1/" + topic) == std::string::npos) {
        continue;
      }
      auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
      out.push_back(bytes ? json::parse(*bytes) : json("no JSON form: " + bytes.error().what()));
    }
    return out;
  }
  std::size_t Handled() { return env.LinesWith("handling MCAP message").size(); }

  tarvo::testing::TempDir dir;
  std::string path;
  ComponentContext env{"mcap", "m1"};
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  recording::testutil::ReplayRun<Mcap> runner;
  std::shared_ptr<Mcap> component;
  Status result = Ok();
};

TEST_F(McapTest, EveryEncodingArrivesAsJsonOnceItsSourceIsSubscribed) {
  Start(MixedFile());
  ASSERT_TRUE(Eventually([&] { return component->GetSourceDefinition("cbor") != nullptr; }));
  Status unknown = component->Subscribe("nothing?int=1s");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "cant subscribe, no such source nothing");
  EXPECT_EQ(json::parse(component->GetSourceDefinition("json")->Schema()),
            json::parse(recording::ReplaySchema("m1", "json")));
  for (const char* topic : {"json", "ros?a=b", "proto", "badschema", "noschema", "cbor"}) {
    ASSERT_TRUE(component->Subscribe(topic)) << topic;
  }
  EXPECT_TRUE(component->CheckSubscriber("ros?a=b"));
  // Passes now follow one another: wait for a few of each.
  ASSERT_TRUE(Eventually([&] { return Sent("proto").size() >= 3 && Sent("ros").size() >= 6; }));
  EXPECT_EQ(Sent("json").front(), json({{"n", 1}}));
  EXPECT_EQ(Sent("proto").front(), json({{"name", "arm"}, {"version", "v2"}, {"sourceContext", {{"fileName", "arm.proto"}}}}));
  // Two channels on one topic, each through its own schema's transcoder.
  const std::vector<json> ros = Sent("ros");
  EXPECT_EQ(ros[0], json({{"x", 1.5}, {"y", -2}}));
  EXPECT_EQ(ros[1], json({{"v", 7}}));
  EXPECT_EQ(ros[2], ros[0]);
  for (const char* dropped : {"badschema", "noschema", "cbor"}) {
    EXPECT_TRUE(Sent(dropped).empty()) << dropped;
  }
  // Each failure is logged once per topic, whatever the number of passes.
  const auto mismatch = env.LinesWith("failed to create ROS1 encoded message");
  ASSERT_EQ(mismatch.size(), 2u);
  std::map<std::string, std::string> errors;
  for (const json& line : mismatch) {
    errors[line["topic"]] = line["error"];
  }
  EXPECT_EQ(errors["badschema"], "schema encoding doesn't match message encoding");
  EXPECT_EQ(errors["noschema"], "missing schema");
  const auto unknown_lines = env.LinesWith("unknown encoding type");
  ASSERT_EQ(unknown_lines.size(), 1u);
  EXPECT_EQ(unknown_lines[0]["encoding"], "cbor");
}

TEST_F(McapTest, FilesOfMcapCoreReplayAsJson) {
  const std::optional<std::string> modules = recording::testutil::McapPeerModules();
  if (!modules) {
    GTEST_SKIP() << "@mcap/core is not installed (scripts/install-deps)";
  }
  ASSERT_TRUE(recording::testutil::WriteMcapFiles(*modules, dir.path()));
  std::string bytes;
  {
    std::ifstream in(dir / "zstd.mcap", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  Start(bytes);
  ASSERT_TRUE(Eventually([&] { return component->GetSourceDefinition("stamped") != nullptr; }));
  for (const char* topic : {"status", "point", "stamped"}) {
    ASSERT_TRUE(component->Subscribe(topic)) << topic;
  }
  // 40 messages a channel and pass: 80 on "point" (two channels) is a pass.
  ASSERT_TRUE(Eventually([&] { return Sent("stamped").size() >= 40 && Sent("point").size() >= 80; }));
  // The subscriptions began somewhere in a pass: every message must be the
  // one the writer made for its index.
  for (const json& status : Sent("status")) {
    const int i = status["i"];
    EXPECT_EQ(status, json({{"i", i}, {"ok", i % 2 == 0}, {"name", "n" + std::to_string(i)}}));
  }
  for (const json& stamped : Sent("stamped")) {
    const std::string label = stamped["label"];
    const int i = std::stoi(label.substr(6));
    EXPECT_EQ(stamped, json({{"at", fmt::format("1970-01-01T00:00:{:02}.000000007Z", 5 + i)},
                             {"label", label},
                             {"counts", {i, 300, 70000}}}));
  }
  // The two channels of "point", each through its own schema.
  std::size_t points = 0;
  std::size_t counts = 0;
  for (const json& p : Sent("point")) {
    if (p.contains("x")) {
      const double x = p["x"];
      EXPECT_EQ(p, json({{"x", x}, {"y", -x / 2}, {"z", 1e-7 * x}})) << p.dump();
      ++points;
    } else {
      EXPECT_EQ(p["data"].get<std::uint32_t>() >> 24, 1u) << p.dump();
      ++counts;
    }
  }
  EXPECT_GE(points, 40u);
  EXPECT_GE(counts, 40u);
}

TEST_F(McapTest, WithoutASubscriberTheReplayWaitsInsteadOfReading) {
  Start(MixedFile());
  // The mixed file holds eight messages: the first pass handles them all.
  const std::size_t one_pass = 8;
  ASSERT_TRUE(Eventually([&] { return Handled() >= one_pass; }));
  // Nothing may be read while nobody listens; a replay that went on would
  // have handled the file many times over in this while.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Handled(), one_pass);
  ASSERT_TRUE(component->Subscribe("json"));
  ASSERT_TRUE(Eventually([&] { return Handled() >= 3 * one_pass; }));
  component->Unsubscribe("json");
  component->Unsubscribe("json");
  EXPECT_EQ(env.LinesWith("can't unsubscribe; not subscribed").size(), 1u);
  Stop();
  EXPECT_TRUE(result) << result.error().what();
}

TEST_F(McapTest, DamagedFilesStopTheReplayWithOneLogLine) {
  std::string bomb;
  while (bomb.size() < (4u << 20)) {
    bomb += MessageRecord(1, 1, std::string(4096, 'b'));
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;
  };
  const Case cases[] = {
      {"not MCAP", "hello", "failed to create reader from MCAP file"},
      {"a huge record length", kMagic + HeaderRecord() + ChannelRecord(1, 0, "/a", "json") + MessageRecord(1, 1, "{}") +
                                   Bytes{}.U8(0x05).U64(std::uint64_t{1} << 62).b,
       "failed to fetch message from MCAP file"},
      {"a zstd bomb", kMagic + HeaderRecord() + ChannelRecord(1, 0, "/a", "json") + ChunkRecord(bomb, "zstd", 100),
       "failed to fetch message from MCAP file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = env.LinesWith(c.line).size();
    Start(c.bytes);
    ASSERT_TRUE(Eventually([&] { return env.LinesWith(c.line).size() == before + 1; }));
    EXPECT_EQ(env.LinesWith(c.line).back()["path"], path);
    Stop();
    EXPECT_TRUE(result) << result.error().what();
    EXPECT_EQ(env.LinesWith(c.line).size(), before + 1);
  }
}

}  // namespace
}  // namespace tarvo::kinds::mcap
