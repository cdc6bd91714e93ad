/*
 * Records each line a client sends and looks its answer up in a script, falling back to fixed
 * replies; LineServer does the socket work and calls AnswerTo from its thread.
 */
#include "testing/nut/upsd_double.h"

#include <utility>

namespace tarvo::testing {

Result<std::unique_ptr<UpsdDouble>> UpsdDouble::Start() {
  std::unique_ptr<UpsdDouble> upsd(new UpsdDouble());
  auto server = LineServer::Start([d = upsd.get()](const std::string& line) {
    const Answer answer = d->AnswerTo(line);
    return LineServer::Reply{.bytes = answer.bytes, .close = answer.after == kClose};
  });
  if (!server) {
    return Fail(std::move(server.error()));
  }
  upsd->server_ = std::move(*server);
  return upsd;
}

// The server first: its thread answers through this double.
UpsdDouble::~UpsdDouble() { server_.reset(); }

// Scripting the login lines replaces their default "OK", because AnswerTo asks the script first.
void UpsdDouble::Script(std::string command, std::string answer, After after) {
  script_.Always(command, Answer{std::move(answer), after});
}

std::vector<std::string> UpsdDouble::Lines() const { return lines_.All(); }

std::size_t UpsdDouble::Connections() const { return server_->Connections(); }

std::size_t UpsdDouble::Open() const { return server_->Open(); }

// The line is recorded before an answer is chosen, so a client that has its reply will find the
// line in Lines.
UpsdDouble::Answer UpsdDouble::AnswerTo(const std::string& line) {
  lines_.Record(line);
  if (auto scripted = script_.Take(line)) {
    return *scripted;
  }
  if (line.starts_with("USERNAME ") || line.starts_with("PASSWORD ")) {
    return {"OK\n", kKeep};
  }
  return {"ERR UNKNOWN-COMMAND\n", kKeep};
}

}  // namespace tarvo::testing
