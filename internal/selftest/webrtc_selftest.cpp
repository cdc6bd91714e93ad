/*
 * Runs two WebRTC checks and turns their outcomes into result rows for the self-test. The
 * candidate check opens one peer, gathers its candidates, parses them and grades the kinds found
 * against those expected from the server URLs. The relay check joins two peers in this process,
 * each driven by a ChannelSide that sends generated messages and validates those it receives. Both
 * sides report into one P2PState, on which the caller waits until both tallies are in, an error is
 * reported or the context ends. Teardown order matters: peers are closed first, then the sides are
 * stopped.
 */
#include "internal/selftest/webrtc_selftest.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"
#include "corelib/utility/utility.h"
#include "internal/selftest/selftest.h"

namespace tarvo::selftest {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string HostPort(const CandidateInfo& c) {
  if (c.Address.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", c.Address, c.Port);
  }
  return fmt::format("{}:{}", c.Address, c.Port);
}

std::vector<webrtc::ICEServer> ToStack(const std::vector<webrtc::ServerDef>& servers) {
  return webrtc::ToICEServers(servers);
}

// Owns one connection and closes it on destruction, so a caller that returns early with an error
// still ends it.
struct Peer {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::vector<webrtc::ICECandidate> candidates;
  ~Peer() {
    if (pc) {
      pc->Close();
    }
  }
};

Result<std::unique_ptr<Peer>> newWebRTCPeer(const std::vector<webrtc::ServerDef>& servers) {
  // Channels are announced in band: no ids are kept for pre-negotiated ones.
  auto pc = webrtc::PeerConnection::New({.ICEServers = ToStack(servers), .ReserveNegotiatedChannels = false},
                                        logging::Nop());
  if (!pc) {
    return Fail(pc.error());
  }
  auto peer = std::make_unique<Peer>();
  peer->pc = std::move(*pc);
  return peer;
}

// Sets the description as local description and waits until gathering has
// ended, at most for limit (the context bounds the wait too); keeps the
// gathered candidates.
Status gatherCandidates(const Context& ctx, Peer& peer, const webrtc::SessionDescription& description,
                        std::chrono::seconds limit) {
  // Setting the local description is what starts the gathering, so it has to come before the wait.
  if (auto set = peer.pc->SetLocalDescription(description); !set) {
    return set;
  }
  if (auto done = peer.pc->WaitGatheringComplete(ctx, limit); !done) {
    // An ended context passes on the wait's own error, so callers can tell a cancel or a deadline
    // from the limit running out, which gets its own text.
    if (ctx.done()) {
      return done;
    }
    return Fail("candidate gathering did not finish within {}",
                duration::Format(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
  }
  // Read only after the gathering is complete; on every failure above, candidates stays as it was.
  peer.candidates = peer.pc->LocalCandidates();
  return Ok();
}

// Lines that do not parse are dropped, so the result may be shorter than the input.
std::vector<CandidateInfo> Infos(const std::vector<webrtc::ICECandidate>& candidates) {
  std::vector<CandidateInfo> out;
  for (const auto& c : candidates) {
    if (auto info = ParseCandidate(c.Candidate)) {
      out.push_back(*info);
    }
  }
  return out;
}

}  // namespace

std::optional<CandidateInfo> ParseCandidate(std::string_view line) {
  if (line.starts_with("a=")) {
    line.remove_prefix(2);
  }
  if (!line.starts_with("candidate:")) {
    return std::nullopt;
  }
  std::istringstream in{std::string(line.substr(10))};
  std::string foundation, component, protocol, priority, address, port, typ, type;
  if (!(in >> foundation >> component >> protocol >> priority >> address >> port >> typ >> type) || typ != "typ") {
    return std::nullopt;
  }
  CandidateInfo info;
  // Lower case here lets later code compare with "udp" or "relay" directly, though a line may say
  // "UDP".
  info.Protocol = strings::ToLower(protocol);
  info.Type = strings::ToLower(type);
  info.Address = address;
  // std::stoi throws both for text without a number and for one too large for int; either makes
  // the whole line unreadable.
  try {
    info.Port = std::stoi(port);
  } catch (...) {
    return std::nullopt;
  }
  return info;
}

// The port is left out, so candidates that differ only in their port share one text and appear
// once in the details.
std::string candidateToString(const CandidateInfo& c) {
  const std::string protocol = c.Protocol == "udp" || c.Protocol == "tcp" ? c.Protocol : "unknown";
  const std::string type =
      c.Type == "host" || c.Type == "srflx" || c.Type == "prflx" || c.Type == "relay" ? c.Type : "unknown";
  return fmt::format("{}:{}@{}", protocol, type, c.Address);
}

std::string combineStringSet(const std::set<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) {
      out += ",";
    }
    out += t;
  }
  return out;
}

