/*
 * Reads the robot's payload list and performs four registration calls over gRPC, and offers both
 * as JSON services. A service request passes from its Cb callback through Body and the member
 * readers into protobuf records, then to the public method, whose Result the callback turns into
 * an answer. The registration methods share one template, Registration, and differ in stub method,
 * request and a Step of texts. The two stubs are shared state: Dial swaps them under the write
 * lock, so it has to succeed before the first call, which NewPayloadClient sees to. Service
 * handlers reach the client through weak handles that the destructor invalidates first.
 */
#include "internal/spot/client/payload/payload_client.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/payload.grpc.pb.h"
#include "bosdyn/api/payload_registration.grpc.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {
namespace {

namespace api = bosdyn::api;
using json = nlohmann::json;

// Answered for a zero-length request only. The texts "null" and "{}" pass Body and go on to the
// operation.
constexpr std::string_view kInvalidRequest = "invalid request";
// Covers text that does not parse, JSON that is no object, and members of the wrong type alike, so
// the answer does not tell which member was refused.
constexpr std::string_view kFailedToUnmarshal = "failed to unmarshal request";
constexpr std::string_view kFailedToMarshal = "failed to marshal response into JSON";
// Nesting deeper than any of the records goes.
constexpr std::size_t kMaxRequestDepth = 16;

// Inserted into the request documents as an argument of fmt::format, so its own braces stay single
// while the format strings around it double theirs.
constexpr char kCredentialsSchema[] =
    R"({"type":"object","properties":{"guid":{"type":"string"},"secret":{"type":"string"}}})";

// The texts of one registration operation.
struct Step {
  std::string_view first;
  // This text and header_failed go to the log only. The caller gets the error of the RPC or of the
  // header check itself.
  std::string_view rpc_failed;
  std::string_view header_failed;
  // The status error reads "<status_failed>; status: <name>".
  std::string_view status_failed;
  std::string_view succeeded;
};

// The texts are matched to the fields of Step by position. Two swapped strings would still compile
// and only show up as wrong messages.
constexpr Step kRegister{"registering payload...", "Failed to register payload",
                         "response header error code not ok for register payload request",
                         "status not ok for register payload request", "successfully registered payload"};
constexpr Step kUpdateVersion{"updating payload version...", "failed to update payload version",
                              "response header error code not ok for update payload version request",
                              "status not ok for update payload version request",
                              "successfully updated payload version"};
constexpr Step kGetToken{"getting payload auth token...", "failed to get payload auth token",
                         "response header error code not ok for get payload auth token request",
                         "status not ok for get payload auth token request", "successfully got payload auth token"};
constexpr Step kUpdateAttached{"updating payload attached...", "failed to update payload attached",
                               "response header error code not ok for update payload attached request",
                               "status not ok for update payload attached request",
                               "successfully updated payload attached"};

// A request member: absent and null count as missing; another JSON type
// than the one asked for is a decoding failure.
enum class Member { kMissing, kPresent, kWrongType };

// Writes out only for kPresent, so a default set by the caller survives the other two outcomes.
// With key "name", {"name":null} gives kMissing and {"name":7} gives kWrongType.
Member StringMember(const json& body, const char* key, std::string& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return Member::kMissing;
  }
  if (!it->is_string()) {
    return Member::kWrongType;
  }
  out = it->get<std::string>();
  return Member::kPresent;
}

// Nothing is converted: the number 1 and the string "yes" are both kWrongType. As in StringMember,
// out is left alone unless the member is present.
Member BoolMember(const json& body, const char* key, bool& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return Member::kMissing;
  }
  if (!it->is_boolean()) {
    return Member::kWrongType;
  }
  out = it->get<bool>();
  return Member::kPresent;
}

// A member holding a Spot API record in the Spot JSON form.
Member RecordMember(const json& body, const char* key, google::protobuf::Message& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return Member::kMissing;
  }
  if (!it->is_object()) {
    return Member::kWrongType;
  }
  // UnmarshalJSON reads text, so the nested object is written out again first. A fault inside the
  // record, such as a major_version of "1" or 1.5, comes back as kWrongType too, and the callers
  // need only one check.
  auto decoded = UnmarshalJSON(it->dump(), out);
  return decoded ? Member::kPresent : Member::kWrongType;
}

// Adds the stubs and the JSON services to what ClientBase keeps. The class is local to this file's
// unnamed namespace, so callers get one from NewPayloadClient and see only PayloadClient.
class DefaultPayloadClient final : public ClientBase<PayloadClient> {
 public:
  // Leaves both stubs null; Dial fills them.
  DefaultPayloadClient(DialFunc dial, logging::Logger log) : ClientBase(std::move(dial)), log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultPayloadClient() override { weak_.Invalidate(); }

