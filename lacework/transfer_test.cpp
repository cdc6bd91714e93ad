/*
 * Runs the transfer functions against real directories and streams held in memory, and judges them
 * by the files left on disk, the messages recorded on the stream and the text printed. Most cases
 * go through Bench, where RunSender works on a second thread and RunReceiver on the calling one,
 * and hooks on the pipe alter chunks or statuses in passing. Two scripted streams replace the
 * remote side when one end is tested alone. Whichever arrangement is used, the tasks have to end
 * before the records are read, and a blocked one needs a close or a cancel to do so.
 */
#include "lacework/transfer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "lacework/transfer_test_util.h"
#include "testing/support/small_file_system.h"
#include "testing/support/temp_dir.h"

namespace tarvo::lacework {
namespace {

using testutil::Pipe;
using testutil::RootedFileSystem;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using Rx = v1::RxStatus;
using namespace std::chrono_literals;

// The same n and seed give the same bytes on each run, so a failure can be repeated. The cast
// keeps the low 8 bits of each number drawn.
std::string RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) {
    c = static_cast<char>(rng());
  }
  return out;
}

// Counts the direct entries of dir, hidden ones included, without descending; the {} is the end
// iterator. A directory that does not exist throws.
std::size_t Entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// A sender with its files under "send/" and a receiver writing under "recv/",
// each with a temporary directory of its own, over one pipe.
struct Bench {
  // Declared first because the four paths below are built from it, and so destroyed last, after
  // the file systems that work inside it.
  TempDir dir;
  std::string send_root = dir / "send";
  std::string recv_root = dir / "recv";
  std::string send_tmp = dir / "send-tmp";
  std::string recv_tmp = dir / "recv-tmp";
  std::unique_ptr<RootedFileSystem> send_fs;
  std::unique_ptr<RootedFileSystem> recv_fs;
  Pipe pipe;

  // The directories are made before the file systems that are given them, which is why those are
  // pointers filled in here and not plain members.
  Bench() {
    for (const auto& d : {send_root, recv_root, send_tmp, recv_tmp}) {
      std::filesystem::create_directories(d);
    }
    send_fs = std::make_unique<RootedFileSystem>(send_root, send_tmp);
    recv_fs = std::make_unique<RootedFileSystem>(recv_root, recv_tmp);
  }

  // In both members upstream is the task that sends on the stream (Transmit_status or
  // Transmit_chunks) and downstream the one that reads from it.
  struct Outcome {
    PairResult receiver;
    PairResult sender;
  };
  // Runs both sides to their end. Only one side knows the path, as on the
  // protocol's streams: the agent's side.
  Outcome Run(const std::string& path, bool sender_knows_path = true) {
    // RunSender returns only when both its tasks have ended, and they need a receiver to talk to,
    // so it gets a thread of its own. The references it captures stay valid because Run waits for
    // the result before returning.
    auto sent = std::async(std::launch::async, [&] {
      return RunSender(Context::Background(), pipe.sender(), sender_knows_path ? path : "", *send_fs,
                       [&] { pipe.Cancel(); }, nullptr, 30s);
    });
    auto received =
        RunReceiver(Context::Background(), pipe.receiver(), sender_knows_path ? "" : path, *recv_fs, [&] { pipe.Cancel(); }, nullptr, 30s);
    // Has to come before sent.get(): the sender's Receive_status reads until the stream ends, so
    // waiting first would last until the grace period cancels the stream.
    pipe.CloseAll();  // the call ends once the receiver has
    return {std::move(received), sent.get()};
  }
  // The last status that went over the pipe. With none it is INIT, so a test that expects DONE or
  // FAIL fails instead of reading the back of an empty vector.
  Rx::Status Final() {
    auto statuses = pipe.Statuses();
    return statuses.empty() ? Rx::INIT : statuses.back().status();
  }
  // Each attempt at a file opens with one INIT, so this is 1 plus the number of restarts: 4 when
  // all kMaxRestarts are used up.
  std::size_t Inits() {
    std::size_t n = 0;
    for (const auto& s : pipe.Statuses()) {
      n += s.status() == Rx::INIT ? 1 : 0;
    }
    return n;
  }
};

