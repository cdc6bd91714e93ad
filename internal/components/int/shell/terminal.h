// Terminal: the agent's side (the master) of a session's pseudo-terminal,
// shared by the session's output reader, its input and control handlers and
// its stop.
//
// Close may come from any task while another one reads: it wakes the reader
// and refuses further reads and writes, but the descriptor itself is closed
// only when the last holder lets go, so a read never lands on a descriptor
// number that has been reused meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corelib/core/error.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::shell {

// Reads and writes of a closed terminal.
extern const ErrorKind ErrTerminalClosed;  // "terminal closed"

class Terminal {
 public:
  // Fails only when the wake-up descriptor cannot be made.
  static Result<std::shared_ptr<Terminal>> New(process::Fd master);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Up to n bytes, waiting for them: the count read, 0 at the end of the
  // stream, the read's failure (an I/O error once no process holds the
  // slave) or ErrTerminalClosed once closed.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // The bytes, in one write.
  Status Write(std::string_view bytes);
  // Rows and columns; only their low 16 bits count.
  Status Resize(std::int64_t rows, std::int64_t cols);
  void Close();
  bool Closed() const { return closed_; }
  int Descriptor() const { return master_.get(); }

 private:
  Terminal(process::Fd master, process::Fd wake) : master_(std::move(master)), wake_(std::move(wake)) {}
  process::Fd master_;
  process::Fd wake_;  // an eventfd, readable once closed
  std::atomic<bool> closed_{false};
};

}  // namespace tarvo::kinds::shell