// The match is exact in both directions: a surplus kind fails as a missing one does. With local
// and reflexive expected but local and relay found, the error reads "expected reflex
// candidate,unexpected relay candidate".
Status checkRequirements(const CandidateKinds& expected, const CandidateKinds& found) {
  std::vector<std::string> entries;
  auto compare = [&](bool want, bool got, const char* kind) {
    if (want != got) {
      entries.push_back(fmt::format("{} {} candidate", want ? "expected" : "unexpected", kind));
    }
  };
  compare(expected.Local, found.Local, "local");
  compare(expected.Reflexive, found.Reflexive, "reflex");
  compare(expected.Relay, found.Relay, "relay");
  if (entries.empty()) {
    return Ok();
  }
  std::string text;
  for (const auto& e : entries) {
    text += (text.empty() ? "" : ",") + e;
  }
  return Fail("{}", text);
}

std::pair<std::string, Status> processCandidates(const std::vector<CandidateInfo>& candidates,
                                                 const CandidateKinds& expected) {
  std::set<std::string> texts;
  CandidateKinds found;
  for (const auto& c : candidates) {
    // Recorded before any kind is decided, so the details also list candidates that count for
    // nothing.
    texts.insert(candidateToString(c));
    // The address decides before the type does: a relay candidate on a private or loopback address
    // counts as local and never as relay.
    if (utility::IsPrivateIP(HostPort(c))) {
      found.Local = true;
      continue;
    }
    // From here on the address is public. TCP candidates set no kind, and neither does a public
    // UDP "host" below.
    if (c.Protocol != "udp") {
      continue;
    }
    if (c.Type == "srflx" || c.Type == "prflx") {
      found.Reflexive = true;
    } else if (c.Type == "relay") {
      found.Relay = true;
    }
  }
  return {combineStringSet(texts), checkRequirements(expected, found)};
}

// The details are empty when a step before the grading fails; a failed grading still returns them
// beside its error.
std::pair<std::string, Status> WebRTCSelfTest(const Context& ctx, const std::vector<webrtc::ServerDef>& servers) {
  auto peer = newWebRTCPeer(servers);
  if (!peer) {
    return {"", Fail(peer.error())};
  }
  // A data channel gives the offer its one media section.
  if (auto channel = (*peer)->pc->CreateDataChannel("data", {}); !channel) {
    return {"", Fail(channel.error())};
  }
  auto offer = (*peer)->pc->CreateOffer();
  if (!offer) {
    return {"", Fail(offer.error())};
  }
  // A limit of its own: a server whose name never resolves keeps the stack
  // gathering for good, and the caller's context may have no end.
  if (auto gathered = gatherCandidates(ctx, **peer, *offer, kCandidateGatheringLimit); !gathered) {
    return {"", gathered};
  }
  // Local and reflexive candidates are expected of every server; relay only if at least one URL
  // starts with "turn", which covers "turns:" as well. A list with just "stun:" URLs therefore
  // fails if a relay candidate turns up.
  CandidateKinds expected{.Relay = false, .Reflexive = true, .Local = true};
  for (const auto& server : servers) {
    for (const auto& u : server.Urls) {
      expected.Relay = expected.Relay || u.starts_with("turn");
    }
  }
  return processCandidates(Infos((*peer)->candidates), expected);
}

// ---------------------------------------------------------------------------
// Messages

bool Message::Validate() const { return Sum.size() == 16 && strings::Md5Sum(Data) == Sum; }

// Data is raw bytes, which a JSON string cannot carry unless they are valid UTF-8, hence base64.
// The text is thus over a third larger than the data.
std::string EncodeMessage(const Message& m) {
  json sum = json::array();
  for (const char c : m.Sum) {
    // Without the cast, a byte of 0xFF would be written as -1 where char is signed, and
    // DecodeMessage refuses negative numbers.
    sum.push_back(static_cast<unsigned char>(c));
  }
  return json{{"seq", m.Seq}, {"data", strings::Base64Encode(m.Data)}, {"sum", sum}}.dump();
}

