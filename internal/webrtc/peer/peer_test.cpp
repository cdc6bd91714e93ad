#include "internal/webrtc/peer/peer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "testing/support/child_agent.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::webrtc {
namespace {

using tarvo::testing::Eventually;

constexpr std::chrono::seconds kWait{30};

class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (offset_ == data_.size()) {
      return Fail(ErrEndOfStream);
    }
    n = std::min(n, data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buf);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Takes at most `step` bytes per write; fails once `fail_after` bytes are in.
class StepWriter final : public Writer {
 public:
  StepWriter(std::size_t step, std::size_t fail_after) : step_(step), fail_after_(fail_after) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    ++calls;
    if (written.size() >= fail_after_) {
      return Fail("disk full");
    }
    const std::size_t n = std::min(step_, bytes.size());
    written.append(bytes.substr(0, n));
    return n;
  }
  std::string written;
  int calls = 0;

 private:
  std::size_t step_;
  std::size_t fail_after_;
};

struct Connected {
  std::unique_ptr<Peer> offerer;
  std::unique_ptr<Peer> answerer;
  std::shared_ptr<DataChannel> out;
  std::shared_ptr<DataChannel> in;
};

// Two peers that exchange their descriptions and candidate lists whole, as
// a service call would carry them, with one pre-negotiated channel.
void Connect(Connected& c) {
  UseLoopbackOnlyForTests(true);
  auto offerer = NewPeer({});
  auto answerer = NewPeer({});
  ASSERT_TRUE(offerer && answerer);
  c.offerer = std::move(*offerer);
  c.answerer = std::move(*answerer);
  auto out = c.offerer->Connection().CreateDataChannel("pipe", {.Negotiated = true, .ID = 0});
  auto in = c.answerer->Connection().CreateDataChannel("pipe", {.Negotiated = true, .ID = 0});
  ASSERT_TRUE(out && in);
  c.out = *out;
  c.in = *in;

  auto gathered = std::async(std::launch::async, [&] { return c.offerer->GatherCandidates(Context::Background()); });
  ASSERT_TRUE(c.offerer->CreateAndRegisterOffer());
  ASSERT_EQ(gathered.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(gathered.get());
  const auto offer = c.offerer->Connection().LocalDescription();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(c.offerer->Candidates().empty());
  for (const auto& candidate : c.offerer->Candidates()) {
    EXPECT_NE(candidate.Candidate.find("127.0.0.1"), std::string::npos) << candidate.Candidate;
  }

  // The answering side starts gathering after its description is set: the
  // candidates reported before still count.
  ASSERT_TRUE(c.answerer->CreateAndRegisterAnswer(*offer));
  ASSERT_TRUE(c.answerer->GatherCandidates(Context::Background()));
  ASSERT_FALSE(c.answerer->Candidates().empty());
  const auto answer = c.answerer->Connection().LocalDescription();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(c.offerer->Connection().SetRemoteDescription(*answer));
  for (const auto& candidate : c.answerer->Candidates()) {
    EXPECT_TRUE(c.offerer->Connection().AddICECandidate(candidate.Candidate, candidate.SDPMLineIndex));
  }
  ASSERT_TRUE(Eventually(
      [&] { return c.out->ReadyState() == DataChannelState::kOpen && c.in->ReadyState() == DataChannelState::kOpen; },
      kWait));
}

TEST(Peer, ReaderGoesOutInMessagesOf32KiBAndEndsWithTheStream) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  core::Mutex mu;
  std::vector<std::size_t> sizes;
  std::string received;
  c.in->OnMessage([&](const DataChannelMessage& m) {
    core::MutexLock lock(mu);
    sizes.push_back(m.Data.size());
    received += m.Data;
  });
  std::string data(70000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i % 253);
  }
  BytesReader reader(data);
  auto status = ReaderToDataChannel(Context::Background(), reader, *c.out);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(ErrEndOfStream));
  ASSERT_TRUE(Eventually(
      [&] {
        core::MutexLock lock(mu);
        return received.size() == data.size();
      },
      kWait));
  core::MutexLock lock(mu);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 4464}));
  EXPECT_EQ(received, data);
}

TEST(Peer, AClosedChannelEndsTheCopyWithSuccess) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  c.out->Close();
  ASSERT_TRUE(Eventually([&] { return c.out->ReadyState() != DataChannelState::kOpen; }, kWait));
  BytesReader reader(std::string(1000, 'x'));
  EXPECT_TRUE(ReaderToDataChannel(Context::Background(), reader, *c.out));
}

