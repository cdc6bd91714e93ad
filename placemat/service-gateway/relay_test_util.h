// What the relay's tests share: a loopback server of the relay's services
// over one pair of tables, receivers and callers of the test's own, and
// short forms of the messages they exchange.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "placemat/service-gateway/relay.h"

namespace tarvo::placemat::service_gateway::relay_testing {

using namespace std::chrono_literals;
using ReceiverStream = grpc::ClientReaderWriter<pb::ResponseChannelMessage, pb::RequestChannelMessage>;
using CallerStream = grpc::ClientReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>;

// Records the storage's calls in order.
class RecordingStorage final : public storage::ConnectedCallsignStorage {
 public:
  // Recorded by Note as one string: project "p" and callsign "c" give "add p/c". Clear, Get and
  // List leave no entry, so calls() shows adds and removes alone.
  void Add(std::string_view project, std::string_view callsign) override { Note("add", project, callsign); }
  void Clear() override {}
  // Reports nothing found even for a callsign that was just added, because the class keeps a log
  // of calls and no entries.
  std::pair<std::optional<storage::ConnectedCallsign>, bool> Get(std::string_view, std::string_view) override {
    return {std::nullopt, false};
  }
  std::map<std::string, storage::ConnectedCallsign> List(std::string_view) override { return {}; }
  // Answers true for any pair, whether or not it was added before.
  bool Remove(std::string_view project, std::string_view callsign) override {
    Note("remove", project, callsign);
    return true;
  }
  // Returns a copy made under the lock, so a test can compare it while server threads still
  // append.
  std::vector<std::string> calls() const {
    core::MutexLock lock(mu_);
    return calls_;
  }

 private:
  void Note(std::string_view what, std::string_view project, std::string_view callsign) {
    core::MutexLock lock(mu_);
    calls_.push_back(std::string(what) + " " + std::string(project) + "/" + std::string(callsign));
  }
  mutable core::Mutex mu_;
  std::vector<std::string> calls_ TARVO_GUARDED_BY(mu_);
};

// Keeps the names of the spans that ended. A span of the held name keeps
// the task that ends it waiting until Release (bounded), which lets a test
// stop a stream between the end of its loop and its exit steps.
class SpanNames final : public tracer::SpanProcessor {
 public:
  // The name is stored before the wait, so names() already lists a span whose task is still held.
  // WaitFor gives up the lock while it waits, which is what lets Hold, Release and names() in.
  // After 30 seconds the task goes on by itself.
  void OnEnd(const tracer::SpanData& span) override {
    core::UniqueLock lock(mu_);
    names_.push_back(span.name);
    if (span.name == held_) {
      // Counts up and never down: it is the number of tasks that have ever been held, not of those
      // waiting now.
      ++holding_;
      changed_.notify_all();
      lock.WaitFor(changed_, 30s, [&]() TARVO_REQUIRES(mu_) { return held_.empty(); });
    }
  }
  std::vector<std::string> names() const {
    core::MutexLock lock(mu_);
    return names_;
  }
  // Holds one name at a time and must be called before the span ends. Replacing one name with
  // another doesn't free tasks already waiting, since they wait for an empty name.
  void Hold(std::string name) {
    core::MutexLock lock(mu_);
    held_ = std::move(name);
  }
  // Until n tasks wait in a held span's end (bounded).
  bool AwaitHolding(int n = 1) {
    // False means the time ran out. As the count is never reset, a test that holds a second task
    // after releasing the first must ask for n = 2.
    core::UniqueLock lock(mu_);
    return lock.WaitFor(changed_, 30s, [&]() TARVO_REQUIRES(mu_) { return holding_ >= n; });
  }
  void Release() {
    core::MutexLock lock(mu_);
    held_.clear();
    // Tasks in OnEnd and tests in AwaitHolding share this condition variable, so waking just one
    // waiter could wake the wrong one.
    changed_.notify_all();
  }

