// The parts of the block-blob layer that need no service: blob URLs, block
// ids and block sizes.
#include "internal/components/int/file-transfer/blob.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/http/client.h"
#include "testing/support/http_serving.h"
#include "internal/components/int/file-transfer/ops.h"
#include "testing/support/refused_threads.h"

namespace tarvo::kinds::file_transfer::blob {
namespace {

TEST(BlobURL, OnlyAbsoluteHttpURLsWithAHostAreTakenAndRefusalsNeverRepeatTheURL) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://acct.blob.example/c/b?sv=1&sig=SECRET", "https://acct.blob.example/c/b?sv=1&sig=SECRET"},
      {"http://127.0.0.1:10000/devstoreaccount1/c/b?sig=SECRET#frag", "http://127.0.0.1:10000/devstoreaccount1/c/b?sig=SECRET"},
      {"HTTPS://acct.blob.example/c/b", "HTTPS://acct.blob.example/c/b"},
      {"file:///etc/passwd?sig=SECRET", nullptr},
      {"ftp://acct.blob.example/c/b?sig=SECRET", nullptr},
      {"/c/b?sig=SECRET", nullptr},
      {"https:///c/b?sig=SECRET", nullptr},
      {"https://acct blob/c?sig=SECRET", nullptr},
      {"https://acct.blob.example/c/b?sig=SECRET\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseBlobURL(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().what().find("SECRET"), std::string::npos) << parsed.error().what();
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
      EXPECT_EQ(*parsed, c.want);
    }
  }
}

TEST(BlobURL, RequestParametersJoinTheSignaturesQuery) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://h/c/b?sv=1&sig=x", "https://h/c/b?sv=1&sig=x&comp=blocklist"},
      {"https://h/c/b", "https://h/c/b?comp=blocklist"},
      {"https://h/c/b?", "https://h/c/b?comp=blocklist"},
      {"https://h/c/b?sig=x&", "https://h/c/b?sig=x&comp=blocklist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithQuery(c.url, "comp=blocklist"), c.want);
  }
}

TEST(BlockIDs, AreBase64OfOneLengthAndDistinctForEveryBlockOfAnUpload) {
  const std::string prefix(32, 'a');
  std::set<std::string> seen;
  std::size_t length = BlockID(prefix, 0).size();
  for (std::int64_t i : {0, 1, 9, 10, 999, 1000, 49999}) {
    const std::string id = BlockID(prefix, i);
    EXPECT_EQ(id.size(), length);
    auto decoded = Base64Decode(id);
    ASSERT_TRUE(decoded.has_value()) << id;
    EXPECT_TRUE(decoded->starts_with(prefix));
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_NE(BlockID(prefix, 1), BlockID(std::string(32, 'b'), 1));
}

TEST(BlockSizes, StayAtTheDefaultUntilTheBlockLimitAndKeepEveryFileWithinIt) {
  EXPECT_EQ(BlockSizeFor(0), kDefaultBlockSize);
  EXPECT_EQ(BlockSizeFor(kDefaultBlockSize * kMaxBlocks), kDefaultBlockSize);
  for (std::int64_t size : {kDefaultBlockSize * kMaxBlocks + 1, std::int64_t{1} << 40, kMaxBlockSize * kMaxBlocks}) {
    SCOPED_TRACE(size);
    const std::int64_t block = BlockSizeFor(size);
    EXPECT_GT(block, kDefaultBlockSize);
    EXPECT_LE(block, kMaxBlockSize);
    EXPECT_LE((size + block - 1) / block, kMaxBlocks);
  }
}

TEST(ProgressThrottle, ReportsNothingWithinTheFirstPeriod) {
  ProgressThrottle throttle(std::chrono::hours(1));
  int reports = 0;
  for (int i = 0; i < 100; ++i) {
    throttle([&] { ++reports; });
  }
  EXPECT_EQ(reports, 0);
}

// A file held in memory.
class MemoryFile final : public lacework::File {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& Name() const override { return name_; }
  Result<std::int64_t> Size() override { return static_cast<std::int64_t>(bytes_.size()); }
  Result<std::size_t> ReadAt(char* buffer, std::size_t size, std::int64_t offset) override {
    const auto at = static_cast<std::size_t>(offset);
    const std::size_t n = at >= bytes_.size() ? 0 : std::min(size, bytes_.size() - at);
    std::copy_n(bytes_.data() + at, n, buffer);
    return n;
  }
  Status WriteAt(std::string_view, std::int64_t) override { return Fail("read only"); }
  void Close() override {}

 private:
  std::string name_ = "memory";
  std::string bytes_;
};

// An upload whose helper threads the system refuses puts every block from
// the calling task, one at a time, and the blob is whole.
TEST(BlockUpload, RefusedHelperThreadsLeaveEveryBlockToTheCaller) {
  httplib::Server server;
  core::Mutex mu;
  std::map<std::string, std::string> blocks;  // by id
  std::string list;
  int in_flight = 0;
  int most_in_flight = 0;
  server.Put("/robots/up.bin", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("comp") == "block") {
      {
        const core::MutexLock lock(mu);
        most_in_flight = std::max(most_in_flight, ++in_flight);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // gives helpers the time to overlap
      const core::MutexLock lock(mu);
      --in_flight;
      blocks[req.get_param_value("blockid")] = req.body;
    } else {
      const core::MutexLock lock(mu);
      list = req.body;
    }
    res.status = 201;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& serving;
    ~Stop() {
      server.stop();
      serving.join();
    }
  } stop{server, serving};
  ASSERT_TRUE(tarvo::testing::WaitUntilServing(server));
  std::string content;
  for (int i = 0; i < 5000; ++i) {
    content += std::to_string(i) + ";";
  }
  http::Client client(http::DefaultClientSettings());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/robots/up.bin?sig=s";
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "threads refused" : "threads to be had");
    {
      const core::MutexLock lock(mu);
      blocks.clear();
      most_in_flight = 0;
    }
    MemoryFile file(content);
    Status uploaded;
    {
      std::optional<tarvo::testing::RefusedThreads> refused;
      if (refuse) {
        refused.emplace();
      }
      uploaded = UploadFile(Context::Background(), client, url, file, static_cast<std::int64_t>(content.size()),
                            {.BlockSize = 4096, .Parallelism = 3});
    }
    ASSERT_TRUE(uploaded) << uploaded.error().what();
    const core::MutexLock lock(mu);
    ASSERT_EQ(blocks.size(), (content.size() + 4095) / 4096);
    std::string joined;
    for (std::size_t at = list.find("<Latest>"); at != std::string::npos; at = list.find("<Latest>", at + 1)) {
      const auto id = list.substr(at + 8, list.find("</Latest>", at) - at - 8);
      joined += blocks[id];
    }
    EXPECT_TRUE(joined == content) << "the blob's blocks differ from the file";
    if (refuse) {
      EXPECT_EQ(most_in_flight, 1);
    } else {
      EXPECT_GT(most_in_flight, 1) << "the helpers put blocks beside the caller";
    }
  }
}

}  // namespace
}  // namespace tarvo::kinds::file_transfer::blob