// Yields nothing for `empty` reads, then each piece in turn, then the end
// of the stream; a bound on the reads it takes stops a copy that spins.
class Sparse final : public Reader {
 public:
  Sparse(std::size_t empty, std::vector<std::string> pieces) : empty_(empty), pieces_(std::move(pieces)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (++calls > kMaxCalls) {
      return Fail("the copy spun");
    }
    if (empty_ > 0) {
      --empty_;
      return std::size_t{0};
    }
    if (next_ == pieces_.size()) {
      return Fail(ErrEndOfStream);
    }
    const std::string& piece = pieces_[next_++];
    n = std::min(n, piece.size());
    std::copy_n(piece.data(), n, buf);
    return n;
  }
  static constexpr int kMaxCalls = 100000;
  int calls = 0;

 private:
  std::size_t empty_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// A reader that yields no bytes (and no failure) now and then: the copy
// waits between such reads instead of spinning, goes on once bytes come,
// ends with the caller's context, and gives up on a reader that never
// yields anything.
TEST(Peer, ZeroByteReadsNeitherSpinNorLoseTheStream) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  core::Mutex mu;
  std::string received;
  c.in->OnMessage([&](const DataChannelMessage& m) {
    core::MutexLock lock(mu);
    received += m.Data;
  });

  {
    SCOPED_TRACE("a few empty reads, then bytes");
    Sparse reader(5, {"hello ", "world"});
    const auto started = std::chrono::steady_clock::now();
    const auto status = ReaderToDataChannel(Context::Background(), reader, *c.out);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(ErrEndOfStream)) << status.error().what();
    EXPECT_EQ(reader.calls, 8);
    // The copy paused between the empty reads.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
    EXPECT_TRUE(Eventually(
        [&] {
          core::MutexLock lock(mu);
          return received == "hello world";
        },
        kWait));
  }
  {
    SCOPED_TRACE("the context ends while the reader yields nothing");
    Sparse reader(Sparse::kMaxCalls, {});
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    const auto status = ReaderToDataChannel(ctx, reader, *c.out);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(core::ErrDeadlineExceeded)) << status.error().what();
    EXPECT_LT(reader.calls, 1000);
    cancel();
  }
  {
    SCOPED_TRACE("a reader that never yields anything");
    Sparse reader(Sparse::kMaxCalls, {});
    const auto status = ReaderToDataChannel(Context::Background(), reader, *c.out);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(ErrNoProgress)) << status.error().what();
    EXPECT_LT(reader.calls, 1000);
  }
}

TEST(Peer, ALargeReaderStaysWithinTheBufferBound) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  core::Mutex mu;
  std::size_t received = 0;
  c.in->OnMessage([&](const DataChannelMessage& m) {
    core::MutexLock lock(mu);
    received += m.Data.size();
  });
  // Samples the buffered amount while the copy runs.
  class Sampling final : public Reader {
   public:
    Sampling(DataChannel& channel, std::size_t total) : channel_(channel), total_(total) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      peak = std::max(peak, channel_.BufferedAmount());
      if (offset_ == total_) {
        return Fail(ErrEndOfStream);
      }
      n = std::min(n, total_ - offset_);
      std::fill_n(buf, n, 'z');
      offset_ += n;
      return n;
    }
    std::uint64_t peak = 0;

   private:
    DataChannel& channel_;
    std::size_t total_;
    std::size_t offset_ = 0;
  } reader(*c.out, 8 * 1024 * 1024);
  EXPECT_TRUE(ReaderToDataChannel(Context::Background(), reader, *c.out).error().is(ErrEndOfStream));
  EXPECT_LE(reader.peak, 512u * 1024 + 32768);
  EXPECT_TRUE(Eventually(
      [&] {
        core::MutexLock lock(mu);
        return received == 8u * 1024 * 1024;
      },
      kWait));
}

