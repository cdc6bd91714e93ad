// BLOBPUT and BLOBGET end to end: the whole agent, the platform double's
// cloud file service handing out the operations, and Azurite as the blob
// service behind a recording proxy (blob_storage_peer_test_util.h).
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/components/int/file-transfer/blob_storage_peer_test_util.h"
#include "internal/components/int/file-transfer/e2e_test_util.h"
#include "lacework/lacework.pb.h"
#include "testing/agent_harness.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::file_transfer::blob_e2e {
namespace {

using e2e::MD5Hex;
using e2e::RandomBytes;
using tarvo::testing::AgentHarness;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using nlohmann::json;
using namespace std::chrono_literals;
namespace v1 = ::lacework::v1;

constexpr std::int64_t kBlock = 4 << 20;
constexpr char kContainer[] = "robots";

v1::OpRequest Blob(v1::Opcode op, const std::string& path, std::optional<std::string> url) {
  v1::OpRequest r;
  r.set_opcode(op);
  r.set_path(path);
  if (url) {
    (*r.mutable_args())["url"] = *url;
  }
  return r;
}

// The signature of a SAS URL.
std::string Signature(const std::string& url) {
  const auto at = url.find("sig=");
  return at == std::string::npos ? "" : url.substr(at + 4, url.find('&', at) - at - 4);
}

struct BlobTransferE2E : e2e::AgentFixture {
  TempDir storage;  // Azurite's data and the storage scripts' temporary files
  std::unique_ptr<testing::BlobStorage> blobs;
  std::vector<std::string> signatures;  // of every SAS URL handed out

  void SetUp() override {
    auto started_storage = testing::BlobStorage::Start(storage.path());
    ASSERT_TRUE(started_storage) << started_storage.error().what();
    blobs = std::move(*started_storage);
    StartAgent();
  }
  void TearDown() override {
    if (agent != nullptr) {
      // No signature reaches the agent's log.
      for (const auto& sig : signatures) {
        EXPECT_EQ(agent->Logged({sig}), 0u);
      }
      EXPECT_EQ(agent->Logged({"sig="}), 0u);
    }
    AgentFixture::TearDown();
    blobs.reset();
  }

