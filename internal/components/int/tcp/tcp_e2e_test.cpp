// "tcp" end to end on the agent harness: the component manager runs the kind,
// devices connect to its server (the Python device double, and socat
// replaying frame files), and the platform double subscribes to its topics
// and receives what they sent through the telemetry sender.
//
// A topic is passive: it delivers only once the subscription has reached
// it, so each test first primes its topics with a device of its own, which
// sends until its messages arrive, and then reads only the messages of the
// other clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/devio/net.h"
#include "corelib/devio/stream.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/tcp/component.h"
#include "internal/shared/process/process.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp/device_double.h"

namespace tarvo::kinds::tcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::TcpDevice;

// The gRPC method whose open stream on the platform double shows that the telemetry sender has
// connected; Push waits for one before it returns.
constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
// Serves as the settings id, the call target and the first part of every topic path, and
// Instance() compares it with Root(); these uses must agree.
constexpr char kInstance[] = "tcp";

// Owns copies of both strings, so it stays valid after the platform's message is out of reach.
struct Received {
  std::string remote;
  std::string payload;  // as the platform received it
};

// Takes ints so that values such as 0xFE can stand in a braced list without a narrowing error;
// each is cut to one char, so pass 0 to 255.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Lays out 0xFE, address, counter, check, the value bytes and five 0xFF: 13 bytes for a four-byte
// value. The check byte is passed in, not computed, so a test can send a bad one: here 0x80 is
// accepted and 0x81 dropped. The value is a little-endian float, so {0, 0, 0x80, 0x3F} is 1.
std::string Hcbf(int address, int counter, int check, std::initializer_list<int> value) {
  std::string frame = Bytes({0xFE, address, counter, check});
  frame += Bytes(value);
  return frame + Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

class TcpEndToEnd : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but gtest still runs TearDown, which copes with a
  // null agent_.
  void SetUp() override {
    // The debug lines of the decoders reach the harness's recorder too.
    logging::SetRootLogLevel(5);
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }
  void TearDown() override {
    // The harness goes before the log level is lowered, so whatever it logs while shutting down is
    // still at the debug level.
    agent_.reset();
    logging::SetRootLogLevel(4);
  }

  // Looks the component up in the agent's context on every call, since a settings push can replace
  // it. The callback returns true to go on and false to stop. The result is null when no instance
  // is registered or it is not a Tcp, and a held result keeps that instance alive.
  std::shared_ptr<Tcp> Instance() {
    std::shared_ptr<Tcp> found;
    dependency::group::GetAll<types::Callable>(agent_->context())([&](const std::shared_ptr<types::Callable>& c) {
      if (c->Root() != kInstance) return true;
      found = std::dynamic_pointer_cast<Tcp>(c);
      return false;
    });
    return found;
  }

  // Runs the component with the settings (the address added) and waits
  // until it listens; its address.
  std::string Push(json settings, const std::string& version = "1") {
    // Port 0 lets the system pick a free port, so tests do not collide; the real one is read back
    // from Address() below.
    if (!settings.contains("address")) settings["address"] = "127.0.0.1:0";
    // A push that replaces the instance: its address is the new instance's,
    // never the one being stopped.
    const std::shared_ptr<Tcp> previous = Instance();
    // The telemetry sender is pushed along with the component and pointed at the platform double,
    // otherwise no message would have a way there. A test that pushes more than once gives each
    // push its own version.
    EXPECT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", kInstance}, {"enabled", true}, {"settings", settings}}},
                                   version)
                    .has_value());
    // These are EXPECTs because ASSERT needs a function returning void; a failure is recorded and
    // the test runs on.
    EXPECT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
    std::string address;
    // The comparison is by pointer, and holding previous keeps the old object's memory from being
    // reused for the new one. address is set again on each poll, so after a timeout it is empty
    // and the caller's connection fails.
    EXPECT_TRUE(Eventually([&] {
      auto tcp = Instance();
      address = tcp && tcp != previous ? tcp->Address() : "";
      return !address.empty();
    }));
    return address;
  }
  // Turns "raw" into "/tcp/raw?dqp=FIFO&ttl=1m". True means that the platform's push succeeded,
  // not that the subscription has reached the topic; Prime establishes that.
  bool Subscribe(const std::vector<std::string>& topics) {
    std::vector<std::string> sources;
    for (const auto& t : topics) sources.push_back(std::string("/") + kInstance + "/" + t + "?dqp=FIFO&ttl=1m");
    return agent_->platform().PushTelemetryConfig("subscribe", sources).has_value();
  }
  // Calls fn with the remote and the payload of each message on the topic,
  // in order, looking into the messages where the platform keeps them.
  template <typename Fn>
  void ForEachOn(const std::string& topic, Fn&& fn) {
    tarvo::testing::ForEachReceivedFrom(agent_->platform(), tarvo::testing::kTelemetryStream,
                                        std::string("/") + kInstance + "/" + topic,
                                        [&](const marmalade::v1::TelemetryMessage& m) {
                                          // A message without the remote in its meta is passed
                                          // with an empty remote, so it matches no device but does
                                          // count for a caller using `except`. The views point
                                          // into the message and must be copied to outlive the
                                          // callback.
                                          const auto it = m.meta().find("tcp.remote");
                                          fn(it == m.meta().end() ? std::string_view() : std::string_view(it->second),
                                             m.payload());
                                        });
  }
  std::vector<Received> On(const std::string& topic) {
    std::vector<Received> out;
    ForEachOn(topic, [&](std::string_view remote, const std::string& payload) {
      out.push_back({std::string(remote), payload});
    });
    return out;
  }
  // The payloads on the topic from remote (or, with `except`, from every
  // other remote).
  std::vector<std::string> From(const std::string& topic, const std::string& remote, bool except = false) {
    std::vector<std::string> out;
    ForEachOn(topic, [&](std::string_view from, const std::string& payload) {
      // `except` flips the match: with it unset a message from remote gives true != false and is
      // kept; with it set the same message gives true != true and is skipped, while the others are
      // kept.
      if ((from == remote) != except) out.push_back(payload);
    });
    return out;
  }
  // How many of them there are: what the waits below poll, many times over
  // a burst of thousands, without copying a payload.
  std::size_t CountFrom(const std::string& topic, const std::string& remote, bool except = false) {
    std::size_t n = 0;
    // The same condition as in From; the two must stay alike, or a wait would count other messages
    // than the ones compared afterwards.
    ForEachOn(topic, [&](std::string_view from, const std::string&) { n += (from == remote) != except ? 1 : 0; });
    return n;
  }
  // Until n payloads from remote (or from the others) have arrived.
  bool WaitFrom(const std::string& topic, const std::string& remote, std::size_t n, bool except = false,
                std::chrono::milliseconds within = kTestWait) {
    // Satisfied by n or more, so a test that needs the exact messages compares the result of From
    // once the wait is over.
    return Eventually([&] { return CountFrom(topic, remote, except) >= n; }, within);
  }
  // Sends bytes from the device until one of its messages on the topic has
  // reached the platform: the subscription of the topic has taken.
  bool Prime(TcpDevice& device, const std::string& topic, const std::string& bytes) {
    // Up to 100 sends with 300 ms of waiting after each, about 30 seconds at worst. The bytes must
    // make a whole message every time they are sent. Several copies may reach the platform, which
    // is why tests tell the primer's messages apart by its remote.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (!device.Send(bytes)) return false;
      if (WaitFrom(topic, device.local(), 1, false, 300ms)) return true;
    }
    return false;
  }
  std::unique_ptr<TcpDevice> Device(const std::string& address, TcpDevice::Options options = {}) {
    auto device = TcpDevice::Connect(address, options);
    // The error is read only when the expectation fails, as gtest evaluates the streamed text just
    // then. The caller gets null in that case and has to check for it.
    EXPECT_TRUE(device.has_value()) << device.error().what();
    return device ? std::move(*device) : nullptr;
  }
  // socat streams the file into the server and ends.
  void Replay(const std::string& address, const std::string& bytes) {
    const std::string file = dir_.file("frames.bin");
    // The temporary stream is closed at the end of this statement, so the bytes are all in the
    // file before socat opens it. A second call in one test overwrites the file.
    std::ofstream(file, std::ios::binary) << bytes;
    // With -u socat copies from the file to the connection alone and ends at the end of the file.
    // Its local port is not known to the test, so its messages are found as those not sent by the
    // primer.
    auto socat = process::Process::Start({.Argv = {"/usr/bin/socat", "-u", "OPEN:" + file, "TCP:" + address}});
    ASSERT_TRUE(socat.has_value()) << socat.error().what();
    // The exit of socat means that the bytes were handed over, not that the server has decoded
    // them; callers still wait for the messages. An ASSERT failing here leaves just this helper,
    // hence the ASSERT_NO_FATAL_FAILURE around its calls.
    const auto status = (*socat)->Wait();
    EXPECT_TRUE(status.Exited && status.Code == 0);
  }
  // Calls the component's handler directly, without going through the platform, and returns the
  // acknowledgement it gives.
  types::ControlAck Control(const std::string& payload) {
    types::ControlAck got;
    auto tcp = Instance();
    EXPECT_NE(tcp, nullptr);
    // ASSERT cannot be used in a function that returns a value, so the null case returns a default
    // acknowledgement by hand.
    if (tcp == nullptr) return got;
    types::TarvoURI uri;
    uri.Path.Component = kInstance;
    uri.Path.Topic = "any/topic";
    auto message = types::NewControlMessageAtTimeFromTopic(payload, {}, time::Now(), uri.ToCanonical(), "tx-1");
    (void)tcp->HandleControl(message, [&](const types::ControlAck* ack) -> Status {
      // Copies the acknowledgement into a local of Control, so the callback has to run before
      // HandleControl returns; if it runs more than once, the last one counts.
      got = *ack;
      return Ok();
    });
    return got;
  }
  // Empty both when there is no error and when the manager does not know the instance, so callers
  // poll for a certain beginning or end of the text.
  std::string LastError() {
    auto info = agent_->Instance("tcp:tcp");
    return info ? info->LastError : "";
  }

  // Declared before agent_, so it is destroyed after it.
  tarvo::testing::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
};