TEST(Transfer, FilesOfEverySizeArriveWholeInChunksOfAtMost102400Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;  // {from, next}; empty: not checked
  };
  // The sizes sit on the edges of a chunk: 102400 bytes still fit in one, whose next is -1 because
  // nothing follows, while 102401 leave a second chunk holding a single byte. Size 0 still takes
  // one chunk, since the receiver learns path, size and digest from it.
  const Case cases[] = {
      {0, {{0, -1}}},
      {1, {{0, -1}}},
      {102400, {{0, -1}}},
      {102401, {{0, 102400}, {102400, -1}}},
      {5 << 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A new Bench for each size, so the recorded messages and the directories hold nothing of the
    // case before.
    Bench b;
    const std::string content = RandomBytes(c.size);
    WriteFile(b.send_root + "/f.bin", content);
    auto out = b.Run("f.bin");
    EXPECT_TRUE(out.receiver.upstream) << out.receiver.upstream.error().what();
    EXPECT_TRUE(out.receiver.downstream);
    EXPECT_TRUE(out.sender.upstream) << out.sender.upstream.error().what();
    EXPECT_EQ(b.Final(), Rx::DONE);
    EXPECT_EQ(ReadFile(b.recv_root + "/f.bin"), content);
    // The mode comes from the temporary file, created with 0600 and then moved into place, not
    // from the source file.
    EXPECT_EQ(std::filesystem::status(b.recv_root + "/f.bin").permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(Entries(b.recv_tmp), 0u);
    const auto chunks = b.pipe.Chunks();
    for (const auto& chunk : chunks) {
      EXPECT_LE(chunk.data().size(), 102400u);
      // The resource describes the whole file in each chunk, so its size is that of the file and
      // not of the data carried.
      EXPECT_EQ(chunk.resource().size(), static_cast<std::int64_t>(c.size));
      EXPECT_EQ(chunk.resource().checksum().size(), 16u);
      EXPECT_EQ(chunk.resource().path(), "f.bin");
    }
    if (!c.chunks.empty()) {
      ASSERT_EQ(chunks.size(), c.chunks.size());
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].from(), c.chunks[i].first);
        EXPECT_EQ(chunks[i].next(), c.chunks[i].second);
      }
    } else {
      // Rounds up: 5 << 20 is 5242880 bytes, which makes 51 full chunks and a last one of 20480,
      // so 52.
      EXPECT_EQ(chunks.size(), (c.size + 102399) / 102400);
    }
    // The first status asks for the whole file.
    const auto statuses = b.pipe.Statuses();
    ASSERT_FALSE(statuses.empty());
    const auto& first = statuses.front();
    EXPECT_EQ(first.status(), Rx::INIT);
    // Only the sender was given the path in this run, so the receiver's request leaves it empty
    // and the sender uses its own.
    EXPECT_EQ(first.path(), "");
    ASSERT_EQ(first.chunkstosend_size(), 1);
    EXPECT_EQ(first.chunkstosend(0).from(), 0);
    // A size of -1 asks for everything from the offset to the end of the file, whose length the
    // receiver does not know yet.
    EXPECT_EQ(first.chunkstosend(0).size(), -1);
  }
}

// The other direction: RunSender gets an empty path and has to take "g.txt" from the receiver's
// first INIT before it can open anything.
TEST(Transfer, TheSenderWaitsForTheReceiversRequestWhenItKnowsNoPath) {
  Bench b;
  WriteFile(b.send_root + "/g.txt", "hello");
  auto out = b.Run("g.txt", false);
  EXPECT_EQ(b.Final(), Rx::DONE);
  EXPECT_EQ(ReadFile(b.recv_root + "/g.txt"), "hello");
}