// Every pair of peers gives back its threads and sockets once both are
// gone: a connection that outlived its user kept its whole stack (threads of
// the ICE agent and the stack, UDP sockets) until the process ran out of
// descriptors.
TEST(Peer, ClosedPeersGiveBackTheirThreadsAndSockets) {
  const auto run_pair = [] {
    Connected c;
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    std::promise<std::string> got;
    c.in->OnMessage([&](const DataChannelMessage& m) { got.set_value(m.Data); });
    ASSERT_TRUE(c.out->Send("ping"));
    auto message = got.get_future();
    ASSERT_EQ(message.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(message.get(), "ping");
    c.in->OnMessage(nullptr);
    c.offerer->Connection().Close();
    c.answerer->Connection().Close();
  };
  // The first pair makes the stack's process-wide parts (its registry, its
  // shared threads); those stay and are part of the baseline.
  ASSERT_NO_FATAL_FAILURE(run_pair());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(run_pair());
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST(Peer, GatheringCutShortKeepsTheEarlierCandidates) {
  UseLoopbackOnlyForTests(true);
  auto peer = NewPeer({});
  ASSERT_TRUE(peer);
  // Nothing to gather before a description: the context ends first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto status = (*peer)->GatherCandidates(ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(core::ErrDeadlineExceeded));
  EXPECT_TRUE((*peer)->Candidates().empty());
  cancel();
}

TEST(Peer, DataChannelToWriterWritesWholeMessages) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t step;
    std::size_t fail_after;
    bool ok;
    int calls;
  } cases[] = {
      {"empty message", "", 10, 100, true, 0},
      {"one write", "hello", 10, 100, true, 1},
      {"short writes", "hello world", 3, 100, true, 4},
      {"failing writer", "hello world", 3, 6, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepWriter writer(c.step, c.fail_after);
    const auto status = DataChannelToWriter(writer, {.IsString = false, .Data = c.data});
    EXPECT_EQ(status.has_value(), c.ok);
    EXPECT_EQ(writer.calls, c.calls);
    if (c.ok) {
      EXPECT_EQ(writer.written, c.data);
    }
  }
}

// Threads that spin until the object goes, at most for three minutes.
class CpuHog {
 public:
  explicit CpuHog(int threads) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, until] {
        while (!done_ && std::chrono::steady_clock::now() < until) {
        }
      });
    }
  }
  ~CpuHog() { done_ = true; }  // the threads are joined after this

 private:
  std::atomic<bool> done_{false};
  std::vector<std::jthread> threads_;
};

// A program that ends right after its WebRTC sessions have stopped, while
// the stack's pool threads that made the sessions' DTLS calls are still
// ending (the pool ends each about half a second after its last task):
// each round's child process runs two sessions, closes them and ends at one
// moment of that half second, with a CPU hog beside it. Each ends with
// status 0 and no sanitizer report (a pool thread ending under OpenSSL's
// clean-up at exit crashed it or left its error queue to the leak check).
TEST(PeerExit, AProgramEndingAsTheStacksThreadsEndExitsCleanly) {
  tarvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/tmp");
  CpuHog hog(2);
  for (const int end_after_ms : {350, 400, 425, 450, 475, 500, 550}) {
    SCOPED_TRACE(end_after_ms);
    const std::string log = dir.path() + "/child-" + std::to_string(end_after_ms) + ".log";
    tarvo::testing::ChildAgent child("PeerExit.DISABLED_SessionsThenEnd", dir.path(),
                                     {{"TARVO_END_AFTER_MS", std::to_string(end_after_ms)}}, log);
    ASSERT_TRUE(child.started());
    const auto status = child.WaitExit(std::chrono::seconds(120));
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << text.str();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text.str();
    EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("[  PASSED  ] 1 test."), std::string::npos) << text.str();
  }
}

// The child of the case above: two sessions that carry messages, closed,
// then the program ends TARVO_END_AFTER_MS later.
TEST(PeerExit, DISABLED_SessionsThenEnd) {
  const char* end_after = std::getenv("TARVO_END_AFTER_MS");
  ASSERT_NE(end_after, nullptr);
  for (int session = 0; session < 2; ++session) {
    Connected c;
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    constexpr int kMessages = 100;
    std::atomic<int> received{0};
    c.in->OnMessage([&](const DataChannelMessage&) { ++received; });
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(c.out->Send(std::string(1000, 'x')));
    }
    ASSERT_TRUE(Eventually([&] { return received == kMessages; }, kWait));
    c.in->OnMessage(nullptr);
    c.offerer->Connection().Close();
    c.answerer->Connection().Close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(end_after)));
}

}  // namespace
}  // namespace tarvo::webrtc
