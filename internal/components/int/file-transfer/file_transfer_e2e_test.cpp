// The file-transfer kind end to end: the whole agent against the platform
// double's cloud file service, on files in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/components/int/file-transfer/e2e_test_util.h"
#include "internal/components/int/file-transfer/ops.h"
#include "lacework/lacework.pb.h"
#include "lacework/transfer.h"
#include "testing/agent_harness.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::kinds::file_transfer {
namespace {

using tarvo::testing::AgentHarness;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using nlohmann::json;
using namespace std::chrono_literals;
namespace v1 = ::lacework::v1;

using e2e::kGetOps;
using e2e::kSendInfo;
using e2e::RandomBytes;
constexpr char kUpload[] = "/lacework.v1.Lacework/AgentUpload";
constexpr char kDownload[] = "/lacework.v1.Lacework/AgentDownload";
constexpr auto kWait = 30s;
// The back-off field as the redial log line writes it. The back-off test counts lines holding this
// exact text to tell a minimum wait from a longer, jittered one.
constexpr char kFiveSeconds[] = "\"backoff\":\"5s\"";

v1::OpRequest Request(v1::Opcode op, const std::string& path, std::map<std::string, std::string> args = {}) {
  v1::OpRequest r;
  r.set_opcode(op);
  r.set_path(path);
  for (auto& [k, v] : args) {
    (*r.mutable_args())[k] = v;
  }
  return r;
}

// Built at the first call instead of as a global, so the initializer of kEnvironment can use it
// during static initialisation whatever the order. The TLS server and the clients' trust roots
// share this one certificate; two different ones would fail the handshake.
const tarvo::testing::TestCert& Cert() {
  static const tarvo::testing::TestCert cert = tarvo::testing::MakeTestCert();
  return cert;
}

// Before main, so that gRPC reads both at its first use: the system resolver
// for host names and the test certificate as the trust roots of TLS clients.
const bool kEnvironment = [] {
  // Static so that the directory object outlives this lambda: gRPC opens roots.pem by its path
  // only later, when the first TLS client needs it.
  static const TempDir dir;
  const std::string roots = dir.file("roots.pem");
  WriteFile(roots, Cert().cert_pem);
  ::setenv("GRPC_DNS_RESOLVER", "native", 1);
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots.c_str(), 1);
  // The value only gives the namespace-scope constant something to hold; the work is in the side
  // effects. The TLS test asserts it before relying on them.
  return true;
}();

// Runs each test against an agent already started and connected. The cloud keeps a robot file
// under its own root followed by the file's absolute robot path, so robot file /a/f is at
// cloud.path() + "/a/f". Op here hides the base fixture's Op and goes through Batch.
struct FileTransferE2E : e2e::AgentFixture {
  TempDir cloud;  // the cloud's files

  void SetUp() override {
    // The root is set in the callback because StartAgent calls it before the kind is configured:
    // the double knows its files before the agent can open a stream.
    StartAgent([this](AgentHarness& agent) { agent.platform().SetFileRoot(cloud.path()); });
  }

  // Pushes one batch and waits for n more results; the results of the batch.
  std::vector<v1::OpResult> Batch(const std::vector<v1::OpRequest>& requests, std::size_t n) {
    // Taken before the push. Results are counted from the agent's start, so a count taken
    // afterwards could already include a quick answer of this batch and the wait would then be for
    // one result too many.
    const std::size_t before = Reported();
    v1::OpRequests batch;
    for (const auto& r : requests) {
      *batch.add_requests() = r;
    }
    EXPECT_TRUE(agent->platform().Push(kGetOps, batch));
    EXPECT_TRUE(agent->platform().WaitForReceived(kSendInfo, before + n, kWait));
    std::vector<v1::OpResult> out;
    auto all = agent->platform().Received<v1::OpResults>(kSendInfo);
    // Results stand in the order they arrived, which need not be the order of the requests, as
    // each operation runs in a task of its own. After a timed-out wait the vector is shorter than
    // n, so callers check its size or match by opcode.
    for (std::size_t i = before; i < all.size(); ++i) {
      EXPECT_EQ(all[i].results_size(), 1);
      out.push_back(all[i].results(0));
    }
    return out;
  }
  v1::OpResult Op(const v1::OpRequest& request) {
    auto results = Batch({request}, 1);
    // The empty case has already been recorded as a failure by Batch; a default result lets the
    // test go on to its other checks instead of reading past the end.
    return results.empty() ? v1::OpResult() : results.back();
  }
  // Runs one UPLOAD or DOWNLOAD and waits for the cloud's end of its stream
  // and for the agent's end of the operation.
  testing::FileTransfer Move(const v1::OpRequest& request) {
    // Transfers are counted over the whole test, so the new one is the one after this count. The
    // later equality also catches a second transfer: a file that restarts after a bad chunk must
    // do so within the same stream.
    const std::size_t before = agent->platform().FileTransfers().size();
    v1::OpRequests batch;
    *batch.add_requests() = request;
    EXPECT_TRUE(agent->platform().Push(kGetOps, batch));
    EXPECT_TRUE(agent->platform().WaitForFileTransfers(before + 1, kWait));
    auto all = agent->platform().FileTransfers();
    EXPECT_EQ(all.size(), before + 1);
    return all.empty() ? testing::FileTransfer{} : all.back();
  }
  // The statuses the agent sent as the receiver of downloads so far.
  std::size_t DownloadInits() {
    // A running total, so callers compare two readings. An undisturbed download adds one INIT; one
    // whose chunk was corrupted adds a second when the file begins again.
    std::size_t n = 0;
    for (const auto& s : agent->platform().Received<v1::RxStatus>(kDownload)) {
      n += s.status() == v1::RxStatus::INIT ? 1 : 0;
    }
    return n;
  }
  // Hands a control message to the component as the inward router does.
  types::ControlAck Control(const std::string& topic, const std::string& payload) {
    std::shared_ptr<types::Controllable> owner;
    dependency::group::GetAll<types::Controllable>(agent->context())([&](const auto& member) {
      if (member->Root() == "file-transfer") {
        owner = member;
        // Returning false ends the walk at the first match; true asks for the next member.
        return false;
      }
      return true;
    });
    // A helper that returns a value cannot use the ASSERT macros, so the failure is recorded here
    // and the null owner is handled by the early return below.
    EXPECT_NE(owner, nullptr);
    types::ControlAck got;
    if (owner == nullptr) {
      return got;
    }
    auto endpoint = dependency::Get<types::TarvoURIBuilder>(agent->context())->FromLocal("file-transfer/" + topic);
    EXPECT_TRUE(endpoint.has_value());
    (void)owner->HandleControl(types::NewControlMessage(payload, {}, *endpoint, "tx-1"),
                               [&](const types::ControlAck* ack) -> tarvo::Status {
                                 // Copied, because the pointer is only the callback's argument.
                                 // The copy is returned as soon as HandleControl comes back, so
                                 // the helper suits acknowledgements given during that call; if
                                 // several came, the last would win.
                                 got = *ack;
                                 return Ok();
                               });
    return got;
  }
};

