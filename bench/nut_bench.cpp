// One production tick of the "nut" kind (the client's listVars of ups1 over
// its kept connection to Debian's upsd with dummy-ups) beside a bare client
// that writes "LIST VAR ups1" and reads up to "END LIST VAR ups1" on a kept
// connection of its own to the same upsd, in the same run. Both are warmed
// up untimed and take turns at going first.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "corelib/core/context.h"
#include "internal/nut/client.h"
#include "testing/nut/nut_server.h"

namespace {

using namespace std::chrono_literals;
using tarvo::Context;

// Debian's upsd writes a reply line by line, so each reply waits on the
// reader's delayed acknowledgement (about 45 ms a tick here, for both
// clients): a few ticks a round give the ratio.
constexpr int kTicksPerRound = 20;

// The bare reader: one blocking socket, a write, and reads until the footer.
class BareClient {
 public:
  explicit BareClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~BareClient() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // The bytes of one reply, or 0 when it failed.
  std::size_t Tick() {
    static const std::string kCommand = "LIST VAR ups1\n";
    static const std::string kFooter = "END LIST VAR ups1\n";
    if (!ok_ || ::send(fd_, kCommand.data(), kCommand.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kCommand.size())) {
      return 0;
    }
    reply_.clear();
    char chunk[4096];
    while (!reply_.ends_with(kFooter)) {
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        return 0;
      }
      reply_.append(chunk, static_cast<std::size_t>(n));
    }
    return reply_.size();
  }

 private:
  int fd_;
  bool ok_ = false;
  std::string reply_;
};

// Seconds per tick over one round.
double Round(bool production, tarvo::nut::Client& client, BareClient& bare) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTicksPerRound; ++i) {
    if (production) {
      auto vars = client.listVars(Context::Background(), "ups1");
      if (!vars || vars->empty()) {
        return 0;
      }
      benchmark::DoNotOptimize(vars);
    } else if (bare.Tick() == 0) {
      return 0;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count() / kTicksPerRound;
}

void BM_NutTickBesideBareClient(benchmark::State& state) {
  auto server = tarvo::testing::NutServer::Start();
  if (!server) {
    state.SkipWithError(server.error().what().c_str());
    return;
  }
  tarvo::nut::Client client({.host = "127.0.0.1", .port = (*server)->port(), .useAuth = false, .creds = nullptr,
                                    .timeout = 5s});
  BareClient bare((*server)->port());
  (void)Round(true, client, bare);  // warm-up, untimed
  (void)Round(false, client, bare);
  double tick = 0;
  double bare_tick = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      const bool production_first = turn % 2 == 0;
      const double first = Round(production_first, client, bare);
      const double second = Round(!production_first, client, bare);
      tick += production_first ? first : second;
      bare_tick += production_first ? second : first;
      ++rounds;
    }
  }
  tick /= rounds;
  bare_tick /= rounds;
  state.counters["nut_tick_us"] = tick * 1e6;
  state.counters["bare_tick_us"] = bare_tick * 1e6;
  state.counters["nut_tick_to_bare_ratio"] = bare_tick > 0 ? tick / bare_tick : 0;
}
BENCHMARK(BM_NutTickBesideBareClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
