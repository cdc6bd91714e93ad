#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/shell/ops.h"
#include "internal/webrtc/peer/peer.h"
#include "internal/webrtc/webrtc-helpers/data_helper.h"

namespace tarvo::kinds::shell {

namespace {

namespace sw = shell::shellwebrtc;
using servicehelpers::ServiceResponseHelper;

constexpr std::int64_t kDefaultCols = 40;
constexpr std::int64_t kDefaultRows = 24;
constexpr std::int64_t kMaxDimension = 1000;

// Hands the session's byte counts to the component while it exists.
class ForwardingProvider final : public networker::Provider {
 public:
  explicit ForwardingProvider(std::weak_ptr<C> component) : component_(std::move(component)) {}
  void RegisterReceived(time::TimePoint t, std::uint64_t bytes) override {
    if (auto c = component_.lock()) {
      c->RegisterReceived(t, bytes);
    }
  }
  void RegisterSent(time::TimePoint t, std::uint64_t bytes) override {
    if (auto c = component_.lock()) {
      c->RegisterSent(t, bytes);
    }
  }

 private:
  std::weak_ptr<C> component_;
};

// Sets the session's WebRTC link under its stop lock, so that a stop running
// meanwhile (the component's) sees it whole; false when the session has been
// stopped already.
template <class Fn>
bool Attach(Session& session, Fn set) {
  core::MutexLock stop(session.StopMutex);
  if (session.Stopped) {
    return false;
  }
  set();
  return true;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

// The outcome of a signalling session's command, as the call's last answer.
void handleSessionCompletion(C& c, const SessionPtr& session, const std::optional<process::ExitStatus>& status,
                             ServiceResponseHelper& helper) {
  if (!status || status->Success()) {
    helper.ReportResult("");
    return;
  }
  // A death by a signal counts as status 255.
  const int code = status->Exited ? status->Code : 255;
  const std::string cmd = JoinWords(c.Config().shellCommand);
  if (code == 129) {
    c.Log.info("session command ended in response to hang-up", {{"id", session->ID}, {"cmd", cmd}});
    helper.ReportResult("");
    return;
  }
  c.Log.warn("session command ended with non-zero exit code",
             {{"id", session->ID}, {"cmd", cmd}, {"error", status->String()}, {"exit", code}});
  helper.ReportErrorS("The session terminated with non-zero exit code.");
}

// The checked request of "start", or nothing when the check failed (the
// failure has been reported).
std::optional<sw::ShellStartRequest> parseAndValidateStartRequest(C& c, const integration::ServiceCall& request,
                                                                  ServiceResponseHelper& helper) {
  auto raw = sw::ParseStartRequest(request.Payload());
  if (!raw) {
    c.Log.error("invalid shell start request JSON", {{"error", raw.error().what()}, {"request", request.Payload()}});
    helper.ReportError(raw.error().wrap("invalid request JSON"));
    return std::nullopt;
  }
  if (raw->SDP.SDP.empty()) {
    c.Log.error("incomplete shell start request");
    helper.ReportErrorS("SDP content is empty");
    return std::nullopt;
  }
  if (!sw::SDPTypeFromText(raw->SDP.Type)) {
    c.Log.error("invalid SDP type", {{"sdpType", raw->SDP.Type}});
    helper.ReportErrorS("invalid SDP type: " + raw->SDP.Type);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < raw->Candidates.size(); ++i) {
    const auto& protocol = raw->Candidates[i].Protocol;
    if (protocol != "udp" && protocol != "tcp") {
      c.Log.error("invalid candidate protocol", {{"candidateIndex", i}, {"protocol", protocol}});
      helper.ReportErrorS("invalid protocol '" + protocol + "' in candidate");
      return std::nullopt;
    }
  }
  auto typed = sw::ToTypedRequest(*raw);
  if (typed.SDP.Type != tarvo::webrtc::SDPType::kOffer) {
    helper.ReportErrorS("SDP must be an offer, got: " + std::string(tarvo::webrtc::ToString(typed.SDP.Type)));
    return std::nullopt;
  }
  typed.Cols = typed.Cols < 1 ? kDefaultCols : typed.Cols;
  typed.Rows = typed.Rows < 1 ? kDefaultRows : typed.Rows;
  if (typed.Cols > kMaxDimension || typed.Rows > kMaxDimension) {
    helper.ReportErrorS("terminal dimensions too large (max 1000x1000)");
    return std::nullopt;
  }
  return typed;
}

Result<std::shared_ptr<tarvo::webrtc::Peer>> NewDirectWebRTCConnection(C& c, const std::string& id) {
  // The operator announces the session's channels in band.
  auto peer = tarvo::webrtc::NewPeer({.ICEServers = tarvo::webrtc::ToICEServers(c.StunServers()),
                                      .TransportPolicy = tarvo::webrtc::ICETransportPolicy::kAll,
                                      .ReserveNegotiatedChannels = false},
                                     c.Log.with({{"utility", "webrtc"}, {"session", id}}));
  if (!peer) {
    return Fail(peer.error());
  }
  return std::shared_ptr<tarvo::webrtc::Peer>(std::move(*peer));
}

std::string GatheringState(tarvo::webrtc::Peer& peer) {
  return std::string(tarvo::webrtc::ToString(peer.Connection().GetICEGatheringState()));
}

Result<std::string> createStartServiceResponse(const SessionPtr& session) {
  sw::ShellStartResponseRaw response{.ID = session->ID, .SDP = {}, .Candidates = {}};
  for (const auto& candidate : session->Peer->Candidates()) {
    auto converted = sw::WebRTCCandidateToShellCandidate(candidate.Candidate);
    if (!converted) {
      return Fail(converted.error());
    }
    response.Candidates.push_back(std::move(*converted));
  }
  auto local = session->Peer->Connection().LocalDescription();
  if (!local) {
    return Fail("no local description");
  }
  response.SDP = sw::WebRTCSessionDescriptionToShellSDP(*local);
  return sw::EncodeStartResponse(response);
}

}  // namespace

void C::Ops::startSessionRequestCallback(C& c, const integration::ServiceCall& call) {
  const Context& ctx = call.Ctx();
  auto helper = call.Reporter();
  helper->StopProgress();
  std::int64_t cols = kDefaultCols;
  std::int64_t rows = kDefaultRows;
  auto body = call.Body();
  const nlohmann::json doc = body ? std::move(*body) : nlohmann::json(nlohmann::json::value_t::discarded);
  auto read_size = [&]() -> bool {
    if (doc.is_null()) {
      cols = rows = 0;  // JSON null decodes to nothing: both absent
      return true;
    }
    if (doc.is_discarded() || !doc.is_object()) {
      return false;
    }
    std::int64_t got[2] = {0, 0};
    int i = 0;
    for (const char* key : {"cols", "rows"}) {
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) {
        if (!it->is_number_integer() && !it->is_number_unsigned()) {
          return false;
        }
        got[i] = it->get<std::int64_t>();
      }
      ++i;
    }
    cols = got[0];
    rows = got[1];
    return true;
  };
  if (!read_size()) {
    c.Log.warn("no request parameters; assuming default terminal size", {{"cols", kDefaultCols}, {"rows", kDefaultRows}});
    cols = kDefaultCols;
    rows = kDefaultRows;
  }
  auto created = c.Sessions().CreateSession(ctx, cols, rows, false);
  if (!created) {
    helper->ReportError(created.error().wrap("failed to generate session ID"));
    return;
  }
  SessionPtr session = *created;
  struct Cleanup {
    C& c;
    std::string id;
    ~Cleanup() { c.Sessions().CleanupSession(id); }
  } cleanup{c, session->ID};
  const auto log = SessionLog(c, session);
  log.info("connecting shell session...");
  auto connection = std::make_shared<webrtchelpers::DefaultWebRTCDataHelper>();
  connection->SetNetworkProvider(std::make_shared<ForwardingProvider>(c.weak_from_this()));
  if (c.Config().enableRTCLogging) {
    connection->SetLog(c.Log, c.Config().rtcLogLevel);
  }
  if (!Attach(*session, [&] { session->Connection = connection; })) {
    log.info("cancelled shell session bringup");
    return;
  }
  helper->ReportResult(canonical_json::LenientDump(nlohmann::json{{"id", session->ID}}));
  helper->ReportProgress("Setting up WebRTC connection").SetProgressMessage("Connecting...").StartProgress();
  connection->SetSignallingServer(c.Address());
  connection->SetStunServers(c.StunServers());
  auto opened = connection->Open(session->CmdCtx, session->ID);
  helper->StopProgress();
  if (!opened) {
    if (ctx.done()) {
      log.info("cancelled shell session bringup");
      return;
    }
    helper->ReportError(opened.error().wrap("the session failed to start"));
    log.error("failed to start session", {{"error", opened.error().what()}});
    return;
  }
  helper->ReportProgress("Adding data channels to the connection...");
  if (auto channels = SetupShellDataChannels(c, false, session); !channels) {
    helper->ReportError(channels.error().wrap("failed to setup data channels"));
    return;
  }
  helper->ReportProgress("Starting configured command...");
  if (auto started = c.Sessions().StartCommand(session, cols, rows); !started) {
    helper->ReportError(started.error().wrap("failed to start command"));
    return;
  }
  log.info("started shell session");
  helper->ReportProgress("The session is now running.").SetProgressMessage("Running...").StartProgress();
  const auto status = c.Sessions().WaitForCommandCompletion(session);
  helper->StopProgress();
  handleSessionCompletion(c, session, status, *helper);
}

void C::Ops::startRequestCallback(C& c, const integration::ServiceCall& call) {
  const Context& ctx = call.Ctx();
  auto helper = call.Reporter();
  helper->StopProgress();
  auto request = parseAndValidateStartRequest(c, call, *helper);
  if (!request) {
    return;
  }
  // A direct session outlives its call, whose context ends as soon as the
  // call has answered: its context comes from the component's run instead.
  Context run;
  {
    core::MutexLock lock(c.runLock_);
    run = c.ctx_;
  }
  auto created = c.Sessions().CreateSession(run, request->Cols, request->Rows, true);
  if (!created) {
    helper->ReportError(created.error().wrap("failed to generate session ID"));
    return;
  }
  SessionPtr session = *created;
  helper->ReportProgress("Setting up WebRTC connection");
  auto peer = NewDirectWebRTCConnection(c, session->ID);
  if (!peer) {
    helper->ReportError(peer.error().wrap("failed to create webrtc peer connection"));
    c.Sessions().CleanupSession(session->ID);
    return;
  }
  if (!Attach(*session, [&] { session->Peer = *peer; })) {
    helper->ReportErrorS("the session was stopped while it started");
    c.Sessions().CleanupSession(session->ID);
    return;
  }
  bool success = false;
  struct Cleanup {
    C& c;
    std::string id;
    const bool& success;
    ~Cleanup() {
      if (!success) {
        c.Sessions().CleanupSession(id);
      }
    }
  } cleanup{c, session->ID, success};
  const auto log = SessionLog(c, session);
  log.info("connecting shell session with direct WebRTC...");
  (void)SetupShellDataChannels(c, true, session);

  // handleWebRTCExchange: candidates are gathered on a task of the
  // component; its result waits in a one-place queue, so the task never
  // blocks on a wait that has given up.
  auto gathered = std::make_shared<core::Channel<Status>>(1);
  Spawn(c, [run, peer = session->Peer, gathered](const Context& task) {
    auto bound = Either(run, task);
    (void)gathered->try_send(peer->GatherCandidates(bound.ctx));
  });
  Status exchanged = [&]() -> Status {
    helper->ReportProgress("Creating WebRTC answer...");
    if (auto answered = session->Peer->CreateAndRegisterAnswer(request->SDP); !answered) {
      log.error("failed to create SDP answer",
                {{"error", answered.error().what()}, {"sdpType", std::string(tarvo::webrtc::ToString(request->SDP.Type))}});
      return answered;
    }
    helper->SetProgressMessage("Gathering ICE candidates...").StartProgress();
    auto [bounded, cancel] = WithTimeout(ctx, c.gatheringTimeout_);
    auto result = gathered->receive(bounded);
    cancel();
    helper->StopProgress();
    if (!result) {
      return Fail("timed out gathering candidates");
    }
    if (!*result) {
      log.error("failed to gather candidates",
                {{"error", result->error().what()}, {"gathering", GatheringState(*session->Peer)}});
      return *result;
    }
    helper->ReportProgress("Processing remote ICE candidates...");
    for (std::size_t i = 0; i < request->Candidates.size(); ++i) {
      if (auto added = session->Peer->Connection().AddICECandidate(request->Candidates[i], 0); !added) {
        log.warn("failed to add candidate", {{"error", added.error().what()}, {"index", i}});
      }
    }
    return Ok();
  }();
  if (!exchanged) {
    helper->ReportError(exchanged.error().wrap("WebRTC exchange failed"));
    return;
  }
  helper->ReportProgress("Starting shell command...");
  if (auto started = c.Sessions().StartCommand(session, request->Cols, request->Rows); !started) {
    helper->ReportError(started.error().wrap("failed to start command"));
    return;
  }
  auto response = createStartServiceResponse(session);
  if (!response) {
    helper->ReportError(response.error().wrap("response marshal failed"));
    return;
  }
  helper->ReportResult(*response);
  success = true;
  // startBackgroundSessionManagement: the completion watcher and the stale
  // check.
  // (The component joins its tasks after it has stopped every session.)
  Spawn(c, [comp = &c, session](const Context&) {
    comp->Sessions().WaitForCommandCompletion(session);
    comp->Sessions().CleanupSession(session->ID);
  });
  c.Sessions().StartSessionStaleCleanup(session, c.staleTimeout_);
}

}  // namespace tarvo::kinds::shell
