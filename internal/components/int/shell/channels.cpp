#include <nlohmann/json.hpp>

#include "internal/webrtc/peer/peer.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/shell/ops.h"
#include "internal/webrtc/webrtc-helpers/data_helper.h"

namespace tarvo::kinds::shell {

namespace {

constexpr std::size_t kReadSize = 4096;
constexpr auto kBufferPoll = std::chrono::milliseconds(10);

enum ControlMessageType : std::int64_t { kResize = 0, kEnd = 1 };

struct ControlMessageRequest {
  std::int64_t type = 0;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
};

// {"type", "cols", "rows"}, each a whole number when present.
Result<ControlMessageRequest> ParseControlMessage(std::string_view text) {
  auto doc = canonical_json::ParseOrDiscarded(text);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("the control message is not a JSON object");
  }
  ControlMessageRequest out;
  for (auto [key, field] : {std::pair{"type", &out.type}, std::pair{"cols", &out.cols}, std::pair{"rows", &out.rows}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
      continue;
    }
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      return Fail("json: cannot unmarshal {} into field \"{}\" of an integer type", it->type_name(), key);
    }
    *field = it->get<std::int64_t>();
  }
  return out;
}

// Sends on a direct session's channel, holding back while the channel holds
// more than the high mark until it holds at most the low mark, as the
// signalled sessions' channels do: a slow operator slows the reading of the
// terminal instead of growing the stack's queue.
Status SendFlowControlled(webrtc::DataChannel& channel, const Context& ctx, std::string_view bytes) {
  if (channel.BufferedAmount() + bytes.size() > webrtchelpers::kMaxBufferedAmount) {
    while (channel.BufferedAmount() > webrtchelpers::kLowBufferedAmount &&
           channel.ReadyState() == webrtc::DataChannelState::kOpen) {
      if (!ctx.wait_for(kBufferPoll)) {
        return Fail("send cancelled");
      }
    }
  }
  return channel.Send(bytes);
}

// Runs fn with the component and the session while both still exist.
template <class Fn>
auto Guarded(std::weak_ptr<C> component, std::weak_ptr<Session> session, Fn fn) {
  return [component = std::move(component), session = std::move(session), fn = std::move(fn)](auto&&... args) {
    auto c = component.lock();
    auto s = session.lock();
    if (c != nullptr && s != nullptr) {
      fn(*c, s, std::forward<decltype(args)>(args)...);
    }
  };
}

// The handlers of a direct session's channel, by its label.
void SetupShellDataChannel(C& c, const SessionPtr& session, const std::shared_ptr<webrtc::DataChannel>& channel) {
  const std::string label = channel->Label();
  const auto log = c.Log.with({{"id", session->ID}, {"label", label}});
  session->KeepChannel(channel);
  std::weak_ptr<webrtc::DataChannel> weak_channel = channel;
  if (label == "raw") {
    auto opened = Guarded(c.weak_from_this(), session, [log, weak_channel](C& comp, const SessionPtr& s) {
      auto dc = weak_channel.lock();
      if (dc == nullptr) {
        return;
      }
      RawSink sink{.direct = true,
                   .send = [weak_channel, ctx = s->CmdCtx](std::string_view bytes) -> Status {
                     auto ch = weak_channel.lock();
                     if (ch == nullptr) {
                       return Fail(webrtc::ErrClosedPipe);
                     }
                     return SendFlowControlled(*ch, ctx, bytes);
                   },
                   .up = nullptr};
      C::Ops::rawChannelOpened(comp, s, std::move(sink), log);
    });
    channel->OnOpen(opened);
    channel->OnMessage(Guarded(c.weak_from_this(), session,
                               [log](C&, const SessionPtr& s, const webrtc::DataChannelMessage& message) {
                                 C::Ops::handleRawDataWrite(s, message.Data, log);
                               }));
    channel->OnClose(Guarded(c.weak_from_this(), session, [](C& comp, const SessionPtr& s) {
      C::Ops::stopSessionLater(comp, s);
    }));
    // A channel the operator opened may be open when it is announced.
    if (channel->ReadyState() == webrtc::DataChannelState::kOpen) {
      opened();
    }
  } else if (label == "control") {
    channel->OnMessage(Guarded(c.weak_from_this(), session,
                               [log, weak_channel](C& comp, const SessionPtr& s, const webrtc::DataChannelMessage& m) {
                                 C::Ops::handleControlMessage(
                                     comp, s, m.Data,
                                     [weak_channel](std::string_view reply) -> Status {
                                       auto ch = weak_channel.lock();
                                       return ch == nullptr ? Fail(webrtc::ErrClosedPipe) : ch->Send(reply);
                                     },
                                     log);
                               }));
  } else {
    log.warn("unknown data channel label");
  }
}

