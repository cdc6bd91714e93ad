// P2PUP and P2PDN end to end: the whole agent, the platform double's cloud
// file service handing out the operations and its signalling service
// bringing in an operator on werift (testdata/p2p_operator.js), on 127.0.0.1
// only.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/components/int/file-transfer/child_lines.h"
#include "internal/components/int/file-transfer/e2e_test_util.h"
#include "internal/components/int/file-transfer/ops.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/signaling/codec.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "lacework/lacework.pb.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"
#include "testing/agent_harness.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::file_transfer::p2p_e2e {
namespace {

using e2e::MD5Hex;
using tarvo::testing::AgentHarness;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using nlohmann::json;
using namespace std::chrono_literals;
namespace v1 = ::lacework::v1;

constexpr char kConnect[] = "/kestrel.v1.camera/connect";
constexpr char kAnswer[] = "/kestrel.v1.camera/answer";
constexpr auto kLimit = 60s;
constexpr std::size_t kChunk = 48128;

std::string Pattern(std::size_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>((offset + i) % 251);
  }
  return out;
}

std::string ChunkText(std::size_t offset, const std::string& bytes, bool eof) {
  return json{{"data", Base64Encode(bytes)}, {"offset", offset}, {"eof", eof}}.dump();
}

// The operator: werift, with the channel "upload" or "download".
class Operator {
 public:
  static std::unique_ptr<Operator> Start(const std::string& label) {
    const std::string modules = webrtc::testpeers::NodeModulesDir();
    if (!std::filesystem::exists(modules + "/werift")) {
      ADD_FAILURE() << "the npm package werift is not installed in " << modules << ": run scripts/install-deps";
      return nullptr;
    }
    auto child = process::Process::Start(
        {.Argv = {"/usr/bin/env", "NODE_PATH=" + modules, "node",
                  std::string(TARVO_FILE_TRANSFER_TESTDATA) + "/p2p_operator.js", json{{"label", label}}.dump()},
         .Stdin = process::Stream::kPipe,
         .Stdout = process::Stream::kPipe});
    EXPECT_TRUE(child) << (child ? "" : child.error().what());
    if (!child) {
      return nullptr;
    }
    auto op = std::unique_ptr<Operator>(new Operator(std::move(*child)));
    auto offer = op->Next("offer");
    EXPECT_TRUE(offer) << "the operator made no offer";
    if (!offer) {
      return nullptr;
    }
    op->offer_ = (*offer)["sdp"];
    return op;
  }
  ~Operator() {
    in_.reset();
    (void)child_->Signal(SIGKILL);
    child_.reset();
  }