TEST(Transfer, ADigestMismatchRestartsTheWholeFileAndGivesUpAfterThreeRestarts) {
  {
    SCOPED_TRACE("one corrupted chunk");
    Bench b;
    const std::string content = RandomBytes(300000, 7);
    WriteFile(b.send_root + "/f.bin", content);
    // Flips one bit, which changes the byte whatever it was, in a single chunk of the first pass.
    // The number n has to go on counting across the restart; were it to begin again, the second
    // attempt would be damaged too and the two INITs expected below would not be enough.
    b.pipe.on_chunk = [](std::size_t n, v1::ChunkData& chunk) {
      if (n == 1) {
        (*chunk.mutable_data())[5] ^= 0x40;
      }
      return true;
    };
    b.Run("f.bin");
    EXPECT_EQ(b.Final(), Rx::DONE);
    EXPECT_EQ(b.Inits(), 2u);
    EXPECT_EQ(ReadFile(b.recv_root + "/f.bin"), content);
    EXPECT_EQ(Entries(b.recv_tmp), 0u);
  }
  {
    SCOPED_TRACE("every attempt corrupted");
    Bench b;
    WriteFile(b.send_root + "/f.bin", RandomBytes(1000, 3));
    // Here the number is ignored, so the single chunk of each attempt is damaged and the digest
    // never matches. The first request and three restarts make four INITs, and since no attempt
    // passes the check, nothing is moved onto the path.
    b.pipe.on_chunk = [](std::size_t, v1::ChunkData& chunk) {
      (*chunk.mutable_data())[0] ^= 1;
      return true;
    };
    b.Run("f.bin");
    EXPECT_EQ(b.Final(), Rx::FAIL);
    EXPECT_EQ(b.Inits(), 1u + kMaxRestarts);
    EXPECT_FALSE(std::filesystem::exists(b.recv_root + "/f.bin"));
    EXPECT_EQ(Entries(b.recv_tmp), 0u);
  }
  {
    SCOPED_TRACE("a checksum shorter than a digest");
    Bench b;
    WriteFile(b.send_root + "/f.bin", "abc");
    // The data is left intact and the 8 bytes kept are a true prefix of the digest, so a
    // comparison over only the bytes present would accept the file. It has to count as a mismatch.
    b.pipe.on_chunk = [](std::size_t, v1::ChunkData& chunk) {
      chunk.mutable_resource()->set_checksum(chunk.resource().checksum().substr(0, 8));
      return true;
    };
    b.Run("f.bin");
    EXPECT_EQ(b.Final(), Rx::FAIL);
    EXPECT_FALSE(std::filesystem::exists(b.recv_root + "/f.bin"));
  }
}

TEST(Transfer, TheReceiverRenamesOntoThePathOfTheChunksAndFailsWithoutItsDirectory) {
  {
    Bench b;
    WriteFile(b.send_root + "/real.txt", "content");
    // The chunks name the file the sender opened.
    b.pipe.on_status = [](std::size_t, Rx& s) {
      if (s.status() == Rx::INIT) {
        s.set_path("real.txt");
      }
      return true;
    };
    b.Run("asked.txt", false);
    EXPECT_EQ(b.Final(), Rx::DONE);
    EXPECT_EQ(ReadFile(b.recv_root + "/real.txt"), "content");
    EXPECT_FALSE(std::filesystem::exists(b.recv_root + "/asked.txt"));
  }
  {
    Bench b;
    std::filesystem::create_directories(b.send_root + "/sub");
    WriteFile(b.send_root + "/sub/x", "content");
    // The content arrives whole and its digest matches; only the final move fails, for want of the
    // directory. The receiver does not create it, reports FAIL and still removes the temporary
    // file.
    b.Run("sub/x");  // recv/sub does not exist
    EXPECT_EQ(b.Final(), Rx::FAIL);
    EXPECT_EQ(Entries(b.recv_tmp), 0u);
  }
}

TEST(Transfer, AMissingSourceFailsTheSenderAndBothSidesEnd) {
  Bench b;
  auto out = b.Run("missing");
  EXPECT_FALSE(out.sender.upstream);
  EXPECT_NE(out.sender.upstream.error().what().find("missing"), std::string::npos);
  // Rules out DONE only, so the check holds whether or not a FAIL reached the pipe before the
  // stream was cancelled.
  EXPECT_NE(b.Final(), Rx::DONE);
  EXPECT_EQ(Entries(b.recv_tmp), 0u);
}

