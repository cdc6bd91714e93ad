// A scripted upsd on loopback, for what a real server will not say: each
// command line it reads is answered with the bytes scripted for it (sent as
// they are, line ends included), then the connection is kept, or closed
// when the script says so. Unscripted USERNAME and PASSWORD lines are
// answered "OK"; any other unscripted line "ERR UNKNOWN-COMMAND". Every line
// received is recorded (without its line feed), and so is each connection.
//
//   auto upsd = UpsdDouble::Start();
//   (*upsd)->Script("LIST VAR ups1", "ERR UNKNOWN-UPS\n");
//   (*upsd)->Script("LIST UPS", "BEGIN LIST UPS\nUPS ups1 \"one\"\n", UpsdDouble::kClose);
//   (*upsd)->Lines();   // {"LIST VAR ups1", ...}
//
// An empty answer sends nothing and keeps the connection: the client waits
// until its deadline. One thread serves the connections one after another
// (testing/support/line_server.h) and stops with the double. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "testing/support/line_server.h"
#include "testing/support/scripted_double.h"

namespace tarvo::testing {

class UpsdDouble {
 public:
  enum After { kKeep, kClose };

  static Result<std::unique_ptr<UpsdDouble>> Start();
  ~UpsdDouble();
  UpsdDouble(const UpsdDouble&) = delete;
  UpsdDouble& operator=(const UpsdDouble&) = delete;

  int port() const { return server_->port(); }

  // The answer to every later line that is exactly command.
  void Script(std::string command, std::string answer, After after = kKeep);
  // Every line received so far, in order.
  std::vector<std::string> Lines() const;
  // Connections accepted so far, and those still open.
  std::size_t Connections() const;
  std::size_t Open() const;

 private:
  struct Answer {
    std::string bytes;
    After after = kKeep;
  };
  UpsdDouble() = default;
  Answer AnswerTo(const std::string& line);

  ScriptedAnswers<std::string, Answer> script_;
  RequestLog<std::string> lines_;
  std::unique_ptr<LineServer> server_;  // last: stopped first
};

}  // namespace tarvo::testing
