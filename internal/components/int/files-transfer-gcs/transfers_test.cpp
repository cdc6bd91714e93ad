// One run of each upload kind and of the download against the loopback
// object store: what goes over the wire, what the store ends up holding, and
// how each step fails.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib-shared/logging/memory_output.h"
#include "internal/components/int/files-transfer-gcs/processors.h"
#include "internal/components/int/files-transfer-gcs/storage_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::files_transfer_gcs {
namespace {

using testing::StorageDouble;
using ::testing::HasSubstr;
using nlohmann::json;

// Builds a work item that points at a loopback store, runs it to its end through
// processUploadRequest or processDownloadRequest, then compares what the store recorded and holds
// with the file, the item's progress, the reports and the log. The helpers make the source file
// and the work item, and OneRun keeps the state of one run together. A store's rules have to be
// armed before the run they are meant for. Their counters and the list of requests go on for as
// long as the store lives, so a test with several cases either takes a fresh store for each or
// relies on that running count.
constexpr std::uint64_t MiB = 1024 * 1024;

// A file of the size whose every 4 KiB block starts with its own number, so
// that a chunk sent to the wrong place shows in the stored bytes. Sparse
// between the marks.
std::string MakeFile(const std::string& path, std::uint64_t size) {
  // The marks sit in a buffer of zeros that is also the return value, so callers compare the
  // stored object with it and need not read the file back. Size 0 skips the loop and gives an
  // empty file.
  std::string bytes(size, '\0');
  for (std::uint64_t at = 0; at < size; at += 4096) {
    const std::string mark = std::to_string(at / 4096) + ";";
    // Both the replaced span and the mark are cut to what is left of the file, or the buffer would
    // grow past the size asked for. With 8388609 bytes the last block starts at 8388608 and has
    // the mark "2048;", of which only "2" fits.
    bytes.replace(at, std::min<std::uint64_t>(mark.size(), size - at), mark.substr(0, size - at));
  }
  tarvo::testing::WriteFile(path, bytes);
  return bytes;
}

// Everything one transfer needs: a logger that writes to memory, a context that can be cancelled,
// the work item and the reports it produced. The progress callback keeps a pointer to this object,
// so a run has to stay where it is while a transfer is going on.
struct OneRun {
  // The upload flag goes to the work item and has to agree with the method called afterwards:
  // tests that call Download() pass false.
  explicit OneRun(std::shared_ptr<workItem> data, bool upload = true)
      : lines(std::make_shared<logging::MemoryOutput>()),
        env{logging::Logger().with_output(lines).with_level(logging::Severity::kTrace), nullptr},
        ctx(WithCancel(Context::Background())),
        item(std::move(data), upload, ctx.first, ctx.second) {}

  // Runs the whole upload on the calling thread and returns when it has ended. A test that has to
  // act in the middle, to release held requests or to cancel, needs a second thread for it.
  Status Upload() {
    item.resetProgress();
    return processUploadRequest(env, ctx.first, item, Progress());
  }
  Status Download() {
    item.resetProgress();
    return processDownloadRequest(env, ctx.first, item, Progress());
  }
  // Keeps each report in the order it came, so an empty list after a failed run shows that no
  // completion was announced.
  tm::TransferProgressFn Progress() {
    return [this](const tm::TransferProgress& p) { reports.push_back(p); };
  }
  // Every log text, for checks that no signature is written.
  std::string AllLines() const {
    std::string all;
    for (const auto& l : lines->lines()) all += l;
    return all;
  }

