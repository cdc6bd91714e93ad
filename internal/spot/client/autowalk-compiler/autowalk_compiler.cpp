/*
 * Sends a walk to the robot's Autowalk service over a two-way stream of chunks, to be compiled or
 * loaded, and offers both as services. A service call runs through Serve, which checks the JSON
 * body, then FromBase64, which decodes the walk, then CompileAutowalk or LoadAutowalk, which build
 * the request, and ends in Exchange, which does the whole transfer and judges the answer. Direct
 * callers enter at CompileAutowalk or LoadAutowalk. The stub is shared: Dial replaces it and
 * Exchange opens streams on it, so a Dial must have succeeded first. FromBase64 and Serve each put
 * a prefix on errors.
 */
#include "internal/spot/client/autowalk-compiler/autowalk_compiler.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/autowalk.grpc.pb.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "corelib/strings/strings.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {
namespace {

namespace autowalk = bosdyn::api::autowalk;
using nlohmann::json;
using Stream = grpc::ClientReaderWriter<bosdyn::api::DataChunk, bosdyn::api::DataChunk>;

// A stream ends under this limit whatever the caller's context, so a
// stalled link cannot hold a service call for ever.
constexpr std::chrono::seconds kAutowalkStreamLimit{60};

// The texts of one of the two exchanges.
struct ExchangeTexts {
  const char* start;
  const char* failed_elements;
  const char* done;
  // A format pattern filled in at run time with the status name, so it must keep exactly one
  // placeholder.
  const char* not_ok;
  const char* marshal;
  const char* chunk;
  const char* send;
  const char* receive;  // nullptr: a receive error goes on unwrapped
  const char* unmarshal;
  const char* get;
};

// The texts are matched to the fields by position and all have the same type, so two swapped lines
// would still compile. With no receive text, a broken stream reads "failed to get compile autowalk
// response: <cause>".
constexpr ExchangeTexts kCompile{"compiling autowalk...",
                                 "compile autowalk response contains failed elements",
                                 "successfully compiled autowalk",
                                 "compile autowalk failed with status: {}",
                                 "failed to marshal compile autowalk request",
                                 "failed to chunk compile autowalk request",
                                 "failed to send compile autowalk request chunks",
                                 nullptr,
                                 "failed to unmarshal compile autowalk response",
                                 "failed to get compile autowalk response"};
// Here a receive text is set, so a broken stream gains one more layer: "failed to get load
// autowalk response: failed to receive load autowalk chunks: <cause>".
constexpr ExchangeTexts kLoad{"loading autowalk...",
                              "load autowalk response contains failed elements",
                              "successfully loaded autowalk",
                              "load autowalk failed with status: {}",
                              "failed to marshal load autowalk request",
                              "failed to chunk load autowalk request",
                              "failed to send load autowalk request chunks",
                              "failed to receive load autowalk chunks",
                              "failed to unmarshal load autowalk response",
                              "failed to get load autowalk response"};

class DefaultAutowalkCompilerClient final : public ClientBase<AutowalkCompilerClient> {
 public:
  // The lease client is kept as a bare pointer and not owned; it has to outlive this object, since
  // LoadAutowalk calls it.
  DefaultAutowalkCompilerClient(LeaseClient* lease, DialFunc dial, logging::Logger log)
      : ClientBase(std::move(dial)), lease_(std::move(lease)), log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultAutowalkCompilerClient() override { weak_.Invalidate(); }

  // Gets the channel before touching the stub, so a failed redial leaves the earlier stub in use.
  // It can be called again at any time after construction.
  Status Dial() override {
    log_.debug("dialing spot autowalk compiler service client...");
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.autowalk.AutowalkService"));
    if (!channel) {
      log_.error("failed to dial spot autowalk compiler service client", {{"err", channel.error()}});
      return Fail(std::move(channel.error()));
    }
    {
      // Waits until no Exchange is opening a stream; otherwise the old stub could be destroyed
      // while open() is using it.
      core::WriterLock held(stub_lock_);
      stub_ = autowalk::AutowalkService::NewStub(*channel);
    }
    log_.debug("successfully dialed autowalk compiler service client...");
    return Ok();
  }

  Status VerifyCallbacks() override { return VerifyDialled(); }