// The receiving side alone, against a stream the test scripts.
class ScriptedChunks final : public RxChunkTxStatusStreamer {
 public:
  // Handed out one per Recv, in order; an element may also be an error.
  std::vector<Result<v1::ChunkData>> script;  // then end of stream
  std::function<Status(const Rx&)> on_send = [](const Rx&) { return Ok(); };
  std::optional<Context> block_until;  // Recv after the script waits for this to end
  // Filled by the task that runs Transmit_status. The tests read it without the lock, which they
  // may do once RunReceiver has returned and both tasks have ended.
  std::vector<Rx> sent;
  core::Mutex mu;

  Result<v1::ChunkData> Recv() override {
    core::UniqueLock lock(mu);
    if (next_ < script.size()) {
      return script[next_++];
    }
    // Released before the wait below: Send takes the same mutex from the other task, and with the
    // lock held here it could never run, so the failure that ends the wait would never come.
    lock.Unlock();
    if (block_until) {
      block_until->wait();
      return Fail("stream cancelled");
    }
    return Fail(ErrEndOfStream);
  }
  // Records the status before on_send decides the result, so a status whose sending fails is kept
  // as well. The callback runs outside the lock and may itself use the stream.
  Status Send(const Rx& s) override {
    {
      core::MutexLock lock(mu);
      sent.push_back(s);
    }
    return on_send(s);
  }

 private:
  std::size_t next_ TARVO_GUARDED_BY(mu) = 0;
};

TEST(Transfer, TheReceiverFailsCleanlyWhenTheStreamEndsOrBreaks) {
  TempDir dir;
  RootedFileSystem fs(dir.path(), dir.path());
  {
    SCOPED_TRACE("end of stream before the file is complete");
    ScriptedChunks stream;
    // Promises 10 bytes but brings 5 and points to a next chunk at 5, which never comes because
    // the script ends here.
    v1::ChunkData first;
    first.mutable_resource()->set_path("p");
    first.mutable_resource()->set_size(10);
    first.set_from(0);
    first.set_next(5);
    first.set_data("12345");
    stream.script.push_back(first);
    auto out = RunReceiver(Context::Background(), stream, "p", fs, [] {}, nullptr, 5s);
    // A broken-off transfer is no error of Receive_chunks: it ends normally and tells the outcome
    // through the FAIL status.
    EXPECT_TRUE(out.downstream);
    ASSERT_FALSE(stream.sent.empty());
    EXPECT_EQ(stream.sent.back().status(), Rx::FAIL);
    // Target and temporary directory are the same here, so an empty one shows both that no
    // temporary stayed and that no partial "p" was put in place.
    EXPECT_EQ(Entries(dir.path()), 0u);
  }
  {
    SCOPED_TRACE("the status stream breaks while chunks are awaited");
    // Recv blocks on this context after the empty script, like a read on a silent connection. Only
    // unblock, called through cancel_stream, lets it go.
    auto [blocked, unblock] = WithCancel(Context::Background());
    ScriptedChunks stream;
    stream.block_until = blocked;
    stream.on_send = [](const Rx&) -> Status { return Fail("broken pipe"); };
    bool cancelled = false;
    // The binding is named in the capture list because a structured binding could not be captured
    // implicitly before C++20.
    auto out = RunReceiver(Context::Background(), stream, "p", fs, [&, &u = unblock] {
      cancelled = true;
      u();
    }, nullptr, 5s);
    // The failed Send ends one task while the other sits in Recv. Without the cancel that Recv
    // would not return, and RunReceiver would wait for it without end.
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(out.upstream);
    EXPECT_EQ(out.upstream.error().what(), "broken pipe");
    EXPECT_EQ(Entries(dir.path()), 0u);
  }
}

// The sending side alone, fed the statuses of the test.
class ScriptedStatuses final : public RxStatusTxChunkStreamer {
 public:
  core::Channel<Rx> in{16};
  std::vector<v1::ChunkData> sent;
  core::Mutex mu;
  Result<Rx> Recv() override {
    auto s = in.receive();
    return s ? Result<Rx>(*s) : Fail(ErrEndOfStream);
  }
  // The lock is needed because the feeding thread of the test polls the size of sent while
  // Transmit_chunks is still adding to it.
  Status Send(const v1::ChunkData& c) override {
    core::MutexLock lock(mu);
    sent.push_back(c);
    return Ok();
  }
};