TEST_F(FileTransferE2E, EveryFileOperationReportsItsResultAndMessage) {
  const std::string d = robot / "d";
  struct Case {
    const char* name;
    v1::OpRequest request;
    v1::Errno err;
    std::string msg;
    v1::ResourceData::ResourceType type;
    std::function<void(const std::string& data)> check;
  };
  // Keeps the order of the listing, so the comparisons check the order as well. A JSON null and an
  // empty array both give no names here, which is why the cases that care about the difference
  // compare the raw text.
  auto names = [](const std::string& data) {
    std::vector<std::string> out;
    for (const auto& e : json::parse(data)) {
      out.push_back(e["Name"]);
    }
    return out;
  };
  // The cases share one directory tree and run in order. MKDIR makes d/sub, WRITEFILE makes d/f,
  // the refused writes must leave f as it was, MV turns f into sub/g, and DELETE of sub takes g
  // with it and leaves d empty. Moving a case changes what the later ones should see.
  const Case cases[] = {
      {"MKDIR makes the directory and its parents", Request(v1::MKDIR, d + "/sub"), v1::OK, "",
       v1::ResourceData::DIRINFO, [&](const std::string& data) { EXPECT_EQ(names(data), std::vector<std::string>{"sub"}); }},
      {"MKDIR of an existing directory", Request(v1::MKDIR, d + "/sub"), v1::OK, "", v1::ResourceData::DIRINFO, {}},
      {"INFO of an empty directory", Request(v1::INFO, d + "/sub"), v1::OK, "", v1::ResourceData::DIRINFO,
       [](const std::string& data) { EXPECT_EQ(data, "null"); }},
      {"INFO of a missing path", Request(v1::INFO, d + "/none"), v1::ERR_DENIED, "", v1::ResourceData::NONE,
       [](const std::string& data) { EXPECT_EQ(data, ""); }},
      {"WRITEFILE of five bytes", Request(v1::WRITEFILE, d + "/f", {{"content", Base64Encode("12345")}}), v1::OK, "",
       v1::ResourceData::FILE,
       [&](const std::string& data) {
         // The answer gives the content back in base64, and the file is read as well, so an answer
         // that merely echoes the request would not pass.
         EXPECT_EQ(json::parse(data)["Data"], Base64Encode("12345"));
         EXPECT_EQ(ReadFile(d + "/f"), "12345");
       }},
      {"WRITEFILE without content", Request(v1::WRITEFILE, d + "/f"), v1::ERR_OTHER, "missing argument 'content'",
       v1::ResourceData::NONE, {}},
      {"WRITEFILE of text that is no base64", Request(v1::WRITEFILE, d + "/f", {{"content", "%%%"}}), v1::ERR_OTHER,
       "expected contents to be base64 encoded", v1::ResourceData::NONE,
       [&](const std::string&) { EXPECT_EQ(ReadFile(d + "/f"), "12345"); }},
      {"INFO of a file", Request(v1::INFO, d + "/f"), v1::OK, "", v1::ResourceData::DIRINFO,
       [&](const std::string& data) {
         // INFO of a plain file answers with a listing too: an array with one entry, the file
         // itself.
         EXPECT_EQ(names(data), std::vector<std::string>{"f"});
         EXPECT_EQ(json::parse(data)[0]["Size"], 5);
       }},
      {"READFILE", Request(v1::READFILE, d + "/f"), v1::OK, "", v1::ResourceData::FILE,
       [](const std::string& data) { EXPECT_EQ(data, R"({"Data":"MTIzNDU="})"); }},
      {"READFILE of a missing file", Request(v1::READFILE, d + "/none"), v1::ERR_DENIED, "", v1::ResourceData::NONE, {}},
      {"CHMOD 755", Request(v1::CHMOD, d + "/f", {{"mode", "755"}}), v1::OK, "", v1::ResourceData::DIRINFO,
       [&](const std::string&) {
         struct stat st {};
         ::stat((d + "/f").c_str(), &st);
         // st_mode also holds the file type, so the mask keeps only the permission and special
         // bits. The argument is read as octal: "755" gives 0755, which is 493 in decimal, and "9"
         // is refused in a later case because it is no octal digit.
         EXPECT_EQ(st.st_mode & 07777, 0755u);
       }},
      {"CHMOD 9", Request(v1::CHMOD, d + "/f", {{"mode", "9"}}), v1::ERR_OTHER, "invalid argument 'mode'",
       v1::ResourceData::NONE, {}},
      {"CHMOD without mode", Request(v1::CHMOD, d + "/f"), v1::ERR_OTHER, "missing argument 'mode'",
       v1::ResourceData::NONE, {}},
      {"CHMOD of a missing path lists the parent", Request(v1::CHMOD, d + "/none", {{"mode", "644"}}), v1::ERR_DENIED,
       "", v1::ResourceData::DIRINFO,
       [&](const std::string& data) { EXPECT_EQ(names(data), (std::vector<std::string>{"f", "sub"})); }},
      {"MV without dest", Request(v1::MV, d + "/f"), v1::ERR_OTHER, "missing argument 'dest'", v1::ResourceData::NONE,
       {}},
      {"MV", Request(v1::MV, d + "/f", {{"dest", d + "/sub/g"}}), v1::OK, "", v1::ResourceData::DIRINFO,
       [&](const std::string& data) {
         // The listing is that of the source's parent after the move: f is gone and only sub
         // remains. The destination is checked by reading the file there.
         EXPECT_EQ(names(data), std::vector<std::string>{"sub"});
         EXPECT_EQ(ReadFile(d + "/sub/g"), "12345");
       }},
      {"DELETE of the last entry", Request(v1::DELETE, d + "/sub"), v1::OK, "", v1::ResourceData::DIRINFO,
       [](const std::string& data) { EXPECT_EQ(data, "[]"); }},
      {"DELETE of a missing path", Request(v1::DELETE, d + "/sub"), v1::OK, "", v1::ResourceData::DIRINFO,
       [](const std::string& data) { EXPECT_EQ(data, "[]"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Op(c.request);
    // Compares the whole request, arguments included. Protobuf does not fix the order of map
    // entries in its serialised form, but no case here has more than one argument, so equal
    // requests give equal bytes.
    EXPECT_EQ(result.request().SerializeAsString(), c.request.SerializeAsString());
    EXPECT_EQ(result.err(), c.err);
    EXPECT_EQ(result.msg(), c.msg);
    EXPECT_EQ(result.result().type(), c.type);
    // Calling an empty std::function throws, so the cases without a check of their own are skipped
    // here.
    if (c.check) {
      c.check(result.result().data());
    }
  }
}

// READFILE reports a whole file in one answer, which the platform takes up to
// its message limit: a file up to what fits is reported, one byte more is
// refused with the reason, and so is a huge (sparse) file, without reading it.
TEST_F(FileTransferE2E, AFileLargerThanOneAnswerCanHoldIsRefusedWithItsReason) {
  const std::string fits = robot / "fits";
  const std::string over = robot / "over";
  const std::string huge = robot / "huge";
  // The limit is asked for one request but applied to three files. Their names all have four
  // letters, so the three paths are equally long and a limit that depends on the request's size is
  // the same for each. Keep the lengths equal when renaming them.
  const std::size_t limit = ReadFileLimit(Request(v1::READFILE, fits));
  // Guards against a limit that is correct but needlessly small. Base64 turns three bytes into
  // four, so 3 MiB of file would fill 4 MiB of text; the bound of 3,141,632 bytes becomes
  // 4,188,844 characters, a little under that.
  ASSERT_GT(limit, 3u * 1024 * 1024 - 4096);
  WriteFile(fits, RandomBytes(limit, 1));
  WriteFile(over, RandomBytes(limit + 1, 2));
  WriteFile(huge, "");
  // Extends the empty file to 4 GiB without writing data. The size is exactly 2 to the power of
  // 32, so a size cut to 32 bits would read as 0 and pass for a tiny file.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 32), 0);

  const auto read = Op(Request(v1::READFILE, fits));
  EXPECT_EQ(read.err(), v1::OK);
  EXPECT_EQ(read.result().type(), v1::ResourceData::FILE);
  EXPECT_EQ(Base64Decode(json::parse(read.result().data())["Data"].get<std::string>()), ReadFile(fits));
  for (const auto& path : {over, huge}) {
    SCOPED_TRACE(path);
    const auto refused = Op(Request(v1::READFILE, path));
    EXPECT_EQ(refused.err(), v1::ERR_OTHER);
    EXPECT_EQ(refused.result().type(), v1::ResourceData::NONE);
    // The message names the limit, not the file's size, so both refused files give the same text.
    EXPECT_EQ(refused.msg(), fmt::format("file too large to read in one message: over {} bytes", limit));
  }
  // One line for each refused file and none for the file that fits.
  EXPECT_EQ(agent->Logged({"could not marshal file content", "too large"}), 2u);
}

// A FIFO without a writer (or a reader) is refused at once instead of holding
// its operation's task for ever; an instance that replaces the running one
// (a settings change) while an operation is pending works.
TEST_F(FileTransferE2E, AFifoIsRefusedAtOnceAndAReplacedInstanceWorks) {
  // Opening a FIFO normally blocks until another process opens the other end, and nobody does so
  // here. An ordinary open would therefore keep either operation from ever answering.
  const std::string fifo = robot / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    v1::OpRequest request;
  } cases[] = {
      {"READFILE", Request(v1::READFILE, fifo)},
      {"WRITEFILE", Request(v1::WRITEFILE, fifo, {{"content", Base64Encode("x")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Op(c.request);
    EXPECT_EQ(result.err(), v1::ERR_DENIED);
    EXPECT_EQ(result.result().type(), v1::ResourceData::NONE);
  }
  // Only the READFILE case logs this text, so one line is expected for the two operations.
  EXPECT_EQ(agent->Logged({"could not read file", "not a regular file"}), 1u);

  v1::OpRequests pending;
  *pending.add_requests() = Request(v1::WAITFOR, robot / "never");
  *pending.add_requests() = Request(v1::READFILE, fifo);
  ASSERT_TRUE(agent->platform().Push(kGetOps, pending));
  // Waits until the WAITFOR has begun. Without this the settings could change before the operation
  // was dispatched, and no pending operation would be there to be ended.
  ASSERT_TRUE(agent->WaitForLogged({"handling file operation...", "never"}));
  // Read before the settings change, so that one call more than this can only be the renamed
  // instance's.
  const std::size_t streams = agent->platform().Calls(kGetOps).size();
  ASSERT_TRUE(
      agent->PushSettings({{{"id", "file-transfer"}, {"enabled", true}, {"settings", {{"name", "renamed"}}}}}, "2")
          .has_value());
  // The name is part of the instance's key, so the old key has to vanish and a new one appear. As
  // only one instance may run, the new one depends on the old one's stop completing, pending
  // WAITFOR included.
  ASSERT_TRUE(agent->WaitForGone("file-transfer:file-transfer"));
  ASSERT_TRUE(agent->WaitForState("file-transfer:renamed", "running"));
  // The one open stream is the new instance's once its call has come: the
  // old one's may still count as open for a moment, and what is pushed to
  // it is lost.
  ASSERT_TRUE(agent->platform().WaitForCalls(kGetOps, streams + 1, kWait));
  ASSERT_TRUE(agent->platform().WaitForOpenStreams(kGetOps, 1, kWait));
  WriteFile(robot / "x", "x");
  EXPECT_EQ(Op(Request(v1::INFO, robot / "x")).err(), v1::OK);
  auto renamed = agent->Instance("file-transfer:renamed");
  ASSERT_TRUE(renamed.has_value());
  // A refusal by the one-instance rule would show up here, so the text must be empty for the
  // renamed instance.
  EXPECT_EQ(renamed->LastError, "");
}

TEST_F(FileTransferE2E, UnrecognisedOperationsAreAnsweredAsNotImplemented) {
  WriteFile(robot / "x", "x");
  // Four requests but three results: NOP is neither answered nor logged as an operation. Waiting
  // for a fourth result would only run into the time limit.
  auto results = Batch({Request(v1::INFO, robot / "x"), Request(v1::NOP, ""), Request(v1::CP, robot / "x"),
                        Request(static_cast<v1::Opcode>(18), robot / "x")},
                       3);
  ASSERT_EQ(results.size(), 3u);
  std::size_t not_implemented = 0;
  for (const auto& r : results) {
    // Told apart by the echoed opcode, since the results may arrive in any order.
    if (r.request().opcode() == v1::INFO) {
      EXPECT_EQ(r.err(), v1::OK);
      continue;
    }
    ++not_implemented;
    EXPECT_EQ(r.err(), v1::ERR_NOTIMPLEMENTED);
    EXPECT_EQ(r.msg(), "unrecognised opcode");
    EXPECT_EQ(r.result().type(), v1::ResourceData::NONE);
  }
  EXPECT_EQ(not_implemented, 2u);
  // The wait allows for log lines that come late, and the exact count after it catches a fourth
  // line, which NOP would cause.
  EXPECT_TRUE(agent->WaitForLogged({"handling file operation..."}, 3));
  EXPECT_EQ(agent->Logged({"handling file operation..."}), 3u);  // not for NOP
}

TEST_F(FileTransferE2E, WholeFilesMoveBothWaysAndACorruptedChunkRestartsTheFile) {
  struct Case {
    std::size_t size;
    const char* corrupt;  // the stream whose second chunk is corrupted once, or none
  };
  // The sizes cover an empty file, 100 KiB exactly and one byte more, and 5 MiB, which takes many
  // messages. The corrupted cases use 300000 bytes because the chunk to be damaged is the second
  // one, so the file has to span at least two.
  const Case cases[] = {
      {0, nullptr},      {102400, nullptr}, {102401, nullptr},
      {5 << 20, nullptr}, {300000, kUpload},  {300000, kDownload},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, corrupted: {}", c.size, c.corrupt != nullptr ? c.corrupt : "none"));
    // The seed is raised first, so the cases use 2 to 7. It gives each case its own content and
    // its own file names, and no case can pass on a file left by the one before.
    const std::string content = RandomBytes(c.size, ++seed);
    const std::string up = robot / fmt::format("up-{}", seed);
    const std::string down = robot / fmt::format("down-{}", seed);
    WriteFile(up, content);
    // Plain string concatenation is meant: the robot path is absolute, and joining it with
    // std::filesystem's slash operator would discard the cloud's root.
    std::filesystem::create_directories(cloud.path() + robot.path());
    WriteFile(cloud.path() + down, content);  // the cloud's copy of the robot path
    if (c.corrupt != nullptr) {
      // The index counts from zero, so 1 is the second chunk. The fault has to be armed before the
      // transfer starts.
      ASSERT_TRUE(agent->platform().CorruptChunk(c.corrupt, 1));
    }
    const std::size_t inits = DownloadInits();

    // Every case moves a file both ways, also when only one direction is corrupted; the other
    // direction then shows that an undisturbed transfer is unaffected.
    auto uploaded = Move(Request(v1::UPLOAD, up));
    EXPECT_EQ(uploaded.method, kUpload);
    EXPECT_EQ(uploaded.path, up);
    EXPECT_EQ(uploaded.state, v1::RxStatus::DONE);
    EXPECT_EQ(ReadFile(cloud.path() + up), content);

    auto downloaded = Move(Request(v1::DOWNLOAD, down));
    EXPECT_EQ(downloaded.path, down);  // the file the agent's first status names
    EXPECT_EQ(downloaded.state, v1::RxStatus::DONE);
    EXPECT_EQ(ReadFile(down), content);
    // Going through string_view compares the text and not the pointers, and the null name is
    // replaced first because a string_view must not be built from a null pointer. Only the case
    // with a corrupted download expects two INITs; a corrupted upload leaves the download at one.
    EXPECT_EQ(DownloadInits() - inits, std::string_view(c.corrupt == nullptr ? "" : c.corrupt) == kDownload ? 2u : 1u);
  }
  // Neither side reports these with SendInfo, and no temporary file is left.
  EXPECT_EQ(Reported(), 0u);
  // Polled, because the cloud's record of the transfer can be complete slightly before the agent
  // has removed its temporary file.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));
}

TEST_F(FileTransferE2E, ADownloadWithoutItsDirectoryFailsAndLeavesNothingBehind) {
  // The directory is made on the cloud's side only, so the cloud can serve the file and the
  // failure has to come from the agent's side.
  std::filesystem::create_directories(cloud.path() + robot.path() + "/missing");
  WriteFile(cloud.path() + robot.path() + "/missing/f", "data");
  auto moved = Move(Request(v1::DOWNLOAD, robot / "missing/f"));
  EXPECT_EQ(moved.state, v1::RxStatus::FAIL);  // the cloud's sender ends on the agent's final status
  const auto statuses = agent->platform().Received<v1::RxStatus>(kDownload);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().status(), v1::RxStatus::FAIL);
  // The agent must not create the missing parent by itself.
  EXPECT_FALSE(std::filesystem::exists(robot / "missing"));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));
}

TEST_F(FileTransferE2E, ADownloadReachesAnotherFileSystemThanTheTemporaryDirectory) {
  struct stat shm {};
  struct stat here {};
  // A rename works only within one file system. If /dev/shm had the same device number as the
  // temporary directory, the download could be renamed into place and the path this test is for
  // would not run.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  TempDir other("/dev/shm");
  const std::string target = other / "f";
  std::filesystem::create_directories(cloud.path() + other.path());
  WriteFile(cloud.path() + target, "across");
  auto moved = Move(Request(v1::DOWNLOAD, target));
  EXPECT_EQ(moved.state, v1::RxStatus::DONE);
  EXPECT_EQ(ReadFile(target), "across");
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));

  // Whoever can write the destination's directory may plant a link at the
  // move's hidden temporary name: the download lands in the destination, a
  // regular file, and the file the link names is untouched.
  const std::string victim = other / "victim";
  WriteFile(victim, "the victim's own");
  std::filesystem::create_directories(other / "dest");
  // A relative link is resolved from its own directory, so "../victim" in dest names the victim
  // file one level up. A move that opened the temporary name and followed the link would overwrite
  // it.
  ASSERT_EQ(::symlink("../victim", (other / "dest/.file.__bm_tmp__").c_str()), 0);
  std::filesystem::create_directories(cloud.path() + other.path() + "/dest");
  // The slash binds tighter than the plus: the robot path is formed first and then appended to the
  // cloud's root.
  WriteFile(cloud.path() + other / "dest/file", "downloaded");
  auto planted = Move(Request(v1::DOWNLOAD, other / "dest/file"));
  EXPECT_EQ(planted.state, v1::RxStatus::DONE);
  EXPECT_EQ(ReadFile(victim), "the victim's own");
  struct stat st {};
  // lstat looks at the entry itself. stat would follow a link and report the regular file behind
  // it, hiding the very case being checked.
  ASSERT_EQ(::lstat((other / "dest/file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(other / "dest/file"), "downloaded");
}

TEST_F(FileTransferE2E, ServerRequestsAskTheCloudAndAnswerWithItsOutcome) {
  auto refused = Control("serverRequest", "not json");
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Stage, "final");
  EXPECT_TRUE(refused.Message.starts_with("could not unmarshal OpRequest payload: ")) << refused.Message;
  // The opcode has to be given as a number here; its name is refused. Neither refused payload may
  // reach the cloud, which the count of three calls further down confirms.
  EXPECT_FALSE(Control("serverRequest", R"({"opcode":"INFO"})").Success);

  struct Case {
    int err;
    bool success;
    const char* message;
  };
  // The acknowledgement carries the name of the error number, and the plain digits when the number
  // has no name: 0 gives "OK", 254 gives "ERR_OTHER" and 9 gives "9". Only 0 counts as success.
  for (const Case c : {Case{0, true, "OK"}, Case{254, false, "ERR_OTHER"}, Case{9, false, "9"}}) {
    SCOPED_TRACE(c.message);
    v1::OpResults reply;
    auto* r = reply.add_results();
    r->set_err(static_cast<v1::Errno>(c.err));
    r->mutable_result()->set_type(v1::ResourceData::SAS);
    // A recognisable text in the reply's data, so that the search of the log below can show that
    // it was not written there.
    r->mutable_result()->set_data("sig=SECRET-SAS");
    ASSERT_TRUE(agent->platform().SetReply("/lacework.v1.Lacework/ServerReqOp", reply));
    auto ack = Control("serverRequest", R"({"opcode": 17, "path": "/blob", "args": {"k": "v"}})");
    EXPECT_EQ(ack.Success, c.success);
    EXPECT_EQ(ack.Stage, "final");
    EXPECT_EQ(ack.Message, c.message);
  }
  auto asked = agent->platform().Received<v1::OpRequests>("/lacework.v1.Lacework/ServerReqOp");
  ASSERT_EQ(asked.size(), 3u);
  // The payload's number 17 arrives as BLOBSAS, and the nested args object as the request's map.
  EXPECT_EQ(asked[0].requests(0).opcode(), v1::BLOBSAS);
  EXPECT_EQ(asked[0].requests(0).args().at("k"), "v");
  EXPECT_EQ(agent->Logged({"SECRET-SAS"}), 0u);
  for (const auto& call : agent->platform().Calls("/lacework.v1.Lacework/ServerReqOp")) {
    EXPECT_FALSE(call.Metadata("r-cs").has_value());
  }
  for (const auto& call : agent->platform().Calls(kGetOps)) {
    EXPECT_EQ(call.Metadata("r-cs"), AgentHarness::kCallsign);
    EXPECT_EQ(call.Metadata("r-p"), AgentHarness::kProject);
    EXPECT_FALSE(call.Metadata("authorization").has_value());  // a private address gets no token
    // gRPC sends a call's deadline in this header, so its absence shows that the operation stream
    // has none and may stay open indefinitely.
    EXPECT_FALSE(call.Metadata("grpc-timeout").has_value());
  }
}

TEST_F(FileTransferE2E, APublicAddressIsReachedOverTlsWithTheTokenOnEveryCallButServerRequests) {
  ASSERT_TRUE(kEnvironment);
  // A second platform double besides the fixture's own, which the agent keeps using for everything
  // but this kind's calls.
  auto tls = tarvo::testing::PlatformDouble::StartTls(Cert().cert_pem, Cert().key_pem);
  ASSERT_TRUE(tls) << tls.error().what();
  auto& cloud_tls = **tls;
  cloud_tls.SetFileRoot(cloud.path());
  ASSERT_TRUE(agent
                  ->PushSettings({{{"id", "file-transfer"},
                                   {"enabled", true},
                                   {"settings", {{"address", "localhost:" + std::to_string(cloud_tls.grpc_port())}}}}},
                                 "2")
                  .has_value());
  ASSERT_TRUE(cloud_tls.WaitForOpenStreams(kGetOps, 1, kWait));
  WriteFile(robot / "f", "secure");
  v1::OpRequests batch;
  *batch.add_requests() = Request(v1::INFO, robot / "f");
  *batch.add_requests() = Request(v1::UPLOAD, robot / "f");
  // The two operations finish in different ways, so there are two waits: INFO ends with a
  // SendInfo, UPLOAD with the end of its own stream.
  ASSERT_TRUE(cloud_tls.Push(kGetOps, batch));
  ASSERT_TRUE(cloud_tls.WaitForReceived(kSendInfo, 1, kWait));
  ASSERT_TRUE(cloud_tls.WaitForFileTransfers(1, kWait));
  EXPECT_EQ(ReadFile(cloud.path() + robot / "f"), "secure");
  // The outcome is ignored on purpose; the test only needs the call to arrive so that its metadata
  // can be examined.
  Control("serverRequest", R"({"opcode": 1, "path": "/x"})");
  ASSERT_TRUE(cloud_tls.WaitForCalls("/lacework.v1.Lacework/ServerReqOp", 1, kWait));
  for (const char* method : {kGetOps, kSendInfo, kUpload}) {
    SCOPED_TRACE(method);
    const auto calls = cloud_tls.Calls(method);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].Metadata("authorization"), "robot-token");
    EXPECT_EQ(calls[0].Metadata("r-cs"), AgentHarness::kCallsign);
  }
  EXPECT_FALSE(cloud_tls.Calls("/lacework.v1.Lacework/ServerReqOp")[0].Metadata("authorization").has_value());
  EXPECT_EQ(agent->Logged({"server address is private IP - using insecure transport"}), 1u);  // the first start only
  // The TLS double is a local of this test and is destroyed when the body ends, before TearDown
  // stops the agent. Disabling the kind and waiting until it is gone ends its streams while their
  // server still exists.
  ASSERT_TRUE(agent->PushSettings({{{"id", "file-transfer"}, {"enabled", false}}}, "3").has_value());
  EXPECT_TRUE(agent->WaitForGone("file-transfer:file-transfer"));
}

TEST_F(FileTransferE2E, SettingsNameTheInstanceAndTheAddressAndOnlyOneInstanceRuns) {
  // An address that is no text is ignored: the platform's address is used;
  // a second instance is refused while the first runs.
  ASSERT_TRUE(agent
                  ->PushSettings({{{"id", "file-transfer"}, {"enabled", true}, {"settings", {{"address", 12}}}},
                                  {{"id", "file-transfer"}, {"enabled", true}, {"settings", {{"name", "second"}}}}},
                                 "2")
                  .has_value());
  // Whichever starts second is refused.
  auto refused = [&](const std::string& key) {
    // The instance may not be listed yet; that counts as not refused, and the polling simply tries
    // again.
    auto instance = agent->Instance(key);
    return instance &&
           instance->LastError.find("only one instance of file transfer component allowed") != std::string::npos;
  };
  EXPECT_TRUE(tarvo::testing::Eventually(
      [&] { return refused("file-transfer:second") || refused("file-transfer:file-transfer"); }, kWait));
  // Together with the wait above this means exactly one of the two: which instance loses depends
  // on the order of their starts, but both losing would leave nothing running.
  EXPECT_FALSE(refused("file-transfer:second") && refused("file-transfer:file-transfer"));
  ASSERT_TRUE(agent->platform().WaitForOpenStreams(kGetOps, 1, kWait));
  // An address that does not parse fails the configuration.
  ASSERT_TRUE(agent
                  ->PushSettings({{{"id", "file-transfer"}, {"enabled", true}, {"settings", {{"address", "dns://[::1"}}}}},
                                 "3")
                  .has_value());
  EXPECT_TRUE(tarvo::testing::Eventually(
      [&] {
        auto only = agent->Instance("file-transfer:file-transfer");
        // The bracket of the IPv6 address is never closed, so the text cannot be split into host
        // and port, and the error must appear on the instance.
        return only && only->LastError.find("failed to parse address") != std::string::npos;
      },
      kWait));
}

TEST_F(FileTransferE2E, WaitForReportsAPathOnceItAppearsAndEndsWithTheComponent) {
  const std::string later = robot / "later";
  v1::OpRequests batch;
  *batch.add_requests() = Request(v1::WAITFOR, later);
  ASSERT_TRUE(agent->platform().Push(kGetOps, batch));
  ASSERT_TRUE(agent->WaitForLogged({"handling file operation...", "later"}));
  EXPECT_EQ(Reported(), 0u);
  // Created (or, when the watch began after that, changed) until reported.
  std::string content;
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] {
        // Each round writes one more byte, "x", then "xx" and so on, so every round is a real
        // change. A single write could fall before the watch began and go unnoticed; the 500 ms
        // wait then paces the rounds.
        WriteFile(later, content += "x");
        return agent->platform().WaitForReceived(kSendInfo, 1, 500ms);
      },
      kWait));
  const auto result = agent->platform().Received<v1::OpResults>(kSendInfo).at(0).results(0);
  EXPECT_EQ(result.err(), v1::OK);
  EXPECT_EQ(result.result().type(), v1::ResourceData::DIRINFO);
  EXPECT_EQ(json::parse(result.result().data())[0]["Name"], "later");

  // A wait in progress ends with the component, which stops at once.
  *batch.mutable_requests(0)->mutable_path() = robot / "never";
  ASSERT_TRUE(agent->platform().Push(kGetOps, batch));
  ASSERT_TRUE(agent->WaitForLogged({"handling file operation...", "never"}));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent->PushSettings({{{"id", "file-transfer"}, {"enabled", false}}}, "2").has_value());
  EXPECT_TRUE(agent->WaitForGone("file-transfer:file-transfer"));
  // Well below the general 30 s limit, so a stop that sat out a blocked wait would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // Still the one result from the first wait: an operation cut short by the stop reports nothing.
  EXPECT_EQ(Reported(), 1u);
}

