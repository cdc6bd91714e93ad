#include "lacework/transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "lacework/transfer_test_util.h"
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

std::string RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) {
    c = static_cast<char>(rng());
  }
  return out;
}

std::size_t Entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// A sender with its files under "send/" and a receiver writing under "recv/",
// each with a temporary directory of its own, over one pipe.
struct Bench {
  TempDir dir;
  std::string send_root = dir / "send";
  std::string recv_root = dir / "recv";
  std::string send_tmp = dir / "send-tmp";
  std::string recv_tmp = dir / "recv-tmp";
  std::unique_ptr<RootedFileSystem> send_fs;
  std::unique_ptr<RootedFileSystem> recv_fs;
  Pipe pipe;

  Bench() {
    for (const auto& d : {send_root, recv_root, send_tmp, recv_tmp}) {
      std::filesystem::create_directories(d);
    }
    send_fs = std::make_unique<RootedFileSystem>(send_root, send_tmp);
    recv_fs = std::make_unique<RootedFileSystem>(recv_root, recv_tmp);
  }

  struct Outcome {
    PairResult receiver;
    PairResult sender;
  };
  // Runs both sides to their end. Only one side knows the path, as on the
  // protocol's streams: the agent's side.
  Outcome Run(const std::string& path, bool sender_knows_path = true) {
    auto sent = std::async(std::launch::async, [&] {
      return RunSender(Context::Background(), pipe.sender(), sender_knows_path ? path : "", *send_fs,
                       [&] { pipe.Cancel(); }, nullptr, 30s);
    });
    auto received =
        RunReceiver(Context::Background(), pipe.receiver(), sender_knows_path ? "" : path, *recv_fs, [&] { pipe.Cancel(); }, nullptr, 30s);
    pipe.CloseAll();  // the call ends once the receiver has
    return {std::move(received), sent.get()};
  }
  Rx::Status Final() {
    auto statuses = pipe.Statuses();
    return statuses.empty() ? Rx::INIT : statuses.back().status();
  }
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
  const Case cases[] = {
      {0, {{0, -1}}},
      {1, {{0, -1}}},
      {102400, {{0, -1}}},
      {102401, {{0, 102400}, {102400, -1}}},
      {5 << 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bench b;
    const std::string content = RandomBytes(c.size);
    WriteFile(b.send_root + "/f.bin", content);
    auto out = b.Run("f.bin");
    EXPECT_TRUE(out.receiver.upstream) << out.receiver.upstream.error().what();
    EXPECT_TRUE(out.receiver.downstream);
    EXPECT_TRUE(out.sender.upstream) << out.sender.upstream.error().what();
    EXPECT_EQ(b.Final(), Rx::DONE);
    EXPECT_EQ(ReadFile(b.recv_root + "/f.bin"), content);
    EXPECT_EQ(std::filesystem::status(b.recv_root + "/f.bin").permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(Entries(b.recv_tmp), 0u);
    const auto chunks = b.pipe.Chunks();
    for (const auto& chunk : chunks) {
      EXPECT_LE(chunk.data().size(), 102400u);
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
      EXPECT_EQ(chunks.size(), (c.size + 102399) / 102400);
    }
    // The first status asks for the whole file.
    const auto statuses = b.pipe.Statuses();
    ASSERT_FALSE(statuses.empty());
    const auto& first = statuses.front();
    EXPECT_EQ(first.status(), Rx::INIT);
    EXPECT_EQ(first.path(), "");
    ASSERT_EQ(first.chunkstosend_size(), 1);
    EXPECT_EQ(first.chunkstosend(0).from(), 0);
    EXPECT_EQ(first.chunkstosend(0).size(), -1);
  }
}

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
  EXPECT_NE(b.Final(), Rx::DONE);
  EXPECT_EQ(Entries(b.recv_tmp), 0u);
}

// The receiving side alone, against a stream the test scripts.
class ScriptedChunks final : public RxChunkTxStatusStreamer {
 public:
  std::vector<Result<v1::ChunkData>> script;  // then end of stream
  std::function<Status(const Rx&)> on_send = [](const Rx&) { return Ok(); };
  std::optional<Context> block_until;  // Recv after the script waits for this to end
  std::vector<Rx> sent;
  std::mutex mu;