// Ranges are pairs of offset and size, unlike the pairs of offset and next offset that the chunks
// are compared with. Left out, the status asks for no data at all.
Rx MakeRx(Rx::Status state, const std::string& path, std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {}) {
  Rx s;
  s.set_status(state);
  s.set_path(path);
  for (auto [from, size] : ranges) {
    auto* r = s.add_chunkstosend();
    r->set_from(from);
    r->set_size(size);
  }
  return s;
}

TEST(Transfer, TheTransmitterServesRangesAndRefusesWhatItCannotServe) {
  TempDir dir;
  RootedFileSystem fs(dir.path(), dir.path());
  WriteFile(dir / "a", RandomBytes(250000));
  WriteFile(dir / "small", RandomBytes(4096));
  WriteFile(dir / "empty", "");
  // Far larger than any file here, yet 0 + kHuge still fits in 64 bits, so the range is clipped.
  // Adding kMax to an offset of 100 does not fit, so that range is refused.
  constexpr std::int64_t kHuge = std::int64_t{1} << 40;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<Rx> statuses;
    std::string error;                                          // empty: none
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;  // {from, next}
  };
  // Range {1000, 150000} ends at 151000, but its second piece is a full chunk from 103400 to
  // 205800, past what was asked. {200000, 100000} would end at 300000 in a file of 250000, so
  // 50000 bytes come with next -1. In the 4096-byte file {4096, kHuge} starts exactly at the end
  // and is dropped too. In the split case {10, 5} is served before the first piece of {0, -1}, as
  // the pieces are queued behind the ranges already waiting.
  const Case cases[] = {
      {"a large range is split, the last piece not cut",
       {MakeRx(Rx::INIT, "a", {{1000, 150000}})},
       "",
       {{1000, 103400}, {103400, 205800}}},
      {"a range past the end is read short",
       {MakeRx(Rx::INIT, "a", {{200000, 100000}})},
       "",
       {{200000, -1}}},
      {"a huge range is clipped to the file: one chunk",
       {MakeRx(Rx::INIT, "small", {{0, kHuge}})},
       "",
       {{0, -1}}},
      {"ranges wholly past the end are dropped",
       {MakeRx(Rx::INIT, "small", {{8192, 10}, {4096, kHuge}, {5000, -1}, {100, 10}})},
       "",
       {{100, 110}}},
      {"the pieces of a split range follow the ranges asked for before them",
       {MakeRx(Rx::INIT, "a", {{0, -1}, {10, 5}})},
       "",
       {{10, 15}, {0, 102400}, {102400, 204800}, {204800, -1}}},
      {"a range with a negative start is refused",
       {MakeRx(Rx::INIT, "small", {{-1, 10}})},
       "invalid range: from -1 size 10",
       {}},
      {"a range whose end overflows is refused",
       {MakeRx(Rx::INIT, "small", {{100, kMax}})},
       fmt::format("invalid range: from 100 size {}", kMax),
       {}},
      {"an empty file is one chunk without data",
       {MakeRx(Rx::INIT, "empty", {{0, -1}})},
       "",
       {{0, -1}}},
      {"an INIT without a path changes nothing",
       {MakeRx(Rx::INIT, "", {{0, -1}}), MakeRx(Rx::INIT, "empty")},
       "",
       {}},
      {"another path is refused",
       {MakeRx(Rx::INIT, "a"), MakeRx(Rx::INIT, "empty")},
       "changing paths during transfer is invalid",
       {}},
      {"a status above 4", {MakeRx(static_cast<Rx::Status>(5), "a")}, "invalid state received from rx thread", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStatuses stream;
    StatusChannel status(0);
    // Room for one value, so the transmitter can leave its error here although nobody receives
    // from this channel.
    StopChannel stop(1);
    // The status channel has no buffer, so a send returns only when Transmit_chunks takes the
    // value; feeding it from this thread before the call would block for good.
    std::thread feed([&] {
      for (const auto& s : c.statuses) {
        // Fails once the channel is closed, which is how the feeder ends when the transmitter has
        // given up with statuses still to come.
        if (!status.send(Context::Background(), s)) {
          return;
        }
      }
      // After a refusal the transmitter ends by itself, so no DONE is needed.
      if (!c.error.empty()) {
        return;
      }
      // Once the ranges are served (or a while has passed), the receiver is done.
      tarvo::testing::Eventually([&] {
        core::MutexLock lock(stream.mu);
        // DONE ends the transmitter, so sending it earlier could cut off ranges still waiting.
        // With no chunks expected this holds at once and DONE follows directly.
        return stream.sent.size() >= c.chunks.size();
      });
      (void)status.send(Context::Background(), MakeRx(Rx::DONE, ""));
    });
    auto result = Transmit_chunks(Context::Background(), status, stop, stream, nullptr, fs);
    // Before the join, because a feeder blocked in a send that nobody will take is only released
    // by the close.
    status.close_discarding();
    feed.join();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().what();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().what(), c.error);
      // The closed stop channel is how the partner task, Receive_status, would learn that the
      // transmitter has failed.
      EXPECT_TRUE(stop.closed());
    }
    // The exact count also catches chunks sent beyond the expected ones. No lock is needed any
    // more: the call has returned and the feeder has been joined.
    ASSERT_EQ(stream.sent.size(), c.chunks.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(stream.sent[i].from(), c.chunks[i].first);
      EXPECT_EQ(stream.sent[i].next(), c.chunks[i].second);
    }
  }
  // An empty file's chunk carries no data field at all.
  ScriptedStatuses stream;
  StatusChannel status(0);
  StopChannel stop(1);
  std::thread feed([&] {
    status.send(Context::Background(), MakeRx(Rx::INIT, "empty", {{0, -1}}));
    tarvo::testing::Eventually([&] {
      core::MutexLock lock(stream.mu);
      return !stream.sent.empty();
    });
    status.send(Context::Background(), MakeRx(Rx::DONE, ""));
  });
  ASSERT_TRUE(Transmit_chunks(Context::Background(), status, stop, stream, nullptr, fs));
  feed.join();
  ASSERT_EQ(stream.sent.size(), 1u);
  // Besides the resource, 2 bytes are its tag and length, and 11 are next = -1: a tag and the ten
  // bytes a negative number takes as a varint. The offset 0 is a default and is not written, so a
  // data field, even an empty one, would make the sum too small.
  EXPECT_EQ(stream.sent[0].ByteSizeLong(), stream.sent[0].resource().ByteSizeLong() + 2 + 11);
}