  const std::string& Offer() const { return offer_; }
  void Send(const json& command) {
    const std::string line = command.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(in_.get(), line.data() + done, line.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "failed to write to the operator";
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  std::optional<json> Next(const std::string& event, std::chrono::milliseconds within = kLimit) {
    auto line = out_->Take(
        [&](const std::string& l) {
          auto parsed = json::parse(l, nullptr, false);
          return !parsed.is_discarded() && parsed.value("event", "") == event;
        },
        within);
    if (!line) {
      return std::nullopt;
    }
    return json::parse(*line);
  }

 private:
  explicit Operator(std::unique_ptr<process::Process> child)
      : child_(std::move(child)), in_(child_->TakeStdin()), out_(std::make_unique<testing::Lines>(child_->TakeStdout())) {}
  std::unique_ptr<process::Process> child_;
  process::Fd in_;
  std::unique_ptr<testing::Lines> out_;
  std::string offer_;
};

v1::OpRequest P2P(v1::Opcode op, const std::string& path, std::optional<std::string> stream) {
  v1::OpRequest r;
  r.set_opcode(op);
  r.set_path(path);
  if (stream) {
    (*r.mutable_args())["streamID"] = *stream;
  }
  return r;
}

struct P2PTransferE2E : e2e::AgentFixture {
  std::size_t answers = 0;
  int streams = 0;

  // The first connection a process makes loads the stack's transport
  // elements and makes the process's DTLS certificate, once: about a second
  // alone, up to six on a starved machine under the sanitizers, which the
  // agent's set-up limit of the first operation would otherwise take in.
  // Made here, before any operation.
  static void SetUpTestSuite() {
    webrtc::UseLoopbackOnlyForTests(true);
    auto pc = webrtc::PeerConnection::New({}, logging::Nop());
    ASSERT_TRUE(pc) << pc.error().what();
    auto channel = (*pc)->CreateDataChannel("upload", {.Negotiated = true, .ID = 0});
    ASSERT_TRUE(channel) << channel.error().what();
    auto offer = (*pc)->CreateOffer();
    ASSERT_TRUE(offer) << offer.error().what();
    auto set = (*pc)->SetLocalDescription(*offer);
    ASSERT_TRUE(set) << set.error().what();
    (*pc)->Close();
  }

  void SetUp() override {
    webrtc::UseLoopbackOnlyForTests(true);
    limit = kLimit;
    StartAgent([](AgentHarness& agent) {
      // The deployment's relay host: the agent's default ICE server list is
      // not empty, though nothing answers there (loopback candidates do).
      auto config = dependency::Get<types::Config>(agent.context());
      ASSERT_TRUE(config->Set("webrtc-relay-host", "127.0.0.1"));
      ASSERT_TRUE(config->Set("webrtc-relay-password", "relay-secret"));
    });
  }

  std::string NewStream() { return fmt::format("/{}/{}/p2p-{}", AgentHarness::kProject, AgentHarness::kCallsign, ++streams); }

  // Pushes the operation, brings the operator in through signalling under
  // the stream and waits until its channel is open. The operator is made
  // (and its offer ready) before the operation, so that the agent's set-up
  // limit covers the agent's part only.
  bool Connect(Operator& op, const v1::OpRequest& request, const std::string& stream) {
    // The signalling stream of an earlier operation has ended.
    EXPECT_TRUE(agent->platform().WaitForOpenStreams(kConnect, 0, kLimit));
    const std::size_t reported = Reported();
    Push(request);
    if (!agent->platform().WaitForOpenStreams(kConnect, 1, kLimit)) {
      ADD_FAILURE() << "the agent opened no signalling stream";
      return false;
    }
    ::kestrel::v1::Message offer;
    offer.set_videoid(stream);
    offer.set_messagetype("offer");
    auto encoded = tarvo::signaling::Encode({.Type = webrtc::SDPType::kOffer, .SDP = op.Offer()});
    offer.set_payload(json{{"videoId", stream}, {"clientId", "operator-1"}, {"sdp", *encoded}}.dump());
    EXPECT_TRUE(agent->platform().Push(kConnect, offer));
    ++answers;
    if (!agent->platform().WaitForReceived(kAnswer, answers, kLimit)) {
      ADD_FAILURE() << "no answer";
      return false;
    }
    auto all = agent->platform().Received<::kestrel::v1::AnswerRequest>(kAnswer);
    auto answer = tarvo::signaling::Decode(all[answers - 1].sdp());
    EXPECT_TRUE(answer);
    if (!answer) {
      return false;
    }
    op.Send({{"cmd", "answer"}, {"sdp", answer->SDP}});
    const bool open = op.Next("open").has_value();
    EXPECT_TRUE(open) << "the channel did not open; the agent reported: " << ResultsSince(reported);
    return open;
  }

  // The messages of the results the agent has reported since the first
  // `before` ones (a set-up that ran out of time says so there).
  std::string ResultsSince(std::size_t before) {
    const auto all = agent->platform().Received<v1::OpResults>(e2e::kSendInfo);
    std::string out;
    for (std::size_t i = before; i < all.size(); ++i) {
      for (const auto& r : all[i].results()) {
        out += fmt::format("[{} {}] ", v1::Errno_Name(r.err()), r.msg());
      }
    }
    return out.empty() ? "nothing" : out;
  }
};

TEST_F(P2PTransferE2E, UploadsSendChunksOfAtMost48128BytesAndAnEmptyLastOneAtTheEnd) {
  struct Case {
    std::size_t size;
    std::vector<std::tuple<std::size_t, std::size_t, bool>> chunks;  // offset, bytes, eof
  };
  const Case cases[] = {
      {2 * kChunk, {{0, kChunk, false}, {kChunk, kChunk, false}, {2 * kChunk, 0, true}}},
      {0, {{0, 0, true}}},
      {100000, {{0, kChunk, false}, {kChunk, kChunk, false}, {2 * kChunk, 100000 - 2 * kChunk, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes", c.size));
    const std::string content = Pattern(7, c.size);
    const std::string path = robot / fmt::format("up-{}", c.size);
    WriteFile(path, content);
    auto op = Operator::Start("upload");
    ASSERT_NE(op, nullptr);
    const std::size_t before = Reported();
    const std::string stream = NewStream();
    ASSERT_TRUE(Connect(*op, P2P(v1::P2PUP, path, stream), stream));
    auto file = op->Next("file");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["size"], c.size);
    EXPECT_EQ((*file)["md5"], MD5Hex(content));
    ASSERT_EQ((*file)["chunks"].size(), c.chunks.size()) << file->dump();
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& got = (*file)["chunks"][i];
      EXPECT_EQ(got[0], std::get<0>(c.chunks[i]));
      EXPECT_EQ(got[1], std::get<1>(c.chunks[i]));
      EXPECT_EQ(got[2], std::get<2>(c.chunks[i]));
      EXPECT_EQ(got[3], json::array({"data", "offset", "eof"}));
    }
    op->Send({{"cmd", "close"}});
    const auto result = ResultAfter(before);
    EXPECT_EQ(result.err(), v1::OK) << result.msg();
    EXPECT_EQ(result.result().type(), v1::ResourceData::NONE);
  }
}

TEST_F(P2PTransferE2E, FeedbackDuringAnUploadStartsTheSenderAgainFromThatOffset) {
  const std::size_t size = 8 << 20;
  const std::string content = Pattern(3, size);
  const std::string path = robot / "big";
  WriteFile(path, content);
  auto op = Operator::Start("upload");
  ASSERT_NE(op, nullptr);
  op->Send({{"cmd", "feedbackAfter"}, {"chunks", 2}, {"offset", 0}});
  ASSERT_TRUE(op->Next("armed"));
  const std::size_t before = Reported();
  const std::string stream = NewStream();
  ASSERT_TRUE(Connect(*op, P2P(v1::P2PUP, path, stream), stream));
  op->Send({{"cmd", "send"}, {"text", R"({"offset":"zero"})"}});  // passed over
  auto file = op->Next("file", std::chrono::minutes(3));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["size"], size);
  EXPECT_EQ((*file)["md5"], MD5Hex(content));
  std::size_t from_zero = 0;
  std::size_t eofs = 0;
  for (const auto& chunk : (*file)["chunks"]) {
    from_zero += chunk[0] == 0 ? 1 : 0;
    eofs += chunk[2].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(from_zero, 2u);  // once at the start, once on the feedback
  EXPECT_EQ(eofs, 1u);
  EXPECT_TRUE(agent->WaitForLogged({"ignoring malformed P2P feedback message"}));
  op->Send({{"cmd", "close"}});
  const auto result = ResultAfter(before);
  EXPECT_EQ(result.err(), v1::OK) << result.msg();
}

TEST_F(P2PTransferE2E, DownloadsAskAgainForAMissedChunkAndMoveTheFileInPlaceAtTheEnd) {
  // A gap: the second chunk first. It is written, and the agent asks for 0.
  {
    const std::string path = robot / "gap";
    auto op = Operator::Start("download");
    ASSERT_NE(op, nullptr);
    const std::size_t before = Reported();
    const std::string stream = NewStream();
    ASSERT_TRUE(Connect(*op, P2P(v1::P2PDN, path, stream), stream));
    op->Send({{"cmd", "send"}, {"text", ChunkText(kChunk, Pattern(kChunk, kChunk), false)}});
    auto asked = op->Next("message");
    ASSERT_TRUE(asked);
    EXPECT_EQ(json::parse((*asked)["text"].get<std::string>()), (json{{"offset", 0}}));
    EXPECT_FALSE(std::filesystem::exists(path));
    op->Send({{"cmd", "send"}, {"text", ChunkText(0, Pattern(0, kChunk), false)}});
    op->Send({{"cmd", "send"}, {"text", ChunkText(kChunk, Pattern(kChunk, kChunk), true)}});
    const auto result = ResultAfter(before);
    EXPECT_EQ(result.err(), v1::OK) << result.msg();
    EXPECT_EQ(ReadFile(path), Pattern(0, 2 * kChunk));
  }
  // In order, to the end.
  {
    const std::string path = robot / "in-order";
    auto op = Operator::Start("download");
    ASSERT_NE(op, nullptr);
    const std::size_t before = Reported();
    const std::string stream = NewStream();
    ASSERT_TRUE(Connect(*op, P2P(v1::P2PDN, path, stream), stream));
    op->Send({{"cmd", "sendFile"}, {"size", 300000}, {"chunk", kChunk}});
    const auto result = ResultAfter(before);
    EXPECT_EQ(result.err(), v1::OK) << result.msg();
    EXPECT_EQ(ReadFile(path), Pattern(0, 300000));
  }
  // A chunk that is no chunk fails the download; the path stays as it was.
  {
    const std::string path = robot / "kept";
    WriteFile(path, "kept");
    auto op = Operator::Start("download");
    ASSERT_NE(op, nullptr);
    const std::size_t before = Reported();
    const std::string stream = NewStream();
    ASSERT_TRUE(Connect(*op, P2P(v1::P2PDN, path, stream), stream));
    op->Send({{"cmd", "send"}, {"text", ChunkText(0, "part", false)}});
    op->Send({{"cmd", "send"}, {"text", "not a chunk"}});
    const auto result = ResultAfter(before);
    EXPECT_EQ(result.err(), v1::ERR_OTHER);
    EXPECT_EQ(result.msg(), "rx error during WebRTC transfer");
    EXPECT_EQ(ReadFile(path), "kept");
  }
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));
}

TEST_F(P2PTransferE2E, RequestsThatCannotStartAreAnsweredAtOnceAndASessionThatNeverComesTimesOut) {
  const std::string present = robot / "present";
  WriteFile(present, "present");
  struct Case {
    const char* name;
    v1::OpRequest request;
    v1::Errno err;
    const char* msg;
  };
  const Case cases[] = {
      {"P2PUP without streamID", P2P(v1::P2PUP, present, std::nullopt), v1::ERR_OTHER,
       "missing argument 'streamID'"},
      {"P2PDN without streamID", P2P(v1::P2PDN, robot / "x", std::nullopt), v1::ERR_OTHER,
       "missing argument 'streamID'"},
      {"P2PUP of a missing file", P2P(v1::P2PUP, robot / "missing", NewStream()), v1::ERR_DENIED,
       "could not open file for reading"},
      {"P2PDN without a peer", P2P(v1::P2PDN, robot / "x", NewStream()), v1::ERR_TIMEOUT,
       "timed out trying to set up WebRTC connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Op(c.request);
    EXPECT_EQ(result.request().SerializeAsString(), c.request.SerializeAsString());
    EXPECT_EQ(result.err(), c.err);
    EXPECT_EQ(result.msg(), c.msg);
    EXPECT_EQ(result.result().type(), v1::ResourceData::NONE);
  }
  EXPECT_EQ(agent->platform().Calls(kConnect).size(), 1u);  // only the operation that waited for a peer
  EXPECT_FALSE(std::filesystem::exists(robot / "x"));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));
}

}  // namespace
}  // namespace tarvo::kinds::file_transfer::p2p_e2e