  std::string Sas(const std::string& blob, const std::string& permissions) {
    std::string url = blobs->SasURL(kContainer, blob, permissions);
    EXPECT_FALSE(url.empty());
    signatures.push_back(Signature(url));
    EXPECT_FALSE(signatures.back().empty());
    return url;
  }
  json Requests(const char* method) {
    json out = json::array();
    const json seen = blobs->Requests();
    for (const auto& r : seen["requests"]) {
      if (r["method"] == method) {
        out.push_back(r);
      }
    }
    return out;
  }
};

TEST_F(BlobTransferE2E, FilesGoUpAsBlocksThreeAtATimeWithTheirListHeadersAndMetadataAndComeBack) {
  struct Case {
    std::size_t size;
  };
  // 0 bytes: an empty block list; one byte; exactly one block; five blocks,
  // the last one short, which the proxy holds until three are waiting.
  const Case cases[] = {{0}, {1}, {std::size_t{kBlock}}, {std::size_t{4 * kBlock + 12345}}};
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes", c.size));
    ++seed;
    const std::string content = RandomBytes(c.size, seed);
    const std::string name = fmt::format("up-{}.bin", seed);
    const std::string local = robot / name;
    WriteFile(local, content);
    const std::int64_t blocks = (static_cast<std::int64_t>(c.size) + kBlock - 1) / kBlock;
    ASSERT_TRUE(blobs->Clear());
    ASSERT_TRUE(blobs->Faults({{"holdBlocks", blocks > 3 ? blocks : 0}}));

    const auto put = Op(Blob(v1::BLOBPUT, local, Sas(name, "cw")));
    EXPECT_EQ(put.err(), v1::OK) << put.msg();
    EXPECT_EQ(put.msg(), "");
    EXPECT_EQ(put.result().type(), v1::ResourceData::NONE);
    EXPECT_EQ(put.result().data(), "");
    EXPECT_EQ(put.request().path(), local);

    const json blob = blobs->Describe(kContainer, name);
    ASSERT_TRUE(blob.value("exists", false)) << blob.dump();
    EXPECT_EQ(blob["size"], c.size);
    EXPECT_EQ(blob["md5"], MD5Hex(content));
    EXPECT_EQ(blob["cacheControl"], "no-transform");
    EXPECT_EQ(blob["metadata"], (json{{"createdby", std::string(AgentHarness::kProject) + "." +
                                                        AgentHarness::kCallsign}}));
    ASSERT_EQ(blob["blocks"].size(), static_cast<std::size_t>(blocks));
    const auto puts = Requests("PUT");
    ASSERT_EQ(puts.size(), static_cast<std::size_t>(blocks + 1));  // the blocks, then the list
    std::set<std::string> ids;
    for (std::int64_t i = 0; i < blocks; ++i) {
      const auto& listed = blob["blocks"][static_cast<std::size_t>(i)];
      EXPECT_EQ(listed["size"], std::min<std::int64_t>(kBlock, static_cast<std::int64_t>(c.size) - i * kBlock));
      EXPECT_EQ(listed["name"].get<std::string>().size(), blob["blocks"][0]["name"].get<std::string>().size());
      ids.insert(listed["name"]);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(blocks));
    for (std::size_t i = 0; i < puts.size(); ++i) {
      const auto& r = puts[i];
      EXPECT_TRUE(r["signed"].get<bool>());
      if (i + 1 < puts.size()) {
        EXPECT_EQ(r["comp"], "block");
        EXPECT_TRUE(ids.contains(r["blockid"].get<std::string>())) << r.dump();
        EXPECT_TRUE(r["cacheControl"].is_null());
      } else {
        EXPECT_EQ(r["comp"], "blocklist");
        EXPECT_EQ(r["cacheControl"], "no-transform");
        EXPECT_EQ(r["createdBy"], std::string(AgentHarness::kProject) + "." + AgentHarness::kCallsign);
      }
    }
    if (blocks > 3) {
      EXPECT_EQ(blobs->Requests()["maxBlocksInFlight"], 3);
    }

    // And back, into another file.
    const std::string back = robot / (name + ".back");
    const auto get = Op(Blob(v1::BLOBGET, back, Sas(name, "r")));
    EXPECT_EQ(get.err(), v1::OK) << get.msg();
    EXPECT_EQ(get.msg(), "");
    EXPECT_EQ(get.result().type(), v1::ResourceData::NONE);
    EXPECT_EQ(ReadFile(back), content);
  }
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));
}

TEST_F(BlobTransferE2E, ABrokenDownloadResumesFromTheOffsetReachedAtMostThreeTimes) {
  const std::string content = RandomBytes(5 << 20, 7);
  const std::string source = storage / "source.bin";
  WriteFile(source, content);
  ASSERT_TRUE(blobs->Upload(kContainer, "five.bin", source));
  const std::string etag = blobs->Describe(kContainer, "five.bin")["etag"];
  const std::string url = Sas("five.bin", "r");

  // Three broken reads: each asks again for the rest of the same blob.
  ASSERT_TRUE(blobs->Clear());
  ASSERT_TRUE(blobs->Faults({{"cutGets", 3}, {"cutAfter", 1 << 20}}));
  const std::string target = robot / "five.bin";
  const auto got = Op(Blob(v1::BLOBGET, target, url));
  EXPECT_EQ(got.err(), v1::OK) << got.msg();
  EXPECT_EQ(ReadFile(target), content);
  const auto gets = Requests("GET");
  ASSERT_EQ(gets.size(), 4u) << gets.dump();
  EXPECT_TRUE(gets[0]["range"].is_null());
  EXPECT_TRUE(gets[0]["ifMatch"].is_null());
  std::int64_t last = 0;
  for (std::size_t i = 1; i < gets.size(); ++i) {
    SCOPED_TRACE(gets[i].dump());
    const std::string range = gets[i]["range"].is_string() ? gets[i]["range"].get<std::string>() : "";
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-"));
    const std::int64_t from = std::stoll(range.substr(6));
    EXPECT_GT(from, last);  // from where the last read broke off
    last = from;
    EXPECT_EQ(gets[i]["ifMatch"], etag);
    EXPECT_EQ(gets[i]["status"], 206);
  }

  // A fourth broken read fails the download, with no fourth re-request; the
  // file at the path stays.
  WriteFile(target, "before");
  ASSERT_TRUE(blobs->Clear());
  ASSERT_TRUE(blobs->Faults({{"cutGets", 4}, {"cutAfter", 1 << 20}}));
  const auto failed = Op(Blob(v1::BLOBGET, target, url));
  EXPECT_EQ(failed.err(), v1::ERR_OTHER);
  EXPECT_EQ(failed.msg(), "copying from Azure file URL failed");
  EXPECT_EQ(Requests("GET").size(), 4u);  // the fourth read broke on the third re-request
  EXPECT_EQ(ReadFile(target), "before");
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));
}

