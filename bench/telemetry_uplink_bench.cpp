// The telemetry uplink against the platform double on loopback, beside a
// bare gRPC client writing the same wire messages.
//
// Stream: 100,000 messages of 256-byte JSON on one source
// "?dqp=FIFO&ttl=1m&compress=none", from the first hand-over to the sender
// to the double's last receipt; the bare client is handed the same prebuilt
// messages and, inside its timed part, builds each wire message from its
// payload (as the agent must) and writes it on one SendTelemetry stream, one
// unhinted Write each; a batching bare client does the same work as a
// careful writer would, in bursts of 64 (the agent's own burst) whose writes
// but the last carry the buffer hint, so that a burst leaves in a few large
// writes (`agent_to_batching_bare_ratio`). Unary: a persisted source (always sent by unary calls)
// beside bare SendTelemetryMessage calls, each wire message built in the
// timed part too. Figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/int/telemetry-sender/client.h"
#include "internal/components/int/telemetry-sender/message.h"
#include "internal/components/int/telemetry-sender/settings.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
#include "testing/platform_double.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using kinds::telemetry_sender::SenderClient;

constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr const char* kUnary = "/marmalade.v1.TelemetryGateway/SendTelemetryMessage";

// The process's resident peak since the last ResetPeakRss (VmHWM). Not the
// resource usage's maximum: that keeps the peak of every benchmark run
// before this one in the same process (a thread that ends hands its
// process's peak on to it), which hid the agent's growth behind it.
double PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  return 0;
}

// Makes the process's resident peak its resident size now.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// {"data":"aaa..."}: 256 bytes of JSON.
nlohmann::json Payload() { return nlohmann::json{{"data", std::string(256 - 11, 'a')}}; }

types::TelemetryMessagePtr Message(const std::string& source) {
  auto message = types::NewTelemetryMessage(types::NewValuePayload(Payload()));
  message->AddEndpoint(source);
  return message;
}

marmalade::v1::ConfigMessage Config(const std::string& operation, const std::string& source = "") {
  marmalade::v1::ConfigMessage message;
  auto* action = message.add_requestedactions();
  action->set_operation(operation);
  if (!source.empty()) {
    action->add_sources(source);
  }
  return message;
}

double AverageWireSize(const std::vector<marmalade::v1::TelemetryMessage>& received, std::size_t from, std::size_t to) {
  double total = 0;
  for (std::size_t i = from; i < to; ++i) {
    total += static_cast<double>(received[i].ByteSizeLong());
  }
  return to > from ? total / static_cast<double>(to - from) : 0;
}

struct Run {
  double agent_rate = 0;
  double bare_rate = 0;
  double batching_rate = 0;
  double agent_wire = 0;
  double bare_wire = 0;
  double agent_lost = 0;
  double bare_lost = 0;
  double batching_lost = 0;
  double agent_streams = 0;
  double agent_counted_sent = 0;
  double agent_dropped = 0;
  double agent_peak_rss = 0;
  double agent_peak_bytes_per_msg = 0;
};

