// The "shell" component: interactive terminal sessions for operators,
// carried over WebRTC data channels ("startSession" through the platform's
// signalling service, "start" with a direct offer and answer), and the
// one-shot command service "run".
//
// Sessions run the configured login command on a pseudo-terminal of their
// own (a new session with the terminal as controlling terminal, no agent
// descriptor inherited); a session's stop hangs the command up, kills it
// 500 ms later if it is still there, and releases the terminal and the
// WebRTC link. The component's stop stops every session.
//
// A "run" command leads a process group of its own and is recorded (with a
// token in its environment) under "shell-run" in the cache directory; each
// start ends what the commands of a killed agent left running (RunRecords).
//
// Tasks: the calls run on the service part's tasks; the component owns the
// tasks that outlive a call (the completion watcher and the stale check of
// each direct session, each session's output reader, the closes of direct
// peer connections and candidate gathering) and joins them when it is
// destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/shell/config.h"
#include "internal/components/int/shell/run_records.h"
#include "internal/components/int/shell/session.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/embedded-types/platformer.h"

namespace tarvo::kinds::shell {

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultCallable,
                public embedded_types::DefaultPlatformer,
                public embedded_types::DefaultNetworker,
                public std::enable_shared_from_this<C> {
 public:
  // default_servers: the ICE servers when the settings name none.
  explicit C(std::vector<webrtc::ServerDef> default_servers = {});
  ~C() override;

  const shellConfig& Config() const { return shellCfg_; }
  const std::vector<webrtc::ServerDef>& StunServers() const { return stunServers_; }
  using LifecycleComponent::Configured;
  SessionManager& Sessions();

  // The bounds of a direct session's start (30 s each); tests shorten them.
  void SetDirectSessionTimeouts(std::chrono::steady_clock::duration gathering,
                                std::chrono::steady_clock::duration stale);

  // The implementation's operations (session.cpp, channels.cpp, start.cpp,
  // run.cpp).
  struct Ops;

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  friend struct Ops;
  friend class SessionManager;

  std::vector<webrtc::ServerDef> defaultServers_;
  std::uint16_t controlChannelId_ = 1;
  std::uint16_t rawChannelId_ = 2;
  shellConfig shellCfg_;
  std::vector<webrtc::ServerDef> stunServers_;
  std::chrono::steady_clock::duration gatheringTimeout_ = std::chrono::seconds(30);
  std::chrono::steady_clock::duration staleTimeout_ = std::chrono::seconds(30);

  core::Mutex runLock_;
  Context ctx_ TARVO_GUARDED_BY(runLock_);  // the context given to Start
  std::shared_ptr<SessionManager> sessionManager_ TARVO_GUARDED_BY(runLock_);
  // The records of running "run" commands (none without a cache directory).
  std::shared_ptr<RunRecords> runRecords_ TARVO_GUARDED_BY(runLock_);

  TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace tarvo::kinds::shell
