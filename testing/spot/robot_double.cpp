/*
 * Stands in for a robot's gRPC endpoint over TLS, putting the robot's own admission checks in
 * front of a scripted GrpcDouble. Start fills the table of hosted services, makes the certificates
 * and installs Impl::Check as the server's gate; a call that passes the gate goes on to the
 * scripts that tests set with Answer, Enqueue or Handle. Tokens from IssueToken land in the same
 * guarded state that the gate reads, so a test can issue or expire them while the server runs. The
 * remaining methods mostly forward to the server and turn its calls into RobotDouble::Call.
 */
#include "testing/spot/robot_double.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>
#include <openssl/rand.h>

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "corelib/core/mutex.h"
#include "spotapi/authorities.h"
#include "spotapi/registry.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing {
namespace {

// The services called before any login, whose calls carry an empty token.
constexpr std::string_view kTokenExempt[] = {"bosdyn.api.AuthService", "bosdyn.api.RobotIdService"};

// For "/bosdyn.api.AuthService/GetAuthToken" the second slash is at index 23, so the 22 characters
// from index 1 are returned: "bosdyn.api.AuthService". A name without a leading slash or without a
// second one gives "", which Check then finds served nowhere.
std::string ServiceOf(const std::string& method) {
  // "/package.Service/Method"
  const std::size_t slash = method.find('/', 1);
  // The empty test comes first because it guards the read of method[0].
  if (method.empty() || method[0] != '/' || slash == std::string::npos) {
    return {};
  }
  return method.substr(1, slash - 1);
}

// Sixteen random bytes become 32 lower-case hex digits, high half first: the byte 0xa7 adds "a7".
// Throws when the random source fails, so that no predictable token is handed out.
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

// Makes an empty message of a type known only at run time. The factory keeps the prototype; the
// caller owns the new message, or gets null when the factory has no prototype for the type.
std::unique_ptr<google::protobuf::Message> NewMessage(const google::protobuf::Descriptor* type) {
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<google::protobuf::Message>(prototype == nullptr ? nullptr : prototype->New());
}

// A type with no header field, or whose header is not a message, passes. For the others presence
// is what counts: a header that was set but left empty passes too.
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
  // Pieces come in two shapes: the stream's message is itself a DataChunk, or it wraps one in a
  // field named "chunk" beside its other fields.
  const bool whole_chunks = type->full_name() == bosdyn::api::DataChunk::descriptor()->full_name();
  const google::protobuf::FieldDescriptor* chunk_field = type->FindFieldByName("chunk");
  const bool has_chunks =
      whole_chunks || (chunk_field != nullptr && chunk_field->message_type() == bosdyn::api::DataChunk::descriptor());
  // Pieces are gathered first and judged after the loop, since the size of the whole is known only
  // once the last one has been read.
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
  // A chunk field is optional here: a call whose messages never set it, or a stream without
  // messages, has nothing more to check.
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
  // Every piece must name the full size, not its own: pieces of 200000 and 50000 bytes must both
  // say 250000.
  for (const bosdyn::api::DataChunk& chunk : chunks) {
    if (chunk.total_size() != joined.size()) {
      return fmt::format("a piece names a total size of {} bytes, the transfer has {}", chunk.total_size(),
                         joined.size());
    }
  }
  // Only the listed methods have their joined bytes parsed; for other chunked streams the size
  // checks above are all there is. A bare DataChunk has no header of its own, so the header of
  // such a request can be checked only after joining.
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

}  // namespace

// Reads each message as a bare DataChunk and appends its data in arrival order. Messages that do
// not parse are left out without a sign to the caller.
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

// The state behind the double, kept at a fixed address because the server's gate holds a plain
// pointer to it. The mutex covers what tests may change while calls arrive; the certificate
// members are filled in by Start before the double is handed out.
class RobotDouble::Impl {
 public:
  // The robot's checks, in front of the scripts: the first failure is the
  // call's answer.
  std::optional<Reply> Check(const GrpcDouble::Call& call);

  mutable core::Mutex mu;
  std::map<std::string, std::set<std::string>, std::less<>> hosted TARVO_GUARDED_BY(mu);  // authority to services
  std::map<std::string, core::WallClock::time_point> tokens TARVO_GUARDED_BY(mu);  // token to its end
  std::chrono::nanoseconds skew TARVO_GUARDED_BY(mu){0};

  std::unique_ptr<GrpcDouble> server;
  std::string root_pem;
  TestCert root;
};