// Checks form only; whether the digest fits the data is left to Validate. Absent fields keep their
// defaults, and null is accepted for "data" and "sum" but not for "seq". A message without "sum"
// decodes, then fails Validate because its Sum is not 16 bytes long.
Result<Message> DecodeMessage(std::string_view text) {
  const json j = canonical_json::ParseOrDiscarded(text);
  if (!j.is_object()) {
    return Fail("invalid message: not a JSON object");
  }
  Message m;
  if (auto seq = j.find("seq"); seq != j.end()) {
    if (!seq->is_number_integer()) {
      return Fail("invalid message: \"seq\" is not an integer");
    }
    m.Seq = seq->get<std::int64_t>();
  }
  if (auto data = j.find("data"); data != j.end() && !data->is_null()) {
    if (!data->is_string()) {
      return Fail("invalid message: \"data\" is not a text");
    }
    auto bytes = strings::Base64Decode(data->get<std::string>());
    if (!bytes) {
      return Fail(bytes.error());
    }
    m.Data = std::move(*bytes);
  }
  if (auto sum = j.find("sum"); sum != j.end() && !sum->is_null()) {
    if (!sum->is_array() || sum->size() != 16) {
      return Fail("invalid message: \"sum\" is not 16 numbers");
    }
    for (const auto& b : *sum) {
      // -1 and 1.5 fail the first test, 256 the second. The type test must come first, since get
      // throws on a value that is no number.
      if (!b.is_number_unsigned() || b.get<unsigned>() > 255) {
        return Fail("invalid message: \"sum\" holds a value outside 0 to 255");
      }
      m.Sum.push_back(static_cast<char>(b.get<unsigned>()));
    }
  }
  return m;
}

Message Generator::newMessage() {
  Message m;
  m.Data.resize(1024);
  RAND_bytes(reinterpret_cast<unsigned char*>(m.Data.data()), static_cast<int>(m.Data.size()));
  m.Sum = strings::Md5Sum(m.Data);
  // The lock covers just the numbering; filling and hashing the data need no shared state. Numbers
  // rise by one across all calls on this generator, including those made by Generate's tasks.
  const core::MutexLock lock(mu_);
  m.Seq = seq_++;
  return m;
}

std::shared_ptr<Channel<Message>> Generator::Generate(const Context& ctx, int count) {
  auto out = std::make_shared<Channel<Message>>(0);
  const core::MutexLock lock(mu_);
  // The group is made once, with the context of the first call; later calls add their tasks to it,
  // while each task sends under the context of its own call.
  if (!tasks_) {
    tasks_ = std::make_unique<TaskGroup>(ctx);
  }
  // The task uses this generator through a plain pointer but shares ownership of the queue. As the
  // last field, tasks_ is destroyed before the mutex and counter the tasks use.
  tasks_->spawn([this, out, count, ctx](const Context&) {
    for (int i = 0; i < count; ++i) {
      if (!out->send(ctx, newMessage())) {
        break;
      }
    }
    // Reached after the last message and after a failed send alike, so a reader looping on receive
    // comes to an end. A count of 0 gives a queue that closes without a message.
    out->close();
  });
  return out;
}

// With 51200 bytes sent by each side and 51200 and 40960 received, 102400 / 1024 gives 100kb and
// 10240 of 102400 gives 10.00% lost. The conversion to double comes before the subtraction because
// received can exceed sent, and an unsigned difference would wrap. The duration runs from a's
// start only.
std::string resultsToString(const channelResults& a, const channelResults& b, std::chrono::steady_clock::time_point now) {
  const std::uint64_t sent = a.sent + b.sent;
  const std::uint64_t received = a.received + b.received;
  const double lost =
      sent == 0 ? 0.0 : 100.0 * (static_cast<double>(sent) - static_cast<double>(received)) / static_cast<double>(sent);
  return fmt::format("{}kb sent in {}; {:.2f}% lost", sent / 1024,
                     duration::Format(std::chrono::duration_cast<std::chrono::nanoseconds>(now - a.start)), lost);
}

// ---------------------------------------------------------------------------
// Relay data check

namespace {

// Shared by both sides and the waiting caller. remaining counts the sides that have not yet
// reported, and error holds the first failure.
struct P2PState {
  core::Mutex mu;
  std::condition_variable_any cv;
  int remaining TARVO_GUARDED_BY(mu) = 2;
  std::optional<Error> error TARVO_GUARDED_BY(mu);
  channelResults a TARVO_GUARDED_BY(mu);
  channelResults b TARVO_GUARDED_BY(mu);
};

// One side of the data channel: sends 35 messages once open, counts the
// valid ones it receives and reports its tally at the 35th.
// The stack's handlers hold the side, so that a handler still running when
// the check returns finds it whole.
class ChannelSide : public std::enable_shared_from_this<ChannelSide> {
 public:
  ChannelSide(const Context& ctx, std::shared_ptr<P2PState> state, bool is_a)
      : ctx_(ctx), state_(std::move(state)), isA_(is_a), senders_(ctx) {}
  ~ChannelSide() { senders_.stop(); }
  // Ends the sending and lets go of the channel (whose handlers hold this side).
  void Stop() {
    // A sender takes mu_ to count its bytes, so the stop comes before the lock: waiting for a
    // sender while holding mu_ could block both.
    senders_.stop();
    const core::MutexLock lock(mu_);
    channel_.reset();
  }