// A chunk whose offset is negative or whose end overflows fails the transfer
// at once, without a restart.
TEST(Transfer, AChunkAtAnImpossibleOffsetFailsTheReceiver) {
  // The second offset is itself valid, but adding the 1000 bytes of the chunk passes the largest
  // 64-bit value.
  for (const std::int64_t from : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::max() - 2}) {
    SCOPED_TRACE(from);
    Bench b;
    WriteFile(b.send_root + "/f.bin", RandomBytes(1000));
    b.pipe.on_chunk = [from](std::size_t, v1::ChunkData& chunk) {
      chunk.set_from(from);
      return true;
    };
    ::testing::internal::CaptureStdout();
    b.Run("f.bin");
    // Also ends the capture, so it comes before the checks, whose messages would otherwise be
    // swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.Final(), Rx::FAIL);
    // Tells this failure from a digest mismatch, which would have led to four requests.
    EXPECT_EQ(b.Inits(), 1u);
    EXPECT_NE(out.find(fmt::format("Failed to receive:  invalid chunk offset {}", from)), std::string::npos) << out;
    EXPECT_EQ(Entries(b.recv_tmp), 0u);
  }
}

// The receiver's files, whose writes fail with err.
class FailingWrites final : public FileSystem {
 public:
  // Keeps a reference, so the wrapped file system has to outlive this object.
  FailingWrites(RootedFileSystem& real, int err) : real_(real), err_(err) {}
  Result<std::unique_ptr<File>> Open(const std::string& path) override { return real_.Open(path); }
  // The temporary is really created on disk and only its writes are replaced, so the tests can
  // still check that the receiver removes it.
  Result<std::unique_ptr<File>> CreateTemp() override {
    auto made = real_.CreateTemp();
    if (!made) {
      return made;
    }
    return std::unique_ptr<File>(std::make_unique<Failing>(std::move(*made), err_));
  }
  Status Rename(const std::string& from, const std::string& to) override { return real_.Rename(from, to); }
  Status Remove(const std::string& path) override { return real_.Remove(path); }

