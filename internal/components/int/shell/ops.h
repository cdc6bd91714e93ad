// The shell component's operations, shared by its source files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/int/shell/shell.h"
#include "internal/components/int/shell/terminal.h"
#include "internal/components/int/shell/webrtc/convert.h"
#include "internal/shared/process/process.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::shell {

// Where a session's terminal output goes and how its reader ends.
struct RawSink {
  bool direct = false;
  // Sends one message of terminal output.
  std::function<Status(std::string_view)> send;
  // Signalling sessions: whether the connection is still up.
  std::function<bool()> up;
};

// A child of a that also ends when b ends.
struct Either {
  Either(const Context& a, const Context& b);
  Context ctx;
  CancelFunc cancel;
  CancelCallback link;
};

struct C::Ops {
  // The session's command (session.cpp).
  struct Started {
    std::shared_ptr<process::Process> command;
    std::shared_ptr<Terminal> master;
  };
  static Result<Started> startCommand(C& c, const std::vector<std::string>& words, const Context& ctx,
                                      std::int64_t cols, std::int64_t rows);
  static Status updatePTYSize(Terminal& master, std::int64_t rows, std::int64_t cols);
  static void stopSession(C& c, const SessionPtr& session);
  // The stop on a task of the component, for the stack's handlers: the stop
  // closes the connection, which waits for the handler that asked for it.
  static void stopSessionLater(C& c, const SessionPtr& session);

  // The data channels (channels.cpp).
  static Status SetupShellDataChannels(C& c, bool direct, const SessionPtr& session);
  static void handleControlMessage(C& c, const SessionPtr& session, std::string_view message,
                                   const std::function<Status(std::string_view)>& reply, const logging::Logger& log);
  static void handleRawDataWrite(const SessionPtr& session, std::string_view bytes, const logging::Logger& log);
  // The raw channel's open: the output reader starts once the terminal
  // exists as well.
  static void rawChannelOpened(C& c, const SessionPtr& session, RawSink sink, const logging::Logger& log);
  static void startRawDataReader(C& c, const SessionPtr& session, const RawSink& sink, const logging::Logger& log);

  // The session services (start.cpp).
  static void startSessionRequestCallback(C& c, const integration::ServiceCall& call);
  static void startRequestCallback(C& c, const integration::ServiceCall& call);

  // The command service (run.cpp).
  static void runCommandRequestCallback(C& c, const integration::ServiceCall& call);

  // Runs fn on a task of the component.
  static void Spawn(C& c, std::function<void(const Context&)> fn);
  static logging::Logger SessionLog(C& c, const SessionPtr& session) { return c.Log.with({{"id", session->ID}}); }
};

}  // namespace tarvo::kinds::shell
