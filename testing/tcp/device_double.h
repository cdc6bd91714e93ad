// A TCP device that connects to the agent's TCP server: device_double.py
// under Debian's system Python. It sends what the test gives it, records
// what the agent writes to it and, in service mode, answers the agent's
// request envelopes by the script their payload names (device_double.py
// lists the scripts).
//
//   auto device = TcpDevice::Connect("127.0.0.1:4000");
//   (*device)->Send(std::string("\xFE\x05", 2));
//   (*device)->WaitForReceived("hello");     // bytes the agent wrote
//   (*device)->local();                      // the agent's "tcp.remote" of it
//
// Thread-safe. The device closes its connection and ends when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/process/process.h"

namespace tarvo::testing {

class TcpDevice {
 public:
  struct Options {
    bool svc = false;  // answer request envelopes
  };

  // Starts the device and waits until it has connected.
  static Result<std::unique_ptr<TcpDevice>> Connect(const std::string& address, Options options);
  static Result<std::unique_ptr<TcpDevice>> Connect(const std::string& address) { return Connect(address, {}); }
  ~TcpDevice();
  TcpDevice(const TcpDevice&) = delete;
  TcpDevice& operator=(const TcpDevice&) = delete;

  // The device's own address, "127.0.0.1:<port>".
  const std::string& local() const { return local_; }

  Status Send(std::string_view bytes);
  // Closes the connection; the device stays until it goes.
  Status Close();

  // Every line the device printed so far (after "connected"), in order.
  std::vector<std::string> Lines() const;
  // Until a line satisfies accept; false when none does in time.
  bool WaitForLine(const std::function<bool(const std::string&)>& accept, std::chrono::milliseconds within) const;
  // Until a line is exactly line.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds within) const;
  // Every byte the agent wrote so far, in order.
  std::string Received() const;
  // Until the bytes the agent wrote so far hold bytes.
  bool WaitForReceived(std::string_view bytes, std::chrono::milliseconds within) const;

 private:
  TcpDevice() = default;
  Status Command(const std::string& line);
  void ReadLines();

  std::unique_ptr<process::Process> proc_;
  process::Fd in_;
  process::Fd out_;
  std::string local_;
  mutable core::Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_ TARVO_GUARDED_BY(mu_);
  bool ended_ TARVO_GUARDED_BY(mu_) = false;
  std::thread reader_;
};

}  // namespace tarvo::testing