  // The order of these fields matters, because members are initialised in the order they are
  // declared: env's logger writes to lines, and item takes both halves of ctx.
  std::shared_ptr<logging::MemoryOutput> lines;
  transferEnv env;
  std::pair<Context, CancelFunc> ctx;
  filesWorkItem item;
  std::vector<tm::TransferProgress> reports;
};

// The method string picks the protocol, and its case counts: "resumable" opens a session and sends
// chunks, while the tests below pass "Resumable", "legacy" and an empty string to get the single
// form POST. The parameters have the same type for both.
std::shared_ptr<workItemStartUpload> Resumable(const std::string& source, const std::string& destination,
                                               bool ignore_metadata = false, std::string method = "resumable") {
  auto upload = std::make_shared<workItemStartUpload>();
  upload->id = "u (1)";
  upload->method = std::move(method);
  upload->params = workItemStartUploadParamsResumable{source, destination, ignore_metadata};
  return upload;
}

// The chunks are the part URLs by position: the first chunk of the file goes to chunks[0], which
// the store files as part 0 and the completion lists as PartNumber 1.
std::shared_ptr<workItemStartUpload> Multipart(const std::string& source, const std::string& finalization,
                                               std::vector<std::string> chunks) {
  auto upload = std::make_shared<workItemStartUpload>();
  upload->id = "m (1)";
  upload->method = "multipart";
  upload->params = workItemStartUploadParamsMultipart{source, finalization, std::move(chunks)};
  return upload;
}

// Each test gets its own directory and its own store, since the framework builds a new fixture for
// every test. Within one test they are shared, together with the armed rules and the recorded
// requests.
class TransfersTest : public ::testing::Test {
 protected:
  // A result of 0 from the probe means that the directory's file system takes user attributes.
  // Tests ask first and leave out the attribute checks where it does not.
  bool Attributes() { return tarvo::testing::UserAttributeSupport(dir.path()) == 0; }
  tarvo::testing::TempDir dir;
  StorageDouble store;
};

TEST_F(TransfersTest, AResumableUploadSendsChunksInOrderWithTheirRanges) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> ranges;  // "" for a PUT without Content-Range
  };
  // The sizes lie on both sides of the 8388608-byte chunk. An empty file and one of exactly one
  // chunk go as a single PUT without a range; one byte more makes two PUTs, the second with the
  // range 8388608-8388608. 20 MiB gives 8, 8 and 4 MiB, the last one from 16777216 to 20971519.
  const std::vector<Case> cases = {
      {0, {""}},
      {8388608, {""}},
      {8388609, {"bytes 0-8388607/8388609", "bytes 8388608-8388608/8388609"}},
      {20 * MiB, {"bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520", "bytes 16777216-20971519/20971520"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir / ("r" + std::to_string(c.size));
    const std::string bytes = MakeFile(path, c.size);
    const std::string object = "obj" + std::to_string(c.size);
    // The store is shared by all the cases, so the PUTs of earlier cases are still in its list.
    // This count is where the present case's own requests begin.
    const std::size_t before = store.Requests("PUT", "/session/").size();
    OneRun run(Resumable(path, store.URL("/resumable/" + object)));
    ASSERT_TRUE(run.Upload().has_value());

    auto stored = store.Get(object);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->bytes == bytes) << "the stored object differs from the file";
    const auto puts = store.Requests("PUT", "/session/");
    ASSERT_EQ(puts.size() - before, c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      const auto& put = puts[before + i];
      // header() answers an empty string for a header that is missing, so presence is checked on
      // its own; a Content-Range sent with an empty value would otherwise pass.
      EXPECT_EQ(put.has("Content-Range"), !c.ranges[i].empty());
      EXPECT_EQ(put.header("Content-Range"), c.ranges[i]);
      EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(put.header("Content-Length"), std::to_string(put.bodySize));
    }
    EXPECT_EQ(run.item.progress(), c.size);
    EXPECT_EQ(run.item.totalBytes(), c.size);
    ASSERT_FALSE(run.reports.empty());
    EXPECT_EQ(run.reports.back().PercentComplete(), 100);
    EXPECT_EQ(run.reports.back().Message(), "upload complete");
    EXPECT_EQ(run.reports.back().BytesTransferred(), c.size);
    EXPECT_THAT(run.AllLines(), ::testing::Not(HasSubstr("s3cr3t"))) << "a signature was logged";
  }
}