  // Both connections are obtained before the write lock is taken, so calls in progress are not
  // held up by dialing. A failure on either returns early with the previous stubs still in use.
  Status Dial() override {
    log_.debug("dialing spot payload service clients...");
    auto payloads = Connection(spotapi::AuthorityOf(api::PayloadService::service_full_name()));
    if (!payloads) {
      return Fail(std::move(payloads.error()));
    }
    auto registration =
        Connection(spotapi::AuthorityOf(api::PayloadRegistrationService::service_full_name()));
    if (!registration) {
      return Fail(std::move(registration.error()));
    }
    // Declared outside the locked block so that the replaced stubs are destroyed after the lock is
    // released.
    std::unique_ptr<api::PayloadService::Stub> old_payloads;
    std::unique_ptr<api::PayloadRegistrationService::Stub> old_registration;
    {
      // Waits for calls that hold the read lock, since they are still using the old stubs. Both
      // stubs then change in one step, and no reader finds a new one beside an old one.
      core::WriterLock held(service_clients_lock_);
      old_payloads = std::exchange(payload_service_, api::PayloadService::NewStub(*payloads));
      old_registration = std::exchange(registration_service_, api::PayloadRegistrationService::NewStub(*registration));
    }
    log_.debug("successfully dialed spot payload service clients...");
    return Ok();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

  Result<std::vector<api::Payload>> ListAttachedPayloads(const Context& ctx) override {
    // CallUnary gets a raw pointer, so this local keeps the redial client alive for the whole call
    // even if SetRedialClient replaces it meanwhile.
    const std::shared_ptr<RedialClient> redial = Redial();
    auto answer = CallUnary(ctx, service_clients_lock_, payload_service_, &api::PayloadService::Stub::ListPayloads,
                            api::ListPayloadsRequest(), redial.get());
    if (!answer) {
      // A failed call carries no response.
      log_.error("error listing payloads", {{"err", answer.error()}, {"response", ""}});
      return Fail(std::move(answer.error()));
    }
    std::vector<api::Payload> attached;
    for (const api::Payload& payload : answer->payloads()) {
      // Both flags are required: of payloads flagged authorized/enabled as true/true, true/false,
      // false/true and false/false, only the first is kept.
      if (payload.is_authorized() && payload.is_enabled()) {
        attached.push_back(payload);
      }
    }
    return attached;
  }

  // Asks the robot each time and keeps no earlier answer. A failed listing is returned as an
  // error, so it cannot be mistaken for "no camera".
  Result<bool> IsSpotCAMAttached(const Context& ctx) override {
    auto attached = ListAttachedPayloads(ctx);
    if (!attached) {
      return Fail(std::move(attached.error()));
    }
    for (const api::Payload& payload : *attached) {
      // A substring match: "Spot CAM+IR" counts, "spot cam" does not. The list is already
      // filtered, so a camera that is authorized but not enabled gives false.
      if (payload.name().find(kSpotCamPayloadName) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  Status RegisterPayload(const Context& ctx, const RegisterPayloadRequest& request) override {
    api::RegisterPayloadRequest rpc;
    // mutable_payload creates the record, so the request has a payload even when the fields set
    // below are all empty.
    api::Payload* payload = rpc.mutable_payload();
    payload->set_name(request.Name);
    payload->set_description(request.Description);
    payload->set_is_noncompute_payload(request.IsNoncomputePayload);
    // The GUID goes inside the payload record and the secret beside it in the request. With null
    // Creds neither is set, and protobuf reads both as empty strings.
    if (request.Creds != nullptr) {
      payload->set_guid(request.Creds->guid());
      rpc.set_payload_secret(request.Creds->secret());
    }
    return Done(Registration(ctx, &api::PayloadRegistrationService::Stub::RegisterPayload, std::move(rpc), kRegister));
  }

  // The credentials travel as one record here, unlike in RegisterPayload. The request's separate
  // payload_guid and payload_secret fields stay unset.
  Status UpdatePayloadVersion(const Context& ctx, const api::PayloadCredentials& creds,
                              const api::SoftwareVersion& version) override {
    api::UpdatePayloadVersionRequest rpc;
    *rpc.mutable_payload_credentials() = creds;
    *rpc.mutable_updated_version() = version;
    return Done(Registration(ctx, &api::PayloadRegistrationService::Stub::UpdatePayloadVersion, std::move(rpc),
                             kUpdateVersion));
  }

  // Returns the bare token; CbGetAuthToken turns it into a JSON string. A token is returned only
  // after the RPC, the header and the status have passed in Registration.
  Result<std::string> GetPayloadAuthToken(const Context& ctx, const api::PayloadCredentials& creds) override {
    api::GetPayloadAuthTokenRequest rpc;
    *rpc.mutable_payload_credentials() = creds;
    auto answer =
        Registration(ctx, &api::PayloadRegistrationService::Stub::GetPayloadAuthToken, std::move(rpc), kGetToken);
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    return std::string(answer->token());
  }

  Status UpdatePayloadAttached(const Context& ctx, const api::PayloadCredentials& creds, bool attached) override {
    api::UpdatePayloadAttachedRequest rpc;
    *rpc.mutable_payload_credentials() = creds;
    rpc.set_request(attached ? api::UpdatePayloadAttachedRequest::REQUEST_ATTACH
                             : api::UpdatePayloadAttachedRequest::REQUEST_DETACH);
    return Done(Registration(ctx, &api::PayloadRegistrationService::Stub::UpdatePayloadAttached, std::move(rpc),
                             kUpdateAttached));
  }

  // The services appear on the face in the order of the add calls, so moving a call changes that
  // order. Each handler comes from Bind and reaches the client through a weak handle.
  void OfferServices(integration::Face& face) override {
    const auto add = [&](std::string_view name, std::shared_ptr<const schema::JsonType> request,
                         std::shared_ptr<const schema::JsonType> response, types::CallableHandler handler) {
      OfferService(face, this, name, std::move(request), std::move(response), std::move(handler));
    };

    // Null is allowed because the listing needs no arguments; its callback does not look at the
    // request.
    add(kListAttachedPayloadsService, Document(R"({"type":["object","null"]})"),
        Document(R"({"type":"object","properties":{}})"), Bind(&DefaultPayloadClient::CbListAttachedPayloads));
    // fmt::format turns each doubled brace into one and puts kCredentialsSchema at the lone {}.
    // The callback checks member types by itself, so a member added here has to be read in
    // CbRegister as well.
    add(kRegisterPayloadService,
        Document(fmt::format(R"({{"type":["object"],"properties":{{"name":{{"type":"string"}},)"
                             R"("description":{{"type":"string"}},)"
                             R"("isNoncomputePayload":{{"type":"boolean"}},"credentials":{}}}}})",
                             kCredentialsSchema)),
        EmptyResponseDocument(), Bind(&DefaultPayloadClient::CbRegister));
    // The closing run ends, from the inside out, patch_level, the version's properties, version,
    // the outer properties and the document, each written as a doubled brace.
    add(kUpdatePayloadVersionService,
        Document(fmt::format(R"({{"type":["object"],"properties":{{"credentials":{},)"
                             R"("version":{{"type":"object","properties":{{)"
                             R"("major_version":{{"type":"integer"}},"minor_version":{{"type":"integer"}},)"
                             R"("patch_level":{{"type":"integer"}}}}}}}}}})",
                             kCredentialsSchema)),
        EmptyResponseDocument(), Bind(&DefaultPayloadClient::CbUpdateVersion));
    // The GUID and the secret sit at the top level because the whole request is the credentials
    // record, which is how CbGetAuthToken decodes it.
    add(kGetPayloadAuthTokenService,
        Document(R"({"type":["object","null"],"properties":{"guid":{"type":"string"},)"
                 R"("secret":{"type":"string"}}})"),
        EmptyResponseDocument(), Bind(&DefaultPayloadClient::CbGetAuthToken));
    add(kUpdatePayloadAttachedService,
        Document(fmt::format(R"({{"type":["object","null"],"properties":{{"credentials":{},)"
                             R"("isAttached":{{"type":"boolean"}}}}}})",
                             kCredentialsSchema)),
        EmptyResponseDocument(), Bind(&DefaultPayloadClient::CbUpdateAttached));
  }

 private:
  // Drops the response and keeps only success or the error, for operations whose response has
  // nothing the caller needs.
  template <class Response>
  static Status Done(const Result<Response>& result) {
    if (!result) {
      return Fail(result.error());
    }
    return Ok();
  }

  // One registration RPC judged in its three steps. Neither the request nor
  // the response is logged: they carry the payload's secret or its token.
  template <class Request, class Response>
  Result<Response> Registration(const Context& ctx,
                                grpc::Status (api::PayloadRegistrationService::Stub::*method)(grpc::ClientContext*,
                                                                                            const Request&, Response*),
                                Request request, const Step& step) {
    log_.info(step.first);
    const std::shared_ptr<RedialClient> redial = Redial();
    auto answer = CallUnary(ctx, service_clients_lock_, registration_service_, method, std::move(request), redial.get());
    if (!answer) {
      log_.error(step.rpc_failed, {{"err", answer.error()}});
      return Fail(std::move(answer.error()));
    }
    // For an absent header, protobuf's header() would return a default instance. Passing null
    // instead lets the check tell "no header" from an empty one.
    if (auto header = VerifyResponseHeaderErrorCode(answer->has_header() ? &answer->header() : nullptr); !header) {
      log_.error(step.header_failed, {{"err", header.error()}});
      return Fail(std::move(header.error()));
    }
    // STATUS_OK and Status_descriptor are taken from the response type, so a Response used here
    // must have its own nested Status enumeration with that value.
    if (answer->status() != Response::STATUS_OK) {
      const std::string status = EnumText(Response::Status_descriptor(), answer->status());
      log_.error(step.status_failed, {{"status", status}});
      // No underlying error exists at this step, so one is made from the step's text. A
      // registration refused as already existing ends in "; status: STATUS_ALREADY_EXISTS".
      return Fail(Error(fmt::format("{}; status: {}", step.status_failed, status)));
    }
    log_.info(step.succeeded);
    return answer;
  }

  // --- services

  using Call = integration::ServiceCall;

  // The request as a JSON object (null reads as an empty one), or nothing
  // after answering why not.
  static std::optional<json> Body(const Call& call) {
    const std::string& payload = call.Payload();
    if (payload.empty()) {
      call.Fail(std::string(kInvalidRequest));
      return std::nullopt;
    }
    // The depth is measured on the raw text before parsing, so a run of 100 opening brackets is
    // refused without the parser descending into it. Such text becomes a discarded value and takes
    // the same path as a syntax error.
    json parsed = canonical_json::NestingDepth(payload, kMaxRequestDepth) > kMaxRequestDepth
                      ? json(json::value_t::discarded)
                      : canonical_json::ParseOrDiscarded(payload);
    // Texts such as [1] and "g" are valid JSON but have no members to read. Past this check the
    // callbacks can rely on getting an object.
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) {
      call.Fail(std::string(kFailedToUnmarshal));
      return std::nullopt;
    }
    return parsed.is_null() ? json::object() : parsed;
  }

  // Runs the operation with progress answers; the failure is answered as
  // "<prefix>: <error>", the success with payload (the result's own JSON
  // for a result that has one).
  template <class Operation>
  static void Run(const Call& call, std::string_view progress, std::string_view prefix, Operation&& operation) {
    auto helper = call.Reporter();
    helper->SetProgressMessage(std::string(progress));
    // The operation runs right here, before Run returns, which is why the callbacks can capture
    // their locals by reference.
    Result<std::string> done = operation();
    // Progress is stopped before either final answer is given, so that no progress message comes
    // after it.
    helper->StopProgress();
    if (!done) {
      // The prefix goes in front, as in "error registering payload: rpc error: code = Unavailable
      // desc = link down".
      helper->ReportError(std::move(done.error()).wrap(std::string(prefix)));
      return;
    }
    helper->ReportResult(std::move(*done));
  }

  using Callback = void (DefaultPayloadClient::*)(const Call&);

  // Makes a handler from a member callback. The handler gets a weak handle rather than this,
  // because the face may still hold it after the client is destroyed; the text is for a call that
  // comes that late.
  types::CallableHandler Bind(Callback cb) {
    return CallHandler(
        weak_.GetWeak(), [cb](DefaultPayloadClient& self, const Call& call) { (self.*cb)(call); },
        "payload client is gone");
  }

  // Fits a Status to the Result<std::string> that Run expects. Success becomes an empty answer.
  static Result<std::string> NoPayload(const Status& status) {
    if (!status) {
      return Fail(status.error());
    }
    return std::string();
  }

  // Uses neither Body nor Run: there is no request to decode, and its failures read "unable to
  // list payloads; err: ..." rather than prefix, colon and error.
  void CbListAttachedPayloads(const Call& call) {
    auto attached = ListAttachedPayloads(call.Ctx());
    if (!attached) {
      call.Fail(fmt::format("unable to list payloads; err: {}", attached.error().what()));
      return;
    }
    // These pointers refer to elements of attached, so that vector must stay unchanged until the
    // records are encoded.
    std::vector<const google::protobuf::Message*> records;
    records.reserve(attached->size());
    for (const api::Payload& payload : *attached) {
      records.push_back(&payload);
    }
    auto encoded = MarshalJSONArray(records);
    if (!encoded) {
      call.Fail(fmt::format("{}; err: {}", kFailedToMarshal, encoded.error().what()));
      return;
    }
    call.Answer(std::move(*encoded));
  }

  void CbRegister(const Call& call) {
    auto body = Body(call);
    if (!body) {
      return;
    }
    RegisterPayloadRequest request;
    auto creds = std::make_shared<api::PayloadCredentials>();
    // The members are all read first and judged together. The position of each entry matters,
    // because the credentials entry is looked up by index below.
    const Member members[] = {StringMember(*body, "name", request.Name),
                              StringMember(*body, "description", request.Description),
                              BoolMember(*body, "isNoncomputePayload", request.IsNoncomputePayload),
                              RecordMember(*body, "credentials", *creds)};
    if (std::ranges::find(members, Member::kWrongType) != std::end(members)) {
      call.Fail(std::string(kFailedToUnmarshal));
      return;
    }
    // Index 3 is the credentials entry of members, so a member inserted before it shifts this
    // index. Without credentials, request.Creds stays null rather than pointing to an empty
    // record.
    if (members[3] == Member::kPresent) {
      request.Creds = std::move(creds);
    }
    Run(call, "registering payload...", "error registering payload",
             [&] { return NoPayload(RegisterPayload(call.Ctx(), request)); });
  }

  void CbUpdateVersion(const Call& call) {
    auto body = Body(call);
    if (!body) {
      return;
    }
    api::PayloadCredentials creds;
    api::SoftwareVersion version;
    // Only a wrong type is refused. Missing credentials or a missing version go to the robot as
    // empty records, and the robot's answer decides.
    if (RecordMember(*body, "credentials", creds) == Member::kWrongType ||
        RecordMember(*body, "version", version) == Member::kWrongType) {
      call.Fail(std::string(kFailedToUnmarshal));
      return;
    }
    Run(call, "updating payload version...", "error updating payload version",
             [&] { return NoPayload(UpdatePayloadVersion(call.Ctx(), creds, version)); });
  }

  void CbGetAuthToken(const Call& call) {
    auto body = Body(call);
    if (!body) {
      return;
    }
    // The credentials themselves, not nested.
    api::PayloadCredentials creds;
    // Body has turned null into {}, which decodes to empty credentials. A field of another type,
    // as in {"guid":"g","secret":5}, fails here.
    if (!UnmarshalJSON(body->dump(), creds)) {
      call.Fail(std::string(kFailedToUnmarshal));
      return;
    }
    Run(call, "getting payload auth token...", "error getting payload auth token", [&]() -> Result<std::string> {
      auto token = GetPayloadAuthToken(call.Ctx(), creds);
      if (!token) {
        return Fail(std::move(token.error()));
      }
      // Encoding adds the quotes and escapes: the token tok"en is answered as "tok\"en".
      auto encoded = canonical_json::Encode(json(*token));
      if (!encoded) {
        return Fail(std::move(encoded.error()).wrap(std::string(kFailedToMarshal)));
      }
      return encoded;
    });
  }

  void CbUpdateAttached(const Call& call) {
    auto body = Body(call);
    if (!body) {
      return;
    }
    api::PayloadCredentials creds;
    // A missing "isAttached" detaches.
    bool attached = false;
    // BoolMember leaves attached at false when the member is missing, so only a value that is not
    // a boolean is refused.
    if (RecordMember(*body, "credentials", creds) == Member::kWrongType ||
        BoolMember(*body, "isAttached", attached) == Member::kWrongType) {
      call.Fail(std::string(kFailedToUnmarshal));
      return;
    }
    Run(call, "updating payload attached...", "error updating payload attached",
             [&] { return NoPayload(UpdatePayloadAttached(call.Ctx(), creds, attached)); });
  }

  const logging::Logger log_;

  // Write-held only while Dial swaps the stubs; every call reads.
  core::SharedMutex service_clients_lock_;
  // Null until Dial first succeeds; used under service_clients_lock_.
  std::unique_ptr<api::PayloadService::Stub> payload_service_;
  std::unique_ptr<api::PayloadRegistrationService::Stub> registration_service_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultPayloadClient> weak_{this};
};

}  // namespace

// The client returned has dialled but has no redial client yet. Until the caller sets one with
// SetRedialClient, VerifyCallbacks fails with "nil redialClient".
Result<std::unique_ptr<PayloadClient>> NewPayloadClient(DialFunc dial, logging::Logger log) {
  auto client = std::make_unique<DefaultPayloadClient>(std::move(dial), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  // The object is owned through the base pointer from here on, which works because PayloadClient
  // has a virtual destructor.
  return std::unique_ptr<PayloadClient>(std::move(client));
}

}  // namespace tarvo::spot
