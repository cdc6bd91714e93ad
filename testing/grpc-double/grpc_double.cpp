#include "testing/grpc-double/grpc_double.h"

#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <fmt/core.h>

#include <deque>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "testing/support/scripted_double.h"

namespace tarvo::testing {
namespace {

std::string BufferToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) {
    return out;
  }
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// What a method has scripted beside its answers.
struct Script {
  GrpcDouble::Handler handler;
  std::chrono::nanoseconds delay{0};
  bool live = false;
  GrpcDouble::Handler per_message;
};

// The record of a call as it arrives: method, authority, custom metadata and
// the client's certificate.
GrpcDouble::Call MakeCall(grpc::GenericCallbackServerContext* ctx) {
  GrpcDouble::Call call;
  call.method = ctx->method();
  call.authority = ctx->host();
  call.arrival = core::WallClock::now();
  for (const auto& [key, value] : ctx->client_metadata()) {
    const std::string name(key.data(), key.size());
    if (!name.starts_with("grpc-") && !name.starts_with(":")) {
      call.metadata.emplace(name, std::string(value.data(), value.size()));
    }
  }
  if (const auto auth = ctx->auth_context(); auth != nullptr) {
    for (const grpc::string_ref& pem : auth->FindPropertyValues("x509_pem_cert")) {
      call.peer_cert_pem.assign(pem.data(), pem.size());
    }
  }
  return call;
}

}  // namespace

std::string GrpcDouble::Call::Metadata(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? std::string() : it->second;
}

GrpcDouble::Reply GrpcDouble::Reply::Of(const google::protobuf::MessageLite& response) {
  Reply reply;
  reply.responses.push_back(response.SerializeAsString());
  return reply;
}

GrpcDouble::Reply GrpcDouble::Reply::Stream(const std::vector<const google::protobuf::MessageLite*>& responses) {
  Reply reply;
  for (const google::protobuf::MessageLite* response : responses) {
    reply.responses.push_back(response->SerializeAsString());
  }
  return reply;
}

GrpcDouble::Reply GrpcDouble::Reply::Error(int code, std::string message) {
  Reply reply;
  reply.code = code;
  reply.message = std::move(message);
  return reply;
}

class GrpcCallReactor;
class LiveCallReactor;

class GrpcDouble::Impl : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Decides the answer of a call whose requests have all arrived, records the
  // call, and gives the answer with the delay to hold it for.
  std::pair<GrpcDouble::Reply, std::chrono::nanoseconds> Decide(GrpcDouble::Call call);
  void Finished(grpc::ServerGenericBidiReactor* reactor);
  // A request of a live call: added to its record (made at its first
  // request); gives the record so far.
  GrpcDouble::Call LiveRequest(LiveCallReactor* reactor, std::string request);
  // Counts a call into (+1) or out of (-1) those held back by a delay.
  void Held(int change);
  void CollectFinished();

  // Per method path: the queued answers, then the fixed one.
  ScriptedAnswers<std::string, GrpcDouble::Reply> answers;
  mutable core::Mutex mu;
  std::map<std::string, Script, std::less<>> scripts TARVO_GUARDED_BY(mu);
  std::vector<Call> calls TARVO_GUARDED_BY(mu);
  std::size_t in_flight TARVO_GUARDED_BY(mu) = 0;
  std::size_t held TARVO_GUARDED_BY(mu) = 0;  // of in_flight, waiting out a Delay
  std::vector<grpc::ServerGenericBidiReactor*> finished TARVO_GUARDED_BY(mu);
  // Live calls not yet done, and the index of each one's record in calls.
  std::map<LiveCallReactor*, std::optional<std::size_t>> live_open TARVO_GUARDED_BY(mu);

  Gate gate;  // set before the server starts, then only read
  std::string host;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

// One call: reads every request message until the client closes its side,
// then sends the scripted answer, after its delay.
class GrpcCallReactor : public grpc::ServerGenericBidiReactor {
 public:
  GrpcCallReactor(GrpcDouble::Impl* impl, grpc::GenericCallbackServerContext* ctx)
      : impl_(impl), call_(MakeCall(ctx)) {
    StartRead(&read_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      call_.requests.push_back(BufferToString(read_));
      read_.Clear();
      StartRead(&read_);
      return;
    }
    auto [reply, delay] = impl_->Decide(std::move(call_));
    const core::MutexLock lock(mu_);
    reply_ = std::move(reply);
    if (delay > std::chrono::nanoseconds::zero()) {
      // The timer first: a test that sees the call held may move the clock
      // at once, and the delay runs from when the timer was set.
      timer_.reset(std::chrono::duration_cast<core::SteadyClock::duration>(delay), [this] {
        const core::MutexLock lock(mu_);
        ReleaseLocked();
        SendNextLocked();
      });
      held_ = true;
      impl_->Held(+1);
    } else {
      SendNextLocked();
    }
  }