TEST_F(TransfersTest, AResumableUploadGoesOnFromTheBytesTheSessionHolds) {
  struct Case {
    std::string name;
    std::uint64_t size;
    int nth;  // the chunk of which the session keeps only part
    std::size_t keep;
    std::vector<std::string> ranges;
  };
  // After a short chunk the next one starts at the first byte the session lacks and is again up to
  // 8 MiB long. In the first case the session keeps 4194304 bytes, so the next range is
  // 4194304-12582911 and the last 12582912-20971519: still three requests. In the last case the
  // first PUT was the whole file and had no range, but the rest must carry one, because it is now
  // only a piece of the object.
  const std::vector<Case> cases = {
      {"first of three", 20 * MiB, 0, 4 * MiB,
       {"bytes 0-8388607/20971520", "bytes 4194304-12582911/20971520", "bytes 12582912-20971519/20971520"}},
      {"the last, which reached the end", 12 * MiB, 1, 2 * MiB,
       {"bytes 0-8388607/12582912", "bytes 8388608-12582911/12582912", "bytes 10485760-12582911/12582912"}},
      {"the only one", 8 * MiB, 0, 1 * MiB, {"", "bytes 1048576-8388607/8388608"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case makes nth count from this upload's first PUT and leaves only
    // this upload's requests in the list.
    StorageDouble short_store;
    // The 0 stands in the status field, which a kKeepPart rule does not use; c.keep is the number
    // of bytes the session takes from that chunk.
    short_store.AddRule({"PUT", "/session/", c.nth, StorageDouble::Action::kKeepPart, 0, c.keep});
    const std::string path = dir / "short.bin";
    const std::string bytes = MakeFile(path, c.size);
    OneRun run(Resumable(path, short_store.URL("/resumable/short")));
    ASSERT_TRUE(run.Upload().has_value());

    const auto puts = short_store.Requests("PUT", "/session/");
    ASSERT_EQ(puts.size(), c.ranges.size());
    for (std::size_t i = 0; i < puts.size(); ++i) {
      EXPECT_EQ(puts[i].header("Content-Range"), c.ranges[i]) << "request " << i;
      EXPECT_EQ(puts[i].header("Content-Length"), std::to_string(puts[i].bodySize));
    }
    auto stored = short_store.Get("short");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->bytes == bytes) << "the stored object differs from the file";
    EXPECT_EQ(run.item.progress(), c.size) << "progress counts only the bytes the session holds";
  }

  // A session that took none of a chunk ends the upload instead of sending
  // the same bytes forever.
  StorageDouble stuck;
  // The second chunk is received but none of it is kept, so the session still answers with the
  // range 0-8388607. The next chunk would start at 8388608 again, the same place as before, and
  // that lack of progress is what has to end the run.
  stuck.AddRule({"PUT", "/session/", 1, StorageDouble::Action::kKeepPart, 0, 0});
  const std::string path = dir / "stuck.bin";
  MakeFile(path, 20 * MiB);
  OneRun run(Resumable(path, stuck.URL("/resumable/stuck")));
  auto s = run.Upload();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(),
            "unable to complete resumable upload chunk requests: unable to complete resumable upload; network request "
            "index 1 failed: the session holds 8388608 bytes, none of the chunk at 8388608");
  // One accepted chunk and one of which nothing was kept; a third PUT would mean that the same
  // bytes were sent again.
  EXPECT_EQ(stuck.Requests("PUT", "/session/").size(), 2u);
  EXPECT_TRUE(run.reports.empty()) << "no completion reported";
}

// The store notes the client's port for each request. Equal ports on the session start and the
// chunks show that the connection was kept open between them.
TEST_F(TransfersTest, TheRequestsOfASessionShareOneConnection) {
  const std::string path = dir / "one.bin";
  MakeFile(path, 20 * MiB);
  OneRun run(Resumable(path, store.URL("/resumable/one")));
  ASSERT_TRUE(run.Upload().has_value());
  const auto requests = store.Requests();
  ASSERT_EQ(requests.size(), 4u);  // the session and three chunks
  for (const auto& r : requests) {
    EXPECT_EQ(r.remotePort, requests.front().remotePort) << r.method << " " << r.path << " came over a new connection";
  }
}

// The reported size cannot decide when to stop here: a sender that trusted the 0 would store an
// empty object. The test process reads its own command line both times, so the two contents can be
// compared.
TEST_F(TransfersTest, AFileWhoseSizeSaysNothingIsUploadedAsItReads) {
  // A file of /proc has the size 0 and content all the same.
  const std::string path = "/proc/self/cmdline";
  auto content = tarvo::testing::ReadFile(path);
  ASSERT_FALSE(content.empty());
  OneRun run(Resumable(path, store.URL("/resumable/proc"), /*ignore_metadata=*/true));
  ASSERT_TRUE(run.Upload().has_value());
  auto stored = store.Get("proc");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes, content);
}

TEST_F(TransfersTest, AFileRangeIsReadAsItIsSentAndCanStartAgain) {
  const std::string path = dir / "range.bin";
  const std::string bytes = MakeFile(path, 10000);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const openFile file(fd);
  // Reads until a call gives 0 bytes, which marks the end of the range, and passes an error on
  // instead of returning what was read so far.
  auto read_all = [](http::RequestBody& body, std::size_t step) -> Result<std::string> {
    std::string out;
    std::string buf(step, '\0');
    for (;;) {
      auto n = body.Read(buf.data(), buf.size());
      if (!n) return Fail(std::move(n).error());
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  };

  // The range runs from 4096 to 9096 in a file of 10000 bytes, so it starts on a block mark,
  // crosses the one at 8192 and leaves 904 bytes of the file behind it. Those bytes must not
  // appear in what is read.
  fileRangeBody body(file, 4096, 5000, path);
  EXPECT_EQ(body.Length(), 5000u);
  // 1000 divides the range evenly, 4096 leaves a last read of 904 bytes, and 65536 asks for more
  // than both the range and the file hold, so there the body itself has to stop at the range's
  // end.
  for (const std::size_t step : {std::size_t{1000}, std::size_t{4096}, std::size_t{65536}}) {
    SCOPED_TRACE(step);
    // Each pass leaves the body at its end, so without going back the next one would read nothing.
    // The first pass shows that a body not yet read can be rewound too.
    ASSERT_TRUE(body.Rewind());
    auto got = read_all(body, step);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, bytes.substr(4096, 5000));
  }

  // The file holds only 1808 of the range's bytes.
  fileRangeBody past(file, 8192, 5000, path);
  auto cut = read_all(past, 4096);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().what(), "the file " + path + " ended 1808 bytes into a chunk of 5000 bytes");
}

