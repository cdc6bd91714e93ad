// The echo device on loopback, for the tests of the model integration: a TCP
// server on 127.0.0.1 that answers each line "SAY <text>" with "OK <text>",
// or with "ERR <reason>" while a refusal is scripted, and any other line
// with "ERR unknown request". It records every request line it read.
//
//   auto device = EchoDouble::Start();
//   ... dial (*device)->address() ...
//   (*device)->Refuse("busy");      // the next answers are "ERR busy"
//   (*device)->Requests();          // {"SAY hi", ...}
//
// One thread serves the connections one after another (testing/support/
// line_server.h); it stops with the double's destructor. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "testing/support/line_server.h"
#include "testing/support/scripted_double.h"

namespace tarvo::testing {

class EchoDouble {
 public:
  static Result<std::unique_ptr<EchoDouble>> Start();
  ~EchoDouble();
  EchoDouble(const EchoDouble&) = delete;
  EchoDouble& operator=(const EchoDouble&) = delete;

  int port() const { return server_->port(); }
  // "127.0.0.1:<port>".
  std::string address() const;

  // Answers every request with "ERR <reason>" until Accept.
  void Refuse(std::string reason);
  void Accept();
  // Every request line read so far, in order.
  std::vector<std::string> Requests() const;
  // Connections accepted so far.
  std::size_t Connections() const;

 private:
  EchoDouble() = default;
  std::string Answer(const std::string& line);

  RequestLog<std::string> requests_;
  mutable core::Mutex mu_;
  std::optional<std::string> refusal_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<LineServer> server_;  // last: stopped first
};

}  // namespace tarvo::testing