namespace {

// The bearer token of a call ("" when none), and whether it came as one.
std::pair<std::string, bool> TokenOf(const GrpcDouble::Call& call) {
  // "Bearer abc" gives {"abc", true}. A bare "abc" gives {"abc", false}: the text is kept for the
  // record of calls, but Check refuses it. The prefix is matched with its exact case and its one
  // space.
  const std::string value = call.Metadata("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const bool bearer = value.starts_with(kBearer);
  return {bearer ? value.substr(kBearer.size()) : value, bearer};
}

RobotDouble::Call RobotCall(const GrpcDouble::Call& call) {
  RobotDouble::Call out;
  out.method = call.method;
  out.authority = call.authority;
  out.token = TokenOf(call).first;
  out.arrival = call.arrival;
  out.requests = call.requests;
  out.answered_code = call.answered_code;
  return out;
}

}  // namespace

// The order of the checks decides which error a caller sees: hosting, then token, then method,
// then messages. A call to a service that is not hosted at its authority gets UNIMPLEMENTED even
// when its token is bad too. An empty result lets the call through to the scripts.
std::optional<RobotDouble::Reply> RobotDouble::Impl::Check(const GrpcDouble::Call& call) {
  const std::string service = ServiceOf(call.method);
  const auto [token, bearer] = TokenOf(call);
  bool served = false;
  std::string token_problem;
  {
    // The lock covers only the two table lookups; it is released before the messages are parsed,
    // so large uploads do not hold up other calls.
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
    } else if (auto t = tokens.find(token); t == tokens.end()) {
      token_problem = "token not issued by this robot";
    } else if (t->second <= core::WallClock::now()) {
      // The end itself counts as expired, so a token issued with a lifetime of zero is refused at
      // once. The comparison uses the unskewed clock: SetClockSkew does not lengthen or shorten a
      // token's life.
      token_problem = "token expired";
    }
  }
  if (!served) {
    return Reply::Error(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                        fmt::format("{} is not served at authority \"{}\"", service, call.authority));
  }
  if (!token_problem.empty()) {
    return Reply::Error(static_cast<int>(grpc::StatusCode::UNAUTHENTICATED), token_problem);
  }

  // The offset skips the service and both slashes: with a 22-character service the method begins
  // at index 24, and the lookup is for "bosdyn.api.AuthService.GetAuthToken", with a dot where the
  // call has a slash.
  const google::protobuf::MethodDescriptor* method =
      service.empty() ? nullptr
                      : google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
                            service + "." + call.method.substr(service.size() + 2));
  if (method == nullptr) {
    return Reply::Error(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                        fmt::format("unknown method {}", call.method));
  }
  if (std::string problem = CheckRequests(*method, call.requests); !problem.empty()) {
    return Reply::Error(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT),
                        fmt::format("{}: {}", call.method, problem));
  }
  return std::nullopt;
}

RobotDouble::RobotDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RobotDouble::~RobotDouble() {
  // The server first: its gate reads the rest of the state.
  impl_->server.reset();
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
  // A root is made only when both PEM texts are empty. If just one is given, the pair still goes
  // to TestCertFromPem, and the check below turns an incomplete result into a failed Start.
  TestCert root = options.root_cert_pem.empty() && options.root_key_pem.empty()
                      ? MakeTestRoot()
                      : TestCertFromPem(options.root_cert_pem, options.root_key_pem);
  if (!root.cert || !root.key) {
    return Fail("robot double: the root's certificate and key do not read as a pair");
  }
  // The certificate is made once, for the authorities known now. A name added later through Host
  // is not in it.
  TestCert server_cert = MakeServerCert(root, names);
  impl->root_pem = root.cert_pem;
  // The move comes last: signing the server certificate and copying the PEM text both need root
  // intact. The key is kept for IssueServerCertificate.
  impl->root = std::move(root);

  GrpcDouble::Options server;
  server.tls = GrpcDouble::Tls{.cert_pem = server_cert.cert_pem, .key_pem = server_cert.key_pem};
  // The plain pointer stays valid when impl is moved into the RobotDouble below, since the move
  // passes on ownership and leaves the Impl where it is. Check does not touch impl->server, so a
  // call may arrive before that member is set.
  server.gate = [impl = impl.get()](const GrpcDouble::Call& call) { return impl->Check(call); };
  auto started = GrpcDouble::Start(std::move(server));
  if (!started) {
    return Fail("robot double: could not listen on 127.0.0.1");
  }
  impl->server = std::move(*started);
  return std::unique_ptr<RobotDouble>(new RobotDouble(std::move(impl)));
}

int RobotDouble::port() const { return impl_->server->port(); }

std::string RobotDouble::address() const { return impl_->server->address(); }

const std::string& RobotDouble::root_pem() const { return impl_->root_pem; }