// n consecutive byte values starting at from: Count(16, 100) is 100 to 115. Different starting
// points make it visible which packet a payload came from; from + n should not pass 256, or the
// values wrap.
std::string Count(std::size_t n, int from = 0) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(from + static_cast<int>(i)));
  return out;
}

// A raw packet as the platform receives it: the bytes, base64 in JSON text.
std::string RawPayload(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The quotes are part of the payload, so an empty packet is the two characters "" and not an
  // empty string.
  std::string out = "\"";
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes make 24 bits, read as four groups of six from the top. Bytes 0, 1, 2 give
    // 0x000102, groups 0, 0, 4, 2, and so "AAEC".
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over. One gives two letters and "==": "x" (0x78) becomes "eA==". Two
  // give three letters and one "=". Count(16) ends in the first case, Count(5, 1) in the second.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out + "\"";
}

TEST_F(TcpEndToEnd, RawPacketsOfTwoClientsShareTheTopicAndATrailingPartialPacketIsDropped) {
  const std::string address = Push({{"type", "RAW"}});
  ASSERT_TRUE(Subscribe({"raw"}));
  auto primer = Device(address);
  ASSERT_NE(primer, nullptr);
  ASSERT_TRUE(Prime(*primer, "raw", Count(16, 100)));

  auto a = Device(address);
  auto b = Device(address);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send(Count(40)));
  ASSERT_TRUE(b->Send(Count(16, 50)));
  // Without a packet size in the settings a packet is 16 bytes here: the 40 bytes of a make two
  // packets, 0 to 15 and 16 to 31, and leave 8 over.
  ASSERT_TRUE(WaitFrom("raw", a->local(), 2));
  ASSERT_TRUE(WaitFrom("raw", b->local(), 1));
  EXPECT_EQ(From("raw", a->local()), (std::vector<std::string>{RawPayload(Count(16)), RawPayload(Count(16, 16))}));
  EXPECT_EQ(From("raw", b->local()), std::vector<std::string>{RawPayload(Count(16, 50))});

  // The last 8 bytes wait for more; the end of the stream drops them.
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(agent_->WaitForLogged({"reached EOF on incoming TCP stream", a->local()}));
  // Sent after the end of a's stream has been logged, so the arrival of this packet gives a point
  // in time at which to check that a's leftover bytes produced nothing.
  ASSERT_TRUE(b->Send(Count(16, 70)));
  ASSERT_TRUE(WaitFrom("raw", b->local(), 2));
  EXPECT_EQ(From("raw", a->local()).size(), 2u);
}

