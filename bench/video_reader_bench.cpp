// The video pipeline's stream reader: RTP packets per second it forwards
// from loopback UDP into a track, beside gst-launch-1.0 reading the same
// stream with "udpsrc ! fakesink", in one run.
//
// The same burst of packets goes to each reader's port as fast as one
// sender can write it; a reader that cannot keep up loses packets in its
// socket's receive queue, which the kernel counts (/proc/net/udp "drops").
// Each reader's rate is the packets it took over the burst's duration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "corelib-shared/logging/logging.h"
#include "internal/components/int/video/gst/gst.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::video::gst {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPackets = 100000;
constexpr std::size_t kPayload = 1200;

class CountingTrack final : public RTPWriter {
 public:
  Status WriteRTP(std::string_view) override {
    ++count;
    return Ok();
  }
  std::atomic<std::uint64_t> count{0};
};

// The drops of the UDP socket bound to 127.0.0.1:port; none when there is
// no such socket.
std::optional<std::uint64_t> Drops(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) {
      f.push_back(w);
    }
    if (f.size() >= 13 && f[1] == local) {
      return std::stoull(f[12]);
    }
  }
  return std::nullopt;
}

bool WaitBound(int port) {
  for (int i = 0; i < 500; ++i) {
    if (Drops(port)) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The port a pipeline's process sends to, from its command line.
int PipelinePort(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream words(cmdline);
  for (std::string word; std::getline(words, word, '\0');) {
    if (word.starts_with("port=")) {
      return std::stoi(word.substr(5));
    }
  }
  return 0;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sends the burst to the port; gives its duration in seconds.
double Burst(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string packet(12 + kPayload, 'x');
  packet[0] = static_cast<char>(0x80);
  packet[1] = 96;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPackets; ++i) {
    const auto seq = static_cast<std::uint16_t>(i);
    const auto ts = static_cast<std::uint32_t>(i / 3 * 3000);
    packet[2] = static_cast<char>(seq >> 8);
    packet[3] = static_cast<char>(seq & 0xff);
    for (int b = 0; b < 4; ++b) {
      packet[4 + b] = static_cast<char>((ts >> (24 - 8 * b)) & 0xff);
    }
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  return seconds;
}

void BM_VideoReaderForwarding(benchmark::State& state) {
  double reader_pps = 0;
  double gst_pps = 0;
  for (auto _ : state) {
    // The reader of a pipeline whose own process sends nothing.
    auto track = std::make_shared<CountingTrack>();
    auto messages = std::make_shared<core::Channel<StreamStatus>>(0);
    Pipeline pipeline({track}, "-q videotestsrc is-live=true ! fakesink fakesrc num-buffers=0", logging::Nop(),
                      messages, nullptr);
    if (!pipeline.Start()) {
      state.SkipWithError("the pipeline did not start");
      return;
    }
    const int port = PipelinePort(pipeline.Pid());
    const auto drops_before = Drops(port);
    if (port == 0 || !drops_before) {
      state.SkipWithError("no reader port");
      return;
    }
    const double reader_s = Burst(port);
    std::this_thread::sleep_for(500ms);  // the queue drains
    const auto reader_drops = Drops(port).value_or(0) - *drops_before;
    reader_pps += static_cast<double>(kPackets - reader_drops) / reader_s;
    state.counters["reader_written_packets"] = static_cast<double>(track->count.load());
    pipeline.Stop();

    // gst-launch-1.0 reading the same burst.
    const int gst_port = FreePort();
    auto gst = process::Process::Start(
        {.Argv = {"gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(gst_port), "!",
                  "fakesink"}});
    if (!gst || !WaitBound(gst_port)) {
      state.SkipWithError("gst-launch-1.0 did not bind its port");
      return;
    }
    const auto gst_before = Drops(gst_port).value_or(0);
    const double gst_s = Burst(gst_port);
    std::this_thread::sleep_for(500ms);
    const auto gst_drops = Drops(gst_port).value_or(0) - gst_before;
    gst_pps += static_cast<double>(kPackets - gst_drops) / gst_s;
    (void)(*gst)->Signal(SIGKILL);
    (*gst)->Wait();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["reader_packets_per_s"] = reader_pps / n;
  state.counters["gst_udpsrc_fakesink_packets_per_s"] = gst_pps / n;
  state.counters["reader_to_gst_ratio"] = reader_pps / gst_pps;
}
BENCHMARK(BM_VideoReaderForwarding)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::kinds::video::gst