 private:
  mutable core::Mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> names_ TARVO_GUARDED_BY(mu_);
  std::string held_ TARVO_GUARDED_BY(mu_);
  int holding_ TARVO_GUARDED_BY(mu_) = 0;
};

struct Gateway {
  std::shared_ptr<Tables> tables = std::make_shared<Tables>();
  std::shared_ptr<SpanNames> spans = std::make_shared<SpanNames>();
  // The initializer reads spans through this, and members are initialized in order of declaration,
  // so spans must stay declared above it.
  std::shared_ptr<tracer::DefaultTraceable> tracing = [this] {
    auto holder = std::make_shared<tracer::DefaultTraceable>();
    holder->SetProvider(tracer::NewProvider({spans}));
    return holder;
  }();
  std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>();
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // The first half is the context handed to the services, the second the function that cancels it.
  std::pair<Context, CancelFunc> base = WithCancel(Context::Background());
  std::unique_ptr<ReceiverService> receivers;
  std::unique_ptr<CallerService> callers;
  std::unique_ptr<WebCallerService> web;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  int port = 0;

  Gateway() {
    // All three services get the same options and so the same tables, which is how a caller's
    // stream can find a receiver registered through another service.
    RelayOptions options{.tables = tables,
                         .storage = storage,
                         .log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace),
                         .stage = pb::DEVICE_GATEWAY,
                         .base = base.first,
                         .tracing = tracing};
    receivers = std::make_unique<ReceiverService>(options);
    callers = std::make_unique<CallerService>(options);
    web = std::make_unique<WebCallerService>(options);
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // number is written to port by the time BuildAndStart returns, so the channel has to be
    // created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(receivers.get());
    builder.RegisterService(callers.get());
    builder.RegisterService(web.get());
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  // The order matters. Held tasks are released first, or they could delay the shutdown by up to 30
  // seconds. Then the base context is cancelled, and Shutdown gives open calls 5 seconds before it
  // cancels them. The services go last, after Wait, because the server holds plain pointers to
  // them.
  ~Gateway() {
    spans->Release();
    base.second();
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    server->Wait();
    receivers.reset();
    callers.reset();
    web.reset();
  }