// Whether n messages have arrived on the method by `until`, looked at every
// millisecond rather than waited for on the double's condition: the double
// wakes every waiter at each message it keeps, and a waiter woken for each
// of 200,000 messages competes with the double's server thread for its lock
// and a processor, in both runs.
bool ReceivedBy(testing::PlatformDouble& platform, std::string_view method, std::size_t n,
                std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (platform.WaitForReceived(method, n, 0ms)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Waits until `expected` messages beyond `already` have arrived on the
// stream method, or none arrived for 5 s; gives how many did and when the
// last one came.
std::pair<std::size_t, std::chrono::steady_clock::time_point> WaitForArrivals(testing::PlatformDouble& platform,
                                                                              std::size_t already,
                                                                              std::size_t expected) {
  auto last = std::chrono::steady_clock::now();
  std::size_t arrived = 0;
  for (;;) {
    if (ReceivedBy(platform, kStream, already + expected, std::chrono::steady_clock::now() + 1s)) {
      return {expected, std::chrono::steady_clock::now()};
    }
    const auto now = std::chrono::steady_clock::now();
    const std::size_t now_arrived = platform.ReceivedMessages(kStream).size() - already;
    if (now_arrived > arrived) {
      arrived = now_arrived;
      last = now;
    } else if (now - last > 5s) {
      return {arrived, last};
    }
  }
}

// The agent's client, subscribed and healthy. A burst of more than the
// memory cache holds by default, in messages or in bytes, gets a cache with
// room for all of it: the bare client holds the whole burst too, and a cache
// at its bound makes room by dropping the oldest messages, which a fair
// comparison must not count as speed.
std::unique_ptr<SenderClient> AgentClient(testing::PlatformDouble& platform, const std::string& dir,
                                          const std::string& source, std::size_t burst = 0) {
  kinds::telemetry_sender::ClientConfig config;
  config.Name = "bench";
  config.UID = "telemetry-sender:bench";
  config.Address = platform.grpc_address();
  config.DefaultSenderConfig = kinds::telemetry_sender::BuiltInSenderConfig();
  config.ConfigStreamTimeout = 60s;
  config.CacheDirectory = dir;
  config.MemoryCache.MaxLength = std::max<std::uint64_t>(config.MemoryCache.MaxLength, burst);
  config.MemoryCache.MaxBytes = std::max<std::uint64_t>(config.MemoryCache.MaxBytes, burst * 2048);
  auto client = std::make_unique<SenderClient>(Context::Background(), logging::Nop(), config);
  (void)client->Start();
  (void)platform.WaitForOpenStreams(kRegister, 1, 10s);
  (void)platform.Push(kRegister, Config("noop"));
  (void)platform.Push(kRegister, Config("subscribe", source));
  for (int i = 0; i < 1000 && !client->StreamOk(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return client;
}

// The message count of the stream run: 100,000 unless
// TARVO_UPLINK_BENCH_MESSAGES says otherwise (for quick looks). A burst the
// sender has not sent yet stays in its memory cache, and every memory cache
// of the process shares one budget (64 MiB, about 120,000 of these
// messages), past which the oldest are dropped: a larger burst would be
// dropped in part while the bare client sends all of it.
std::size_t StreamMessages() {
  const char* text = std::getenv("TARVO_UPLINK_BENCH_MESSAGES");
  const std::size_t n = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return n > 0 ? n : 100'000;
}

// One side's run of the stream benchmark, on a double of its own.
struct StreamRound {
  double seconds = 0;
  std::size_t arrived = 0;
  double wire = 0;
};

// The agent's run: kMessages prebuilt messages handed to a fresh client,
// timed from the first hand-over to the double's last receipt. Also fills
// the agent's own figures of run (streams, counted, peak memory).
StreamRound AgentStreamRound(std::size_t messages_count, Run& run) {
  auto platform = std::move(*testing::PlatformDouble::Start());
  const auto dir = std::filesystem::temp_directory_path() / "tarvo-uplink-bench";
  std::filesystem::create_directories(dir);
  const std::string source = "/bench/data?dqp=FIFO&ttl=1m&compress=none";
  StreamRound round;
  {
    auto client = AgentClient(*platform, dir.string(), source, messages_count);
    std::vector<types::TelemetryMessagePtr> messages;
    messages.reserve(messages_count);
    for (std::size_t i = 0; i < messages_count; ++i) {
      messages.push_back(Message(source));
    }
    // The peak before the agent takes the messages: what it adds above
    // this is its own (and the double's records of what arrived).
    ResetPeakRss();
    const double peak_before = PeakRssMiB();
    const auto start = std::chrono::steady_clock::now();
    for (auto& message : messages) {
      (void)client->Send(message);
    }
    // Until all have arrived or nothing more arrives for 5 s: a stream
    // that is ended under load loses what its transport still held.
    const auto [arrived, last_receipt] = WaitForArrivals(*platform, 0, messages_count);
    round.seconds = std::chrono::duration<double>(last_receipt - start).count();
    round.arrived = arrived;
    // What the agent counted: sent beyond what arrived was lost after the
    // transport took it; the rest had not gone yet.
    if (auto data = client->stats()->GetWorkerStats(source)->Data(); data) {
      run.agent_counted_sent += static_cast<double>(data->Sent.Total);
      // Dropped from a full cache: no send counted, none arrived.
      if (data->Dropped && data->Dropped->Obsolete) {
        run.agent_dropped += static_cast<double>(data->Dropped->Obsolete->Total);
      }
    }
    // One stream a run unless a failed write replaced it.
    run.agent_streams += static_cast<double>(platform->Calls(kStream).size());
    client->Stop();
    // The process's peak during the run: the agent's messages and caches,
    // and the double's records of what arrived.
    const double peak = PeakRssMiB();
    run.agent_peak_rss = std::max(run.agent_peak_rss, peak);
    run.agent_peak_bytes_per_msg = std::max(
        run.agent_peak_bytes_per_msg, (peak - peak_before) * 1024.0 * 1024.0 / static_cast<double>(messages_count));
  }
  const auto received = platform->Received<marmalade::v1::TelemetryMessage>(kStream);
  round.wire = AverageWireSize(received, 0, received.size());
  platform->Stop();
  std::filesystem::remove_all(dir);
  return round;
}

// How the bare client writes: one unhinted Write a message, or in bursts of
// kBareBurst whose writes but the last are left in the transport's buffer.
enum class BareWrites { kEach, kBatched };
constexpr std::size_t kBareBurst = 64;

// The bare client's run: the same prebuilt messages, each made a wire
// message in the timed part, as the agent makes it, written as `writes` says.
StreamRound BareStreamRound(std::size_t messages_count, BareWrites writes) {
  auto platform = std::move(*testing::PlatformDouble::Start());
  const std::string source = "/bench/data?dqp=FIFO&ttl=1m&compress=none";
  StreamRound round;
  {
    auto channel = grpc::CreateChannel(platform->grpc_address(), grpc::InsecureChannelCredentials());
    auto stub = marmalade::v1::TelemetryGateway::NewStub(channel);
    std::vector<types::TelemetryMessagePtr> messages;
    messages.reserve(messages_count);
    for (std::size_t i = 0; i < messages_count; ++i) {
      messages.push_back(Message(source));
    }
    grpc::ClientContext call;
    marmalade::v1::TelemetryStreamAck ack;
    auto writer = stub->SendTelemetry(&call, &ack);
    marmalade::v1::TelemetryMessage wire;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < messages_count; ++i) {
      (void)kinds::telemetry_sender::FromBaseMessage(messages[i].get(), source, wire);
      wire.set_seq(i);
      (*wire.mutable_meta())["ttl"] = "1m0s";
      const bool hinted = writes == BareWrites::kBatched && (i + 1) % kBareBurst != 0 && i + 1 < messages_count;
      writer->Write(wire, hinted ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
    }
    const auto [arrived, last_receipt] = WaitForArrivals(*platform, 0, messages_count);
    round.seconds = std::chrono::duration<double>(last_receipt - start).count();
    round.arrived = arrived;
    call.TryCancel();
    (void)writer->Finish();
  }
  const auto received = platform->Received<marmalade::v1::TelemetryMessage>(kStream);
  round.wire = AverageWireSize(received, 0, received.size());
  platform->Stop();
  return round;
}

// Two rounds, the agent and the two bare clients taking turns at going first
// (the second round runs them in the opposite order), each run on a double of
// its own, so that none inherits what another left (the double's records, the
// allocator's state) or warmed up.
void BM_TelemetryUplinkStream(benchmark::State& state) {
  const std::size_t kMessages = StreamMessages();
  constexpr int kRounds = 2;
  Run run;
  for (auto _ : state) {
    StreamRound agent;
    StreamRound bare;
    StreamRound batching;
    auto add = [](StreamRound& total, const StreamRound& one) {
      total.seconds += one.seconds;
      total.arrived += one.arrived;
      total.wire += one.wire / kRounds;
    };
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        add(agent, AgentStreamRound(kMessages, run));
        add(bare, BareStreamRound(kMessages, BareWrites::kEach));
        add(batching, BareStreamRound(kMessages, BareWrites::kBatched));
      } else {
        add(batching, BareStreamRound(kMessages, BareWrites::kBatched));
        add(bare, BareStreamRound(kMessages, BareWrites::kEach));
        add(agent, AgentStreamRound(kMessages, run));
      }
    }
    run.batching_rate = static_cast<double>(batching.arrived) / batching.seconds;
    run.batching_lost = static_cast<double>(kMessages * kRounds - batching.arrived);
    run.agent_rate = static_cast<double>(agent.arrived) / agent.seconds;
    run.bare_rate = static_cast<double>(bare.arrived) / bare.seconds;
    run.agent_lost = static_cast<double>(kMessages * kRounds - agent.arrived);
    run.bare_lost = static_cast<double>(kMessages * kRounds - bare.arrived);
    run.agent_wire = agent.wire;
    run.bare_wire = bare.wire;
  }
  state.counters["agent_msgs_per_s"] = run.agent_rate;
  state.counters["bare_msgs_per_s"] = run.bare_rate;
  state.counters["agent_to_bare_ratio"] = run.bare_rate > 0 ? run.agent_rate / run.bare_rate : 0;
  state.counters["batching_bare_msgs_per_s"] = run.batching_rate;
  state.counters["agent_to_batching_bare_ratio"] = run.batching_rate > 0 ? run.agent_rate / run.batching_rate : 0;
  state.counters["agent_wire_bytes_per_msg"] = run.agent_wire;
  state.counters["bare_wire_bytes_per_msg"] = run.bare_wire;
  state.counters["wire_size_ratio"] = run.bare_wire > 0 ? run.agent_wire / run.bare_wire : 0;
  state.counters["agent_msgs_not_arrived"] = run.agent_lost;
  state.counters["bare_msgs_not_arrived"] = run.bare_lost;
  state.counters["batching_bare_msgs_not_arrived"] = run.batching_lost;
  state.counters["agent_streams_opened"] = run.agent_streams;
  state.counters["agent_counted_sent"] = run.agent_counted_sent;
  state.counters["agent_msgs_dropped_from_full_cache"] = run.agent_dropped;
  state.counters["peak_rss_after_agent_MiB"] = run.agent_peak_rss;
  state.counters["agent_peak_bytes_per_queued_msg"] = run.agent_peak_bytes_per_msg;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_TelemetryUplinkStream)->Iterations(1)->Unit(benchmark::kMillisecond);

// One round of the persisted source: kMessages handed to a fresh agent
// client, timed until the double has them all; gives the seconds it took.
double PersistedAgentRound(testing::PlatformDouble& platform, const std::string& dir, const std::string& source,
                           std::size_t messages) {
  const std::size_t before = platform.ReceivedMessages(kUnary).size();
  auto client = AgentClient(platform, dir, source);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < messages; ++i) {
    (void)client->Send(Message(source));
  }
  (void)ReceivedBy(platform, kUnary, before + messages, start + 600s);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  client->Stop();
  return took.count();
}

// One round of bare unary calls on a channel of its own, each wire message
// built from its payload inside the timed part; gives the seconds it took.
double BareUnaryRound(testing::PlatformDouble& platform, const std::string& source, std::size_t messages) {
  auto channel = grpc::CreateChannel(platform.grpc_address(), grpc::InsecureChannelCredentials());
  auto stub = marmalade::v1::TelemetryGateway::NewStub(channel);
  marmalade::v1::TelemetryMessage wire;
  std::vector<types::TelemetryMessagePtr> prebuilt;
  prebuilt.reserve(messages);
  for (std::size_t i = 0; i < messages; ++i) {
    prebuilt.push_back(Message(source));
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < messages; ++i) {
    grpc::ClientContext call;
    marmalade::v1::TelemetryMessageAck ack;
    (void)kinds::telemetry_sender::FromBaseMessage(prebuilt[i].get(), source, wire);
    wire.set_seq(i);
    (*wire.mutable_meta())["ttl"] = "1m0s";
    (void)stub->SendTelemetryMessage(&call, wire, &ack);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// Rounds of the agent and of the bare client take turns going first, so
// that neither gains from whatever the other warmed up (the connection, the
// allocator, the processor's clock) and a slow stretch of this shared
// machine falls on both.
void BM_TelemetryUplinkPersistedUnary(benchmark::State& state) {
  constexpr std::size_t kMessages = 2'000;
  constexpr int kRounds = 6;
  Run run;
  for (auto _ : state) {
    auto platform = std::move(*testing::PlatformDouble::Start());
    const auto dir = std::filesystem::temp_directory_path() / "tarvo-uplink-bench-persist";
    const std::string source = "/bench/data?dqp=FIFO&ttl=1m&compress=none&persist";
    double agent_seconds = 0;
    double bare_seconds = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      if (round % 2 == 0) {
        agent_seconds += PersistedAgentRound(*platform, dir.string(), source, kMessages);
        bare_seconds += BareUnaryRound(*platform, source, kMessages);
      } else {
        bare_seconds += BareUnaryRound(*platform, source, kMessages);
        agent_seconds += PersistedAgentRound(*platform, dir.string(), source, kMessages);
      }
    }
    run.agent_rate = static_cast<double>(kMessages * kRounds) / agent_seconds;
    run.bare_rate = static_cast<double>(kMessages * kRounds) / bare_seconds;
    platform->Stop();
    std::filesystem::remove_all(dir);
  }
  state.counters["persisted_unary_msgs_per_s"] = run.agent_rate;
  state.counters["bare_unary_msgs_per_s"] = run.bare_rate;
  state.counters["persisted_to_bare_unary_ratio"] = run.bare_rate > 0 ? run.agent_rate / run.bare_rate : 0;
}
BENCHMARK(BM_TelemetryUplinkPersistedUnary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