 private:
  class Failing final : public File {
   public:
    Failing(std::unique_ptr<File> file, int err) : file_(std::move(file)), err_(err) {}
    const std::string& Name() const override { return file_->Name(); }
    Result<std::int64_t> Size() override { return file_->Size(); }
    Result<std::size_t> ReadAt(char* buffer, std::size_t size, std::int64_t offset) override {
      return file_->ReadAt(buffer, size, offset);
    }
    // Writes nothing to the file. What sets the two failures apart for the receiver is the kind
    // ErrNoSpace, not the text; the other error has no such kind and lets the transfer run on to
    // the digest check.
    Status WriteAt(std::string_view, std::int64_t) override {
      if (err_ == ENOSPC) {
        return Fail(Error(ErrNoSpace, "write " + Name() + ": No space left on device (errno 28)"));
      }
      return Fail(Error("write " + Name() + ": Input/output error (errno 5)"));
    }
    void Close() override { file_->Close(); }

   private:
    std::unique_ptr<File> file_;
    int err_;
  };
  RootedFileSystem& real_;
  int err_;
};

// Writes that keep failing show as mismatches and end after the restarts,
// except on a full file system, which fails at once; the first failure is
// told either way, once.
TEST(Transfer, FailedWritesAreToldOnceAndAFullFileSystemFailsAtOnce) {
  // A full file system allows one request; another error shows only as a mismatch and uses all
  // four attempts.
  const struct {
    const char* name;
    int err;
    std::size_t inits;
    const char* told;
  } cases[] = {
      {"a full file system", ENOSPC, 1, "No space left on device (errno 28)"},
      {"another write error", EIO, 1 + kMaxRestarts, "Input/output error (errno 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    WriteFile(b.send_root + "/f.bin", RandomBytes(300000));
    // Bench::Run always receives into recv_fs, so this test wires the two sides itself, in the
    // same order, to put the failing file system in its place.
    FailingWrites failing(*b.recv_fs, c.err);
    ::testing::internal::CaptureStdout();
    auto sent = std::async(std::launch::async, [&] {
      return RunSender(Context::Background(), b.pipe.sender(), "f.bin", *b.send_fs, [&] { b.pipe.Cancel(); }, nullptr,
                       30s);
    });
    (void)RunReceiver(Context::Background(), b.pipe.receiver(), "", failing, [&] { b.pipe.Cancel(); }, nullptr, 30s);
    b.pipe.CloseAll();
    (void)sent.get();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.Final(), Rx::FAIL);
    EXPECT_EQ(b.Inits(), c.inits);
    // Counts the occurrences by searching on from one past the last hit. The 300000 bytes are 3
    // chunks, so four attempts could fail on 12 writes, and still only the first may be told.
    std::size_t told = 0;
    for (std::size_t at = out.find("Failed to write temp file:  "); at != std::string::npos;
         at = out.find("Failed to write temp file:  ", at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, 1u) << out;
    EXPECT_NE(out.find(c.told), std::string::npos) << out;
    EXPECT_EQ(Entries(b.recv_tmp), 0u);
    EXPECT_FALSE(std::filesystem::exists(b.recv_root + "/f.bin"));
  }
}

// The same on a real full file system: a small tmpfs as the temporary
// directory, mounted in a private mount namespace. The test runs itself again
// on one (where it may make the namespace: as root).
constexpr char kSmallTmpfsEnv[] = "TARVO_TEST_SMALL_TMPFS";

TEST(Transfer, ADownloadOntoAFullTemporaryDirectoryFailsAtOnce) {
  // Without the variable this is the outer run, which starts the same test again in a child
  // process; with it, the variable names the mounted tmpfs and the transfer itself is tested.
  const char* small = std::getenv(kSmallTmpfsEnv);
  if (small == nullptr) {
    TempDir mount_point;
    // Next to the mount point and not in it, where the mount would cover it and the check for an
    // empty directory would find it. TempDir does not remove it for that reason, so the test does.
    const std::string log_file = mount_point / "../small-tmpfs-run.log";
    const auto run = tarvo::testing::RunCaseOnSmallFileSystem(
        {.test_filter = "Transfer.ADownloadOntoAFullTemporaryDirectoryFailsAtOnce",
         .mount_dir = mount_point.path(),
         .size = "128k",
         .dir_variable = kSmallTmpfsEnv,
         .log_file = log_file});
    std::filesystem::remove(log_file);
    if (run.unavailable) {
      GTEST_SKIP() << "needs a private mount namespace to mount a small tmpfs: " << run.output;
    }
    EXPECT_TRUE(run.exited && run.exit_code == 0) << run.output;
    // The exit code alone is not enough: a googletest run whose filter matches nothing, or whose
    // test is skipped, also exits with 0.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(Entries(mount_point.path()), 0u) << "the tmpfs stayed in its namespace";
    return;
  }
  Bench b;
  // Only the temporary files go to the tmpfs; the target directory stays on the ordinary file
  // system. The 128k are 131072 bytes, so one chunk of 102400 may fit but two cannot.
  RootedFileSystem recv_fs(b.recv_root, small);
  const std::string content = RandomBytes(1 << 20);  // eight times the file system
  WriteFile(b.send_root + "/f.bin", content);
  ::testing::internal::CaptureStdout();
  auto sent = std::async(std::launch::async, [&] {
    return RunSender(Context::Background(), b.pipe.sender(), "f.bin", *b.send_fs, [&] { b.pipe.Cancel(); }, nullptr,
                     30s);
  });
  (void)RunReceiver(Context::Background(), b.pipe.receiver(), "", recv_fs, [&] { b.pipe.Cancel(); }, nullptr, 30s);
  b.pipe.CloseAll();
  (void)sent.get();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.Final(), Rx::FAIL);
  // A receiver that took the failed write for a mere mismatch would have restarted and shown more
  // INITs.
  EXPECT_EQ(b.Inits(), 1u) << "the file was asked for again";
  EXPECT_NE(out.find("Failed to write temp file:  write "), std::string::npos) << out;
  EXPECT_NE(out.find("No space left on device (errno 28)"), std::string::npos) << out;
  // How many chunks the sender had put on the stream by then is its own pace
  // (it streams the whole file after the request, whatever the receiver
  // does), so it says nothing of the receiver: the one request and the FAIL
  // above are what show that the receiver gave up at once.
  EXPECT_EQ(Entries(small), 0u);
}

