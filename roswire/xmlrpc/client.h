// The XML-RPC client: one call is one HTTP POST of a request document,
// answered by a response or a fault document.
//
// The owner sets the overall time a call may take (connecting, sending and
// reading the whole answer) and the largest answer it reads; a peer that
// sends more gets an error, not the agent's memory. No proxy is used and no
// redirect followed: the peers are nodes and masters of the robot's own
// network. A client may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/http/client.h"
#include "roswire/xmlrpc/value.h"

namespace tarvo::xmlrpc {

struct ClientSettings {
  // The whole call, answer read included.
  std::chrono::milliseconds timeout{1000};
  // Answers longer than this fail.
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Keep a connection for the next call. A client that calls a peer once in
  // a long while closes it once answered instead: a node serves each
  // connection kept open with a thread of its own.
  bool keep_alive = true;
};

class XMLClient {
 public:
  explicit XMLClient(ClientSettings settings);

  // Calls the method at the endpoint URL with the arguments; the response's
  // value, or an error (the transport's, "HTTP failed with code ...", a
  // fault as "XMLRPC Fault: code=... string=...").
  Result<Value> Call(std::string_view url, std::string_view method, const List& args) const;

  // The HTTP client's own operations.
  Result<http::Response> Do(const Context& ctx, http::Request& request) const;
  // Drops the connections kept for reuse; calls under way keep theirs.
  void CloseIdleConnections();

  const ClientSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<http::Client> client() const;

  const ClientSettings settings_;
  mutable core::Mutex mu_;
  std::shared_ptr<http::Client> client_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::xmlrpc
