// P2PUP and P2PDN: one file between the robot and an operator's peer over a
// pre-negotiated WebRTC data channel (id 0, "upload" or "download") of a
// signalled data session under the request's "streamID". Every message is
// one JSON text: chunks {"data": base64, "offset", "eof"} from the sending
// side, feedback {"offset"} from the receiving side asking the sender to go
// on from there.
//
// The transfer routines run in the operation's own task, never in the
// channel's notifications: the notifications only hand values over, so a
// message is never held up behind a send that waits for the channel's
// buffer to drain.
#include <chrono>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <variant>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/file-transfer/ops.h"
#include "internal/webrtc/server_def.h"
#include "internal/webrtc/webrtc-helpers/data_helper.h"
#include "internal/webrtc/webrtc-helpers/deployment.h"

namespace tarvo::kinds::file_transfer {

using namespace std::chrono_literals;

namespace {

constexpr auto kSetupLimit = 10s;
constexpr auto kP2PProgressPeriod = 2s;
constexpr std::size_t kP2PChunk = 48128;  // 0xBC00
constexpr std::uint16_t kChannelID = 0;
// How often a wait for the peer looks whether the session is still up.
constexpr auto kSessionCheck = 250ms;
constexpr auto kLingerCheck = 50ms;
constexpr auto kCloseLinger = 10s;

v1::OpResults P2PResult(const v1::OpRequest& request, v1::Errno err = v1::OK, const std::string& msg = "") {
  v1::OpResults results;
  auto* r = results.add_results();
  *r->mutable_request() = request;
  r->set_err(err);
  r->mutable_result()->set_type(v1::ResourceData::NONE);
  r->set_msg(msg);
  return results;
}

void P2PReport(C& c, const v1::OpRequest& request, v1::Errno err, const std::string& msg) {
  (void)c.sendInfo(request, P2PResult(request, err, msg));
}

const std::string* StreamArg(const v1::OpRequest& request) {
  auto it = request.args().find("streamID");
  return it == request.args().end() ? nullptr : &it->second;
}

// The session's bytes count towards the component's.
class ForwardingProvider final : public networker::Provider {
 public:
  explicit ForwardingProvider(networker::Provider& to) : to_(to) {}
  void RegisterReceived(time::TimePoint t, std::uint64_t bytes) override { to_.RegisterReceived(t, bytes); }
  void RegisterSent(time::TimePoint t, std::uint64_t bytes) override { to_.RegisterSent(t, bytes); }

 private:
  networker::Provider& to_;
};

// The platform's gRPC address, where its signalling service is.
std::optional<url::URL> SignallingAddress(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  auto platform = registry == nullptr ? nullptr : dependency::GetFromRegistry<types::PlatformURI>(*registry);
  if (platform == nullptr) {
    return std::nullopt;
  }
  return platform->GRPC();
}

// The last offset the receiving peer asked for, until the sender takes it.
// Posting never waits; once the sender has ended, offsets are dropped.
class FeedbackBox {
 public:
  // False when the sender has ended.
  bool Post(std::uint64_t offset) {
    core::MutexLock lock(mu_);
    if (closed_) {
      return false;
    }
    offset_ = offset;
    return true;
  }
  std::optional<std::uint64_t> Take() {
    core::MutexLock lock(mu_);
    return std::exchange(offset_, std::nullopt);
  }
  void Close() {
    core::MutexLock lock(mu_);
    closed_ = true;
    offset_.reset();
  }

 private:
  core::Mutex mu_;
  std::optional<std::uint64_t> offset_ TARVO_GUARDED_BY(mu_);
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
};

// True at most once per period.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  bool Ticked() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      return false;
    }
    next_ = now + period_;
    return true;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// One operation's signalled session: a helper of its own on a child of the
// run context; closed, and the context ended, when the operation ends.
class Session {
 public:
  Session(C& c, const Context& ctx) : c_(c) {
    auto [child, cancel] = WithCancel(ctx);
    ctx_ = child;
    cancel_ = cancel;
  }
  // The context ends first: a notification waiting to hand a value over
  // returns before the session closes.
  ~Session() {
    cancel_();
    helper_.Close();
  }