TEST_F(TransfersTest, TheSessionCarriesTheFilesMetadataUnlessTold) {
  const std::string path = dir / "meta.bin";
  MakeFile(path, 10);
  const bool attributes = Attributes();
  if (attributes) {
    ASSERT_TRUE(tarvo::files::ExtendedAttributeSet(path, "site name", "a&b%41", tarvo::files::NoReservedKeys));
    ASSERT_TRUE(tarvo::files::ExtendedAttributeSet(path, "Content-Type", "image/x-test", tarvo::files::NoReservedKeys));
  }
  OneRun run(Resumable(path, store.URL("/resumable/m1")));
  ASSERT_TRUE(run.Upload().has_value());
  auto start = store.Requests("POST", "/resumable/m1");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].header("x-goog-resumable"), "start");
  // The session is opened by headers alone; the file's bytes follow in the PUTs.
  EXPECT_EQ(start[0].bodySize, 0u);
  EXPECT_EQ(start[0].header("x-goog-meta-modified-time"), *file_progress::GetFileModifiedTimeString(path));
  if (attributes) {
    // Sent as "a%26b%2541"; the store (cpp-httplib) undoes one level of
    // percent escapes in header values, so an unescaped value would read
    // "a&bA" here.
    EXPECT_EQ(start[0].header("x-goog-meta-site+name"), "a&b%41");
    EXPECT_EQ(start[0].header("Content-Type"), "image/x-test") << "the stored content type wins";
  } else {
    EXPECT_FALSE(start[0].header("Content-Type").empty()) << "detected from the content";
  }

  OneRun quiet(Resumable(path, store.URL("/resumable/m2"), /*ignore_metadata=*/true));
  ASSERT_TRUE(quiet.Upload().has_value());
  auto bare = store.Requests("POST", "/resumable/m2");
  ASSERT_EQ(bare.size(), 1u);
  // The names are recorded as they came over the wire and starts_with minds the case, so both
  // spellings are looked for.
  for (const auto& [name, value] : bare[0].headers) {
    EXPECT_FALSE(name.starts_with("x-goog-meta-") || name.starts_with("X-Goog-Meta-")) << name;
  }
}

TEST_F(TransfersTest, AResumableUploadFailsWithTheStepThatFailed) {
  const std::string path = dir / "f.bin";
  MakeFile(path, 8388609);
  // With this rule the store still opens the session and answers 200, but leaves out the header
  // that says where it is. Its body, "session body", is what the error quotes.
  store.AddRule({"POST", "/resumable/nolocation", 0, StorageDouble::Action::kNoLocation});
  store.AddRule({"POST", "/resumable/refused", 0, StorageDouble::Action::kStatus, 403});
  // The count covers all session PUTs the store sees, not those of one upload. The first two cases
  // end before any chunk is sent, so the third case's PUTs are numbers 0 and 1 and its second one
  // fails. The retry's PUTs are numbers 2 and 3 and meet no rule. Another case that sends chunks,
  // placed before this one, would shift the failure.
  store.AddRule({"PUT", "/session/", 1, StorageDouble::Action::kStatus, 500});
  struct Case {
    std::string object;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nolocation",
       "unable to complete resumable upload initialization request: no session URI detected for resumable upload; "
       "response: session body"},
      {"refused",
       "unable to complete resumable upload initialization request: resumable upload initialization network request "
       "failed with '403' status code; response: injected failure 403"},
      {"chunk",
       "unable to complete resumable upload chunk requests: unable to complete resumable upload; network request index "
       "1 failed: resumable upload network request, for index 1, failed with '500' status code; response: injected "
       "failure 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    OneRun run(Resumable(path, store.URL("/resumable/" + c.object)));
    auto s = run.Upload();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(), c.error);
    EXPECT_FALSE(store.Get(c.object).has_value());
    EXPECT_TRUE(run.reports.empty()) << "no completion reported";
  }
  // The next run opens a new session and starts from the first byte.
  const auto sessions = store.Requests("POST", "/resumable/chunk").size();
  OneRun retry(Resumable(path, store.URL("/resumable/chunk")));
  ASSERT_TRUE(retry.Upload().has_value());
  EXPECT_EQ(store.Requests("POST", "/resumable/chunk").size(), sessions + 1);
  EXPECT_EQ(store.Requests("PUT", "/session/").back().header("Content-Range"), "bytes 8388608-8388608/8388609");
  EXPECT_EQ(store.Get("chunk")->bytes.size(), 8388609u);

  OneRun gone(Resumable(dir / "missing", store.URL("/resumable/x")));
  auto missing = gone.Upload();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().what(), ::testing::StartsWith("failed to get the file size"));
}