TEST_F(TcpEndToEnd, RawPacketsAreCutBySilenceAndByTheTimeSinceTheLastPacket) {
  // A packet size of 0.5 is 0: packets end by the timeouts alone, and a read
  // takes all 40 bytes at once.
  std::string address = Push({{"type", "RAW"}, {"rawPktBytes", 0.5}, {"rawPktRxTimeout", "150ms"}});
  ASSERT_TRUE(Subscribe({"raw"}));
  auto primer = Device(address);
  ASSERT_NE(primer, nullptr);
  // One byte is enough, since 150 ms of silence closes the packet, and the 300 ms that Prime waits
  // between sends outlast that.
  ASSERT_TRUE(Prime(*primer, "raw", "x"));
  auto a = Device(address);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->Send(Count(40)));
  // The first packet must have arrived before more is sent; otherwise the 5 bytes could join the
  // 40 in one packet.
  ASSERT_TRUE(WaitFrom("raw", a->local(), 1));
  ASSERT_TRUE(a->Send(Count(5, 1)));
  ASSERT_TRUE(WaitFrom("raw", a->local(), 2));
  EXPECT_EQ(From("raw", a->local()), (std::vector<std::string>{RawPayload(Count(40)), RawPayload(Count(5, 1))}))
      << "silence with an empty buffer publishes nothing";

  // A silent client yields an empty packet every transmit timeout.
  address = Push({{"type", "RAW"}, {"rawPktTxTimeout", "100ms"}}, "2");
  // The new instance has a new address, so a new device is needed. Subscribe is not repeated: the
  // earlier subscription serves the topic of the new instance too.
  auto idle = Device(address);
  ASSERT_NE(idle, nullptr);
  // More empty packets keep coming while the test runs, so it waits for at least three and then
  // checks the content of each one found, not their number.
  ASSERT_TRUE(WaitFrom("raw", idle->local(), 3)) << "the subscription takes with the first of them";
  for (const auto& payload : From("raw", idle->local())) EXPECT_EQ(payload, RawPayload("")) << "empty packets";
}