  // Needs no lease, unlike LoadAutowalk. The walk is copied into the request, so the caller's walk
  // stays unchanged.
  Result<autowalk::CompileAutowalkResponse> CompileAutowalk(const Context& ctx, const autowalk::Walk& walk) override {
    log_.info(kCompile.start, {{"elements", walk.elements_size()}});
    if (auto unique = CheckForDuplicateElementNames(walk); !unique) {
      log_.error("duplicate element names not allowed", {{"err", unique.error()}});
      return Fail(std::move(unique.error()));
    }
    autowalk::CompileAutowalkRequest request;
    *request.mutable_header() = MakeHeader();
    *request.mutable_walk() = walk;
    request.set_treat_warnings_as_errors(true);
    // The lambda picks the RPC and the constant picks the texts; the rest of the exchange is the
    // same for both calls. The lambda runs under the stub's reader lock, so it should do no more
    // than open the stream.
    return Exchange<autowalk::CompileAutowalkResponse>(
        ctx, request, kCompile, walk.elements_size(),
        [](autowalk::AutowalkService::Stub& stub, grpc::ClientContext* call) { return stub.CompileAutowalk(call); });
  }

  Result<autowalk::LoadAutowalkResponse> LoadAutowalk(const Context& ctx, const autowalk::Walk& walk) override {
    log_.info(kLoad.start, {{"elements", walk.elements_size()}});
    // Checked before the sublease is asked for, so a walk that would be refused anyway costs none.
    if (auto unique = CheckForDuplicateElementNames(walk); !unique) {
      log_.error("duplicate element names not allowed", {{"err", unique.error()}});
      return Fail(std::move(unique.error()));
    }
    // Without a sublease the load ends here, before a stream is opened.
    auto sublease = lease_->GetSublease();
    if (!sublease) {
      Error err("failed to get sublease", std::move(sublease.error()));
      log_.error(err.what());
      return Fail(std::move(err));
    }
    autowalk::LoadAutowalkRequest request;
    *request.mutable_header() = MakeHeader();
    *request.mutable_walk() = walk;
    *request.add_leases() = *sublease;
    request.set_treat_warnings_as_errors(true);
    return Exchange<autowalk::LoadAutowalkResponse>(
        ctx, request, kLoad, walk.elements_size(),
        [](autowalk::AutowalkService::Stub& stub, grpc::ClientContext* call) { return stub.LoadAutowalk(call); });
  }

  void OfferServices(integration::Face& face) override;