  void OnWriteDone(bool ok) override {
    const core::MutexLock lock(mu_);
    writing_ = false;
    if (!ok) {
      FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    SendNextLocked();
  }

  void OnCancel() override {
    const core::MutexLock lock(mu_);
    FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override { impl_->Finished(this); }

 private:
  void SendNextLocked() TARVO_REQUIRES(mu_) {
    if (finished_ || writing_) {
      return;
    }
    if (reply_.code == 0 && next_ < reply_.responses.size()) {
      grpc::Slice slice(reply_.responses[next_]);
      write_ = grpc::ByteBuffer(&slice, 1);
      ++next_;
      writing_ = true;
      StartWrite(&write_);
      return;
    }
    FinishLocked(grpc::Status(static_cast<grpc::StatusCode>(reply_.code), reply_.message));
  }

  void ReleaseLocked() TARVO_REQUIRES(mu_) {
    if (held_) {
      held_ = false;
      impl_->Held(-1);
    }
  }

  void FinishLocked(const grpc::Status& status) TARVO_REQUIRES(mu_) {
    ReleaseLocked();
    if (finished_) {
      return;
    }
    finished_ = true;
    Finish(status);
  }

  GrpcDouble::Impl* impl_;
  GrpcDouble::Call call_;
  grpc::ByteBuffer read_;
  grpc::ByteBuffer write_;
  core::Mutex mu_;
  GrpcDouble::Reply reply_ TARVO_GUARDED_BY(mu_);
  std::size_t next_ TARVO_GUARDED_BY(mu_) = 0;
  bool writing_ TARVO_GUARDED_BY(mu_) = false;
  bool finished_ TARVO_GUARDED_BY(mu_) = false;
  bool held_ TARVO_GUARDED_BY(mu_) = false;  // waiting out its delay
  // Last: destroyed first, so that a callback in progress ends before the
  // members it uses go.
  core::Timer timer_;
};

// One live call: open from its first request until the test ends it or the
// client goes; sends what the test pushes and what the message handler gives,
// in order.
class LiveCallReactor : public grpc::ServerGenericBidiReactor {
 public:
  LiveCallReactor(GrpcDouble::Impl* impl, grpc::GenericCallbackServerContext* ctx, GrpcDouble::Handler per_message)
      : impl_(impl), per_message_(std::move(per_message)), call_(MakeCall(ctx)) {}

  // Called once the reactor is registered, so that a first request finds it.
  void Begin() { StartRead(&read_); }

  const GrpcDouble::Call& call() const { return call_; }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client closed its side. A call answered by a model ends with it,
      // once what is queued has gone; any other (a server stream after its
      // request) stays open for what the test sends.
      if (per_message_) {
        End(grpc::Status::OK);
      }
      return;
    }
    std::string request = BufferToString(read_);
    read_.Clear();
    const GrpcDouble::Call so_far = impl_->LiveRequest(this, std::move(request));
    if (per_message_) {
      GrpcDouble::Reply reply = per_message_(so_far);
      const core::MutexLock lock(mu_);
      for (std::string& response : reply.responses) {
        pending_.push_back(std::move(response));
      }
      if (reply.code != 0) {
        end_ = grpc::Status(static_cast<grpc::StatusCode>(reply.code), reply.message);
      }
      SendNextLocked();
    }
    StartRead(&read_);
  }

  void Send(std::string response) {
    const core::MutexLock lock(mu_);
    pending_.push_back(std::move(response));
    SendNextLocked();
  }

  void End(grpc::Status status) {
    const core::MutexLock lock(mu_);
    if (!end_) {
      end_ = std::move(status);
    }
    SendNextLocked();
  }