  void Setup(const std::shared_ptr<webrtc::DataChannel>& channel) {
    {
      // A channel goes when its last holder lets go of it: the side holds
      // the remote one, which nobody else does, until Stop.
      const core::MutexLock lock(mu_);
      channel_ = channel;
    }
    // The handlers live in the channel, so a strong pointer inside them would make the channel
    // keep itself alive.
    std::weak_ptr<webrtc::DataChannel> weak = channel;
    // Requires that a shared_ptr already owns this side; Setup would throw if called from the
    // constructor.
    auto self = shared_from_this();
    channel->OnOpen([this, self, weak] {
      {
        const core::MutexLock lock(mu_);
        tally_.start = SteadyClock::now();
      }
      // Sending runs as a task of its own, so the open handler need not last until all messages
      // are out. The loop ends when the queue closes or the task's context ends.
      senders_.spawn([this, weak](const Context& task) {
        auto messages = generator_.Generate(task, kP2PMessages);
        while (auto message = messages->receive(task)) {
          const std::string bytes = EncodeMessage(*message);
          auto channel = weak.lock();
          if (channel == nullptr) {
            return;
          }
          if (auto sent = channel->Send(bytes); !sent) {
            Report(sent.error());
            return;
          }
          // Counts the encoded text, not the 1024 data bytes, so that it compares with the
          // received figure, which is the size of the same text.
          const core::MutexLock lock(mu_);
          tally_.sent += bytes.size();
        }
      });
    });
    channel->OnMessage([this, self](const webrtc::DataChannelMessage& message) {
      auto decoded = DecodeMessage(message.Data);
      if (!decoded) {
        // An undecodable message fails the whole check, whereas one with a wrong digest is merely
        // not counted. As the other side sends exactly 35, a single uncounted message keeps this
        // side from reporting, and the wait lasts until the context ends.
        Report(decoded.error());
        return;
      }
      if (!decoded->Validate()) {
        return;
      }
      // The tally is copied under mu_ and published after its release, so mu_ and state_->mu are
      // never held together and need no lock order.
      std::optional<channelResults> done;
      {
        const core::MutexLock lock(mu_);
        ++valid_;
        tally_.received += message.Data.size();
        // Equality, not "at least", makes each side report once, so remaining drops by one per
        // side.
        if (valid_ == kP2PMessages) {
          done = tally_;
        }
      }
      if (done) {
        const core::MutexLock lock(state_->mu);
        (isA_ ? state_->a : state_->b) = *done;
        --state_->remaining;
        state_->cv.notify_all();
      }
    });
  }

 private:
  void Report(const Error& error) {
    const core::MutexLock lock(state_->mu);
    if (!state_->error) {
      state_->error = error;
    }
    state_->cv.notify_all();
  }