TEST_F(TcpEndToEnd, JsonValuesFollowOneAnotherAndAMalformedClientLosesOnlyItsConnection) {
  const std::string address = Push({{"type", "JSON"}});
  ASSERT_TRUE(Subscribe({"json"}));
  auto primer = Device(address);
  ASSERT_NE(primer, nullptr);
  ASSERT_TRUE(Prime(*primer, "json", "[0]"));

  auto a = Device(address);
  ASSERT_NE(a, nullptr);
  // The "}" inside a string must not end the object. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it arrives as 9007199254740992. The space at the end closes that number, which
  // could otherwise go on with the next bytes.
  ASSERT_TRUE(a->Send(R"({"a":1}{"b":[true,"}"]} null 7 9007199254740993 )"));
  // Five values are sent but four arrive: null is the one missing, and its failure is looked for
  // in the log below.
  ASSERT_TRUE(WaitFrom("json", a->local(), 4));
  EXPECT_EQ(From("json", a->local()),
            (std::vector<std::string>{R"({"a":1})", R"({"b":[true,"}"]})", "7", "9007199254740992"}))
      << "numbers are doubles";
  // null is published as the empty payload, which the uplink cannot carry.
  EXPECT_TRUE(agent_->WaitForLogged({"failed to send message from cache", "empty payload has no value"}));

  auto bad = Device(address);
  auto deep = Device(address);
  ASSERT_TRUE(bad && deep);
  ASSERT_TRUE(bad->Send(R"({"a":})"));
  EXPECT_TRUE(bad->WaitForLine("eof", kTestWait)) << "malformed JSON disconnects its client";
  // 600 open brackets exceed the bound of 512 named in the log line. The connection stays open, so
  // it is the depth and not the end of the input that causes the error.
  ASSERT_TRUE(deep->Send(std::string(600, '[')));
  EXPECT_TRUE(deep->WaitForLine("eof", kTestWait)) << "a value nested past the bound disconnects its client";
  EXPECT_TRUE(agent_->WaitForLogged({"error reading from client connection", "nested deeper than 512 levels"}));

  ASSERT_TRUE(a->Send(R"({"c":3})"));
  ASSERT_TRUE(WaitFrom("json", a->local(), 5));
  EXPECT_EQ(From("json", a->local()).back(), R"({"c":3})") << "the other clients go on";
}

TEST_F(TcpEndToEnd, AClientsFirstValueIsItsDefinitionWhenOneIsRequired) {
  const std::string address =
      Push({{"type", "JSON"}, {"definitionRequired", true}, {"sourceDef", {{"schema", {{"title", "device"}}}}}});
  // Asked before any device connects: the topic and its configured schema are listed without a
  // message having been sent.
  auto listed = agent_->Call(kInstance, "getTelemetry", R"({"query":{"type":1}})");
  ASSERT_TRUE(listed.has_value() && !listed->empty());
  // The schema is JSON text inside a JSON string, so its quotes are escaped in the payload and the
  // search text includes the backslashes.
  EXPECT_NE(listed->back().Payload.find(R"(\"title\":\"device\")"), std::string::npos)
      << "the topic's schema is the configured definition's: " << listed->back().Payload;

  ASSERT_TRUE(Subscribe({"json"}));
  auto primer = Device(address);
  ASSERT_NE(primer, nullptr);
  // Has to come before Prime, because the first value of the connection is taken as the
  // definition; "[0]" in its place would end the client as it does for the undefined device below.
  ASSERT_TRUE(primer->Send(R"({"schema":"{}"})"));
  ASSERT_TRUE(Prime(*primer, "json", "[0]"));
  for (const auto& payload : From("json", primer->local())) EXPECT_EQ(payload, "[0]") << "the definition is not published";

  auto undefined = Device(address);
  ASSERT_NE(undefined, nullptr);
  ASSERT_TRUE(undefined->Send("[1]"));
  EXPECT_TRUE(undefined->WaitForLine("eof", kTestWait)) << "a first value that is no definition ends the client";
  EXPECT_TRUE(agent_->WaitForLogged({"error decoding initial source definition, exiting decoder loop"}));
  EXPECT_TRUE(From("json", undefined->local()).empty());
}