// The two pre-negotiated channels of a signalling session.
Status setupHelperWebRTCChannels(C& c, const SessionPtr& session, std::uint16_t control_id, std::uint16_t raw_id) {
  const auto log = C::Ops::SessionLog(c, session);
  auto& connection = *session->Connection;
  auto control = connection.AddDataChannel(
      control_id, "control",
      {.OnMessage = Guarded(c.weak_from_this(), session,
                            [log](C& comp, const SessionPtr& s, webrtchelpers::DataChannel& dc, std::string_view m) {
                              C::Ops::handleControlMessage(
                                  comp, s, m, [&dc](std::string_view reply) { return dc.Send(reply); }, log);
                            })});
  if (!control) {
    return Fail(control.error(), "error setting up control channel");
  }
  std::weak_ptr<webrtchelpers::DefaultWebRTCDataHelper> weak_connection = session->Connection;
  auto raw = connection.AddDataChannel(
      raw_id, "raw",
      {.OnOpen = Guarded(c.weak_from_this(), session,
                         [log, weak_connection](C& comp, const SessionPtr& s, webrtchelpers::DataChannel& dc) {
                           std::weak_ptr<webrtchelpers::DataChannel> weak_dc = dc.weak_from_this();
                           RawSink sink{.direct = false,
                                        .send = [weak_dc](std::string_view bytes) -> Status {
                                          auto ch = weak_dc.lock();
                                          return ch == nullptr ? Fail("connection is not up") : ch->Send(bytes);
                                        },
                                        .up = [weak_connection] {
                                          auto conn = weak_connection.lock();
                                          return conn != nullptr && conn->IsUp();
                                        }};
                           C::Ops::rawChannelOpened(comp, s, std::move(sink), log);
                         }),
       .OnMessage = Guarded(c.weak_from_this(), session,
                            [log](C&, const SessionPtr& s, webrtchelpers::DataChannel&, std::string_view m) {
                              C::Ops::handleRawDataWrite(s, m, log);
                            }),
       .OnClose = Guarded(c.weak_from_this(), session,
                          [](C& comp, const SessionPtr& s, webrtchelpers::DataChannel&) {
                            C::Ops::stopSessionLater(comp, s);
                          }),
       .OnError = nullptr});
  if (!raw) {
    return Fail(raw.error(), "error setting up raw channel");
  }
  return Ok();
}

}  // namespace

Status C::Ops::SetupShellDataChannels(C& c, bool direct, const SessionPtr& session) {
  if (!direct) {
    return setupHelperWebRTCChannels(c, session, c.controlChannelId_, c.rawChannelId_);
  }
  session->Peer->Connection().OnDataChannel(
      Guarded(c.weak_from_this(), session,
              [](C& comp, const SessionPtr& s, std::shared_ptr<webrtc::DataChannel> channel) {
                SetupShellDataChannel(comp, s, channel);
              }));
  return Ok();
}

void C::Ops::handleControlMessage(C& c, const SessionPtr& session, std::string_view message,
                                  const std::function<Status(std::string_view)>& reply, const logging::Logger& log) {
  auto ptmx = session->Ptmx();
  if (ptmx == nullptr) {
    return;
  }
  auto request = ParseControlMessage(message);
  if (!request) {
    log.error("error unmarshaling control message", {{"error", request.error().what()}});
    return;
  }
  switch (request->type) {
    case kResize: {
      auto resized = updatePTYSize(*ptmx, request->rows, request->cols);
      if (!resized) {
        log.error("error updating shell size", {{"error", resized.error().what()}});
      }
      (void)reply(resized ? R"({"type":0,"success":true})" : R"({"type":0,"success":false})");
      break;
    }
    case kEnd:
      stopSessionLater(c, session);
      break;
    default:
      log.warn("unknown packet type on control channel", {{"type", request->type}});
  }
}

void C::Ops::stopSessionLater(C& c, const SessionPtr& session) {
  Spawn(c, [comp = &c, session](const Context&) { stopSession(*comp, session); });
}

void C::Ops::handleRawDataWrite(const SessionPtr& session, std::string_view bytes, const logging::Logger& log) {
  auto ptmx = session->Ptmx();
  if (ptmx == nullptr) {
    return;
  }
  if (auto written = ptmx->Write(bytes); !written && !written.error().is(ErrTerminalClosed)) {
    log.error("error writing to ptmx", {{"error", written.error().what()}});
  }
}

void C::Ops::rawChannelOpened(C& c, const SessionPtr& session, RawSink sink, const logging::Logger& log) {
  std::weak_ptr<C> component = c.weak_from_this();
  session->RawOpened([component, session, sink = std::move(sink), log] {
    if (auto comp = component.lock()) {
      Spawn(*comp, [component, session, sink, log](const Context&) {
        if (auto c2 = component.lock()) {
          startRawDataReader(*c2, session, sink, log);
        }
      });
    }
  });
}

void C::Ops::startRawDataReader(C& c, const SessionPtr& session, const RawSink& sink, const logging::Logger& log) {
  std::string buffer(kReadSize, '\0');
  while (true) {
    if (!sink.direct && !sink.up()) {
      log.error("raw data channel invalid state");
      stopSession(c, session);
      break;
    }
    auto ptmx = session->Ptmx();
    if (ptmx == nullptr) {
      log.error("raw data channel invalid state");
      stopSession(c, session);
      break;
    }
    auto n = ptmx->Read(buffer.data(), buffer.size());
    if (n && *n > 0) {
      if (auto sent = sink.send(std::string_view(buffer.data(), *n)); !sent) {
        log.error("error sending over raw data channel", {{"error", sent.error().what()}});
        stopSession(c, session);
        break;
      }
      continue;
    }
    if (!n && n.error().is(ErrTerminalClosed)) {
      log.error("raw data channel invalid state");
      stopSession(c, session);
      break;
    }
    if (n || sink.direct) {
      // The end of the stream, and any failure of a direct session's read
      // (its completion watcher stops it once the command has ended).
      log.trace("raw data channel handler EOF");
      break;
    }
    // The master of a terminal whose command has exited fails with an I/O
    // error: a signalling session stops here when its command ends.
    log.trace("error reading from ptmx", {{"error", n.error().what()}});
    stopSession(c, session);
    break;
  }
  log.trace("raw data channel handler done");
}

}  // namespace tarvo::kinds::shell