// Temporaries carry a recognisable name with their creator's process id;
// those of processes that are gone are removed, every other file stays.
TEST(Transfer, StaleTemporariesOfEndedProcessesAreRemoved) {
  TempDir dir;
  RootedFileSystem fs(dir.path(), dir.path());
  // The temporary of this running process has to survive the cleanup below.
  auto made = fs.CreateTemp();
  ASSERT_TRUE(made) << made.error().what();
  const std::string ours = std::filesystem::path((*made)->Name()).filename().string();
  EXPECT_TRUE(ours.starts_with(fmt::format("{}{}-", kTempPrefix, ::getpid()))) << ours;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs no exit handlers and flushes no output buffers
  // copied from the test process.
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: no process has that id now
  const std::string stale = fmt::format("{}{}-123456", kTempPrefix, child);
  WriteFile(dir / stale, "left by a killed transfer");
  // Near misses that must stay: digits without the prefix, the prefix with no process id behind
  // it, and the ended child's id without the "-" and digits that complete a name.
  for (const std::string& other : {std::string("123456"), std::string(kTempPrefix) + "x-1",
                                   std::string(kTempPrefix) + std::to_string(child), std::string("keep.txt")}) {
    WriteFile(dir / other, "");
  }
  // The result holds full paths, and exactly one.
  EXPECT_EQ(fs.RemoveStaleTemporaries(), std::vector<std::string>{dir / stale});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  // Directory order is unspecified and the process ids vary from run to run, so both lists are
  // sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {"123456", std::string(kTempPrefix) + "x-1",
                                   std::string(kTempPrefix) + std::to_string(child), "keep.txt", ours};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace tarvo::lacework