TEST_F(FileTransferE2E, ADroppedStreamIsOpenedAgainAfterABackOffThatABatchResets) {
  auto& platform = agent->platform();
  // Ends the stream and measures the time until the next one opens.
  auto drop_and_time = [&](std::size_t calls) {
    // The clock starts before the stream is ended, so the time includes the end reaching the
    // agent. The argument is the total number of calls, the first one included: 2 stands for the
    // first redial.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform.EndStreams(kGetOps, grpc::Status(grpc::StatusCode::UNAVAILABLE, "link lost")));
    EXPECT_TRUE(platform.WaitForCalls(kGetOps, calls, 20s));
    return std::chrono::steady_clock::now() - start;
  };
  const auto first = drop_and_time(2);  // the first wait is the minimum
  // The lower bound leaves 100 ms below the 5 s minimum for timer inaccuracy; the upper one leaves
  // room for a slow machine.
  EXPECT_GE(first, 4900ms);
  EXPECT_LT(first, 9s);
  EXPECT_TRUE(agent->WaitForLogged({"filetransfer config stream EOF; redialing after backoff...", kFiveSeconds}));
  // The next drop needs an open stream to end; a call that has merely arrived is not enough.
  ASSERT_TRUE(platform.WaitForOpenStreams(kGetOps, 1, kWait));
  const auto second = drop_and_time(3);  // within [5 s, 10 s]
  EXPECT_GE(second, 4900ms);
  EXPECT_LT(second, 14s);
  ASSERT_TRUE(platform.WaitForOpenStreams(kGetOps, 1, kWait));
  // A batch resets the back-off: the next wait is the minimum again.
  const std::size_t fives = agent->Logged({"redialing after backoff", kFiveSeconds});
  // Only the first wait was logged as exactly 5 s; the second was jittered to another value. That
  // makes one more such line, after the batch below, proof that the back-off was reset.
  EXPECT_EQ(fives, 1u);
  WriteFile(robot / "x", "x");
  EXPECT_EQ(Op(Request(v1::INFO, robot / "x")).err(), v1::OK);  // a batch has come
  ASSERT_TRUE(platform.EndStreams(kGetOps, grpc::Status(grpc::StatusCode::UNAVAILABLE, "link lost")));
  EXPECT_TRUE(agent->WaitForLogged({"redialing after backoff", kFiveSeconds}, fives + 1));
}

