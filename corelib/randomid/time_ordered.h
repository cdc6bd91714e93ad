// Globally unique ids of 20 characters that sort in the order they were
// made: transaction ids, host ids and storage keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "corelib/core/mutex.h"

namespace tarvo::randomid {

// Ids of 12 bytes (Unix seconds of the system clock, three bytes of the
// machine, the low two bytes of the process ID, a counter from a random
// start) written as 20 characters of "0123456789abcdefghijklmnopqrstuv", five
// bits each from the most significant bit. The characters sort as their
// values, so ids sort in the order they were made: by second, and within a
// second by the counter. A generator never makes an id that sorts before one
// it made earlier, even when the clock steps back or the counter wraps
// within a second. Safe for concurrent use.
class TimeOrderedIDs {
 public:
  TimeOrderedIDs();
  // For tests: the machine and process bytes and the counter's start.
  TimeOrderedIDs(std::array<std::uint8_t, 5> machineAndProcess, std::uint32_t counter);

  std::string Next();
  // The id of these fields (time, machine and process bytes, counter).
  std::string Make(std::uint32_t seconds, std::uint32_t counter) const;

  // The text form of 12 bytes.
  static std::string Encode(const std::array<std::uint8_t, 12>& id);

 private:
  core::Mutex mu_;
  std::array<std::uint8_t, 5> machineAndProcess_{};  // set at construction
  std::uint32_t counter_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint32_t lastSeconds_ TARVO_GUARDED_BY(mu_) = 0;
  bool made_ TARVO_GUARDED_BY(mu_) = false;
};

// The next id of the process's one generator.
std::string NewTimeOrderedID();

}  // namespace tarvo::randomid
