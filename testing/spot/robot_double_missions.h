// The robot's side of remote missions, on a robot double: its directory
// keeps the services the agent registers (a registration is renewed by
// registering again), and its mission runner dials a registered server as
// the robot does (plain gRPC, at the registered endpoint) and sends the
// session calls.
//
//   auto missions = MissionRunner::Install(*robot);
//   ... the agent registers "my-server" ...
//   auto runner = missions->Connect("my-server").value();
//   bosdyn::api::mission::EstablishSessionResponse established;
//   runner->EstablishSession(&established);
//   bosdyn::api::mission::TickRequest tick;
//   tick.set_session_id(established.session_id());
//   bosdyn::api::mission::TickResponse ticked;
//   runner->Tick(tick, &ticked);
//
// Thread-safe; the model lives as long as the handlers it installs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/error.h"

namespace bosdyn::api::mission {
class EstablishSessionResponse;
class StopResponse;
class TeardownSessionResponse;
class TickRequest;
class TickResponse;
}  // namespace bosdyn::api::mission

namespace tarvo::testing {

class RobotDouble;

// A connection of the mission runner to one server.
class MissionClient {
 public:
  virtual ~MissionClient() = default;

  // Each call: a fresh request header, a deadline of 10 s; a failed call
  // gives "rpc error: code = <code> desc = <message>".
  virtual Status EstablishSession(bosdyn::api::mission::EstablishSessionResponse* response) = 0;
  // The request as given, with a fresh header.
  virtual Status Tick(const bosdyn::api::mission::TickRequest& request,
                      bosdyn::api::mission::TickResponse* response) = 0;
  virtual Status Stop(const std::string& session_id, bosdyn::api::mission::StopResponse* response) = 0;
  virtual Status TeardownSession(const std::string& session_id,
                                 bosdyn::api::mission::TeardownSessionResponse* response) = 0;
  // The gRPC code and message of GetRemoteMissionServiceInfo.
  virtual std::pair<int, std::string> GetRemoteMissionServiceInfo() = 0;
};

class MissionRunner {
 public:
  // A service in the double's directory.
  struct Entry {
    std::string name;
    std::string host;
    int port = 0;
    // Registrations received for it (the first and every renewal).
    int registrations = 0;
  };

  // Serves the directory registration service on robot through handlers.
  static std::shared_ptr<MissionRunner> Install(RobotDouble& robot);

  // The entry, while registered.
  std::optional<Entry> Find(const std::string& name) const;
  std::vector<Entry> Entries() const;
  // Names removed by UnregisterService, in order.
  std::vector<std::string> Unregistered() const;

  // Dials the registered endpoint of name; fails when name is not
  // registered.
  Result<std::unique_ptr<MissionClient>> Connect(const std::string& name) const;
  // Dials host:port directly.
  static std::unique_ptr<MissionClient> Dial(const std::string& host, int port);

  struct State;
  explicit MissionRunner(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