TEST_F(TcpEndToEnd, EnvelopesNameTheirTopicsAndAnythingElseGoesWholeOnJson) {
  const std::string address = Push({{"type", "ENVELOPED"}});
  ASSERT_TRUE(Subscribe({"temp", "json"}));
  auto primer = Device(address);
  ASSERT_NE(primer, nullptr);
  // A subscription is primed topic by topic: a message arriving on temp says nothing yet about
  // json.
  ASSERT_TRUE(Prime(*primer, "temp", R"({"source":"temp","payload":0})"));
  ASSERT_TRUE(Prime(*primer, "json", R"([0])"));

  auto a = Device(address);
  ASSERT_NE(a, nullptr);
  // In order: a source with a leading slash goes to temp; a reply whose txid no call waits for is
  // published nowhere; a source that is blank around its slash is invalid, so the whole value goes
  // to json; so do an object without a payload and an array; the last one shows that the client is
  // still being read.
  ASSERT_TRUE(a->Send(R"({"source":"/temp","payload":{"v":1}})"
                      R"({"txid":"nobody","status":0,"payload":{"v":"reply"},"source":"temp"})"
                      R"({"source":" / ","payload":1})"
                      R"({"source":"temp"})"
                      R"([1,2])"
                      R"({"source":"temp","payload":{"v":2}})"));
  ASSERT_TRUE(WaitFrom("temp", a->local(), 2));
  ASSERT_TRUE(WaitFrom("json", a->local(), 3));
  EXPECT_EQ(From("temp", a->local()), (std::vector<std::string>{R"({"v":1})", R"({"v":2})"}))
      << "a value with txid, status and payload is a reply even with a source";
  // The first object comes back with payload before source, unlike the way it was sent: the value
  // is written out anew, not copied from the input.
  EXPECT_EQ(From("json", a->local()),
            (std::vector<std::string>{R"({"payload":1,"source":" / "})", R"({"source":"temp"})", "[1,2]"}));
  EXPECT_TRUE(agent_->WaitForLogged({"could not unpack envelope, sending as any type", "invalid source"}));
}

TEST_F(TcpEndToEnd, SvcCallsReachEveryDeviceAndAreAnsweredFromTheirReplies) {
  const std::string address = Push({{"type", "ENVELOPED"}});
  auto none = agent_->Call(kInstance, "svc", "echo");
  ASSERT_TRUE(none.has_value()) << none.error().what();
  // Having no client is reported as one failed response; the call itself succeeds, so has_value()
  // alone does not show it.
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->back().Status, types::CallableStatusFailed);
  EXPECT_EQ(none->back().Msg, "no clients connected");

  auto device = Device(address, {.svc = true});
  ASSERT_NE(device, nullptr);
  // The device can be connected before the server has added it to its table; a call made in
  // between would be answered with "no clients connected".
  ASSERT_TRUE(Eventually([&] { return Instance()->clients()->size() == 1; }));

  auto progress = agent_->Call(kInstance, "svc", "progress");
  ASSERT_TRUE(progress.has_value()) << progress.error().what();
  std::vector<std::string> payloads;
  for (const auto& r : *progress) {
    EXPECT_EQ(r.Status, types::CallableStatusSuccess) << r.Msg;
    payloads.push_back(r.Payload);
  }
  // One call yields several responses, the steps first and the final one last, and their order is
  // part of what is compared.
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"step":0})", R"({"step":1})", R"({"step":2})", R"({"done":true})"}));

  struct Case {
    std::string script;
    std::string msg;
  };
  // In each of these cases the last response is a failure: with the device's message, with an
  // empty one, or with the timeout. "late" stays at the end of the list so that its reply can come
  // in around the next call.
  for (const Case& c : std::vector<Case>{{"fail", "device refused"},
                                         {"fail-quietly", ""},
                                         {"silent", "timed out waiting for response"},
                                         {"late", "timed out waiting for response"}}) {
    auto got = agent_->Call(kInstance, "svc", c.script);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    ASSERT_FALSE(got->empty()) << c.script;
    EXPECT_EQ(got->back().Status, types::CallableStatusFailed) << c.script;
    EXPECT_EQ(got->back().Msg, c.msg) << c.script;
  }
  // The late reply comes for no waiting call and is dropped; the next call
  // is answered from its own reply alone.
  auto echoed = agent_->Call(kInstance, "svc", "after");
  ASSERT_TRUE(echoed.has_value());
  ASSERT_EQ(echoed->size(), 1u);
  EXPECT_EQ(echoed->back().Payload, R"({"echo":"after"})");

  // The caller's end sends the cancellation to the device.
  const auto silent = [&] {
    std::vector<std::string> txids;
    for (const auto& line : device->Lines()) {
      // The device's line is "request ", the txid and " silent", 8 and 7 characters around the
      // txid, hence the 15. "request ab silent" has 17 characters, so substr(8, 2) gives "ab".
      if (line.starts_with("request ") && line.ends_with(" silent")) txids.push_back(line.substr(8, line.size() - 15));
    }
    return txids;
  };
  // The "silent" case above already left such a line, so the test waits for the count to grow;
  // without this it could pick the txid of the call that timed out.
  const std::size_t before = silent().size();
  auto call = agent_->StartCall(kInstance, "svc", "silent");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  ASSERT_TRUE(Eventually([&] { return silent().size() > before; }));
  const std::string txid = silent().back();
  // Ended only after the device has shown the request, so that there is a txid to compare the
  // cancellation with.
  call->end();
  EXPECT_TRUE(device->WaitForLine("cancel " + txid, kTestWait)) << txid;
}

