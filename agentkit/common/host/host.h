#pragma once
// The process-plug-in host: starts a plug-in executable, checks its
// handshake, connects to it with gRPC and brokers the agent's services to it.
//
// The process runs the executable with no arguments and the agent's standard
// input, its standard output and error on pipes, and SIGTERM as its
// parent-death signal. Its environment is the agent's, then the given
// entries, then the agent's again (so an entry counts only for a name the
// agent's environment lacks), then the handshake cookie,
// PLUGIN_MIN_PORT=10000, PLUGIN_MAX_PORT=25000 and
// PLUGIN_PROTOCOL_VERSIONS=1.
//
// Within the start time-out the process prints one line:
// "1|1|unix|<socket path>|grpc" or "1|1|tcp|<host:port>|grpc". The host
// connects to that address in plain text, opens the broker stream
// "/plugin.GRPCBroker/StartStream" and the standard-stream service
// "/plugin.GRPCStdio/StreamStdio" (read and dropped; a plug-in without it is
// accepted). Later lines of standard output are read and dropped. Every line
// of standard error goes to the host logger, under a logger named after the
// executable's file name: a JSON object with "@level", "@message" and
// "@timestamp" at its level with its other members as fields, a line with a
// prefix "[TRACE]" ... "[ERROR]" at that level, any other line at debug.
// Lines are read at most kMaxLine bytes at a time: a longer one is logged in
// pieces at debug.
//
// Each brokered service listens on a Unix-domain socket of a private
// directory (mode 0700) made below the agent's temporary directory for this
// launch, and is announced on the broker stream as {id, "unix", path}.
//
// Threads: the process layer's owner thread of the child, and one reader
// that polls both output pipes and the brokered sockets' listeners. The
// streams run on gRPC's callback API.
//
// Kill asks the plug-in to shut down ("/plugin.GRPCController/Shutdown"),
// closes the connection, waits up to 2 s for the process to exit, then kills
// it with the warning "plugin failed to exit gracefully"; the reader ends and
// the socket directory is removed. A failed Start leaves nothing behind.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/common/broker.h"
#include "agentkit/common/component_interface.h"
#include "agentkit/common/plugin-logger/plugin_logger.h"
#include "corelib/core/error.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tarvo::pluginhost {

// The handshake shared by the agent and its plug-ins.
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 1;
inline constexpr std::string_view kCookieKey = "TARVO_PLUGIN_C";
inline constexpr std::string_view kCookieValue = "3f9a61c4e27b4d08a5c913e6f07b";
inline constexpr int kMinPort = 10000;
inline constexpr int kMaxPort = 25000;

// The longest read of a line from the plug-in's output: a longer line of
// standard error is logged in pieces of this size, each of which the log
// adaptor's 32 KiB can hold.
inline constexpr std::size_t kMaxLine = 16 * 1024;

struct ClientConfig {
  std::string Path;
  // "NAME=value" entries between the agent's environment and its repetition.
  std::vector<std::string> Env;
  pluginlogger::HostLogger Logger;
  std::chrono::milliseconds StartTimeout = std::chrono::seconds(60);
  // Where the launch's socket directory is made; the agent's temporary
  // directory when empty.
  std::string TempDir;
};

// The network and address of a handshake line, or the refusal.
struct Address {
  std::string Network;  // "unix" or "tcp"
  std::string Address;
};
Result<Address> ParseHandshake(std::string_view line);

// Writes one line of the plug-in's standard error into log.
void LogStderrLine(const pluginlogger::HostLogger& log, std::string_view line);

class Client final : public common::ExecClient,
                     public common::ConnectionBroker,
                     public std::enable_shared_from_this<Client> {
 public:
  // Starts the process, reads its handshake and connects.
  static Result<std::shared_ptr<Client>> Start(ClientConfig config);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<grpc::Channel> Channel();
  pid_t Pid() const;
  // The private directory of the brokered sockets.
  std::string SocketDir() const;

  bool Exited() override;
  std::uint32_t NextId() override;
  // Listens on a new socket of the directory, announces it and serves the
  // server on every connection made there. Does nothing once killed.
  void AcceptAndServe(std::uint32_t id, std::shared_ptr<grpc::Server> server) override;

  // Stops the process (gracefully, then by force) and everything the launch
  // holds; later calls do nothing.
  void Kill();

 private:
  struct State;
  explicit Client(ClientConfig config);
  Status Launch();
  void RunReader();

  std::unique_ptr<State> s_;
  std::atomic<std::uint32_t> next_id_{1};
};

}  // namespace tarvo::pluginhost