TEST_F(TransfersTest, AMultipartUploadSendsEveryChunkToItsURLAndCompletesWithTheTags) {
  struct Case {
    std::uint64_t size;
    std::size_t chunks;
    int workers;
  };
  // An empty file still sends one part, of no bytes. 8388609 bytes make 2 chunks, 20 MiB make 3,
  // and eleven chunks and a byte make 12. The workers follow the number of chunks up to 5, which
  // is the figure the last case checks.
  const std::vector<Case> cases = {{0, 1, 1}, {8388609, 2, 2}, {20 * MiB, 3, 3}, {11 * kChunkBytes + 1, 12, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Release() is for good: once a store has let its requests go, its kHold rules hold nothing
    // any more. Holding the parts of every case therefore takes a new store each time.
    StorageDouble parts;
    const std::string path = dir / ("m" + std::to_string(c.size));
    const std::string bytes = MakeFile(path, c.size);
    // Every part waits until the test lets them go: those in flight together
    // are then exactly the workers.
    parts.AddRule({"PUT", "/part/", -1, StorageDouble::Action::kHold});
    auto urls = parts.PartURLs("up", c.chunks + 1);  // one URL more than needed
    OneRun run(Multipart(path, parts.URL("/complete/up/obj"), urls));
    // Upload() blocks this thread while the store holds its parts, so another thread has to let
    // them go. Release() follows the wait without a look at its result; if fewer workers turn up
    // than expected, the upload still ends and the count below reports it.
    std::thread releaser([&] {
      tarvo::testing::Eventually([&] { return parts.Held() == c.workers; }, tarvo::testing::kTestWait);
      parts.Release();
    });
    auto s = run.Upload();
    // Joined before the first ASSERT, which returns from the test when it fails: destroying a
    // thread that is still joinable would end the whole process.
    releaser.join();
    ASSERT_TRUE(s.has_value()) << s.error().what();
    EXPECT_EQ(parts.MaxConcurrentParts(), c.workers);
    auto stored = parts.Get("obj");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->bytes == bytes) << "the reassembled object differs from the file";
    const auto puts = parts.Requests("PUT", "/part/");
    ASSERT_EQ(puts.size(), c.chunks) << "the extra URL is not used";
    for (const auto& put : puts) {
      EXPECT_EQ(put.header("Content-Length"), std::to_string(put.bodySize));
      EXPECT_FALSE(put.has("Content-Range"));
    }
    const auto complete = parts.Requests("POST", "/complete/");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].header("Content-Type"), "application/xml");
    EXPECT_THAT(complete[0].body, HasSubstr("<Part><PartNumber>1</PartNumber><ETag>&#34;"));
    // The completion must list just the parts that were sent. The spare URL is the one that would
    // have this number.
    EXPECT_THAT(complete[0].body, ::testing::Not(HasSubstr("<PartNumber>" + std::to_string(c.chunks + 1) + "<")));
    EXPECT_EQ(run.item.progress(), c.size);
    EXPECT_EQ(run.reports.back().PercentComplete(), 100);
    EXPECT_THAT(run.AllLines(), ::testing::Not(HasSubstr("s3cr3t"))) << "a signature was logged";
  }
}

// No thread for the helpers: the run's own task sends every chunk, one at a
// time, and the object is whole.
TEST_F(TransfersTest, AMultipartUploadRefusedItsHelperThreadsSendsEveryChunkItself) {
  const std::string path = dir / "refused";
  const std::string bytes = MakeFile(path, 20 * MiB);
  auto urls = store.PartURLs("up", 3);
  OneRun run(Multipart(path, store.URL("/complete/up/obj"), urls));
  // Declared outside the block so that the result outlives the refusal of threads, which covers
  // the upload alone and not the checks after it.
  Status s;
  {
    const tarvo::testing::RefusedThreads refused;
    s = run.Upload();
  }
  ASSERT_TRUE(s.has_value()) << s.error().what();
  EXPECT_EQ(store.MaxConcurrentParts(), 1);
  EXPECT_EQ(store.Requests("PUT", "/part/").size(), 3u);
  auto stored = store.Get("obj");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->bytes == bytes) << "the reassembled object differs from the file";
}

