// The node's service client and service server. The client's calls run on
// their callers' threads; a server's listener and sessions live on the
// node's TCPROS loop and its handler runs as a job of the node. Not for use
// outside roswire/ros.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "corelib/devio/stream.h"
#include "roswire/ros/connection_header.h"
#include "roswire/ros/job_queue.h"
#include "roswire/ros/service.h"
#include "roswire/ros/tcpros.h"
#include "roswire/ros/tcpros_loop.h"
#include "roswire/ros/unregistrations.h"
#include "roswire/xmlrpc/client.h"

namespace tarvo::ros {

// The largest request or response body either side takes.
inline constexpr std::uint32_t kMaxServiceBody = 64U * 1024 * 1024;

// Bounds of one call of the client.
struct ServiceClientLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(1);
  // A write that makes no progress for this long fails.
  std::chrono::milliseconds writeStall = std::chrono::seconds(5);
  std::chrono::milliseconds header = std::chrono::seconds(1);
  std::chrono::milliseconds okByte = std::chrono::seconds(1);
  std::chrono::milliseconds length = std::chrono::seconds(5);
  // The body gets this, plus one millisecond per byte.
  std::chrono::milliseconds body = std::chrono::seconds(1);
  std::uint32_t maxBody = kMaxServiceBody;
};

class defaultServiceClient final : public ServiceClient {
 public:
  defaultServiceClient(logging::Logger log, std::string service, std::shared_ptr<const ServiceType> srvType,
                       std::string masterURI, std::string nodeID, ServiceClientLimits limits = {});

  Status Call(Service& call) override;
  void Shutdown() override {}

  // The TCPROS part of a call, given the server's "host:port".
  Status doServiceRequest(Service& call, std::string_view address) const;

 private:
  const logging::Logger log_;
  const std::string service_;
  const std::shared_ptr<const ServiceType> srvType_;
  const std::string masterURI_;
  const std::string nodeID_;
  const ServiceClientLimits limits_;
  const xmlrpc::XMLClient xmlClient_;
};

// Bounds of one session of a server.
struct ServiceServerLimits {
  // Each of: the client's header, the answer header, the request's length,
  // the request's bytes; and a write of the answer that makes no progress.
  std::chrono::milliseconds step = std::chrono::milliseconds(10);
  // The handler's outcome, from when the job loop took the job.
  std::chrono::milliseconds handler = std::chrono::seconds(1);
  // For the job loop to take the job at all.
  std::chrono::milliseconds queued = std::chrono::seconds(10);
  std::uint32_t maxBody = kMaxServiceBody;
  // Open sessions of one server; a connection beyond is closed at once.
  std::size_t maxSessions = 8;
};

// What a server takes from its node.
struct ServiceServerEnv {
  std::string nodeID;  // the node's qualified name
  std::string hostname;
  std::string listenIP;
  std::string xmlrpcURI;
  logging::Logger log;
  std::shared_ptr<TCPRosLoop> loop;
  std::shared_ptr<JobQueue> jobs;
  // Withdraws the service at the master, behind the caller's back.
  std::shared_ptr<Unregistrations> unregistrations;
};

class defaultServiceServer final : public ServiceServer, public std::enable_shared_from_this<defaultServiceServer> {
 public:
  // Opens the listener and registers the service at the master with
  // master (the node's client); each failure is logged and returned, and
  // leaves nothing open or registered.
  static Result<std::shared_ptr<defaultServiceServer>> newDefaultServiceServer(
      ServiceServerEnv env, const xmlrpc::XMLClient& master, const std::string& masterURI, std::string service,
      std::shared_ptr<const ServiceType> srvType, ServiceHandler handler, ServiceServerLimits limits = {});
  ~defaultServiceServer() override;

  void Shutdown() override;
  const std::string& rosrpcAddr() const { return rosrpcAddr_; }

 private:
  struct Session;
  struct Job;

  defaultServiceServer(ServiceServerEnv env, std::string service, std::shared_ptr<const ServiceType> srvType,
                       ServiceHandler handler, ServiceServerLimits limits);
  void start();

  // Loop thread.
  void onAccept();
  void onSession(std::uint64_t id, std::uint32_t events);
  void readHeader(Session& s);
  void answerHeader(Session& s, const HeaderFields& fields);
  void afterAnswer(Session& s);
  void readRequest(Session& s);
  void queueJob(Session& s);
  void onTaken(std::uint64_t id);
  void onOutcome(std::uint64_t id, Result<std::string> outcome);
  void flush(Session& s);
  void arm(Session& s, std::chrono::milliseconds d, const char* what);
  void end(std::uint64_t id, std::optional<Error> why);
  void stopOnLoop();

  // The job loop's side: the handler's outcome for one request, the
  // response's bytes or the failure.
  Result<std::string> runHandler(const std::string& request) const;

  ServiceServerEnv env_;
  const std::string service_;
  const std::shared_ptr<const ServiceType> srvType_;
  const std::string md5_;
  const std::string typeName_;
  const ServiceHandler handler_;
  const ServiceServerLimits limits_;
  std::string rosrpcAddr_;
  int listener_ = -1;
  std::atomic<bool> shutDown_{false};

  // Loop thread.
  std::uint64_t nextSession_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Session>> sessions_;
};

}  // namespace tarvo::ros
