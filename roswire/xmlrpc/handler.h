// Serving XML-RPC: a Handler answers one request document with a response
// or fault document by calling the method registered under the request's
// method name; a Server takes HTTP requests on a listener and hands each
// body to a Handler.
//
//   xmlrpc::Handler::Mapping methods;
//   methods["getPid"] = xmlrpc::Typed<std::string>([](const std::string& caller) -> Result<xmlrpc::Value> {...});
//   auto handler = std::make_shared<xmlrpc::Handler>(std::move(methods));
//   xmlrpc::Server server(log, handler, {});
//   Result<int> port = server.Listen("127.0.0.1");
//   server.Start();
//
// Every answer, fault or not, has HTTP status 200 and no content type. A
// method's own error text is never sent; the caller sees "Method '<name>'
// call failed.".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/httpserver/server.h"
#include "roswire/xmlrpc/value.h"

namespace tarvo::xmlrpc {

// A callable method: whether it takes the arguments (their number and
// kinds), and the call itself, which gets only arguments it accepts.
struct Method {
  std::function<bool(const List& args)> accepts;
  std::function<Result<Value>(const List& args)> call;
};

namespace detail {
template <class T>
const T* As(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return &v;
  } else {
    return v.get_if<T>();
  }
}
template <class... P, std::size_t... I>
bool AcceptsAll(const List& args, std::index_sequence<I...>) {
  return args.size() == sizeof...(P) && ((As<P>(args[I]) != nullptr) && ...);
}
}  // namespace detail

// A method of positional parameters, each one of the kinds a document is
// read into (std::string, std::int32_t, bool, double, Bytes, List, Struct)
// or Value for any: a call with other arguments never reaches fn.
template <class... P, class F>
Method Typed(F fn) {
  Method m;
  m.accepts = [](const List& args) { return detail::AcceptsAll<P...>(args, std::index_sequence_for<P...>{}); };
  m.call = [fn = std::move(fn)](const List& args) -> Result<Value> {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return fn(*detail::As<P>(args[I])...);
    }(std::index_sequence_for<P...>{});
  };
  return m;
}

class Handler {
 public:
  // Method names, exact and case-sensitive.
  using Mapping = std::map<std::string, Method, std::less<>>;

  explicit Handler(Mapping mapping) : mapping_(std::move(mapping)) {}

  // The answer document for one request body.
  std::string Serve(std::string_view body);
  // Waits until no request is being served.
  void WaitForShutdown();

 private:
  std::string Answer(std::string_view body);

  const Mapping mapping_;
  core::Mutex mu_;
  std::condition_variable idle_;
  std::size_t in_flight_ TARVO_GUARDED_BY(mu_) = 0;
};

struct ServerLimits {
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  // From a request's first byte to its last: a client that sends a byte a
  // minute cannot hold a connection.
  std::chrono::milliseconds request_deadline{10000};
  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds idle_limit{5000};
  // Open connections in all and of one client address. A connection beyond
  // either bound ends the one that has waited longest on its client (the
  // client's own, for the second): every node of the robot calls from the
  // same address, and connections held open and unused must not keep the
  // master's calls out. Only when every such connection runs a method is
  // the new one refused.
  std::size_t max_connections = 128;
  std::size_t max_connections_per_client = 32;
  // How long Stop waits for the calls being served to be answered.
  std::chrono::milliseconds drain_limit{5000};
};

class Server {
 public:
  Server(logging::Logger log, std::shared_ptr<Handler> handler, ServerLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host ("0.0.0.0" for every IPv4 address) on a port the system
  // chooses; the port.
  Result<int> Listen(const std::string& host);
  void Start();
  // Stops serving: calls that arrive from now on are refused, the calls
  // being served are answered (waiting up to the drain limit), then the
  // listener closes, the open connections end and their tasks are waited
  // for. Idempotent.
  void Stop();
  // Open connections.
  std::size_t open() const { return server_.open(); }

  class Slots;

 private:
  bool One(httpserver::Connection& connection, std::uint64_t slot, bool first);

  const logging::Logger log_;
  const std::shared_ptr<Handler> handler_;
  const ServerLimits limits_;
  core::Mutex mu_;
  std::condition_variable drained_;
  std::size_t serving_ TARVO_GUARDED_BY(mu_) = 0;
  bool closing_ TARVO_GUARDED_BY(mu_) = false;
  std::unique_ptr<Slots> slots_;  // before server_, whose connections use it
  httpserver::Server server_;
};

}  // namespace tarvo::xmlrpc