  // Opens the session within the set-up limit; otherwise reports the
  // failure and returns false.
  bool Open(const v1::OpRequest& request, const std::string& stream) {
    c_.Log.debug("setting up P2P connection...", {{"stream", stream}});
    helper_.SetNetworkProvider(std::make_shared<ForwardingProvider>(static_cast<networker::Provider&>(c_)));
    if (auto address = SignallingAddress(ctx_)) {
      helper_.SetSignallingServer(*address);
    }
    helper_.SetStunServers(webrtchelpers::DeploymentServers(ctx_));
    auto outcome = std::make_shared<core::Channel<Status>>(1);  // never waits
    Task opener(Context::Background(), "p2p-open",
                [this, outcome, stream](const Context&) { outcome->send(helper_.Open(ctx_, stream)); });
    if (!opener.status()) {
      c_.Log.error("failed to set up P2P connection", {{"stream", stream}, {"err", opener.status().error()}});
      P2PReport(c_, request, v1::ERR_OTHER, "failed to set up WebRTC connection");
      return false;
    }
    auto [limited, stop_waiting] = WithTimeout(ctx_, kSetupLimit);
    auto opened = outcome->receive(limited);
    stop_waiting();
    if (!opened) {
      cancel_();
      opener.wait();
      P2PReport(c_, request, v1::ERR_TIMEOUT, "timed out trying to set up WebRTC connection");
      return false;
    }
    opener.wait();
    if (!*opened) {
      c_.Log.error("failed to set up P2P connection", {{"stream", stream}, {"err", opened->error()}});
      P2PReport(c_, request, v1::ERR_OTHER, "failed to set up WebRTC connection");
      return false;
    }
    c_.Log.debug("connected; starting transfer...", {{"stream", stream}});
    return true;
  }

  // Waits until the channel is open; false when the session ended first.
  bool WaitOpen(core::Channel<bool>& opened, webrtchelpers::DataChannel& channel) {
    while (channel.Internal().ReadyState() != webrtc::DataChannelState::kOpen) {
      auto [slice, end_slice] = WithTimeout(ctx_, kSessionCheck);
      const bool signalled = opened.receive(slice).has_value();
      end_slice();
      if (signalled) {
        return true;
      }
      if (ctx_.done() || !helper_.IsUp()) {
        return false;
      }
    }
    return true;
  }

  // Gives the peer time to take what is still on its way after the last
  // message before the session closes: a channel hands its messages to the
  // connection at once, and closing the session drops whatever the
  // connection has not delivered yet. Ends when the peer closes the session
  // (as it may once it has the file), the operation's context ends, or after
  // kCloseLinger.
  void LingerAfterLastMessage() {
    const auto until = std::chrono::steady_clock::now() + kCloseLinger;
    while (helper_.IsUp() && std::chrono::steady_clock::now() < until) {
      if (!ctx_.wait_for(kLingerCheck)) {
        return;
      }
    }
  }

  webrtchelpers::DefaultWebRTCDataHelper& helper() { return helper_; }
  const Context& context() const { return ctx_; }

