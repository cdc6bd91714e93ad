#include "testing/spot/robot_double.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <openssl/rand.h>

#include <fmt/core.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "spotapi/authorities.h"
#include "spotapi/registry.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing {
namespace {

// The services called before any login, whose calls carry an empty token.
constexpr std::string_view kTokenExempt[] = {"bosdyn.api.AuthService", "bosdyn.api.RobotIdService"};

std::string ServiceOf(const std::string& method) {
  // "/package.Service/Method"
  const std::size_t slash = method.find('/', 1);
  if (method.empty() || method[0] != '/' || slash == std::string::npos) {
    return {};
  }
  return method.substr(1, slash - 1);
}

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

std::string RandomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("no random bytes for a test token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

// The streams whose pieces carry one serialised request: the request's type.
constexpr std::pair<std::string_view, std::string_view> kChunkedRequests[] = {
    {"bosdyn.api.mission.MissionService.LoadMissionAsChunks2", "bosdyn.api.mission.LoadMissionRequest"},
    {"bosdyn.api.autowalk.AutowalkService.CompileAutowalk", "bosdyn.api.autowalk.CompileAutowalkRequest"},
    {"bosdyn.api.autowalk.AutowalkService.LoadAutowalk", "bosdyn.api.autowalk.LoadAutowalkRequest"},
    {"bosdyn.api.graph_nav.GraphNavService.UploadGraphStreaming", "bosdyn.api.graph_nav.UploadGraphRequest"},
};

// The largest piece of a chunked transfer to the robot.
constexpr std::size_t kMaxChunkBytes = 204800;

std::unique_ptr<google::protobuf::Message> NewMessage(const google::protobuf::Descriptor* type) {
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<google::protobuf::Message>(prototype == nullptr ? nullptr : prototype->New());
}

bool HasHeader(const google::protobuf::Message& message) {
  const google::protobuf::FieldDescriptor* header = message.GetDescriptor()->FindFieldByName("header");
  return header == nullptr || header->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE ||
         message.GetReflection()->HasField(message, header);
}

// What is wrong with a call's request messages, or "" when nothing is: every
// message that has a header carries one; the pieces of a chunked transfer are
// at most kMaxChunkBytes each and each names the size of the whole; a
// request sent in pieces carries a header too.
std::string CheckRequests(const google::protobuf::MethodDescriptor& method, const std::vector<std::string>& requests) {
  const google::protobuf::Descriptor* type = method.input_type();
  const bool whole_chunks = type->full_name() == bosdyn::api::DataChunk::descriptor()->full_name();
  const google::protobuf::FieldDescriptor* chunk_field = type->FindFieldByName("chunk");
  const bool has_chunks =
      whole_chunks || (chunk_field != nullptr && chunk_field->message_type() == bosdyn::api::DataChunk::descriptor());
  std::vector<bosdyn::api::DataChunk> chunks;
  for (const std::string& bytes : requests) {
    std::unique_ptr<google::protobuf::Message> request = NewMessage(type);
    if (request == nullptr || !request->ParseFromString(bytes)) {
      return "request does not parse";
    }
    if (!HasHeader(*request)) {
      return "request without header";
    }
    if (whole_chunks) {
      chunks.emplace_back().CopyFrom(*request);
    } else if (has_chunks && request->GetReflection()->HasField(*request, chunk_field)) {
      chunks.emplace_back().CopyFrom(request->GetReflection()->GetMessage(*request, chunk_field));
    }
  }
  if (!has_chunks || chunks.empty()) {
    return {};
  }
  std::string joined;
  for (const bosdyn::api::DataChunk& chunk : chunks) {
    if (chunk.data().size() > kMaxChunkBytes) {
      return fmt::format("a piece of {} bytes, more than {}", chunk.data().size(), kMaxChunkBytes);
    }
    joined += chunk.data();
  }
  for (const bosdyn::api::DataChunk& chunk : chunks) {
    if (chunk.total_size() != joined.size()) {
      return fmt::format("a piece names a total size of {} bytes, the transfer has {}", chunk.total_size(),
                         joined.size());
    }
  }
  for (const auto& [name, inner] : kChunkedRequests) {
    if (method.full_name() != name) {
      continue;
    }
    std::unique_ptr<google::protobuf::Message> request =
        NewMessage(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(inner)));
    if (request == nullptr || !request->ParseFromString(joined)) {
      return "the pieces do not make a request";
    }
    if (!HasHeader(*request)) {
      return "request without header";
    }
  }
  return {};
}

struct Script {
  std::deque<RobotDouble::Reply> queue;
  RobotDouble::Handler handler;
  std::optional<RobotDouble::Reply> fixed;
  std::chrono::nanoseconds delay{0};
};

}  // namespace