  void OnWriteDone(bool ok) override {
    const core::MutexLock lock(mu_);
    writing_ = false;
    if (!ok) {
      FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    SendNextLocked();
  }

  void OnCancel() override {
    const core::MutexLock lock(mu_);
    FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override { impl_->Finished(this); }

 private:
  void SendNextLocked() TARVO_REQUIRES(mu_) {
    if (finished_ || writing_) {
      return;
    }
    if (!pending_.empty()) {
      grpc::Slice slice(pending_.front());
      pending_.pop_front();
      write_ = grpc::ByteBuffer(&slice, 1);
      writing_ = true;
      StartWrite(&write_);
      return;
    }
    if (end_) {
      FinishLocked(*end_);
    }
  }

  void FinishLocked(const grpc::Status& status) TARVO_REQUIRES(mu_) {
    if (finished_) {
      return;
    }
    finished_ = true;
    Finish(status);
  }

  GrpcDouble::Impl* impl_;
  const GrpcDouble::Handler per_message_;
  const GrpcDouble::Call call_;  // as it arrived, before any request
  grpc::ByteBuffer read_;
  grpc::ByteBuffer write_;
  core::Mutex mu_;
  std::deque<std::string> pending_ TARVO_GUARDED_BY(mu_);
  std::optional<grpc::Status> end_ TARVO_GUARDED_BY(mu_);
  bool writing_ TARVO_GUARDED_BY(mu_) = false;
  bool finished_ TARVO_GUARDED_BY(mu_) = false;
};

grpc::ServerGenericBidiReactor* GrpcDouble::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  CollectFinished();
  LiveCallReactor* live = nullptr;
  {
    const core::MutexLock lock(mu);
    ++in_flight;
    if (auto it = scripts.find(ctx->method()); it != scripts.end() && it->second.live) {
      live = new LiveCallReactor(this, ctx, it->second.per_message);
      live_open.emplace(live, std::nullopt);
    }
  }
  if (live != nullptr) {
    live->Begin();
    return live;
  }
  return new GrpcCallReactor(this, ctx);
}

GrpcDouble::Call GrpcDouble::Impl::LiveRequest(LiveCallReactor* reactor, std::string request) {
  const core::MutexLock lock(mu);
  auto it = live_open.find(reactor);
  if (it == live_open.end()) {
    GrpcDouble::Call call = reactor->call();
    call.requests.push_back(std::move(request));
    return call;
  }
  if (!it->second) {
    it->second = calls.size();
    calls.push_back(reactor->call());
  }
  Call& record = calls[*it->second];
  record.requests.push_back(std::move(request));
  return record;
}

void GrpcDouble::Impl::Finished(grpc::ServerGenericBidiReactor* reactor) {
  // Not deleted here: OnDone may run on the thread of the reactor's own timer
  // callback, whose end the reactor's destructor waits for.
  const core::MutexLock lock(mu);
  --in_flight;
  if (auto* live = dynamic_cast<LiveCallReactor*>(reactor); live != nullptr) {
    live_open.erase(live);
  }
  finished.push_back(reactor);
}

void GrpcDouble::Impl::Held(int change) {
  const core::MutexLock lock(mu);
  held = change > 0 ? held + 1 : held - 1;
}

void GrpcDouble::Impl::CollectFinished() {
  std::vector<grpc::ServerGenericBidiReactor*> done;
  {
    const core::MutexLock lock(mu);
    done.swap(finished);
  }
  for (grpc::ServerGenericBidiReactor* reactor : done) {
    delete reactor;
  }
}

std::pair<GrpcDouble::Reply, std::chrono::nanoseconds> GrpcDouble::Impl::Decide(Call call) {
  auto record = [&](Reply reply, std::chrono::nanoseconds delay) {
    const core::MutexLock lock(mu);
    call.answered_code = reply.code;
    calls.push_back(std::move(call));
    return std::pair{std::move(reply), delay};
  };
  if (gate) {
    // Without the lock: a gate may read the double's state in turn.
    if (std::optional<Reply> refusal = gate(call)) {
      return record(std::move(*refusal), std::chrono::nanoseconds::zero());
    }
  }

  GrpcDouble::Handler handler;
  std::chrono::nanoseconds delay{0};
  {
    const core::MutexLock lock(mu);
    if (auto it = scripts.find(call.method); it != scripts.end()) {
      delay = it->second.delay;
      handler = it->second.handler;
    }
  }
  std::optional<Reply> reply = answers.TakeQueued(call.method);
  if (!reply && handler) {
    // The handler runs without the lock: it may script the double in turn.
    reply = handler(call);
  } else if (!reply) {
    reply = answers.Standing(call.method);
  }
  if (!reply) {
    return record(Reply::Error(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                               fmt::format("{} is not scripted", call.method)),
                  std::chrono::nanoseconds::zero());
  }
  return record(std::move(*reply), delay);
}

GrpcDouble::GrpcDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GrpcDouble::~GrpcDouble() {
  // Held calls are cancelled at once rather than waited for.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->CollectFinished();
}

Result<std::unique_ptr<GrpcDouble>> GrpcDouble::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->gate = std::move(options.gate);
  impl->host = options.host;

  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options.tls) {
    grpc::SslServerCredentialsOptions tls(options.tls->client_root_pem.empty()
                                              ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = options.tls->client_root_pem;
    tls.pem_key_cert_pairs.push_back({options.tls->key_pem, options.tls->cert_pem});
    credentials = grpc::SslServerCredentials(tls);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  // An IPv6 address is bracketed in a target.
  const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  impl->host = host;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(fmt::format("{}:{}", host, options.port), credentials, &impl->port);
  builder.RegisterCallbackGenericService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return Fail("grpc double: could not listen on {}", host);
  }
  return std::unique_ptr<GrpcDouble>(new GrpcDouble(std::move(impl)));
}

