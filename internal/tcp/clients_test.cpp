/*
 * Exercises ClientTable over real loopback TCP connections. A test dials the device's end, hands
 * the accepted end to the table, and then judges the table by what the device's end reads, by its
 * size and by the log lines captured. Reads on the device's end carry a deadline, so a lost
 * message or a connection left open fails the test and does not hang it. The order of steps
 * matters: clients are added, broken or removed before the send or refusal whose outcome is
 * checked.
 */
#include "internal/tcp/clients.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/devio/net.h"

namespace tarvo::tcp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Loopback connections: the device's end (dialled) and the agent's end
// (accepted), which goes into the table.
class Loopback {
 public:
  Loopback() : listener_(std::move(devio::ListenTCP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4).value())) {}

  struct Pair {
    std::unique_ptr<devio::Stream> device;
    std::unique_ptr<devio::Stream> agent;
  };
  // Dialling first works on one thread because the listening socket completes the handshake before
  // Accept is called. The pairs match up because one connection is made at a time, so the one
  // accepted is the one just dialled.
  Pair Connect() {
    auto device = devio::DialTCP(Context::Background(), listener_->Address(), devio::Family::kIPv4, 5s);
    EXPECT_TRUE(device);
    auto accepted = listener_->Accept();
    EXPECT_TRUE(accepted);
    return {std::move(*device), std::move(accepted->stream)};
  }

 private:
  std::unique_ptr<devio::Listener> listener_;
};

// Loops because TCP may deliver one message in several pieces. One deadline covers the whole loop,
// and an error or timeout ends it early; the result is then cut to the bytes received, so a caller
// sees a short string and not padding zeros.
std::string ReadExactly(devio::Stream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t at = 0;
  s.SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  while (at < n) {
    auto got = s.Read(std::span<char>(out.data() + at, n - at));
    if (!got) break;
    at += *got;
  }
  out.resize(at);
  return out;
}

struct ClientLog {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // The level is the lowest used here so that debug lines are captured too; the refusal test
  // counts one.
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  std::vector<std::string> levels_of(std::string_view msg) const {
    std::vector<std::string> r;
    for (const auto& line : out->lines()) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) r.push_back(j["level"]);
    }
    return r;
  }
};

TEST(TcpClients, ControlKeepsFailedClientsUnlessAllFailAndBroadcastTheOpposite) {
  Loopback net;
  // The same steps run in both modes, with a new table and log for each round so that sizes and
  // line counts start from nothing.
  for (bool control : {true, false}) {
    SCOPED_TRACE(control ? "control" : "broadcast");
    ClientLog logged;
    ClientTable table(logged.log);
    auto send = [&](std::string_view bytes) { return control ? table.Control(bytes) : table.Broadcast(bytes); };
    auto none = send("x");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "no clients connected");

    auto healthy = net.Connect();
    auto broken = net.Connect();
    auto good = table.Add(std::move(healthy.agent));
    auto bad = table.Add(std::move(broken.agent));
    ASSERT_TRUE(good && bad);
    // Closed through the handle that Add returned, without Remove, so the table has to cope with
    // the failure while sending.
    bad->Close();  // its writes now fail
    // The sv suffix keeps the trailing NUL, giving 7 bytes; as a plain C string the text would end
    // after 6.
    auto some = send("he\nllo\0"sv);
    EXPECT_TRUE(some.ok);
    EXPECT_EQ(ReadExactly(*healthy.device, 7), "he\nllo\0"sv) << "the bytes as given, no framing";
    // One write of two failed: Control still holds both clients, while Broadcast has dropped the
    // failed one.
    EXPECT_EQ(table.size(), control ? 2u : 1u);

    if (!control) {
      // Broadcast: with every client failing nothing is removed.
      good->Close();
      auto all = send("y");
      EXPECT_FALSE(all.ok);
      EXPECT_EQ(all.message, "no healthy clients");
      EXPECT_EQ(table.size(), 1u);
      continue;
    }
    good->Close();
    auto all = send("y");
    EXPECT_FALSE(all.ok);
    EXPECT_EQ(all.message, "error sending message to connected client; no healthy encoders");
    EXPECT_EQ(table.size(), 0u);
    // Two lines for two clients also shows that the earlier partial failure logged no removal.
    EXPECT_EQ(logged.levels_of("removed encoder in error state with remote address").size(), 2u);
  }
}

TEST(TcpClients, ConnectionsPastTheLimitAreClosedAndLoggedOncePerEpisode) {
  Loopback net;
  ClientLog logged;
  ClientTable table(logged.log, 2);
  auto a = net.Connect();
  auto b = net.Connect();
  auto first = table.Add(std::move(a.agent));
  // The second handle is discarded at once; the size of 1 after the removal below shows that the
  // table keeps the client itself.
  ASSERT_TRUE(first && table.Add(std::move(b.agent)));
  std::vector<Loopback::Pair> refused;
  for (int i = 0; i < 2; ++i) {
    refused.push_back(net.Connect());
    EXPECT_EQ(table.Add(std::move(refused.back().agent)), nullptr);
    std::uint8_t byte;
    refused.back().device->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    auto read = refused.back().device->Read(std::span<std::uint8_t>(&byte, 1));
    ASSERT_FALSE(read);
    // End of stream, and not a timeout, proves that the table closed the refused connection.
    EXPECT_TRUE(read.error().is(devio::ErrEndOfStream)) << read.error().what();
  }
  table.Remove(first);  // a client leaves: the next refusal is news again
  EXPECT_EQ(table.size(), 1u);
  auto c = net.Connect();
  ASSERT_TRUE(table.Add(std::move(c.agent)));
  auto d = net.Connect();
  EXPECT_EQ(table.Add(std::move(d.agent)), nullptr);
  // Three refusals: the first warns, the second belongs to the same episode and is debug, and the
  // third follows a removal and a refill, so it warns again.
  EXPECT_EQ(logged.levels_of("too many TCP clients; connection refused"),
            (std::vector<std::string>{"warn", "debug", "warn"}));
}

TEST(TcpClients, WritesFromSeveralTasksNeverInterleave) {
  Loopback net;
  ClientTable table(logging::Nop());
  auto pair = net.Connect();
  auto client = table.Add(std::move(pair.agent));
  ASSERT_TRUE(client);
  constexpr int kWriters = 4, kMessages = 50;
  constexpr std::size_t kSize = 64 * 1024;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string message(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(client->Encode(message));
    });
  }
  // Reads before joining: 4 * 50 * 65536 = 13107200 bytes can fill the socket buffers, and blocked
  // writers would never finish if this thread waited for them first.
  const std::string all = ReadExactly(*pair.device, kWriters * kMessages * kSize);
  for (auto& t : writers) t.join();
  ASSERT_EQ(all.size(), kWriters * kMessages * kSize);
  // A writer repeats one letter, so a 64 KiB block holding two letters means that two messages
  // were mixed.
  for (std::size_t at = 0; at < all.size(); at += kSize) {
    const std::string_view message(all.data() + at, kSize);
    ASSERT_EQ(message.find_first_not_of(message[0]), std::string_view::npos) << "message at " << at << " is mixed";
  }
}

}  // namespace
}  // namespace tarvo::tcp