std::string RobotDouble::Call::Joined() const {
  std::string joined;
  for (const std::string& bytes : requests) {
    bosdyn::api::DataChunk chunk;
    if (chunk.ParseFromString(bytes)) {
      joined += chunk.data();
    }
  }
  return joined;
}

RobotDouble::Reply RobotDouble::Reply::Of(const google::protobuf::MessageLite& response) {
  Reply reply;
  reply.responses.push_back(response.SerializeAsString());
  return reply;
}

RobotDouble::Reply RobotDouble::Reply::Stream(const std::vector<const google::protobuf::MessageLite*>& responses) {
  Reply reply;
  for (const google::protobuf::MessageLite* response : responses) {
    reply.responses.push_back(response->SerializeAsString());
  }
  return reply;
}

RobotDouble::Reply RobotDouble::Reply::Error(int code, std::string message) {
  Reply reply;
  reply.code = code;
  reply.message = std::move(message);
  return reply;
}

class CallReactor;

class RobotDouble::Impl : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Decides the answer of a call whose requests have all arrived, records the
  // call, and gives the answer with the delay to hold it for.
  std::pair<Reply, std::chrono::nanoseconds> Decide(Call call, bool bearer);
  void Finished(CallReactor* reactor);
  // Counts a call into (+1) or out of (-1) those held back by a delay.
  void Held(int change);
  void CollectFinished();

  mutable core::Mutex mu;
  std::map<std::string, std::set<std::string>, std::less<>> hosted TARVO_GUARDED_BY(mu);  // authority to services
  std::map<std::string, Script, std::less<>> scripts TARVO_GUARDED_BY(mu);
  std::map<std::string, core::WallClock::time_point> tokens TARVO_GUARDED_BY(mu);  // token to its end
  std::vector<Call> calls TARVO_GUARDED_BY(mu);
  std::chrono::nanoseconds skew TARVO_GUARDED_BY(mu){0};
  std::size_t in_flight TARVO_GUARDED_BY(mu) = 0;
  std::size_t held TARVO_GUARDED_BY(mu) = 0;  // of in_flight, waiting out a Delay
  std::vector<CallReactor*> finished TARVO_GUARDED_BY(mu);

  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::string root_pem;
  TestCert root;
};

// One call: reads every request message until the client closes its side,
// then sends the scripted answer, after its delay.
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(RobotDouble::Impl* impl, grpc::GenericCallbackServerContext* ctx) : impl_(impl) {
    call_.method = ctx->method();
    call_.authority = ctx->host();
    call_.arrival = core::WallClock::now();
    const auto& metadata = ctx->client_metadata();
    if (auto it = metadata.find("authorization"); it != metadata.end()) {
      const std::string value(it->second.data(), it->second.size());
      constexpr std::string_view kBearer = "Bearer ";
      call_.token = value.starts_with(kBearer) ? value.substr(kBearer.size()) : value;
      bearer_ = value.starts_with(kBearer);
    }
    StartRead(&read_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      call_.requests.push_back(BufferToString(read_));
      read_.Clear();
      StartRead(&read_);
      return;
    }
    auto [reply, delay] = impl_->Decide(std::move(call_), bearer_);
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

  RobotDouble::Impl* impl_;
  RobotDouble::Call call_;
  bool bearer_ = false;
  grpc::ByteBuffer read_;
  grpc::ByteBuffer write_;
  core::Mutex mu_;
  RobotDouble::Reply reply_ TARVO_GUARDED_BY(mu_);
  std::size_t next_ TARVO_GUARDED_BY(mu_) = 0;
  bool writing_ TARVO_GUARDED_BY(mu_) = false;
  bool finished_ TARVO_GUARDED_BY(mu_) = false;
  bool held_ TARVO_GUARDED_BY(mu_) = false;  // waiting out its delay
  // Last: destroyed first, so that a callback in progress ends before the
  // members it uses go.
  core::Timer timer_;
};

