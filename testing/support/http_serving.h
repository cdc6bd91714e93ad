// Waits for an HTTP server of the tests (cpp-httplib's) to run its accept
// loop, started on a thread of its own after a bind:
//
//   port = server.bind_to_any_port("127.0.0.1");
//   thread = std::thread([&] { server.listen_after_bind(); });
//   WaitUntilServing(server);
//
// stop() only ends a server whose loop already runs, and the library tells
// nothing of the loop's start (it takes microseconds), so this looks every
// millisecond.
#pragma once

#include <chrono>
#include <thread>

namespace tarvo::testing {

// True once server runs its accept loop; false after within.
template <class Server>
bool WaitUntilServing(Server& server, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarvo::testing
