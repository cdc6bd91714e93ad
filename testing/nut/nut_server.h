// Debian's NUT server for tests: upsd with one dummy-ups driver per unit,
// each serving its unit's variables from a .dev file, with a private
// configuration and state folder (NUT_CONFPATH, NUT_STATEPATH) and upsd
// listening on 127.0.0.1 at a free port. An admin user may set variables
// (upsrw). Every daemon is stopped by its pid; Stop and Start keep the port.
//
//   auto server = NutServer::Start();          // "ups1", ready to answer
//   (*server)->SetVar("ups1", "battery.charge", "42");
//   (*server)->StopDriver("ups1");             // LIST VAR ups1: ERR DRIVER-NOT-CONNECTED
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "internal/shared/process/process.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing {

class NutServer {
 public:
  static constexpr const char* kAdmin = "admin";
  static constexpr const char* kAdminPassword = "admin-secret";
  // The description of every unit, as "LIST UPS" gives it.
  static std::string Description(const std::string& ups);

  // Starts the drivers of the units and upsd, and returns once upsd serves
  // every unit's variables.
  static Result<std::unique_ptr<NutServer>> Start(std::vector<std::string> units = {"ups1"});
  ~NutServer();
  NutServer(const NutServer&) = delete;
  NutServer& operator=(const NutServer&) = delete;

  int port() const { return port_; }
  // "ups@127.0.0.1:port", the address of a unit for upsc and upsrw.
  std::string Target(const std::string& ups) const;

  Status StopDriver(const std::string& ups);
  // Starts the driver again and waits until upsd lists its variables.
  Status StartDriver(const std::string& ups);
  Status StopServer();
  // Starts upsd again on the same port and waits until it answers.
  Status StartServer();
  // A new unit: its .dev file and ups.conf entry, its driver, then upsd is
  // told to reload (SIGHUP) and waited for until it lists the unit.
  Status AddUnit(const std::string& ups);
  // Sets a variable through upsrw as the admin user.
  Status SetVar(const std::string& ups, const std::string& var, const std::string& value);
  // The unit's variables as upsc (an independent client) reads them.
  Result<std::map<std::string, std::string>> Upsc(const std::string& ups) const;

 private:
  NutServer() = default;
  Status WriteConfig();
  Result<std::unique_ptr<process::Process>> Launch(std::vector<std::string> argv) const;
  // Until upsd answers the command with a line that begins with want.
  Status WaitForAnswer(const std::string& command, const std::string& want) const;
  // Until upsd serves the unit's variables from its driver.
  Status WaitForData(const std::string& ups) const;

  TempDir dir_;
  std::string conf_;
  std::string state_;
  int port_ = 0;
  std::vector<std::string> units_;
  std::map<std::string, std::unique_ptr<process::Process>> drivers_;
  std::unique_ptr<process::Process> upsd_;
};

}  // namespace tarvo::testing