// An open stream with nothing to do holds the run task's thread only (it
// reads the stream itself); an operation's dispatch and task are gone once
// it has been answered, and the stop leaves none.
TEST_F(FileTransferE2E, AnIdleStreamHoldsOnlyTheRunTaskAndAnOperationsThreadsGoWithIt) {
  // Counts by thread name: one name belongs to the run task, the other to the dispatch of a batch.
  const auto threads = [] {
    return tarvo::testing::ThreadsNamed(
        [](std::string_view name) { return name == "file-transfer" || name == "ft-dispatch"; });
  };
  // Checked without polling, as the fixture has already waited for the stream to be open and
  // nothing has been pushed yet.
  EXPECT_EQ(threads(), 1u) << tarvo::testing::ProcessResources::Now().thread_names;
  WriteFile(robot / "x", "x");
  EXPECT_EQ(Op(Request(v1::INFO, robot / "x")).err(), v1::OK);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return threads() == 1; }))
      << tarvo::testing::ProcessResources::Now().thread_names;
  ASSERT_TRUE(agent->PushSettings({{{"id", "file-transfer"}, {"enabled", false}}}, "2").has_value());
  EXPECT_TRUE(agent->WaitForGone("file-transfer:file-transfer"));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return threads() == 0; }));
}

// A transfer killed with the agent leaves its temporary file; the next start
// of the kind removes it, and only what such a transfer leaves.
struct StartSweep : e2e::AgentFixture {};

TEST_F(StartSweep, TemporariesOfEndedProcessesGoWhenTheKindStarts) {
  // Gives a process id that certainly belonged to a process which has ended. The fork comes before
  // the agent starts, so the child does not copy a process with the agent's threads running.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // no process has its id now
  // The name holds the prefix of transfer files and then the id of the process that made them, by
  // which the sweep can tell that the owner is gone.
  const std::string stale = fmt::format("{}{}-4242", lacework::kTempPrefix, child);
  // Written in the callback, because by then the agent's temporary directory is in use but the
  // kind has not started, and the sweep takes place at its start.
  StartAgent([&](AgentHarness&) {
    WriteFile(tmp / stale, "left by a killed download");
    // Lacks the prefix, so it must survive: the directory may hold other programs' files.
    WriteFile(tmp / "4242", "not a transfer's");
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(agent->WaitForLogged({"removed a stale transfer temporary file", stale}));
  EXPECT_FALSE(std::filesystem::exists(tmp / stale));
  EXPECT_TRUE(std::filesystem::exists(tmp / "4242"));
}

}  // namespace
}  // namespace tarvo::kinds::file_transfer