// Signed by the same root as the double's own certificate, so a client that trusts root_pem() can
// verify servers using either.
RobotDouble::ServerCertificate RobotDouble::IssueServerCertificate(const std::vector<std::string>& dns_names) const {
  const TestCert cert = MakeServerCert(impl_->root, dns_names);
  return {cert.cert_pem, cert.key_pem};
}

// The lifetime runs from this call; zero or a negative one gives a token that Check already
// reports as expired.
std::string RobotDouble::IssueToken(std::chrono::nanoseconds lifetime) {
  std::string token = RandomToken();
  const core::MutexLock lock(impl_->mu);
  impl_->tokens[token] =
      core::WallClock::now() + std::chrono::duration_cast<core::WallClock::duration>(lifetime);
  return token;
}

// The token is issued here, not when a login arrives, so its lifetime is already running before
// the client logs in. It is returned so that a test can compare it with what later calls carry.
std::string RobotDouble::AnswerLogin(std::chrono::nanoseconds lifetime) {
  bosdyn::api::GetAuthTokenResponse login;
  login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
  login.set_token(IssueToken(lifetime));
  Answer("/bosdyn.api.AuthService/GetAuthToken", login);
  return login.token();
}

// The entries stay in the table with an end in the far past, so Check answers "token expired" and
// not "token not issued by this robot". Tokens issued afterwards are unaffected.
void RobotDouble::ExpireTokens() {
  const core::MutexLock lock(impl_->mu);
  for (auto& [token, end] : impl_->tokens) {
    end = core::WallClock::time_point::min();
  }
}

// Adds to what the authority already serves; repeating a pair changes nothing. A service hosted
// here still needs its schema in the descriptor pool, or Check answers "unknown method".
void RobotDouble::Host(std::string_view authority, std::string_view service) {
  const core::MutexLock lock(impl_->mu);
  impl_->hosted[std::string(authority)].insert(std::string(service));
}

void RobotDouble::Answer(std::string_view method, const google::protobuf::MessageLite& response) {
  impl_->server->Answer(method, response);
}

void RobotDouble::Answer(std::string_view method, Reply reply) { impl_->server->Answer(method, std::move(reply)); }

void RobotDouble::Enqueue(std::string_view method, Reply reply) { impl_->server->Enqueue(method, std::move(reply)); }

void RobotDouble::Handle(std::string_view method, Handler handler) {
  // An empty handler must not reach the wrapper below: the lambda around it would count as a
  // handler, and calling it would throw std::bad_function_call.
  if (!handler) {
    // No handler: the method's other scripts answer again.
    impl_->server->Handle(method, nullptr);
    return;
  }
  // The wrapper owns the handler and shows it the robot's view of the call, with the token already
  // stripped of "Bearer ".
  impl_->server->Handle(method, [handler = std::move(handler)](const GrpcDouble::Call& call) {
    return handler(RobotCall(call));
  });
}

void RobotDouble::Delay(std::string_view method, std::chrono::nanoseconds delay) {
  impl_->server->Delay(method, delay);
}

// Builds a new list on each call, so the result is a snapshot that later calls do not change.
std::vector<RobotDouble::Call> RobotDouble::Calls() const {
  std::vector<Call> out;
  for (const GrpcDouble::Call& call : impl_->server->Calls()) {
    out.push_back(RobotCall(call));
  }
  return out;
}

std::vector<RobotDouble::Call> RobotDouble::Calls(std::string_view method) const {
  std::vector<Call> out;
  for (const GrpcDouble::Call& call : impl_->server->Calls(method)) {
    out.push_back(RobotCall(call));
  }
  return out;
}

std::size_t RobotDouble::InFlight() const { return impl_->server->InFlight(); }

std::size_t RobotDouble::Answering() const { return impl_->server->Answering(); }

std::size_t RobotDouble::Held() const { return impl_->server->Held(); }

// Affects RobotNow and clock_skew only; the ends of issued tokens stay as they are.
void RobotDouble::SetClockSkew(std::chrono::nanoseconds skew) {
  const core::MutexLock lock(impl_->mu);
  impl_->skew = skew;
}

std::chrono::nanoseconds RobotDouble::clock_skew() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->skew;
}

// A positive skew puts the robot ahead: with 5 s it reads 12:00:05 when the host reads 12:00:00.
// clock_skew() takes the mutex itself, so this must not be called with the mutex held.
core::WallClock::time_point RobotDouble::RobotNow() const {
  return core::WallClock::now() + std::chrono::duration_cast<core::WallClock::duration>(clock_skew());
}

}  // namespace tarvo::testing
