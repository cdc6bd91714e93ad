/*
 * Exercises asynchronous downloads end to end: a local HTTP server plays the platform, a manual
 * transfer manager holds each queued job, and a temporary directory receives the files. Starting a
 * download only queues a job; the request, the file writing and the completion handler happen when
 * the test calls RunNext, so the state before, during and after a run can be checked in turn. The
 * fixture's transfer queue and request count are shared by every downloader built within one test.
 */
#include "internal/maps/resources/downloads/downloads.h"
#include "internal/maps/resources/downloads/downloads_test_util.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"
#include "internal/shared/http/test_server.h"
#include "internal/shared/transfer-manager/transfer_manager.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::resources::downloads {
namespace {

namespace fs = std::filesystem;
namespace tm = transfer_manager;
using testutil::Identity;
using testutil::ManualTransfers;

class DownloadsTest : public ::testing::Test {
 protected:
  // The route has to match what Uri builds, and its "proj-1" is the project id that the test
  // Identity reports. A hash with no entry in bodies gets a 404, so a test makes a file available
  // just by adding its bytes under their MD5.
  void SetUp() override {
    server.server().Get(R"(/graphs/projects/proj-1/maps/externaldata/(\w+))", [this](const httplib::Request& req,
                                                                                  httplib::Response& res) {
      ++requests;
      authorization = req.get_header_value("Authorization");
      const std::string hash = req.matches[1];
      if (hash == strings::Md5Hex("endless")) {
        // No length, and more bytes than the limit.
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
          const std::string block(4096, 'x');
          // 64 blocks of 4096 bytes make 262144, far past the 1000-byte limit used with this body,
          // so the cut-off is reached well before the body ends.
          for (int i = 0; i < 64; ++i) {
            sink.write(block.data(), block.size());
          }
          sink.done();
          return true;
        });
        return;
      }
      auto it = bodies.find(hash);
      if (it == bodies.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server.Start();
    Make("tok-1");
  }
  // Replaces the context and downloader but keeps the server, bodies and transfer queue. A
  // different token needs a new downloader because the identity is asked for only once, in New.
  // The server must already be started, since its address goes into the registry.
  void Make(const std::string& token, std::uint64_t maxBytes = kDefaultMaxDownloadBytes) {
    auto registry = std::make_shared<dependency::Registry>(nullptr);
    dependency::Register<types::PlatformURI>(
        *registry, *types::NewPlatformURI(server.url(""), "dns:///x:1", "ntp://x", "https://x"),
        dependency::TenantScope);
    dependency::Register<tm::TransferManager>(*registry, transfers, dependency::TenantScope);
    ctx = dependency::WithRegistry(Context::Background(), registry);
    auto made = Downloader::New(ctx, std::make_shared<Identity>(token), logging::Nop(),
                                [](const logging::Logger& log) { return http::NewHelper(log, http::ForInternalTrafficOnly()); },
                                maxBytes);
    ASSERT_TRUE(made);
    downloader = *made;
  }
  std::string Uri(const std::string& hash) { return downloader->ProjectURI() + "/maps/externaldata/" + hash; }
  // Names the file by the MD5 of its bytes but does not serve them; the test fills bodies itself.
  // Call it after Make, because the remote URI comes from the current downloader.
  std::shared_ptr<File> NewFile(const std::string& bytes) {
    const std::string hash = strings::Md5Hex(bytes);
    auto file = File::New(ctx, "asset", hash, dir.path(), Uri(hash));
    EXPECT_TRUE(file);
    return *file;
  }
  // Lists whatever is in the directory, hidden names included, so a leftover temporary file shows
  // up as well as a target.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  testing::TempDir dir;
  http::testing::TestServer server;
  std::map<std::string, std::string> bodies;
  // Atomic because the route handler increments it while the test's own thread is inside the
  // download.
  std::atomic<int> requests{0};
  std::string authorization;
  std::shared_ptr<ManualTransfers> transfers = std::make_shared<ManualTransfers>();
  Context ctx;
  std::shared_ptr<Downloader> downloader;
};

TEST_F(DownloadsTest, ADownloadIsOneRetriedTransferThatPlacesTheWholeFile) {
  bodies[strings::Md5Hex("map bytes")] = "map bytes";
  auto file = NewFile("map bytes");
  EXPECT_EQ(file->Status(), StatusAbsent);
  std::vector<Status> outcomes;
  ASSERT_TRUE(file->DownloadAsync(downloader, [&](const Status& s) {
    outcomes.push_back(s);
    return Ok();
  }));
  EXPECT_EQ(file->Status(), StatusDownloading);
  {
    // The lock ends with this block because RunNext takes the same mutex; holding it across that
    // call would deadlock.
    const core::MutexLock lock(transfers->mu);
    ASSERT_EQ(transfers->queue.size(), 1u);
    EXPECT_EQ(transfers->queue.front()->id, file->Hash());
    // An item starts with 0 retries, so -1, meaning no limit, proves that the option was passed
    // and applied.
    EXPECT_EQ(transfers->queue.front()->retries, -1);
    EXPECT_EQ(transfers->queue.front()->backoff.first, std::chrono::milliseconds(100));
    EXPECT_EQ(transfers->queue.front()->backoff.second, std::chrono::seconds(60));
  }
  // Err is a Status, so true means success. The job runs on this thread, and the handler has
  // returned by the next line.
  EXPECT_TRUE(transfers->RunNext().Err);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0]);
  EXPECT_EQ(file->Status(), StatusReady);
  EXPECT_EQ(testing::ReadFile(file->LocalURI()), "map bytes");
  EXPECT_EQ(authorization, "Bearer tok-1");
  EXPECT_EQ(Entries(), std::vector<std::string>{file->Hash()});
  // Polled, so the check does not depend on the entry being forgotten by the time RunNext returns.
  EXPECT_TRUE(testing::Eventually([&] { return downloader->Pending() == 0; }));
  // A ready file is not fetched again and its handler is not called.
  ASSERT_TRUE(file->DownloadAsync(downloader, [&](const Status& s) {
    outcomes.push_back(s);
    return Ok();
  }));
  EXPECT_EQ(transfers->Queued(), 0u);
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(DownloadsTest, FailedDownloadsLeaveNoFile) {
  struct Case {
    const char* name;
    std::string bytes;  // the file's content; served unless missing
    bool served;
    std::string token;
    std::uint64_t limit;
    std::string want;
    bool sent;
  };
  // Order matters: bodies outlives each case, so the 404 case for "a" must precede the one that
  // serves "a". The 10-byte body exceeds its limit of 4 by its declared length, while "endless"
  // declares none and is caught only as bytes arrive. The latter is marked unserved because the
  // route answers it without looking in bodies.
  const std::vector<Case> cases{
      {"not found", "a", false, "tok", kDefaultMaxDownloadBytes, "network request failed with '404' status code", true},
      {"no token", "a", true, "", kDefaultMaxDownloadBytes, "robot has an invalid token", false},
      {"too long a length", "0123456789", true, "tok", 4, "larger than the limit", true},
      {"an endless body", "endless", false, "tok", 1000, "larger than the limit", true},
  };
  for (const auto& c : cases) {
    Make(c.token, c.limit);
    requests = 0;
    if (c.served) {
      bodies[strings::Md5Hex(c.bytes)] = c.bytes;
    }
    auto file = NewFile(c.bytes);
    std::string got;
    // The handler's result becomes the transfer's, so returning s is what makes RunNext report the
    // failure below.
    ASSERT_TRUE(file->DownloadAsync(downloader, [&](const Status& s) {
      got = s ? "" : s.error().what();
      return s;
    }));
    EXPECT_FALSE(transfers->RunNext().Err) << c.name;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    // A body over the limit still costs a request; only the missing token stops the download
    // before anything is sent.
    EXPECT_EQ(requests > 0, c.sent) << c.name;
    EXPECT_EQ(file->Status(), StatusAbsent) << c.name;
    EXPECT_TRUE(Entries().empty()) << c.name;
  }
}

TEST_F(DownloadsTest, AFullDiskLeavesNoPartialFile) {
  const std::string big(256 * 1024, 'b');
  bodies[strings::Md5Hex(big)] = big;
  auto file = NewFile(big);
  // Optional, to tell a handler that never ran from one that received a status.
  std::optional<Status> got;
  ASSERT_TRUE(file->DownloadAsync(downloader, [&](const Status& s) {
    got = s;
    return s;
  }));
  {
    // The 256 KiB body passes this 64 KiB cap a quarter of the way in, so the write fails after
    // part of the file is already on disk.
    testing::FileSizeLimit full(64 * 1024);
    ASSERT_TRUE(full.ok());
    (void)transfers->RunNext();
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(file->Status(), StatusAbsent);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DownloadsTest, DeleteCancelsAQueuedDownloadWhoseJobThenFailsWithoutTheHandler) {
  auto file = NewFile("queued");
  bool called = false;
  ASSERT_TRUE(file->DownloadAsync(downloader, [&](const Status&) {
    called = true;
    return Ok();
  }));
  // A second start while queued queues nothing.
  ASSERT_TRUE(file->DownloadAsync(downloader, [&](const Status&) {
    called = true;
    return Ok();
  }));
  EXPECT_EQ(transfers->Queued(), 1u);
  ASSERT_TRUE(file->Delete());
  EXPECT_EQ(file->Status(), StatusAbsent);
  // Delete does not remove the item from the manual queue, so the job still runs here and has to
  // notice the cancellation itself.
  auto out = transfers->RunNext();
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Err.error().is(tm::ErrTransferCancelled));
  EXPECT_NE(out.Err.error().what().find("download was canceled before it started"), std::string::npos);
  EXPECT_FALSE(called);
  EXPECT_EQ(requests, 0);
}

TEST_F(DownloadsTest, ClearAllCancelsEachTransferOnce) {
  auto a = NewFile("a");
  auto b = NewFile("b");
  ASSERT_TRUE(a->DownloadAsync(downloader, [](const Status&) { return Ok(); }));
  ASSERT_TRUE(b->DownloadAsync(downloader, [](const Status&) { return Ok(); }));
  // The run contexts are copied before ClearAll so that their cancellation can be observed
  // afterwards; the jobs themselves are never run.
  std::vector<Context> runs;
  {
    const core::MutexLock lock(transfers->mu);
    for (const auto& item : transfers->queue) {
      runs.push_back(item->ctx);
    }
  }
  EXPECT_EQ(downloader->Pending(), 2u);
  downloader->ClearAll();
  EXPECT_EQ(downloader->Pending(), 0u);
  for (const auto& run : runs) {
    EXPECT_TRUE(run.done());
  }
  downloader->Dequeue(a->Hash());  // nothing left to cancel
  EXPECT_EQ(downloader->Pending(), 0u);
}

// The hash becomes the file name, so a value with path separators could otherwise point outside
// the directory.
TEST_F(DownloadsTest, AHashThatIsNoMapHashMakesNoFile) {
  auto file = File::New(ctx, "asset", "../../x", dir.path(), "");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().what().find("invalid asset hash"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::maps::resources::downloads