TEST_F(TransfersTest, ACancelledRunSendsNoFurtherChunk) {
  const std::string path = dir / "c.bin";
  MakeFile(path, 20 * MiB);
  // The store holds the second chunk's PUT, so the first chunk is already accepted when the run is
  // cancelled and the third is still to come.
  store.AddRule({"PUT", "/session/", 1, StorageDouble::Action::kHold});
  OneRun run(Resumable(path, store.URL("/resumable/cancelled")));
  // Cancelled first and released second: the other way round the run could get its answer for the
  // second chunk and send the third before it learned of the cancellation.
  std::thread canceller([&] {
    tarvo::testing::Eventually([&] { return store.Held() == 1; }, tarvo::testing::kTestWait);
    run.ctx.second();
    store.Release();
  });
  auto s = run.Upload();
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().what(), ::testing::StartsWith("unable to complete resumable upload chunk requests"));
  // The cancellation must still be recognisable under the text that names the failed step, so that
  // a caller can tell it from a failure of the network.
  EXPECT_TRUE(s.error().is(core::ErrCanceled)) << s.error().what();
  // The held PUT counts as well, because the store records a request on arrival, before it holds
  // it.
  EXPECT_EQ(store.Requests("PUT", "/session/").size(), 2u) << "the third chunk is never sent";
  EXPECT_FALSE(store.Get("cancelled").has_value());
}

TEST_F(TransfersTest, AFailedPartLetsTheOthersFinishAndSendsNoCompletion) {
  const std::string path = dir / "m.bin";
  MakeFile(path, 3 * kChunkBytes);
  // The rule matches by prefix, so "/part/up/1" would also catch parts 10 and up; with three
  // chunks it meets just the middle one.
  store.AddRule({"PUT", "/part/up/1", 0, StorageDouble::Action::kStatus, 403});
  OneRun run(Multipart(path, store.URL("/complete/up/obj"), store.PartURLs("up", 3)));
  auto s = run.Upload();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(),
            "unable to complete multipart upload chunk requests: unable to complete multipart upload; network request "
            "index 1 failed: multipart upload network request, for index 1, failed with '403' status code; response: "
            "injected failure 403");
  EXPECT_EQ(store.Requests("PUT", "/part/").size(), 3u);
  EXPECT_TRUE(store.Requests("POST", "/complete/").empty());
  // Three chunks were sent and one was refused, so the progress stops at two of them, 16777216
  // bytes.
  EXPECT_EQ(run.item.progress(), 2 * kChunkBytes) << "the accepted parts count";
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*run.lines, "unable to process concurrent multipart upload chunk 1").size(),
            1u);

  // Too few URLs for the file: refused before any part is sent.
  StorageDouble fresh;
  // Three chunks need three URLs and only two are given. The numbers are compared up front, so no
  // part is left behind in the store for an upload that could not be completed.
  OneRun short_of_urls(Multipart(path, fresh.URL("/complete/up/obj"), fresh.PartURLs("up", 2)));
  auto refused = short_of_urls.Upload();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().what(), HasSubstr("3 chunks but the request gave 2 chunk urls"));
  EXPECT_TRUE(fresh.Requests().empty());
}

TEST_F(TransfersTest, APartWithoutATagIsListedWithAnEmptyOne) {
  const std::string path = dir / "one.bin";
  const std::string bytes = MakeFile(path, 100);
  // The store keeps the part and answers 200 without its tag. The upload must accept that and
  // still go on to the completion.
  store.AddRule({"PUT", "/part/", 0, StorageDouble::Action::kNoETag});
  store.AddRule({"POST", "/complete/", 0, StorageDouble::Action::kStatus, 500});
  OneRun run(Multipart(path, store.URL("/complete/up/obj"), store.PartURLs("up", 1)));
  auto s = run.Upload();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(),
            "multipart upload finalization network request failed with '500' status code; response: injected failure "
            "500");
  const auto complete = store.Requests("POST", "/complete/");
  // The 500 is an answer too, so it ends the run and is not a reason to try again.
  ASSERT_EQ(complete.size(), 1u) << "a completion that was answered is not sent again";
  EXPECT_EQ(complete[0].body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag></ETag></Part></CompleteMultipartUpload>");
}

