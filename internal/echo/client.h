// The client of one echo device at a TCP address ("host:port"). Each request
// is one connection: dial, one request line, one answer line, close, all
// within the client's timeout and ended at once when the caller's context
// ends. Holds no connection and no thread between requests. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::echo {

class Client {
 public:
  Client(std::string address, std::chrono::milliseconds timeout)
      : address_(std::move(address)), timeout_(timeout) {}

  // What the device says back for the text (protocol.h), or why not.
  Result<std::string> Say(const Context& ctx, std::string_view text) const;

  const std::string& address() const { return address_; }

 private:
  const std::string address_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace tarvo::echo
