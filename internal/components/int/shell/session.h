// Terminal sessions of the shell component: the session record and the
// manager that creates, finds, stops and removes them.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/process/process.h"

namespace tarvo::webrtc {
class Peer;
}  // namespace tarvo::webrtc
namespace tarvo::webrtchelpers {
class DefaultWebRTCDataHelper;
}  // namespace tarvo::webrtchelpers

namespace tarvo::kinds::shell {

class C;
class Terminal;

// One terminal session. Its WebRTC link is either a signalled Connection
// or a direct Peer, set once under StopMutex by the call that starts the
// session (the only other user while it starts is a stop); the terminal and
// the command come and go under mu.
struct Session {
  std::string ID;
  std::shared_ptr<webrtchelpers::DefaultWebRTCDataHelper> Connection;  // signalling sessions
  std::shared_ptr<webrtc::Peer> Peer;                                   // direct sessions
  Context CmdCtx;       // its end kills the command
  CancelFunc CmdCancel;

  core::Mutex StopMutex;  // one stop at a time
  bool Stopped TARVO_GUARDED_BY(StopMutex) = false;

  // The master side of the terminal and the login command; null before the
  // command starts (the terminal also after the stop).
  std::shared_ptr<Terminal> Ptmx() const;
  std::shared_ptr<process::Process> Command() const;

  // The raw channel's output reader starts once the channel is open and the
  // terminal exists, whichever comes last, and only once: RawOpened records
  // the open with the reader's start, SetTerminal the terminal and command;
  // the later of the two runs the start (on the caller's task).
  void RawOpened(std::function<void()> start_reader);
  void SetTerminal(std::shared_ptr<Terminal> ptmx, std::shared_ptr<process::Process> command);
  // Takes the terminal out (for the stop); null when there is none.
  std::shared_ptr<Terminal> TakePtmx();
  // Keeps a data channel of the session's link for as long as the session.
  void KeepChannel(std::shared_ptr<void> channel);

 private:
  mutable core::Mutex mu_;
  std::shared_ptr<Terminal> ptmx_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<process::Process> command_ TARVO_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<void>> channels_ TARVO_GUARDED_BY(mu_);
  std::function<void()> start_reader_ TARVO_GUARDED_BY(mu_);  // set by the raw channel's open
  bool reader_started_ TARVO_GUARDED_BY(mu_) = false;
  // The reader's start when it is due now (at most once).
  std::function<void()> TakeDueStartLocked() TARVO_REQUIRES(mu_);
};

using SessionPtr = std::shared_ptr<Session>;

class SessionManager {
 public:
  explicit SessionManager(C& component) : component_(component) {}

  // A new session with a fresh id, whose context is a child of ctx.
  Result<SessionPtr> CreateSession(const Context& ctx, std::int64_t cols, std::int64_t rows, bool direct);
  std::optional<SessionPtr> GetSession(const std::string& id);
  // Starts the component's login command on a new terminal of the size.
  Status StartCommand(const SessionPtr& session, std::int64_t cols, std::int64_t rows);
  // Blocks until the command has ended (at once without a command), then
  // ends the session's context. Its exit status; nothing without a command.
  std::optional<process::ExitStatus> WaitForCommandCompletion(const SessionPtr& session);
  void StopSession(const SessionPtr& session);
  // Stops the session and removes it; an unknown id does nothing.
  void CleanupSession(const std::string& id);
  void CleanupAllSessions();
  // Removes the session when its peer connection is still connecting after
  // the timeout (unless its context ends first).
  void StartSessionStaleCleanup(const SessionPtr& session, std::chrono::steady_clock::duration timeout);

  std::size_t Size() const;

 private:
  C& component_;
  mutable core::SharedMutex sessionsLock_;
  std::map<std::string, SessionPtr> sessions_ TARVO_GUARDED_BY(sessionsLock_);
};

}  // namespace tarvo::kinds::shell
