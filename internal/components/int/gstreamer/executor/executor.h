// Running one gst-launch-1.0 command line (already split into its argument
// vector) as a child process: never through a shell.
//
//   auto status = executor::Execute(ctx, {"gst-launch-1.0", "videotestsrc", "!", "fakesink"},
//                                   {{"GST_DEBUG", "udpsrc:6"}}, running, ended, out, err);
//
// The running notification is called with the program's path once the
// process runs, the ended notification once it has ended. Standard output
// and standard error go to the two monitors as the process writes them.
// When ctx ends the process gets SIGINT, and SIGKILL when it has not exited
// 5 s later; after it has exited, output still unread 5 s later is dropped.
// An end with status 0, or by that SIGINT, is a success.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/int/gstreamer/gst-logging/iowriter.h"

namespace tarvo::kinds::gstreamer::executor {

using RunningFunc = std::function<Status(const std::string& program_path)>;
using EndedFunc = std::function<Status()>;
using EnvVariables = std::map<std::string, nlohmann::json>;

// An environment value as text: strings unchanged, numbers in their
// shortest form (5 gives "5", 1e21 "1e+21"), true and false.
std::string FormatValue(const nlohmann::json& value);

// Runs the command (the program first) with the agent's environment plus
// the variables (which replace inherited ones of the same name). Fails with
// "error starting gstreamer pipeline: <path>: <cause>", "error notifying
// running state: <cause>" (returned at once; the process is stopped when
// ctx ends and reaped in the background), "error notifying ended state:
// <cause>", or the process's own end ("exit status 1", "signal: killed").
Status Execute(const Context& ctx, const std::vector<std::string>& tokens, const EnvVariables& env,
               RunningFunc running, EndedFunc ended, const gst_logging::IOWriterPtr& out,
               const gst_logging::IOWriterPtr& err);

}  // namespace tarvo::kinds::gstreamer::executor
