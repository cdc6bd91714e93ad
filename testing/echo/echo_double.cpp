/*
 * Answers "SAY" lines over a local line server and records each line received, with a switch that
 * makes it refuse them all.
 */
#include "testing/echo/echo_double.h"

#include <utility>

namespace tarvo::testing {

Result<std::unique_ptr<EchoDouble>> EchoDouble::Start() {
  std::unique_ptr<EchoDouble> device(new EchoDouble());
  // The callback holds a plain pointer: the double lives on the heap, so its address survives the
  // moves of its unique_ptr.
  auto server = LineServer::Start([d = device.get()](const std::string& line) {
    return LineServer::Reply{.bytes = d->Answer(line) + "\n", .close = false};
  });
  if (!server) {
    return Fail(std::move(server.error()));
  }
  device->server_ = std::move(*server);
  return device;
}

// The server first: its thread answers through this double.
EchoDouble::~EchoDouble() { server_.reset(); }

std::string EchoDouble::address() const { return "127.0.0.1:" + std::to_string(port()); }

void EchoDouble::Refuse(std::string reason) {
  const core::MutexLock lock(mu_);
  refusal_ = std::move(reason);
}

void EchoDouble::Accept() {
  const core::MutexLock lock(mu_);
  refusal_.reset();
}

std::vector<std::string> EchoDouble::Requests() const { return requests_.All(); }

std::size_t EchoDouble::Connections() const { return server_->Connections(); }

// Recorded before the refusal is looked at, so refused lines are listed as well. "SAY hi" gives
// "OK hi"; "SAY" without the space is unknown.
std::string EchoDouble::Answer(const std::string& line) {
  requests_.Record(line);
  const core::MutexLock lock(mu_);
  if (refusal_) {
    return "ERR " + *refusal_;
  }
  if (line.starts_with("SAY ")) {
    return "OK " + line.substr(4);
  }
  return "ERR unknown request";
}

}  // namespace tarvo::testing