 private:
  // Sends the request in pieces and joins the answer's pieces.
  template <class Response, class Request, class Open>
  Result<Response> Exchange(const Context& ctx, const Request& request, const ExchangeTexts& texts, int elements,
                            Open open) {
    // A context that is already over gives its own error, and no stream is opened.
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    grpc::ClientContext call;
    PrepareCall(ctx, call, kAutowalkStreamLimit);
    // Declared after call, so it is destroyed before it: the callback refers to call and must not
    // outlive it. Cancelling makes a blocked Read or Write return false, which ends the loops
    // below.
    const CancelCallback link = ctx.on_cancel([&call] { call.TryCancel(); });
    std::unique_ptr<Stream> stream;
    {
      core::ReaderLock held(stub_lock_);
      // The stub is null until the first successful Dial.
      if (stub_ == nullptr) {
        return Fail("spot client not dialled");
      }
      stream = open(*stub_, &call);
    }
    // A shared_ptr of its own keeps this redial client alive to the end of the transfer, even if
    // another one is set meanwhile.
    const std::shared_ptr<RedialClient> redial = Redial();
    // Sending.
    Status sent = [&]() -> Status {
      std::string bytes;
      if (!request.SerializeToString(&bytes)) {
        return Fail(Error(texts.marshal, Error("serialisation failed")));
      }
      int pieces = 0;
      // Cuts the bytes at multiples of the chunk size: 450,000 bytes go as 204,800, 204,800 and
      // 40,400. The second half of the condition lets an empty message through once, so it still
      // travels as one empty piece.
      for (std::size_t offset = 0; offset < bytes.size() || (offset == 0 && bytes.empty()); offset += kAutowalkChunkBytes) {
        bosdyn::api::DataChunk chunk;
        // Each piece carries the size of the whole message, not its own.
        chunk.set_total_size(bytes.size());
        chunk.set_data(bytes.substr(offset, kAutowalkChunkBytes));
        // A false Write says only that the stream is broken; the reason has to be fetched with
        // Finish.
        if (!stream->Write(chunk)) {
          // The robot refused the stream before any piece: the redial
          // client hears of it (an expired login starts a re-login).
          Status finished = FinishCall(ctx, stream->Finish(), pieces == 0 ? redial.get() : nullptr);
          // If the robot ended the stream early with an OK status there is no error to wrap, and
          // "EOF" stands in for it.
          return Fail(Error(texts.chunk, finished ? Error("EOF") : std::move(finished.error())));
        }
        ++pieces;
        if (bytes.empty()) {
          break;
        }
      }
      // Closes the sending side only, which tells the robot that the request is complete; the
      // answer is still to be read.
      if (!stream->WritesDone()) {
        return Fail(Error("failed to close send", Error("EOF")));
      }
      return Ok();
    }();
    if (!sent) {
      Error err(texts.send, std::move(sent.error()));
      log_.error(err.what());
      return Fail(std::move(err));
    }
    // Receiving.
    auto response = [&]() -> Result<Response> {
      std::string data;
      bosdyn::api::DataChunk chunk;
      // Tells a stream refused outright from one that broke midway: just as when sending, the
      // redial client is told only if no piece came through.
      bool any = false;
      // Read returns false both at the regular end and on failure, so the joined data means
      // nothing until Finish has reported OK below.
      while (stream->Read(&chunk)) {
        data.append(chunk.data());
        any = true;
      }
      if (const grpc::Status status = stream->Finish(); !status.ok()) {
        Status finished = FinishCall(ctx, status, any ? nullptr : redial.get());
        if (texts.receive != nullptr) {
          return Fail(Error(texts.receive, std::move(finished.error())));
        }
        return Fail(std::move(finished.error()));
      }
      Response parsed;
      // No pieces at all also parse, as an empty message; its status is then the default, not
      // STATUS_OK, and the check further down refuses it.
      if (!parsed.ParseFromString(data)) {
        return Fail(Error(texts.unmarshal, Error("proto: cannot parse invalid wire-format data")));
      }
      return parsed;
    }();
    if (!response) {
      Error err(texts.get, std::move(response.error()));
      log_.error(err.what());
      return Fail(std::move(err));
    }
    // The transfer can succeed while the robot turns the walk down, so the status inside the
    // answer is checked apart from the gRPC one. The failed elements go to the log; the error
    // names only the status.
    if (response->status() != Response::STATUS_OK) {
      Error err(fmt::format(fmt::runtime(texts.not_ok), EnumText(Response::Status_descriptor(), response->status())));
      log_.error(err.what(), {{"failedElements", TextForm(*response)}});
      return Fail(std::move(err));
    }
    // Failed elements under STATUS_OK are a warning and not an error: the caller gets the answer
    // and has to look at failed_elements itself.
    if (!response->failed_elements().empty()) {
      log_.warn(texts.failed_elements, {{"failedElements", TextForm(*response)}});
    }
    log_.info(texts.done, {{"elements", elements}});
    return response;
  }

  // Decodes the text to a walk and runs the call. Response decides which call is made, while load
  // decides only the wording of the error, so the two must agree.
  template <class Response>
  Result<Response> FromBase64(const Context& ctx, const std::string& text, bool load) {
    auto bytes = strings::Base64Decode(text);
    if (!bytes) {
      Error err("failed to base64 decode walk", std::move(bytes.error()));
      log_.error(err.what());
      return Fail(std::move(err));
    }
    autowalk::Walk walk;
    if (!walk.ParseFromString(*bytes)) {
      Error err("failed to unmarshal walk", Error("proto: cannot parse invalid wire-format data"));
      log_.error(err.what());
      return Fail(std::move(err));
    }
    // A placeholder error, overwritten in either branch.
    Result<Response> done = Fail("not run");
    if constexpr (std::is_same_v<Response, autowalk::LoadAutowalkResponse>) {
      (void)load;
      done = LoadAutowalk(ctx, walk);
    } else {
      done = CompileAutowalk(ctx, walk);
    }
    if (!done) {
      // Serve adds the same prefix again, so a service error shows it twice: "failed to compile
      // autowalk: failed to compile autowalk: duplicate element name: A at indices 0, 1".
      Error err(load ? "failed to load autowalk" : "failed to compile autowalk", std::move(done.error()));
      log_.error(err.what());
      return Fail(std::move(err));
    }
    return done;
  }

  template <class Response>
  void Serve(const integration::ServiceCall& call, bool load);