  // A snapshot under the reader lock; the count may change as soon as it returns.
  std::size_t Transactions() {
    core::ReaderLock lock(tables->liveTransactionsLock);
    return tables->liveTransactions.size();
  }
  bool Registered(std::string_view project, std::string_view callsign, std::string_view subsystem) {
    return tables->FindReceiver(project, callsign, subsystem).record != nullptr;
  }
};

// One client stream with its own call.
template <class Stream>
struct Client {
  // Declared before the stream so that it is destroyed after it: the stream uses this context for
  // as long as it lives. A context serves one call and can't be moved, hence the Client on the
  // heap.
  grpc::ClientContext call;
  std::unique_ptr<Stream> stream;
};

// Must run before the stub starts the call, since deadline and metadata are taken at that point.
// The 60 second deadline makes a read that never gets its answer fail instead of hanging the test.
inline void Identify(grpc::ClientContext& call, const std::vector<std::pair<std::string, std::string>>& md) {
  call.set_deadline(std::chrono::system_clock::now() + 60s);
  for (const auto& [k, v] : md) {
    call.AddMetadata(k, v);
  }
}

inline std::vector<std::pair<std::string, std::string>> Who(const std::string& project, const std::string& callsign,
                                                     const std::string& subsystem) {
  return {{"r-p", project}, {"r-cs", callsign}, {"r-s", subsystem}};
}

// Returns without waiting for the registration; a test that needs the receiver in the table calls
// AwaitRegistered next.
inline std::unique_ptr<Client<ReceiverStream>> Receive(Gateway& gw, const std::vector<std::pair<std::string, std::string>>& md) {
  auto c = std::make_unique<Client<ReceiverStream>>();
  Identify(c->call, md);
  c->stream = pb::ServiceReceiver::NewStub(gw.channel)->RegisterReceiver(&c->call);
  return c;
}

inline std::unique_ptr<Client<CallerStream>> Call(Gateway& gw, const std::vector<std::pair<std::string, std::string>>& md) {
  auto c = std::make_unique<Client<CallerStream>>();
  Identify(c->call, md);
  c->stream = pb::ServiceCaller::NewStub(gw.channel)->CallServices(&c->call);
  return c;
}

// Waits (bounded) until the gateway has the receiver in its table.
inline void AwaitRegistered(Gateway& gw, std::string_view project, std::string_view callsign, std::string_view subsystem) {
  // 2000 rounds of 5 ms give at least 10 seconds.
  for (int i = 0; i < 2000 && !gw.Registered(project, callsign, subsystem); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // A failed ASSERT leaves only this function; the calling test runs on unless it checks for the
  // failure itself.
  ASSERT_TRUE(gw.Registered(project, callsign, subsystem));
}

// Component and payload are the same in every request, so two requests on one path differ by their
// hash alone.
inline pb::ServiceRequest Request(const std::string& hash, const std::string& project, const std::string& callsign,
                           const std::string& subsystem) {
  pb::ServiceRequest request;
  request.mutable_uid()->set_hash(hash);
  auto* path = request.mutable_header()->mutable_source()->mutable_path();
  path->set_project(project);
  path->set_callsign(callsign);
  path->set_subsystem(subsystem);
  path->set_component("echo");
  request.set_payload("secret-parameters");
  return request;
}

inline pb::RequestChannelMessage Requests(std::vector<pb::ServiceRequest> requests) {
  pb::RequestChannelMessage message;
  // With an empty vector mutable_requests() is never called, and the message goes out with no
  // content set.
  for (auto& r : requests) {
    *message.mutable_requests()->add_requests() = std::move(r);
  }
  return message;
}

// Reads the next message that is not a heartbeat.
template <class Stream, class Message>
bool ReadAnswer(Stream& stream, Message& message) {
  // Each Read overwrites message and blocks until something arrives. False means that the stream
  // has ended, and message then holds no answer.
  while (stream.Read(&message)) {
    if (!message.has_heartbeat()) {
      return true;
    }
  }
  return false;
}

// What a caller's message says, in short: "ack:h", "result:h:STATUS", "return:h".
inline std::string Say(const pb::ResponseChannelMessage& message) {
  // Parts are joined without a separator: a return for "a" and one for "b" in one message read
  // "return:areturn:b".
  std::string said;
  for (const auto& r : message.responses().responses()) {
    switch (r.content_case()) {
      case pb::ServiceResponse::kAck:
        // The stage's name follows the hash, so a test can tell which stage acknowledged.
        said += "ack:" + r.uid().hash() + ":" + pb::Stage_Name(r.ack().stage());
        break;
      case pb::ServiceResponse::kResult:
        said += "result:" + r.uid().hash() + ":" + pb::ResultStatus_Name(r.result().status());
        break;
      case pb::ServiceResponse::kReturn:
        said += "return:" + r.uid().hash();
        break;
      default:
        // Stands for a response with no content set or of a kind not listed above.
        said += "?";
    }
  }
  // Chunks come after the responses, as in "chunk:h:0" for index 0 of hash "h". A message with
  // neither yields an empty string.
  for (const auto& c : message.chunks().chunks()) {
    said += "chunk:" + c.uid().hash() + ":" + std::to_string(c.chunkindex());
  }
  return said;
}

// Counts messages, not responses: one message with two responses is one entry. The result is
// shorter than n when the stream ends early, so a test should check its size before indexing.
inline std::vector<std::string> ReadSaid(CallerStream& stream, int n) {
  std::vector<std::string> said;
  pb::ResponseChannelMessage message;
  while (static_cast<int>(said.size()) < n && ReadAnswer(stream, message)) {
    said.push_back(Say(message));
  }
  return said;
}

}  // namespace tarvo::placemat::service_gateway::relay_testing