  Context ctx_;
  std::shared_ptr<P2PState> state_;
  bool isA_;
  core::Mutex mu_;
  std::shared_ptr<webrtc::DataChannel> channel_ TARVO_GUARDED_BY(mu_);
  channelResults tally_ TARVO_GUARDED_BY(mu_);
  int valid_ TARVO_GUARDED_BY(mu_) = 0;
  Generator generator_;
  // Declared last and so destroyed first, before the generator and mutex its tasks use.
  TaskGroup senders_;
};

// Returns the stack's own candidate, not the parsed form, because AddICECandidate also needs its
// media line index. Unlike processCandidates, it accepts a relay on a private address or over TCP.
std::optional<webrtc::ICECandidate> FirstRelay(const std::vector<webrtc::ICECandidate>& candidates) {
  for (const auto& c : candidates) {
    auto info = ParseCandidate(c.Candidate);
    if (info && info->Type == "relay") {
      return c;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> WebRTCP2PSelfTest(const Context& parent, const std::vector<webrtc::ServerDef>& servers) {
  // The check ends at kP2PLimit or with the parent, whichever comes first; this one context covers
  // both gatherings and the data exchange.
  auto [ctx, cancel] = WithTimeout(parent, kP2PLimit);
  auto state = std::make_shared<P2PState>();
  // The sides outlive both peers: the peers are closed (their handlers
  // silenced) before the sides go.
  auto side_a = std::make_shared<ChannelSide>(ctx, state, true);
  auto side_b = std::make_shared<ChannelSide>(ctx, state, false);
  auto a = newWebRTCPeer(servers);
  if (!a) {
    return Fail(a.error());
  }
  auto b = newWebRTCPeer(servers);
  if (!b) {
    return Fail(b.error());
  }
  // The peers' destructors close the connections again on return, so Close runs twice on this
  // path.
  auto close_peers = [&] {
    (*a)->pc->Close();
    (*b)->pc->Close();
    side_a->Stop();
    side_b->Stop();
  };
  // Created before the offer, so that the offer describes it. Only a creates the channel; b
  // receives its end through OnDataChannel, which is therefore set before the descriptions are
  // exchanged.
  auto channel = (*a)->pc->CreateDataChannel("data", {});
  if (!channel) {
    return Fail(channel.error());
  }
  side_a->Setup(*channel);
  (*b)->pc->OnDataChannel([side_b](std::shared_ptr<webrtc::DataChannel> remote) { side_b->Setup(remote); });

  auto offer = (*a)->pc->CreateOffer();
  if (!offer) {
    return Fail(offer.error());
  }
  if (auto ok = gatherCandidates(ctx, **a, *offer, kP2PLimit); !ok) {
    close_peers();
    return Fail(ok.error());
  }
  // The offer passed on is the one made before gathering began, not a later local description that
  // would list a's candidates.
  if (auto ok = (*b)->pc->SetRemoteDescription(*offer); !ok) {
    close_peers();
    return Fail(ok.error());
  }
  auto answer = (*b)->pc->CreateAnswer();
  if (!answer) {
    close_peers();
    return Fail(answer.error());
  }
  if (auto ok = gatherCandidates(ctx, **b, *answer, kP2PLimit); !ok) {
    close_peers();
    return Fail(ok.error());
  }
  if (auto ok = (*a)->pc->SetRemoteDescription(*answer); !ok) {
    close_peers();
    return Fail(ok.error());
  }
  // Only relay candidates are exchanged: the peers can reach each other only
  // through the relay.
  if (auto relay = FirstRelay((*a)->candidates)) {
    if (auto ok = (*b)->pc->AddICECandidate(relay->Candidate, relay->SDPMLineIndex); !ok) {
      close_peers();
      return Fail(ok.error());
    }
  }
  // A peer without a relay candidate is no error here: nothing is added, and the wait below then
  // runs until the context ends.
  if (auto relay = FirstRelay((*b)->candidates)) {
    if (auto ok = (*a)->pc->AddICECandidate(relay->Candidate, relay->SDPMLineIndex); !ok) {
      close_peers();
      return Fail(ok.error());
    }
  }

  core::UniqueLock lock(state->mu);
  // Three things end the wait: both sides have reported, one has recorded an error, or the context
  // has stopped.
  lock.Wait(state->cv, ctx.stop_token(),
            [&]() TARVO_REQUIRES(state->mu) { return state->remaining == 0 || state->error.has_value(); });
  const bool reported = state->remaining == 0;
  const auto error = state->error;
  const channelResults ra = state->a;
  const channelResults rb = state->b;
  // Released before closing, since a handler still running may need this mutex to finish. The
  // results were copied above because handlers may go on changing the state.
  lock.Unlock();
  close_peers();
  // A recorded error wins even if both sides have reported. With neither an error nor both
  // reports, only the context can have ended the wait, so its error is returned.
  if (error) {
    return Fail(*error);
  }
  if (!reported) {
    return Fail(ctx.status().error());
  }
  return resultsToString(ra, rb, SteadyClock::now());
}

std::pair<std::string, std::vector<TestResult>> RunWebRTCTestSuite(const Context& ctx) {
  const auto servers = TargetsFromContext(ctx).iceServers();
  std::vector<TestResult> results;
  for (const auto& server : servers) {
    std::string name;
    for (const auto& u : server.Urls) {
      name += (name.empty() ? "" : ",") + u;
    }
    // Each server is checked alone, so that a result can be pinned to it; its row is named after
    // its URLs joined by ",". On failure the error text takes the place of the details.
    auto [details, status] = WebRTCSelfTest(ctx, {server});
    results.push_back({name, status ? details : status.error().what(), status.has_value()});
  }
  // Runs once with all servers, whatever the single checks gave, so the suite has one row more
  // than there are servers.
  auto relay = WebRTCP2PSelfTest(ctx, servers);
  results.push_back({"ICE & Streaming: P2P via Relay", relay ? *relay : relay.error().what(), relay.has_value()});
  return {"WebRTC", std::move(results)};
}

}  // namespace tarvo::selftest