grpc::ServerGenericBidiReactor* RobotDouble::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  CollectFinished();
  {
    const core::MutexLock lock(mu);
    ++in_flight;
  }
  return new CallReactor(this, ctx);
}

void RobotDouble::Impl::Finished(CallReactor* reactor) {
  // Not deleted here: OnDone may run on the thread of the reactor's own timer
  // callback, whose end the reactor's destructor waits for.
  const core::MutexLock lock(mu);
  --in_flight;
  finished.push_back(reactor);
}

void RobotDouble::Impl::Held(int change) {
  const core::MutexLock lock(mu);
  held = change > 0 ? held + 1 : held - 1;
}

void RobotDouble::Impl::CollectFinished() {
  std::vector<CallReactor*> done;
  {
    const core::MutexLock lock(mu);
    done.swap(finished);
  }
  for (CallReactor* reactor : done) {
    delete reactor;
  }
}

std::pair<RobotDouble::Reply, std::chrono::nanoseconds> RobotDouble::Impl::Decide(Call call, bool bearer) {
  const std::string service = ServiceOf(call.method);
  auto record = [&](Reply reply, std::chrono::nanoseconds delay) {
    const core::MutexLock lock(mu);
    call.answered_code = reply.code;
    calls.push_back(std::move(call));
    return std::pair{std::move(reply), delay};
  };
  auto refuse = [&](grpc::StatusCode code, std::string message) {
    return record(Reply::Error(code, std::move(message)), std::chrono::nanoseconds::zero());
  };

  bool served = false;
  std::string token_problem;
  {
    const core::MutexLock lock(mu);
    auto it = hosted.find(call.authority);
    served = it != hosted.end() && it->second.contains(service);
    bool exempt = false;
    for (std::string_view name : kTokenExempt) {
      exempt = exempt || name == service;
    }
    if (exempt) {
      // Called before any login.
    } else if (!bearer) {
      token_problem = "no bearer token";
    } else if (auto t = tokens.find(call.token); t == tokens.end()) {
      token_problem = "token not issued by this robot";
    } else if (t->second <= core::WallClock::now()) {
      token_problem = "token expired";
    }
  }
  if (!served) {
    return refuse(grpc::StatusCode::UNIMPLEMENTED,
                  fmt::format("{} is not served at authority \"{}\"", service, call.authority));
  }
  if (!token_problem.empty()) {
    return refuse(grpc::StatusCode::UNAUTHENTICATED, token_problem);
  }

  const google::protobuf::MethodDescriptor* method =
      service.empty() ? nullptr
                      : google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
                            service + "." + call.method.substr(service.size() + 2));
  if (method == nullptr) {
    return refuse(grpc::StatusCode::UNIMPLEMENTED, fmt::format("unknown method {}", call.method));
  }
  if (std::string problem = CheckRequests(*method, call.requests); !problem.empty()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("{}: {}", call.method, problem));
  }

  std::optional<Reply> reply;
  RobotDouble::Handler handler;
  std::chrono::nanoseconds delay{0};
  {
    const core::MutexLock lock(mu);
    if (auto it = scripts.find(call.method); it != scripts.end()) {
      Script& script = it->second;
      delay = script.delay;
      if (!script.queue.empty()) {
        reply = std::move(script.queue.front());
        script.queue.pop_front();
      } else if (script.handler) {
        handler = script.handler;
      } else if (script.fixed) {
        reply = *script.fixed;
      }
    }
  }
  if (!reply && handler) {
    // The handler runs without the lock: it may script the double in turn.
    reply = handler(call);
  }
  if (!reply) {
    return refuse(grpc::StatusCode::UNIMPLEMENTED, fmt::format("{} is not scripted", call.method));
  }
  return record(std::move(*reply), delay);
}

RobotDouble::RobotDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RobotDouble::~RobotDouble() {
  // Held calls are cancelled at once rather than waited for.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->CollectFinished();
}