  LeaseClient* const lease_;
  const logging::Logger log_;
  // Guards stub_ and nothing else; shared so that several exchanges can open streams at once.
  mutable core::SharedMutex stub_lock_;
  std::unique_ptr<autowalk::AutowalkService::Stub> stub_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultAutowalkCompilerClient> weak_{this};
};

// Handles one service call from body to final answer and returns when the exchange is over. Bad
// bodies are refused through call.Fail before progress starts, so they get no progress message;
// later failures go through the reporter.
template <class Response>
void DefaultAutowalkCompilerClient::Serve(const integration::ServiceCall& call, bool load) {
  const std::string payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return;
  }
  // Bad JSON comes back as a discarded value, not as an exception. A null body passes this check
  // and is then refused for its missing "walk".
  const json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_discarded() || !(body.is_object() || body.is_null())) {
    call.Fail(std::string("failed to unmarshal request: ") +
                  (body.is_discarded() ? "invalid character in JSON input"
                                       : "json: cannot unmarshal " + std::string(body.type_name()) +
                                             " into Go value of type map[string]interface {}"));
    return;
  }
  // For a null body walk is only a filler; the is_object test must stay first in the condition
  // below, so that walk is never looked at in that case.
  const auto walk = body.is_object() ? body.find("walk") : body.end();
  if (!body.is_object() || walk == body.end() || !walk->is_string()) {
    call.Fail("missing \"walk\" input");
    return;
  }
  auto helper = call.Reporter();
  helper->StartProgress();
  helper->SetProgressMessage(load ? "loading autowalk..." : "compiling autowalk...");
  auto done = FromBase64<Response>(call.Ctx(), walk->get<std::string>(), load);
  if (!done) {
    helper->ReportError(Error(load ? "failed to load autowalk" : "failed to compile autowalk", std::move(done.error())));
    return;
  }
  auto text = MarshalJSON(*done);
  if (!text) {
    helper->ReportError(Error("failed to marshal response", std::move(text.error())));
    return;
  }
  // Progress is stopped before the result goes out, so that no progress message follows the final
  // answer.
  helper->StopProgress();
  helper->ReportResult(std::move(*text));
}

// Offers both services with the same body schema. The handlers hold a weak handle, so a call that
// arrives after the client has gone gets an error text instead of a dangling pointer.
void DefaultAutowalkCompilerClient::OfferServices(integration::Face& face) {
  // The braces matter: a list made up of pairs that start with a string becomes a JSON object, so
  // this gives {"properties":{"walk":{"type":"string"}},"type":"object"}.
  const std::string body = json{{"type", "object"}, {"properties", {{"walk", {{"type", "string"}}}}}}.dump();
  for (const bool load : {false, true}) {
    const std::string name = load ? "autowalk/load" : "autowalk/compile";
    OfferService(face, this, name, Document(body), EmptyResponseDocument(),
                 CallHandler(
                     weak_.GetWeak(),
                     [load](DefaultAutowalkCompilerClient& self, const integration::ServiceCall& call) {
                       // load is known only at run time and Response must be fixed at compile
                       // time; this branch keeps the two in step.
                       if (load) {
                         self.Serve<autowalk::LoadAutowalkResponse>(call, true);
                       } else {
                         self.Serve<autowalk::CompileAutowalkResponse>(call, false);
                       }
                     },
                     "autowalk compiler client is gone"));
  }
}

}  // namespace

// Stops at the first element whose name was seen before. For A, B, B, A it reports B at 1 and 2
// and never gets to the second A. An empty name counts like any other.
Status CheckForDuplicateElementNames(const autowalk::Walk& walk) {
  std::map<std::string, int> seen;
  for (int i = 0; i < walk.elements_size(); ++i) {
    const std::string& name = walk.elements(i).name();
    // emplace leaves an existing entry alone, so it->second is still the index of the first use.
    const auto [it, fresh] = seen.emplace(name, i);
    if (!fresh) {
      return Fail("duplicate element name: {} at indices {}, {}", name, it->second, i);
    }
  }
  return Ok();
}

// A client whose dial fails is destroyed here. A new client has no redial client yet; the caller
// sets it afterwards, and VerifyCallbacks fails until then.
Result<std::unique_ptr<AutowalkCompilerClient>> NewAutowalkCompilerClient(LeaseClient* lease,
                                                                          DialFunc dial, logging::Logger log) {
  auto client = std::make_unique<DefaultAutowalkCompilerClient>(std::move(lease), std::move(dial), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<AutowalkCompilerClient>(std::move(client));
}

}  // namespace tarvo::spot