TEST_F(BlobTransferE2E, FailuresAreReportedWithTheirMessageAndLeaveTheFilesAlone) {
  const std::string present = robot / "present.bin";
  WriteFile(present, "present");
  const std::string source = storage / "small.bin";
  WriteFile(source, "small blob");
  ASSERT_TRUE(blobs->Upload(kContainer, "small.bin", source));
  struct Case {
    const char* name;
    v1::OpRequest request;
    v1::Errno err;
    const char* msg;
    bool reaches_storage;
  };
  const Case cases[] = {
      {"BLOBPUT without url", Blob(v1::BLOBPUT, present, std::nullopt), v1::ERR_OTHER, "missing argument 'url'", false},
      {"BLOBGET without url", Blob(v1::BLOBGET, robot / "x", std::nullopt), v1::ERR_OTHER, "missing argument 'url'",
       false},
      {"BLOBPUT of a missing file", Blob(v1::BLOBPUT, robot / "missing", Sas("missing", "cw")), v1::ERR_DENIED,
       "failed to open file for reading", false},
      {"BLOBPUT to a URL that is none", Blob(v1::BLOBPUT, present, "not a url"), v1::ERR_OTHER,
       "invalid argument 'url'", false},
      {"BLOBGET from a file URL", Blob(v1::BLOBGET, robot / "x", "file:///etc/hostname"), v1::ERR_OTHER,
       "invalid argument 'url'", false},
      {"BLOBPUT with a read-only signature", Blob(v1::BLOBPUT, present, Sas("present.bin", "r")), v1::ERR_OTHER,
       "upload failed", true},
      {"BLOBGET of a missing blob", Blob(v1::BLOBGET, robot / "x", Sas("none.bin", "r")), v1::ERR_OTHER,
       "could not initiate Azure download", true},
      {"BLOBGET into a missing directory", Blob(v1::BLOBGET, robot / "missing/small.bin", Sas("small.bin", "r")),
       v1::ERR_DENIED, "could not rename temp file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(blobs->Clear());
    const auto result = Op(c.request);
    EXPECT_EQ(result.request().SerializeAsString(), c.request.SerializeAsString());
    EXPECT_EQ(result.err(), c.err);
    EXPECT_EQ(result.msg(), c.msg);
    EXPECT_EQ(result.result().type(), v1::ResourceData::NONE);
    EXPECT_EQ(blobs->Requests()["requests"].empty(), !c.reaches_storage);
  }
  EXPECT_EQ(ReadFile(present), "present");
  EXPECT_FALSE(std::filesystem::exists(robot / "x"));
  EXPECT_FALSE(std::filesystem::exists(robot / "missing"));
  EXPECT_FALSE(blobs->Describe(kContainer, "present.bin").value("exists", true));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));
}

TEST_F(BlobTransferE2E, StoppingTheComponentEndsADownloadInFlight) {
  const std::string source = storage / "small.bin";
  WriteFile(source, "small blob");
  ASSERT_TRUE(blobs->Upload(kContainer, "small.bin", source));
  ASSERT_TRUE(blobs->Clear());
  ASSERT_TRUE(blobs->Faults({{"stallGets", true}}));
  Push(Blob(v1::BLOBGET, robot / "small.bin", Sas("small.bin", "r")));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !Requests("GET").empty(); }, limit));
  ASSERT_TRUE(agent->PushSettings({{{"id", "file-transfer"}, {"enabled", false}}}, "2").has_value());
  EXPECT_TRUE(agent->WaitForGone("file-transfer:file-transfer"));
  EXPECT_FALSE(std::filesystem::exists(robot / "small.bin"));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Leftovers().empty(); }));
}

}  // namespace
}  // namespace tarvo::kinds::file_transfer::blob_e2e
