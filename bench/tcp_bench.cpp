// The "tcp" kind's decoders beside a bare read of the same bytes, in one
// run from one loopback client: 10 MB of HCBF frames, then 10 MB of JSON
// values, written into a started component whose every topic has one
// counting subscriber (each message asked for its JSON form, as a sender
// would), beside a loop that reads the same bytes from a loopback socket
// into a byte counter. The ratios are the component's time over the bare
// read's. What limits them: every frame or value becomes a telemetry
// message (a JSON record, its canonical encoding at the subscriber), and a
// JSON value is cut by the framer and parsed whole before it is published;
// the bare loop only copies bytes.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/encoding_router.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/tcp/component.h"
#include "internal/shared/embedded-types/init.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

constexpr std::size_t kBytes = 10'000'000;

// Subscribes to every advertised topic at once and counts what is emitted.
class CountingAdvertiser final : public types::TelemetryAdvertiser {
 public:
  ~CountingAdvertiser() override { Stop(); }

  types::TelemetryEndpointPtr AdvertiseTopic(const Context&, const std::string& topic,
                                             types::OnSubscribeCallback on_subscribe,
                                             std::vector<types::TelemetryAdvertisementOption>) override {
    const core::MutexLock lock(mu_);
    subscriptions_.emplace_back([this, on_subscribe, topic] {
      types::TarvoURI uri;
      uri.Path.Topic = topic;
      on_subscribe(subscription_, uri, [this](types::TelemetryMessagePtr message) {
        auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
        benchmark::DoNotOptimize(bytes);
        counted.fetch_add(1, std::memory_order_release);
        return types::EmissionResult{};
      });
    });
    return std::make_shared<Endpoint>(topic);
  }
  std::vector<types::TelemetryEndpointPtr> AdvertisedTopics() override { return {}; }

  void Stop() {
    end_();
    const core::MutexLock lock(mu_);
    for (auto& t : subscriptions_) t.join();
    subscriptions_.clear();
  }

  std::atomic<std::int64_t> counted{0};

 private:
  struct Endpoint final : types::TelemetryEndpoint {
    explicit Endpoint(std::string t) : topic(std::move(t)) {}
    std::shared_ptr<types::ComponentName> Component() override { return nullptr; }
    std::string JSONSchema() override { return ""; }
    std::string Topic() override { return topic; }
    std::string topic;
  };

  std::pair<Context, CancelFunc> made_ = WithCancel(Context::Background());
  Context subscription_ = made_.first;
  CancelFunc end_ = made_.second;
  core::Mutex mu_;
  std::vector<std::thread> subscriptions_ TARVO_GUARDED_BY(mu_);
};

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bare side: one connection's bytes read into a counter until all came.
double BareRead(const std::string& bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener);
    return 0;
  }
  const int client = Dial(ntohs(a.sin_port));
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] { (void)WriteAll(client, bytes); });
  std::size_t total = 0;
  std::vector<char> buffer(65536);
  while (total < bytes.size()) {
    const ssize_t n = ::read(server, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    benchmark::DoNotOptimize(buffer.data());
  }
  const double took = Seconds(start);
  writer.join();
  ::close(client);
  ::close(server);
  return total == bytes.size() ? took : 0;
}

// The component's side: the stream through a started "tcp" component of the
// type, after one untimed message of warm-up has shown the subscription
// there; the time until every one of `messages` has been counted.
double Decoded(const std::string& type, const std::string& warmup, const std::string& bytes, std::int64_t messages) {
  auto [ctx, cancel, router] = bench::NewComponentBenchContext("tcp");
  auto advertiser = std::make_shared<CountingAdvertiser>();
  registry::Register(ctx, std::shared_ptr<types::TelemetryAdvertiser>(advertiser));
  auto config = std::make_shared<types::ComponentConfig>();
  config->ID = "tcp";
  config->Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"address", "127.0.0.1:0"}, {"type", type}});
  registry::Register(ctx, config);
  auto component = std::make_shared<kinds::tcp::Tcp>(ctx);
  embedded_types::InitEmbeddedTypes(*component, ctx);
  std::thread run([&, c = ctx] { (void)component->Run(c); });
  while (component->Address().empty()) std::this_thread::sleep_for(1ms);
  const std::string address = component->Address();
  const int client = Dial(std::stoi(address.substr(address.rfind(':') + 1)));

  double took = 0;
  bool warm = false;
  for (int i = 0; i < 1000 && !warm && client >= 0; ++i) {
    (void)WriteAll(client, warmup);
    for (int j = 0; j < 20 && !(warm = advertiser->counted.load() > 0); ++j) std::this_thread::sleep_for(1ms);
  }
  if (warm) {
    std::this_thread::sleep_for(50ms);  // the warm-up's tail, untimed
    const std::int64_t before = advertiser->counted.load();
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { (void)WriteAll(client, bytes); });
    while (advertiser->counted.load(std::memory_order_acquire) < before + messages && Seconds(start) < 120) {
      std::this_thread::sleep_for(100us);
    }
    took = advertiser->counted.load() >= before + messages ? Seconds(start) : 0;
    writer.join();
  }
  if (client >= 0) ::close(client);
  cancel();
  run.join();
  embedded_types::StopEmbeddedTypes(*component);
  advertiser->Stop();
  return took;
}

void BM_TcpDecodersBesideBareRead(benchmark::State& state) {
  const std::string frame = {'\xFE', '\x05', '\x07', '\x80', '\x00', '\x00', '\x80', '\x3F',
                             '\xFF', '\xFF', '\xFF', '\xFF', '\xFF'};
  std::string hcbf;
  while (hcbf.size() + frame.size() <= kBytes) hcbf += frame;
  const auto frames = static_cast<std::int64_t>(hcbf.size() / frame.size());
  const std::string value = R"({"temperature":21.5,"state":"ok","flags":[1,2,3]} )";
  std::string json;
  while (json.size() + value.size() <= kBytes) json += value;
  const auto values = static_cast<std::int64_t>(json.size() / value.size());

  double hcbf_s = 0, hcbf_bare_s = 0, json_s = 0, json_bare_s = 0;
  for (auto _ : state) {
    hcbf_bare_s = BareRead(hcbf);
    hcbf_s = Decoded("HCBF", frame, hcbf, frames);
    json_bare_s = BareRead(json);
    json_s = Decoded("JSON", value, json, values);
  }
  if (hcbf_s == 0 || json_s == 0 || hcbf_bare_s == 0 || json_bare_s == 0) {
    state.SkipWithError("a side did not get through its bytes");
    return;
  }
  state.counters["hcbf_decode_ms"] = hcbf_s * 1e3;
  state.counters["json_decode_ms"] = json_s * 1e3;
  state.counters["hcbf_bare_read_ms"] = hcbf_bare_s * 1e3;
  state.counters["json_bare_read_ms"] = json_bare_s * 1e3;
  state.counters["hcbf_frames_per_s"] = static_cast<double>(frames) / hcbf_s;
  state.counters["json_values_per_s"] = static_cast<double>(values) / json_s;
  state.counters["hcbf_decode_to_bare_read_ratio"] = hcbf_s / hcbf_bare_s;
  state.counters["json_decode_to_bare_read_ratio"] = json_s / json_bare_s;
}
BENCHMARK(BM_TcpDecodersBesideBareRead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