TEST_F(TcpEndToEnd, HcbfFramesGoOnTheirAddressesTopicsAndABrokenFrameDropsOnlyWhatItBreaks) {
  // The keys are numbers in text form, cut to one byte: "0x0A" is address 10 and "256" becomes
  // address 0. "bad" is no number; it is logged and left out while the component still runs with
  // the other two. An address without an entry goes to unknown/ and its number.
  const std::string address =
      Push({{"type", "HCBF"}, {"hcbfAddresses", {{"0x0A", "ten"}, {"256", "zero"}, {"bad", "x"}}}});
  EXPECT_TRUE(agent_->WaitForLogged({"invalid HCBF message address", "\"address\":\"bad\""}));
  ASSERT_TRUE(Subscribe({"unknown/5", "ten", "unknown/3", "zero"}));
  auto primer = Device(address);
  ASSERT_NE(primer, nullptr);
  const std::vector<std::pair<std::string, int>> topics = {{"unknown/5", 5}, {"ten", 10}, {"unknown/3", 3}, {"zero", 0}};
  // One device primes the four topics in turn, with valid frames whose value is 0.
  for (const auto& [topic, addr] : topics) {
    ASSERT_TRUE(Prime(*primer, topic, Hcbf(addr, 99, 0x80, {0, 0, 0, 0}))) << topic;
  }

  std::string stream = Bytes({0x00, 0x11, 0x22});                     // noise before the first marker
  // Address 5, counter 7, check 0x80 and the float bytes 00 00 80 3F, which are 0x3F800000 in
  // little-endian order, or 1.
  stream += Bytes({0xFE, 0x05, 0x07, 0x80, 0x00, 0x00, 0x80, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  stream += Hcbf(5, 8, 0x81, {0, 0, 0x80, 0x3F});                     // a bad check byte
  stream += Hcbf(10, 0xFE, 0x80, {0, 0, 0, 0x40});                    // a 0xFE among the data is data
  // Cuts the last of the 13 bytes. With the next frame that makes 25 bytes before five 0xFF stand
  // in a row, so neither address 1 nor 2 gets a message.
  stream += Hcbf(1, 1, 0x80, {0, 0, 0, 0}).substr(0, 12);             // four 0xFF only...
  stream += Hcbf(2, 1, 0x80, {0, 0, 0, 0});                           // ... lose this frame too
  stream += Hcbf(3, 1, 0x80, {0, 0, 0xC0, 0x3F});
  stream += Hcbf(0, 2, 0x80, {0, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(Replay(address, stream));
  // Each topic has a sender of its own: every one is awaited.
  for (const char* topic : {"unknown/5", "ten", "unknown/3", "zero"}) {
    // The frames came from socat, so they are the messages from any remote but the primer's;
    // without that filter the priming frames would satisfy the wait.
    ASSERT_TRUE(WaitFrom(topic, primer->local(), 1, /*except=*/true)) << topic;
  }
  EXPECT_EQ(From("unknown/5", primer->local(), true), std::vector<std::string>{R"({"address":5,"counter":7,"value":1})"});
  EXPECT_EQ(From("ten", primer->local(), true), std::vector<std::string>{R"({"address":10,"counter":254,"value":2})"});
  EXPECT_EQ(From("unknown/3", primer->local(), true), std::vector<std::string>{R"({"address":3,"counter":1,"value":1.5})"});
  EXPECT_EQ(From("zero", primer->local(), true), std::vector<std::string>{R"({"address":0,"counter":2,"value":0})"});
  EXPECT_TRUE(agent_->WaitForLogged({"dropping HCBF packet with bad CRC", "\"CRC\":\"0x81\"", "\"targetCRC\":\"0x80\""}));

  auto listed = agent_->Call(kInstance, "getTelemetry", R"({"query":{"type":1}})");
  ASSERT_TRUE(listed.has_value() && !listed->empty());
  const std::string& listing = listed->back().Payload;
  EXPECT_NE(listing.find("/tcp/unknown/5"), std::string::npos) << listing;
  EXPECT_NE(listing.find(R"(\"additionalProperties\":false)"), std::string::npos) << listing;
  // A search for part of the text: "unknown/1" would also match unknown/10, which cannot appear
  // here because address 10 is named "ten".
  EXPECT_EQ(listing.find("unknown/1"), std::string::npos) << "the broken frame published nothing";
  EXPECT_EQ(listing.find("unknown/2"), std::string::npos) << "the frame after it was lost";
}

TEST_F(TcpEndToEnd, ABurstOfFramesWrittenAtOnceReachesThePlatformWholeAndInOrder) {
  // Far more messages than the platform takes while they come in: every one
  // waits in the road, none is lost on the way.
  constexpr int kFrames = 20000;
  const std::string address = Push({{"type", "HCBF"}});
  ASSERT_TRUE(Subscribe({"unknown/5"}));
  auto primer = Device(address);
  ASSERT_NE(primer, nullptr);
  ASSERT_TRUE(Prime(*primer, "unknown/5", Hcbf(5, 0, 0x80, {0, 0, 0, 0})));

  std::string stream;
  for (int i = 0; i < kFrames; ++i) {
    // Whole numbers up to 2^24 are exact in a float, so each of the 20000 indexes comes back
    // unchanged.
    const float value = static_cast<float>(i);
    std::uint32_t bits = 0;
    // Copies the float's bits into an integer, from which the bytes are taken lowest first. For i
    // = 1 the bits are 0x3F800000 and the bytes 00 00 80 3F.
    std::memcpy(&bits, &value, sizeof(bits));
    // The counter is one byte and starts over after 256 frames: frame 300 carries 44. The order is
    // therefore checked by the value, which is unique to each frame.
    stream += Hcbf(5, i & 0xFF, 0x80,
                   {static_cast<int>(bits & 0xFF), static_cast<int>((bits >> 8) & 0xFF),
                    static_cast<int>((bits >> 16) & 0xFF), static_cast<int>(bits >> 24)});
  }
  ASSERT_NO_FATAL_FAILURE(Replay(address, stream));
  const auto arrived = [&] { return CountFrom("unknown/5", primer->local(), /*except=*/true); };
  // Watches the count itself for progress, so a slow machine is given time as long as messages
  // keep arriving.
  ASSERT_TRUE(tarvo::testing::EventuallyWhileProgressing(
      [&] { return arrived() >= static_cast<std::size_t>(kFrames); }, arrived))
      << arrived() << " of " << kFrames << " arrived";
  const auto payloads = From("unknown/5", primer->local(), /*except=*/true);
  // The wait ends at kFrames or more; the equality also rules out duplicates.
  ASSERT_EQ(payloads.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto value = json::parse(payloads[static_cast<std::size_t>(i)])["value"];
    ASSERT_EQ(value, i) << "message " << i << " is out of order or lost: " << payloads[static_cast<std::size_t>(i)];
  }
}

TEST_F(TcpEndToEnd, PwbfFramesShareTheirMarkersAndABrokenEndMarkerDropsTheFrame) {
  const std::string address = Push({{"type", "PWBF"}});
  ASSERT_TRUE(Subscribe({"unknown/42", "unknown/7"}));
  auto primer = Device(address);
  ASSERT_NE(primer, nullptr);
  // The end marker of one frame opens the next: after a first marker the
  // primer sends frames of data and end marker alone.
  const std::string marker = Bytes({0xFF, 0xFF, 0xFF, 0xFF});
  // Sent once per connection. Prime may then repeat a frame any number of times, as the marker
  // that ends one copy opens the next.
  ASSERT_TRUE(primer->Send(marker));
  ASSERT_TRUE(Prime(*primer, "unknown/42", Bytes({0, 42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + marker));
  ASSERT_TRUE(Prime(*primer, "unknown/7", Bytes({0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + marker));

  std::string stream = marker;
  // The fields are big-endian: address 0x002A is 42, the hours word 0x000A is halved to 5,
  // 0x000F4240 is 1000000 microseconds and 0x41200000 is the float 10.
  stream += Bytes({0x00, 0x2A, 0x00, 0x0A, 0x00, 0x0F, 0x42, 0x40, 0x41, 0x20, 0x00, 0x00}) + marker;
  // The hours word 0x000B is 11, and halving it drops the low bit, so this also gives 5.
  stream += Bytes({0x00, 0x2A, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x3F, 0x80, 0x00, 0x00}) + marker;  // 36 bytes
  // The last two bytes of the end marker are zero, so this frame is dropped. Its 2 microseconds
  // appear in none of the expected payloads.
  stream += Bytes({0x00, 0x2A, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x3F, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  // A whole marker lets decoding start again; in the frame after it the hours word 4 gives 2 and
  // 0x40000000 is the float 2.
  stream += marker + Bytes({0x00, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x40, 0x00, 0x00, 0x00}) + marker;
  ASSERT_NO_FATAL_FAILURE(Replay(address, stream));
  ASSERT_TRUE(WaitFrom("unknown/42", primer->local(), 2, /*except=*/true));
  ASSERT_TRUE(WaitFrom("unknown/7", primer->local(), 1, /*except=*/true));
  EXPECT_EQ(From("unknown/42", primer->local(), true),
            (std::vector<std::string>{R"({"timestamp":{"hours":5,"microseconds":1000000},"value":10})",
                                      R"({"timestamp":{"hours":5,"microseconds":1},"value":1})"}))
      << "an hours word with its low bit set gives the hours of the word below it";
  EXPECT_EQ(From("unknown/7", primer->local(), true),
            std::vector<std::string>{R"({"timestamp":{"hours":2,"microseconds":3},"value":2})"});
}

TEST_F(TcpEndToEnd, ControlMessagesGoToEveryClientAndOnlyAllFailingDropsThem) {
  const std::string address = Push({{"type", "RAW"}});
  const types::ControlAck none = Control("x");
  EXPECT_FALSE(none.Success);
  EXPECT_EQ(none.Message, "no clients connected");

  auto device = Device(address);
  ASSERT_NE(device, nullptr);
  auto table = Instance()->clients();
  // The device must be in the table before the broken client is added, so that the later counts of
  // two and one mean what the test takes them to mean.
  ASSERT_TRUE(Eventually([&] { return table->size() == 1; }));
  // A client whose every write fails.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  // The stream takes over pair[0], while pair[1] is closed by hand. It is closed before it joins
  // the table, so every write to it fails; "broken:1" is the remote that the log line at the end
  // names.
  auto broken = std::make_unique<devio::Stream>(pair[0], devio::StreamKind::kStream, agent_->context(), "", "broken:1");
  ::close(pair[1]);
  (void)broken->Close();
  ASSERT_NE(table->Add(std::move(broken)), nullptr);

  // Holds a zero byte, 0xFF and a newline, so text handling anywhere on the way would cut or
  // change it.
  const std::string payload = Bytes({'h', 'i', 0x00, 0xFF, '\n'});
  const types::ControlAck ok = Control(payload);
  // One client out of two took the message, which is enough for success.
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Message, "ok");
  EXPECT_EQ(ok.Stage, "final");
  EXPECT_TRUE(device->WaitForReceived(payload, kTestWait));
  EXPECT_EQ(table->size(), 2u) << "the broken client stays while one took the message";

  ASSERT_TRUE(device->Close());
  // The server notices that the device has left and removes it. The broken client stays, as
  // nothing has removed it so far, so the next message has no client that can take it.
  ASSERT_TRUE(Eventually([&] { return table->size() == 1; }));
  const types::ControlAck failed = Control("y");
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Message, "error sending message to connected client; no healthy encoders");
  EXPECT_EQ(table->size(), 0u);
  EXPECT_TRUE(agent_->WaitForLogged({"removed encoder in error state with remote address", "broken:1"}));
}

TEST_F(TcpEndToEnd, RefusedSettingsAndAnAddressInUse) {
  struct Case {
    json settings;
    std::string error;
  };
  int version = 1;
  // "raw" in lower case is refused, so type names are case-sensitive. The last text is a beginning
  // without its details, which is why the errors are compared with starts_with.
  for (const Case& c : std::vector<Case>{{{{"type", "RAW"}}, "provided config did not have required setting address"},
                                         {{{"address", "127.0.0.1:0"}, {"type", "raw"}}, "invalid payload type"},
                                         {{{"address", "127.0.0.1:0"}}, "provided config did not have a payload"},
                                         {{{"address", "127.0.0.1:0"}, {"type", 5}}, "failed to unmarshal settings: "}}) {
    // Not sent through Push, which would add the missing address of the first case and then wait
    // for a listener that never comes.
    ASSERT_TRUE(agent_->PushSettings({{{"id", kInstance}, {"enabled", true}, {"settings", c.settings}}},
                                     std::to_string(version++)));
    EXPECT_TRUE(Eventually([&] { return LastError().starts_with(c.error); })) << c.settings.dump() << ": " << LastError();
  }

  // Holds the port until the end of the test, so the component's attempt to listen on the same
  // address fails.
  auto taken = devio::ListenTCP(agent_->context(), "127.0.0.1:0", devio::Family::kIPv4);
  ASSERT_TRUE(taken.has_value()) << taken.error().what();
  ASSERT_TRUE(agent_->PushSettings(
      {{{"id", kInstance}, {"enabled", true}, {"settings", {{"address", (*taken)->Address()}, {"type", "RAW"}}}}},
      std::to_string(version++)));
  ASSERT_TRUE(agent_->WaitForLogged({"could not start TCP component"}));
  // Run returned no error: the manager reports a run that ended by itself.
  EXPECT_TRUE(Eventually([&] { return LastError().ends_with("without error"); })) << LastError();
}

TEST_F(TcpEndToEnd, StoppingEndsEveryDecoderAndLeavesNoThreadOrSocket) {
  // The sender is started and connected before the baseline is taken, so its threads and sockets
  // are part of it and are not mistaken for leftovers of the component.
  ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}}}));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (const char* type : {"RAW", "HCBF"}) {
    const std::string address = Push({{"type", type}}, std::string("on-") + type);
    std::vector<std::unique_ptr<TcpDevice>> devices;
    for (int i = 0; i < 3; ++i) devices.push_back(Device(address));
    // Stopping earlier could find connections not yet accepted, and the test would not cover the
    // end of three running decoders.
    ASSERT_TRUE(Eventually([&] { return Instance()->clients()->size() == 3; }));
    ASSERT_TRUE(agent_->PushSettings({{{"id", kInstance}, {"enabled", false}, {"settings", json::object()}}},
                                     std::string("off-") + type));
    // The devices are still open on their side, so the "eof" they report comes from the server
    // closing the connection.
    for (auto& d : devices) EXPECT_TRUE(d->WaitForLine("eof", kTestWait)) << type << ": its connection was closed";
    // Waits until the manager has let go of the instance, so that the next round and the final
    // comparison do not meet one that is still stopping.
    ASSERT_TRUE(agent_->WaitForGone("tcp:tcp"));
  }
  // The devices of each round are destroyed at the end of the loop body, so their own resources do
  // not count here.
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::kinds::tcp
