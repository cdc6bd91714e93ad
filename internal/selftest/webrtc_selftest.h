// The WebRTC checks of the self-test:
//
// - the ICE candidate check (WebRTCSelfTest), once per STUN/TURN server:
//   gathers the local candidates with that server and compares the kinds
//   found (local, reflexive, relay) with those the server should yield;
// - the relay data check (WebRTCP2PSelfTest), with all servers: two peers in
//   this process reach each other through relay candidates only and send 35
//   checksummed messages of 1024 random bytes each way over a data channel.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/server_def.h"

namespace tarvo::selftest {

// One candidate as the checks see it.
struct CandidateInfo {
  std::string Protocol;  // "udp", "tcp"
  std::string Type;      // "host", "srflx", "prflx", "relay"
  std::string Address;
  int Port = 0;
};
// Reads a "candidate:..." line; nothing for a line that is not one.
std::optional<CandidateInfo> ParseCandidate(std::string_view line);

// Which kinds of candidate were found or are expected.
struct CandidateKinds {
  bool Relay = false;
  bool Reflexive = false;
  bool Local = false;
  bool operator==(const CandidateKinds&) const = default;
};

// "%s:%s@%s": protocol, type and address; an unknown protocol or type
// becomes "unknown".
std::string candidateToString(const CandidateInfo& candidate);
// The texts in byte order joined by ",".
std::string combineStringSet(const std::set<std::string>& texts);
// Nothing when found equals expected; otherwise "expected"/"unexpected" and
// the kind ("local", "reflex", "relay") + " candidate" per mismatch, in that
// order, joined by ",".
Status checkRequirements(const CandidateKinds& expected, const CandidateKinds& found);
// The details (sorted candidate texts) and the grading of the candidates.
std::pair<std::string, Status> processCandidates(const std::vector<CandidateInfo>& candidates,
                                                 const CandidateKinds& expected);

std::pair<std::string, Status> WebRTCSelfTest(const Context& ctx, const std::vector<webrtc::ServerDef>& servers);
Result<std::string> WebRTCP2PSelfTest(const Context& ctx, const std::vector<webrtc::ServerDef>& servers);

// One message of the relay data check. JSON: "seq", "data" (base64), "sum"
// (16 numbers).
struct Message {
  std::int64_t Seq = 0;
  std::string Data;
  std::string Sum;  // the MD5 digest of Data, 16 bytes
  bool Validate() const;
};
std::string EncodeMessage(const Message& message);
Result<Message> DecodeMessage(std::string_view json_text);

class Generator {
 public:
  // An unbuffered queue of count new messages, closed after the last; a
  // message not taken before ctx ends is dropped.
  std::shared_ptr<Channel<Message>> Generate(const Context& ctx, int count);
  Message newMessage();

 private:
  core::Mutex mu_;
  std::int64_t seq_ TARVO_GUARDED_BY(mu_) = 0;
  std::unique_ptr<TaskGroup> tasks_;
};

// The tally of one side of the data channel.
struct channelResults {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point start{};
};
// "%dkb sent in %v; %.2f%% lost".
std::string resultsToString(const channelResults& a, const channelResults& b,
                            std::chrono::steady_clock::time_point now);

inline constexpr int kP2PMessages = 35;
inline constexpr std::chrono::seconds kP2PLimit{30};
// The longest one candidate check waits for the gathering to finish,
// whatever its context allows: a relay whose name never resolves (a robot
// without name service) keeps the stack gathering for good. Gathering
// against a reachable server takes a few seconds at most.
inline constexpr std::chrono::seconds kCandidateGatheringLimit{15};

}  // namespace tarvo::selftest