  Result<v1::ChunkData> Recv() override {
    std::unique_lock lock(mu);
    if (next_ < script.size()) {
      return script[next_++];
    }
    lock.unlock();
    if (block_until) {
      block_until->wait();
      return Fail("stream cancelled");
    }
    return Fail(ErrEndOfStream);
  }
  Status Send(const Rx& s) override {
    {
      std::lock_guard lock(mu);
      sent.push_back(s);
    }
    return on_send(s);
  }

 private:
  std::size_t next_ = 0;
};

TEST(Transfer, TheReceiverFailsCleanlyWhenTheStreamEndsOrBreaks) {
  TempDir dir;
  RootedFileSystem fs(dir.path(), dir.path());
  {
    SCOPED_TRACE("end of stream before the file is complete");
    ScriptedChunks stream;
    v1::ChunkData first;
    first.mutable_resource()->set_path("p");
    first.mutable_resource()->set_size(10);
    first.set_from(0);
    first.set_next(5);
    first.set_data("12345");
    stream.script.push_back(first);
    auto out = RunReceiver(Context::Background(), stream, "p", fs, [] {}, nullptr, 5s);
    EXPECT_TRUE(out.downstream);
    ASSERT_FALSE(stream.sent.empty());
    EXPECT_EQ(stream.sent.back().status(), Rx::FAIL);
    EXPECT_EQ(Entries(dir.path()), 0u);
  }
  {
    SCOPED_TRACE("the status stream breaks while chunks are awaited");
    auto [blocked, unblock] = WithCancel(Context::Background());
    ScriptedChunks stream;
    stream.block_until = blocked;
    stream.on_send = [](const Rx&) -> Status { return Fail("broken pipe"); };
    bool cancelled = false;
    auto out = RunReceiver(Context::Background(), stream, "p", fs, [&, &u = unblock] {
      cancelled = true;
      u();
    }, nullptr, 5s);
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
  std::mutex mu;
  Result<Rx> Recv() override {
    auto s = in.receive();
    return s ? Result<Rx>(*s) : Fail(ErrEndOfStream);
  }
  Status Send(const v1::ChunkData& c) override {
    std::lock_guard lock(mu);
    sent.push_back(c);
    return Ok();
  }
};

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
  WriteFile(dir / "empty", "");
  struct Case {
    const char* name;
    std::vector<Rx> statuses;
    std::string error;                                          // empty: none
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;  // {from, next}
  };
  const Case cases[] = {
      {"a large range is split, the last piece not cut",
       {MakeRx(Rx::INIT, "a", {{1000, 150000}})},
       "",
       {{1000, 103400}, {103400, 205800}}},
      {"a range past the end is read short",
       {MakeRx(Rx::INIT, "a", {{200000, 100000}})},
       "",
       {{200000, -1}}},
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
    StopChannel stop(1);
    std::thread feed([&] {
      for (const auto& s : c.statuses) {
        if (!status.send(Context::Background(), s)) {
          return;
        }
      }
      if (!c.error.empty()) {
        return;
      }
      // Once the ranges are served (or a while has passed), the receiver is done.
      tarvo::testing::Eventually([&] {
        std::lock_guard lock(stream.mu);
        return stream.sent.size() >= c.chunks.size();
      });
      (void)status.send(Context::Background(), MakeRx(Rx::DONE, ""));
    });
    auto result = Transmit_chunks(Context::Background(), status, stop, stream, nullptr, fs);
    status.close_discarding();
    feed.join();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().what();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().what(), c.error);
      EXPECT_TRUE(stop.closed());
    }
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
      std::lock_guard lock(stream.mu);
      return !stream.sent.empty();
    });
    status.send(Context::Background(), MakeRx(Rx::DONE, ""));
  });
  ASSERT_TRUE(Transmit_chunks(Context::Background(), status, stop, stream, nullptr, fs));
  feed.join();
  ASSERT_EQ(stream.sent.size(), 1u);
  EXPECT_EQ(stream.sent[0].ByteSizeLong(), stream.sent[0].resource().ByteSizeLong() + 2 + 11);
}

}  // namespace
}  // namespace tarvo::lacework