TEST_F(TransfersTest, TheLegacyUploadSendsMetadataAndFileInOneRequest) {
  const std::string path = dir / "legacy.txt";
  const std::string bytes = MakeFile(path, 5000);
  // The capital R is enough to leave the session protocol: this run makes a single POST that
  // carries both the metadata and the file.
  OneRun run(Resumable(path, store.URL("/form/legacy"), false, "Resumable"));
  ASSERT_TRUE(run.Upload().has_value());
  auto stored = store.Get("legacy");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->bytes == bytes);
  EXPECT_EQ(stored->meta.at("x-goog-meta-modified-time"), *file_progress::GetFileModifiedTimeString(path));
  const auto heads = store.FormPartHeads();
  ASSERT_EQ(heads.size(), 2u) << "no attributes: the time and the file";
  EXPECT_EQ(heads[0],
            "Content-Disposition: form-data; name=\"x-goog-meta-modified-time\"\r\nContent-Type: text/plain; "
            "charset=UTF-8");
  EXPECT_THAT(heads[1], HasSubstr("form-data; name=\"file\"; filename=\"" + path + "\""));
  const auto post = store.Requests("POST", "/form/legacy");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_THAT(post[0].header("Content-Type"), ::testing::StartsWith("multipart/related; boundary="));
  // Progress is measured on the body as sent, with its boundaries and part headers, so the total
  // is larger than the file's 5000 bytes.
  EXPECT_EQ(run.item.totalBytes(), post[0].bodySize) << "the whole body, not the file";
  EXPECT_GT(run.item.totalBytes(), bytes.size());
  EXPECT_EQ(run.item.progress(), post[0].bodySize);
  EXPECT_EQ(run.reports.back().Message(), "upload complete");
  EXPECT_THAT(run.AllLines(), ::testing::Not(HasSubstr("s3cr3t"))) << "a signature was logged";

  // With -1 the rule fails every form POST from here on, so a repeated attempt would fail as well
  // and show up in the count of requests below.
  store.AddRule({"POST", "/form/", -1, StorageDouble::Action::kStatus, 500});
  OneRun failing(Resumable(path, store.URL("/form/legacy2"), false, ""));
  auto s = failing.Upload();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(),
            "deprecated upload network request failed with '500' status code; response: injected failure 500");
  EXPECT_EQ(store.Requests("POST", "/form/legacy2").size(), 1u) << "sent once";
}

TEST_F(TransfersTest, ALegacyUploadPathCannotAddHeadersOrParts) {
  // The quotes in this file name would, if copied as they are, close the filename value and start
  // a second name in the part's header.
  const std::string quoted = dir / "a\"; name=\"x-goog-meta-owner.txt";
  MakeFile(quoted, 10);
  OneRun run(Resumable(quoted, store.URL("/form/q"), false, "legacy"));
  ASSERT_TRUE(run.Upload().has_value());
  const auto stored = store.Get("q");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->meta.contains("x-goog-meta-owner.txt"));
  EXPECT_EQ(store.FormPartHeads().size(), 2u);
  // Each quote of the path arrives with a backslash before it, so the whole path remains one
  // quoted value.
  EXPECT_THAT(store.FormPartHeads()[1], HasSubstr("filename=\"" + dir.path() + "/a\\\"; name=\\\"x-goog-meta-owner.txt\""));

  // A line break in the name would begin a new header line inside the part. There is no escaping
  // here: the upload fails while its body is being built.
  const std::string broken = dir / "b\r\nX-Injected: 1";
  MakeFile(broken, 10);
  const auto before = store.Requests().size();
  OneRun refused(Resumable(broken, store.URL("/form/r"), false, "legacy"));
  auto s = refused.Upload();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().what(), ::testing::StartsWith("failed to create multipart request body"));
  EXPECT_EQ(store.Requests().size(), before) << "nothing was sent";
}

// The metadata URL comes before the content URL in the parameters. Both are strings, so swapping
// them would compile.
std::shared_ptr<workItemStartDownload> Download(StorageDouble& store, const std::string& object,
                                                const std::string& destination) {
  auto download = std::make_shared<workItemStartDownload>();
  download->id = "d (1)";
  download->params = {store.URL("/meta/" + object), store.URL("/content/" + object), destination};
  return download;
}