 private:
  C& c_;
  Context ctx_;
  CancelFunc cancel_;
  webrtchelpers::DefaultWebRTCDataHelper helper_;
};

// Decodes {"offset": N} (N a non-negative integer).
std::optional<std::uint64_t> DecodeFeedback(std::string_view text) {
  auto doc = canonical_json::ParseOrDiscarded(text);
  if (!doc.is_object()) {
    return std::nullopt;
  }
  auto it = doc.find("offset");
  if (it == doc.end() || !it->is_number_unsigned()) {
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

struct Chunk {
  std::string data;
  std::uint64_t offset = 0;
  bool eof = false;
};

Result<Chunk> DecodeChunk(std::string_view text) {
  auto doc = canonical_json::ParseOrDiscarded(text);
  if (!doc.is_object()) {
    return Fail("the chunk is not a JSON object");
  }
  auto data = doc.find("data");
  auto offset = doc.find("offset");
  auto eof = doc.find("eof");
  if (data == doc.end() || !data->is_string()) {
    return Fail("the chunk has no text \"data\"");
  }
  if (offset == doc.end() || !offset->is_number_unsigned()) {
    return Fail("the chunk has no unsigned \"offset\"");
  }
  if (eof != doc.end() && !eof->is_boolean()) {
    return Fail("the chunk's \"eof\" is not a boolean");
  }
  auto bytes = Base64Decode(data->get<std::string>());
  if (!bytes) {
    return Fail("the chunk's data is not base64");
  }
  return Chunk{.data = std::move(*bytes),
               .offset = offset->get<std::uint64_t>(),
               .eof = eof != doc.end() && eof->get<bool>()};
}

// What the chunk handler hands to the receiving routine: the end of the
// file, or an error (a decimal offset to ask for again, or a failure).
struct EndOfFile {};
using RxEvent = std::variant<EndOfFile, Error>;

// The state of the chunk handler, which runs in the channel's message
// notification. ended: the operation is over; the file is no longer touched.
struct RxState {
  core::Mutex mu;
  bool ended TARVO_GUARDED_BY(mu) = false;
  lacework::File* file = nullptr;  // set before the handler is added
  std::uint64_t expected TARVO_GUARDED_BY(mu) = 0;
  std::uint64_t written TARVO_GUARDED_BY(mu) = 0;  // since the last progress line
  Ticker progress TARVO_GUARDED_BY(mu){kP2PProgressPeriod};
};

}  // namespace

void OpHandlers::opP2PUP(C& c, const Context& ctx, const v1::OpRequest& request) {
  const std::string* stream = StreamArg(request);
  if (stream == nullptr) {
    P2PReport(c, request, v1::ERR_OTHER, "missing argument 'streamID'");
    return;
  }
  auto file = c.fs().Open(request.path());  // closed when the operation ends
  if (!file) {
    P2PReport(c, request, v1::ERR_DENIED, "could not open file for reading");
    return;
  }
  Session session(c, ctx);
  if (!session.Open(request, *stream)) {
    return;
  }
  auto feedback = std::make_shared<FeedbackBox>();
  struct CloseFeedback {
    FeedbackBox& box;
    ~CloseFeedback() { box.Close(); }
  } close_feedback{*feedback};
  auto opened = std::make_shared<core::Channel<bool>>(1);
  const logging::Logger log = c.Log;
  auto channel = session.helper().AddDataChannel(
      kChannelID, "upload",
      {.OnOpen = [opened](webrtchelpers::DataChannel&) { (void)opened->try_send(true); },
       .OnMessage =
           [feedback, log](webrtchelpers::DataChannel&, std::string_view message) {
             auto offset = DecodeFeedback(message);
             if (!offset) {
               log.warn("ignoring malformed P2P feedback message");
               return;
             }
             log.debug("reset transfer offset", {{"offset", *offset}});
             if (!feedback->Post(*offset)) {
               log.debug("dropping P2P feedback after the transfer ended", {{"offset", *offset}});
             }
           }});
  if (!channel) {
    c.Log.error("failed to add the P2P data channel", {{"err", channel.error()}});
    P2PReport(c, request, v1::ERR_OTHER, "WebRTC data send failed");
    return;
  }
  if (!session.WaitOpen(*opened, **channel)) {
    P2PReport(c, request, v1::ERR_OTHER, "WebRTC data send failed");
    return;
  }

  // The sending routine.
  Ticker progress(kP2PProgressPeriod);
  std::string buffer(kP2PChunk, '\0');
  std::uint64_t offset = 0;
  while (true) {
    if (auto asked = feedback->Take()) {
      offset = *asked;
      continue;
    }
    auto n = (*file)->ReadAt(buffer.data(), buffer.size(), static_cast<std::int64_t>(offset));
    if (!n) {
      c.Log.error("", {{"err", n.error()}});
      P2PReport(c, request, v1::ERR_DENIED, "io error reading file");
      return;
    }
    const bool eof = *n < buffer.size();
    std::string message;
    try {
      nlohmann::ordered_json chunk;
      chunk["data"] = Base64Encode(std::string_view(buffer.data(), *n));
      chunk["offset"] = offset;
      chunk["eof"] = eof;
      message = chunk.dump();
    } catch (const std::exception& e) {
      c.Log.error("failed to marshall data", {{"err", Error(e.what())}});
      P2PReport(c, request, v1::ERR_OTHER, "failed to marshall data");
      return;
    }
    if (auto sent = (*channel)->Send(message); !sent) {
      c.Log.error("", {{"err", sent.error()}});
      P2PReport(c, request, v1::ERR_OTHER, "WebRTC data send failed");
      return;
    }
    if (progress.Ticked()) {
      c.Log.trace("wrote WebRTC data chunk",
                  {{"op", "P2PUP"}, {"path", request.path()}, {"offset", offset}, {"bytes", *n}});
    }
    if (eof) {
      c.Log.trace("reached EOF", {{"op", "P2PUP"}, {"path", request.path()}, {"offset", offset}});
      c.Log.debug("transfer complete", {{"stream", *stream}});
      feedback->Close();
      P2PReport(c, request, v1::OK, "");
      session.LingerAfterLastMessage();
      return;
    }
    offset += *n;
  }
}

void OpHandlers::opP2PDN(C& c, const Context& ctx, const v1::OpRequest& request) {
  const std::string* stream = StreamArg(request);
  if (stream == nullptr) {
    P2PReport(c, request, v1::ERR_OTHER, "missing argument 'streamID'");
    return;
  }
  auto created = c.fs().CreateTemp();
  if (!created) {
    P2PReport(c, request, v1::ERR_DENIED, "could not create temp file");
    return;
  }
  std::unique_ptr<lacework::File> temp = std::move(*created);
  const std::string temp_name = temp->Name();
  auto state = std::make_shared<RxState>();
  state->file = temp.get();
  // The handler lets go of the file before it is closed and removed (after
  // a successful move the removal finds nothing).
  struct Release {
    C& c;
    RxState& state;
    lacework::File& file;
    std::string name;
    ~Release() {
      {
        core::MutexLock lock(state.mu);
        state.ended = true;
      }
      file.Close();
      (void)c.fs().Remove(name);
    }
  } release{c, *state, *temp, temp_name};

  Session session(c, ctx);
  if (!session.Open(request, *stream)) {
    return;
  }
  // Unbuffered: a chunk that ends in a value waits until the routine takes
  // it, or until the operation ends.
  auto results = std::make_shared<core::Channel<RxEvent>>(0);
  auto opened = std::make_shared<core::Channel<bool>>(1);
  const logging::Logger log = c.Log;
  const Context op_ctx = session.context();
  auto channel = session.helper().AddDataChannel(
      kChannelID, "download",
      {.OnOpen = [opened](webrtchelpers::DataChannel&) { (void)opened->try_send(true); },
       .OnMessage =
           [state, results, log, op_ctx](webrtchelpers::DataChannel&, std::string_view message) {
             std::optional<RxEvent> event;
             {
               core::MutexLock lock(state->mu);
               if (state->ended) {
                 return;
               }
               auto chunk = DecodeChunk(message);
               if (!chunk) {
                 event = chunk.error();
               } else if (auto written = state->file->WriteAt(chunk->data, static_cast<std::int64_t>(chunk->offset));
                          !written) {
                 event = written.error();
               } else {
                 state->written += chunk->data.size();
                 if (state->progress.Ticked()) {
                   log.trace("wrote bytes to file at offset",
                             {{"bytes-written", state->written}, {"file-offset", chunk->offset}});
                   state->written = 0;
                 }
                 if (chunk->offset == state->expected) {
                   state->expected += chunk->data.size();
                   if (chunk->eof) {
                     event = EndOfFile{};
                   }
                 } else {
                   log.debug("missed chunk; rerequesting", {{"got", chunk->offset}, {"expected", state->expected}});
                   event = Error(std::to_string(state->expected));
                 }
               }
             }
             if (event) {
               (void)results->send(op_ctx, std::move(*event));
             }
           }});
  if (!channel) {
    c.Log.error("failed to add the P2P data channel", {{"err", channel.error()}});
    P2PReport(c, request, v1::ERR_OTHER, "rx error during WebRTC transfer");
    return;
  }

  // The receiving routine.
  while (true) {
    auto [slice, end_slice] = WithTimeout(op_ctx, kSessionCheck);
    auto event = results->receive(slice);
    end_slice();
    if (!event) {
      if (op_ctx.done()) {
        P2PReport(c, request, v1::ERR_OTHER, "rx transfer cancelled");
        return;
      }
      if (!session.helper().IsUp()) {
        c.Log.error("the P2P session ended before the end of the file", {{"stream", *stream}});
        P2PReport(c, request, v1::ERR_OTHER, "rx error during WebRTC transfer");
        return;
      }
      continue;
    }
    if (std::holds_alternative<EndOfFile>(*event)) {
      c.Log.debug("transfer complete", {{"stream", *stream}});
      {
        core::MutexLock lock(state->mu);
        state->ended = true;
      }
      temp->Close();
      if (auto moved = c.fs().Rename(temp_name, request.path()); !moved) {
        c.Log.warn("could not rename temp file",
                   {{"op", static_cast<int>(request.opcode())}, {"path", request.path()}, {"err", moved.error()}});
        P2PReport(c, request, v1::ERR_DENIED, "could not rename temp file");
        return;
      }
      (void)c.sendInfoUnlimited(request, P2PResult(request));
      return;
    }
    const Error& error = std::get<Error>(*event);
    const std::string text = error.what();
    std::uint64_t again = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), again);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
      std::string message;
      try {
        message = nlohmann::ordered_json{{"offset", again}}.dump();
      } catch (const std::exception& e) {
        c.Log.error("failed to marshall feedback message", {{"err", Error(e.what())}});
        return;
      }
      if (auto sent = (*channel)->Send(message); !sent) {
        c.Log.error("failed to send feedback message", {{"err", sent.error()}});
        return;
      }
      continue;
    }
    c.Log.error("rx error during WebRTC transfer", {{"err", error}});
    P2PReport(c, request, v1::ERR_OTHER, "rx error during WebRTC transfer");
    return;
  }
}

}  // namespace tarvo::kinds::file_transfer
