#include <signal.h>

#include <fmt/format.h>

#include "corelib/core/mutex.h"
#include "corelib/randomid/randomid.h"
#include "internal/components/int/shell/ops.h"
#include "internal/webrtc/peer/peer.h"
#include "internal/webrtc/webrtc-helpers/data_helper.h"

namespace tarvo::kinds::shell {

namespace {

// How long a hung-up command has to end before it is killed.
constexpr auto kHangUpGrace = std::chrono::milliseconds(500);

}  // namespace

Either::Either(const Context& a, const Context& b) {
  std::tie(ctx, cancel) = WithCancel(a);
  link = b.on_cancel([cancel = cancel] { cancel(); });
}

// --- Session -----------------------------------------------------------------

std::shared_ptr<Terminal> Session::Ptmx() const {
  core::MutexLock lock(mu_);
  return ptmx_;
}

std::shared_ptr<process::Process> Session::Command() const {
  core::MutexLock lock(mu_);
  return command_;
}

std::function<void()> Session::TakeDueStartLocked() {
  if (reader_started_ || !start_reader_ || ptmx_ == nullptr) {
    return nullptr;
  }
  reader_started_ = true;
  return std::exchange(start_reader_, nullptr);
}

void Session::RawOpened(std::function<void()> start_reader) {
  std::function<void()> due;
  {
    core::MutexLock lock(mu_);
    if (!reader_started_) {
      start_reader_ = std::move(start_reader);
    }
    due = TakeDueStartLocked();
  }
  if (due) {
    due();
  }
}

void Session::SetTerminal(std::shared_ptr<Terminal> ptmx, std::shared_ptr<process::Process> command) {
  std::function<void()> due;
  {
    core::MutexLock lock(mu_);
    ptmx_ = std::move(ptmx);
    command_ = std::move(command);
    due = TakeDueStartLocked();
  }
  if (due) {
    due();
  }
}

void Session::KeepChannel(std::shared_ptr<void> channel) {
  core::MutexLock lock(mu_);
  channels_.push_back(std::move(channel));
}

std::shared_ptr<Terminal> Session::TakePtmx() {
  core::MutexLock lock(mu_);
  return std::exchange(ptmx_, nullptr);
}

// --- SessionManager ------------------------------------------------------------

Result<SessionPtr> SessionManager::CreateSession(const Context& ctx, std::int64_t, std::int64_t, bool) {
  auto id = randomid::GenerateRandomID();
  if (!id) {
    component_.Log.error("failed to generate random id", {{"error", id.error().what()}});
    return Fail(id.error());
  }
  auto session = std::make_shared<Session>();
  session->ID = *id;
  std::tie(session->CmdCtx, session->CmdCancel) = WithCancel(ctx);
  {
    core::WriterLock lock(sessionsLock_);
    sessions_[session->ID] = session;
  }
  component_.Log.info("created new shell session", {{"id", session->ID}});
  return session;
}

std::optional<SessionPtr> SessionManager::GetSession(const std::string& id) {
  core::ReaderLock lock(sessionsLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return std::nullopt;
  }
  return it->second;
}

Status SessionManager::StartCommand(const SessionPtr& session, std::int64_t cols, std::int64_t rows) {
  auto started = C::Ops::startCommand(component_, component_.shellCfg_.shellCommand, session->CmdCtx, cols, rows);
  if (!started) {
    component_.Log.error("failed to start command", {{"id", session->ID}, {"error", started.error().what()}});
    return Fail(started.error());
  }
  session->SetTerminal(started->master, started->command);
  component_.Log.info("started shell command", {{"id", session->ID}});
  return Ok();
}

std::optional<process::ExitStatus> SessionManager::WaitForCommandCompletion(const SessionPtr& session) {
  auto command = session->Command();
  if (command == nullptr) {
    return std::nullopt;
  }
  const auto status = command->Wait();
  session->CmdCancel();
  if (!status.Success()) {
    component_.Log.warn("session ended with error", {{"id", session->ID}, {"error", status.String()}});
  } else {
    component_.Log.debug("session completed successfully", {{"id", session->ID}});
  }
  return status;
}

void SessionManager::StopSession(const SessionPtr& session) { C::Ops::stopSession(component_, session); }

void SessionManager::CleanupSession(const std::string& id) {
  core::WriterLock lock(sessionsLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return;
  }
  C::Ops::stopSession(component_, it->second);
  sessions_.erase(it);
  component_.Log.debug("cleaned up session", {{"id", id}});
}

void SessionManager::CleanupAllSessions() {
  core::WriterLock lock(sessionsLock_);
  for (auto& [id, session] : sessions_) {
    C::Ops::stopSession(component_, session);
  }
  sessions_.clear();
}

void SessionManager::StartSessionStaleCleanup(const SessionPtr& session, std::chrono::steady_clock::duration timeout) {
  C::Ops::Spawn(component_, [this, session, timeout](const Context& task) {
    auto either = Either(session->CmdCtx, task);
    if (!either.ctx.wait_for(timeout)) {
      return;  // the session ended (or the component goes)
    }
    if (session->Peer == nullptr ||
        session->Peer->Connection().GetConnectionState() != webrtc::PeerConnectionState::kConnecting) {
      return;
    }
    component_.Log.warn("peer connection not established and seems stale, cleaning up session", {{"id", session->ID}});
    CleanupSession(session->ID);
  });
}

std::size_t SessionManager::Size() const {
  core::ReaderLock lock(sessionsLock_);
  return sessions_.size();
}

// --- Terminal start and session stop -------------------------------------------

Result<C::Ops::Started> C::Ops::startCommand(C&, const std::vector<std::string>& words, const Context& ctx,
                                             std::int64_t cols, std::int64_t rows) {
  if (words.empty()) {
    return Fail("invalid command; no tokens");
  }
  // The process is started by its own owner thread, which lives as long as
  // the process: the parent-death signal then means the agent's end, not the
  // end of the task that asked for the start.
  auto child = process::Process::Start({.Argv = words,
                                        .Pty = process::WindowSize{static_cast<std::uint16_t>(rows & 0xFFFF),
                                                                   static_cast<std::uint16_t>(cols & 0xFFFF)}});
  if (!child) {
    return Fail(child.error());
  }
  std::shared_ptr<process::Process> command = std::move(*child);
  command->BindContext(ctx);
  auto master = Terminal::New(command->TakeMaster());
  if (!master) {
    return Fail(master.error());  // the handle kills and reaps the child
  }
  return Started{.command = std::move(command), .master = std::move(*master)};
}

Status C::Ops::updatePTYSize(Terminal& master, std::int64_t rows, std::int64_t cols) {
  return master.Resize(rows, cols);
}

void C::Ops::stopSession(C& c, const SessionPtr& session) {
  core::MutexLock stop(session->StopMutex);
  if (session->Stopped) {
    return;
  }
  session->Stopped = true;
  const auto log = SessionLog(c, session);
  log.info("stopping shell session...");
  if (auto command = session->Command(); command != nullptr && !session->CmdCtx.done()) {
    // The hang-up goes to the login command only; it passes it on to its
    // jobs, and the terminal's hang-up reaches the foreground group.
    (void)command->Signal(SIGHUP);
    auto [grace, cancel] = WithTimeout(session->CmdCtx, kHangUpGrace);
    const bool ended = command->Wait(grace).has_value() || session->CmdCtx.done();
    cancel();
    if (ended) {
      log.debug("session command honoured HUP");
    } else {
      log.warn("terminating session command");
      session->CmdCancel();
    }
  }
  if (auto ptmx = session->TakePtmx(); ptmx != nullptr) {
    ptmx->Close();
  }
  if (session->Connection != nullptr) {
    session->Connection->Close();
  } else if (session->Peer != nullptr) {
    Spawn(c, [peer = session->Peer, log](const Context&) {
      log.debug("closing WebRTC peer connection");
      peer->Connection().Close();
      log.debug("closed WebRTC peer connection");
    });
  }
  log.info("stopped shell session");
}

void C::Ops::Spawn(C& c, std::function<void(const Context&)> fn) { c.tasks_.spawn(std::move(fn)); }

}  // namespace tarvo::kinds::shell