Result<std::unique_ptr<RobotDouble>> RobotDouble::Start(Options options) {
  // Every schema in the descriptor pool, so that every method is known.
  (void)spotapi::AllFiles();
  auto impl = std::make_unique<Impl>();
  {
    // Not shared yet: never contended.
    const core::MutexLock lock(impl->mu);
    impl->skew = options.clock_skew;
    for (const spotapi::ServiceAuthority& entry : spotapi::kServiceAuthorities) {
      impl->hosted[std::string(entry.authority)].insert(std::string(entry.service));
    }
  }

  std::vector<std::string> names;
  for (std::string_view name : spotapi::AllAuthorities()) {
    names.emplace_back(name);
  }
  TestCert root = MakeTestRoot();
  TestCert server_cert = MakeServerCert(root, names);
  impl->root_pem = root.cert_pem;
  impl->root = std::move(root);

  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({server_cert.key_pem, server_cert.cert_pem});
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &impl->port);
  builder.RegisterCallbackGenericService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return Fail("robot double: could not listen on 127.0.0.1");
  }
  return std::unique_ptr<RobotDouble>(new RobotDouble(std::move(impl)));
}

int RobotDouble::port() const { return impl_->port; }

std::string RobotDouble::address() const { return fmt::format("127.0.0.1:{}", impl_->port); }

const std::string& RobotDouble::root_pem() const { return impl_->root_pem; }

RobotDouble::ServerCertificate RobotDouble::IssueServerCertificate(const std::vector<std::string>& dns_names) const {
  const TestCert cert = MakeServerCert(impl_->root, dns_names);
  return {cert.cert_pem, cert.key_pem};
}

std::string RobotDouble::IssueToken(std::chrono::nanoseconds lifetime) {
  std::string token = RandomToken();
  const core::MutexLock lock(impl_->mu);
  impl_->tokens[token] =
      core::WallClock::now() + std::chrono::duration_cast<core::WallClock::duration>(lifetime);
  return token;
}

std::string RobotDouble::AnswerLogin(std::chrono::nanoseconds lifetime) {
  bosdyn::api::GetAuthTokenResponse login;
  login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
  login.set_token(IssueToken(lifetime));
  Answer("/bosdyn.api.AuthService/GetAuthToken", login);
  return login.token();
}

void RobotDouble::ExpireTokens() {
  const core::MutexLock lock(impl_->mu);
  for (auto& [token, end] : impl_->tokens) {
    end = core::WallClock::time_point::min();
  }
}

void RobotDouble::Host(std::string_view authority, std::string_view service) {
  const core::MutexLock lock(impl_->mu);
  impl_->hosted[std::string(authority)].insert(std::string(service));
}

void RobotDouble::Answer(std::string_view method, const google::protobuf::MessageLite& response) {
  Answer(method, Reply::Of(response));
}

void RobotDouble::Answer(std::string_view method, Reply reply) {
  const core::MutexLock lock(impl_->mu);
  impl_->scripts[std::string(method)].fixed = std::move(reply);
}

void RobotDouble::Enqueue(std::string_view method, Reply reply) {
  const core::MutexLock lock(impl_->mu);
  impl_->scripts[std::string(method)].queue.push_back(std::move(reply));
}

void RobotDouble::Handle(std::string_view method, Handler handler) {
  const core::MutexLock lock(impl_->mu);
  impl_->scripts[std::string(method)].handler = std::move(handler);
}

void RobotDouble::Delay(std::string_view method, std::chrono::nanoseconds delay) {
  const core::MutexLock lock(impl_->mu);
  impl_->scripts[std::string(method)].delay = delay;
}

std::vector<RobotDouble::Call> RobotDouble::Calls() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->calls;
}

std::vector<RobotDouble::Call> RobotDouble::Calls(std::string_view method) const {
  const core::MutexLock lock(impl_->mu);
  std::vector<Call> out;
  for (const Call& call : impl_->calls) {
    if (call.method == method) {
      out.push_back(call);
    }
  }
  return out;
}

std::size_t RobotDouble::InFlight() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->in_flight;
}

std::size_t RobotDouble::Answering() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->in_flight - impl_->held;
}

std::size_t RobotDouble::Held() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->held;
}

void RobotDouble::SetClockSkew(std::chrono::nanoseconds skew) {
  const core::MutexLock lock(impl_->mu);
  impl_->skew = skew;
}

std::chrono::nanoseconds RobotDouble::clock_skew() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->skew;
}

core::WallClock::time_point RobotDouble::RobotNow() const {
  return core::WallClock::now() + std::chrono::duration_cast<core::WallClock::duration>(clock_skew());
}

}  // namespace tarvo::testing