TEST_F(TransfersTest, ADownloadWritesTheContentAndTurnsMetadataIntoAttributes) {
  const std::string content(300000, 'c');
  store.PutObject("doc", content);
  // One key for each outcome: "site+name" decodes to "site name" with the value "a&b",
  // "modified_time" is reserved, the empty "stale" removes an attribute, "bad%zz" is a key that
  // cannot be decoded and "bad%g" a value that cannot. None of them makes the download fail.
  store.SetMetadataBody("doc", R"({"site+name":"a%26b","modified_time":"1","stale":"","bad%zz":"x","ok":"bad%g"})");
  const std::string path = dir / "doc";
  const bool attributes = Attributes();
  // The old file is 100000 bytes longer than the new content, so a download that only wrote over
  // its start would leave a tail and fail the comparison.
  tarvo::testing::WriteFile(path, std::string(400000, 'o'));  // truncated by the download
  if (attributes) {
    ASSERT_TRUE(tarvo::files::ExtendedAttributeSet(path, "stale", "old", tarvo::files::NoReservedKeys));
  }
  OneRun run(Download(store, "doc", path), false);
  auto s = run.Download();
  ASSERT_TRUE(s.has_value()) << s.error().what();
  EXPECT_TRUE(tarvo::testing::ReadFile(path) == content);
  EXPECT_EQ(run.item.totalBytes(), content.size());
  EXPECT_EQ(run.item.progress(), content.size());
  ASSERT_EQ(run.reports.size(), 2u);
  EXPECT_EQ(run.reports[0].PercentComplete(), 50);
  EXPECT_EQ(run.reports[0].Message(), "content downloaded");
  EXPECT_EQ(run.reports[1].PercentComplete(), 100);
  EXPECT_EQ(run.reports[1].Message(), "metadata downloaded");
  EXPECT_THAT(run.AllLines(), ::testing::Not(HasSubstr("s3cr3t")));
  // The two decoding failures are checked before the skip below, since they are logged whether or
  // not the file system takes attributes.
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*run.lines, "successfully downloaded content but failed to url decode the key")
                .size(),
            1u);
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*run.lines, "successfully downloaded content but failed to url decode the val")
                .size(),
            1u);
  if (!attributes) {
    GTEST_SKIP() << "the file system refuses user extended attributes";
  }
  const auto stored = tarvo::files::ExtendedAttributeList(path);
  EXPECT_EQ(stored.values, (std::map<std::string, std::string>{{"site name", "a&b"}}))
      << "the reserved key refused, the empty value removed, the undecodable skipped";
  const auto refused =
      tarvo::testing::LogEntriesWith(*run.lines, "successfully downloaded content but failed to set extended attribute");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].at("attribute"), "modified_time");
}

TEST_F(TransfersTest, ADownloadFailsAtTheStepThatFailed) {
  store.PutObject("doc", std::string(100000, 'x'));
  store.PutObject("chunked", "streamed without a length");
  store.SetMetadataBody("number", R"({"a":1})");
  store.PutObject("number", "n");
  store.PutObject("empty", "e");
  store.SetMetadataBody("empty", "");
  // The cases that fetch "doc" depend on their order: the first GET meets this rule and gets 404,
  // the second meets the next rule, which announces 100000 bytes and ends after 50000. A later GET
  // meets neither.
  store.AddRule({"GET", "/content/doc", 0, StorageDouble::Action::kStatus, 404});
  store.AddRule({"GET", "/content/doc", 1, StorageDouble::Action::kCutBody});
  store.AddRule({"GET", "/content/chunked", 0, StorageDouble::Action::kNoContentLength});
  struct Case {
    std::string object;
    std::string destination;
    std::string error;  // empty: succeeds
  };
  // Metadata has to be an object of strings, so the number in {"a":1} fails the run. An empty
  // metadata body counts as no metadata and succeeds, and "chunked", for which none was set, gets
  // "{}" from the store.
  const std::vector<Case> cases = {
      {"doc", dir / "a", "failed to download content: content GET network request failed with '404' status code"},
      {"doc", dir / "a", "failed to download content: could not write the content to the file"},
      {"doc", dir / "no-such-dir/a", "failed to download content: could not open the content file for writing"},
      {"number", dir / "n", "failed to retrieve metadata: could not unmarshal the metadata response body"},
      {"empty", dir / "e", ""},
      {"chunked", dir / "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object + " " + c.error);
    OneRun run(Download(store, c.object, c.destination), false);
    auto s = run.Download();
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().what();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().what(), ::testing::StartsWith(c.error));
    }
  }
  // The content is fetched and written first, and a failure in the metadata step does not take the
  // file away again.
  EXPECT_EQ(tarvo::testing::ReadFile(dir / "n"), "n") << "the content stays when the metadata fails";
  EXPECT_EQ(tarvo::testing::ReadFile(dir / "c"), "streamed without a length");
  OneRun unknown(Download(store, "chunked", dir / "c2"), false);
  // The earlier rule for this path was used up by the case above. A new rule starts its own count
  // at 0, so it meets the next GET although the store has already served one.
  store.AddRule({"GET", "/content/chunked", 0, StorageDouble::Action::kNoContentLength});
  ASSERT_TRUE(unknown.Download().has_value());
  EXPECT_EQ(unknown.item.totalBytes(), 0u) << "no Content-Length: the total stays unknown";
  EXPECT_EQ(unknown.item.progress(), 25u);
}

}  // namespace
}  // namespace tarvo::kinds::files_transfer_gcs