int GrpcDouble::port() const { return impl_->port; }

std::string GrpcDouble::address() const { return fmt::format("{}:{}", impl_->host, impl_->port); }

void GrpcDouble::Answer(std::string_view method, const google::protobuf::MessageLite& response) {
  Answer(method, Reply::Of(response));
}

void GrpcDouble::Answer(std::string_view method, Reply reply) { impl_->answers.Always(std::string(method), std::move(reply)); }

void GrpcDouble::Enqueue(std::string_view method, Reply reply) { impl_->answers.Once(std::string(method), std::move(reply)); }

void GrpcDouble::Handle(std::string_view method, Handler handler) {
  const core::MutexLock lock(impl_->mu);
  impl_->scripts[std::string(method)].handler = std::move(handler);
}

void GrpcDouble::Delay(std::string_view method, std::chrono::nanoseconds delay) {
  const core::MutexLock lock(impl_->mu);
  impl_->scripts[std::string(method)].delay = delay;
}

void GrpcDouble::Live(std::string_view method, Handler per_message) {
  const core::MutexLock lock(impl_->mu);
  Script& script = impl_->scripts[std::string(method)];
  script.live = true;
  script.per_message = std::move(per_message);
}

std::size_t GrpcDouble::Push(std::string_view method, const google::protobuf::MessageLite& response) {
  const std::string bytes = response.SerializeAsString();
  const core::MutexLock lock(impl_->mu);
  std::size_t sent = 0;
  for (const auto& [reactor, record] : impl_->live_open) {
    if (reactor->call().method == method) {
      reactor->Send(bytes);
      ++sent;
    }
  }
  return sent;
}

std::size_t GrpcDouble::End(std::string_view method, int code, std::string message) {
  const core::MutexLock lock(impl_->mu);
  std::size_t ended = 0;
  for (const auto& [reactor, record] : impl_->live_open) {
    if (reactor->call().method == method) {
      reactor->End(grpc::Status(static_cast<grpc::StatusCode>(code), message));
      if (record) {
        impl_->calls[*record].answered_code = code;
      }
      ++ended;
    }
  }
  return ended;
}

std::size_t GrpcDouble::OpenStreams(std::string_view method) const {
  const core::MutexLock lock(impl_->mu);
  std::size_t open = 0;
  for (const auto& [reactor, record] : impl_->live_open) {
    open += reactor->call().method == method ? 1 : 0;
  }
  return open;
}

std::size_t GrpcDouble::OpenStreams() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->live_open.size();
}

std::vector<GrpcDouble::Call> GrpcDouble::Calls() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->calls;
}

std::vector<GrpcDouble::Call> GrpcDouble::Calls(std::string_view method) const {
  const core::MutexLock lock(impl_->mu);
  std::vector<Call> out;
  for (const Call& call : impl_->calls) {
    if (call.method == method) {
      out.push_back(call);
    }
  }
  return out;
}

std::size_t GrpcDouble::InFlight() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->in_flight;
}

std::size_t GrpcDouble::Answering() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->in_flight - impl_->held;
}

std::size_t GrpcDouble::Held() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->held;
}

}  // namespace tarvo::testing
