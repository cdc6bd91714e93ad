// The table of connected TCP clients and the writes to them: one writer per
// client at a time, each write whole under a deadline, and the two ways of
// writing to every client (control messages and service requests), which
// treat failed clients in opposite ways.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/devio/stream.h"

namespace tarvo::tcp {

inline constexpr std::size_t kMaxClients = 256;
inline constexpr std::chrono::seconds kWriteTimeout{30};

class Client {
 public:
  explicit Client(std::unique_ptr<devio::Stream> stream) : stream_(std::move(stream)) {}

  const std::string& remote() const { return stream_->RemoteAddress(); }
  devio::Stream& stream() { return *stream_; }
  // Writes data as it is, whole, within kWriteTimeout; a write from another
  // task waits for this one, so messages never interleave.
  Status Encode(std::string_view data);
  // Ends the reads and writes in flight; only the first close counts.
  void Close() { (void)stream_->Close(); }

 private:
  std::unique_ptr<devio::Stream> stream_;
  core::Mutex write_mu_;
};

struct SendOutcome {
  bool ok = false;
  std::string message;  // what a failure says; "" or "ok" on success
};

class ClientTable {
 public:
  explicit ClientTable(logging::Logger log, std::size_t limit = kMaxClients);

  // Registers the connection under its remote address. Past the limit the
  // connection is closed at once and logged, and null is given.
  std::shared_ptr<Client> Add(std::unique_ptr<devio::Stream> stream);
  // Removes the client (if it is still registered) and closes it.
  void Remove(const std::shared_ptr<Client>& client);
  std::vector<std::shared_ptr<Client>> Snapshot() const;
  std::size_t size() const;

  // A control message: "ok" once any client took it (failed ones stay);
  // when every client failed, all of them are closed and removed.
  SendOutcome Control(std::string_view bytes);
  // A service request: when every client failed nothing is removed
  // ("no healthy clients"); otherwise the failed ones are closed and removed.
  SendOutcome Broadcast(std::string_view bytes);

 private:
  void Drop(const std::vector<std::shared_ptr<Client>>& failed);

  logging::Logger log_;
  std::size_t limit_;
  std::shared_ptr<types::Suppression> refusals_ = types::NewSuppression();
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<Client>> clients_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::tcp
