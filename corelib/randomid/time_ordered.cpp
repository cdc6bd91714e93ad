#include "corelib/randomid/time_ordered.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string_view>

#include "corelib/core/clock.h"

namespace tarvo::randomid {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";
constexpr std::uint32_t kCounterMask = 0xFFFFFF;

// Three bytes that tell this machine from others: a hash of its machine ID,
// else of its host name.
std::array<std::uint8_t, 3> MachineBytes() {
  std::string id;
  if (std::ifstream in("/etc/machine-id"); in) {
    std::getline(in, id);
  }
  if (id.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) {
      id = host;
    }
  }
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : id) {
    hash = (hash ^ c) * 16777619u;
  }
  return {static_cast<std::uint8_t>(hash >> 16), static_cast<std::uint8_t>(hash >> 8),
          static_cast<std::uint8_t>(hash)};
}

}  // namespace

TimeOrderedIDs::TimeOrderedIDs() {
  const auto machine = MachineBytes();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  machineAndProcess_ = {machine[0], machine[1], machine[2], static_cast<std::uint8_t>(pid >> 8),
                        static_cast<std::uint8_t>(pid)};
  std::random_device random;
  counter_ = random() & kCounterMask;
}

TimeOrderedIDs::TimeOrderedIDs(std::array<std::uint8_t, 5> machineAndProcess, std::uint32_t counter)
    : machineAndProcess_(machineAndProcess), counter_(counter & kCounterMask) {}

std::string TimeOrderedIDs::Encode(const std::array<std::uint8_t, 12>& id) {
  std::string out;
  out.reserve(20);
  // 96 bits, five at a time from the most significant: 19 whole groups, and
  // a 20th of the last bit followed by four zero bits.
  for (int bit = 0; bit < 100; bit += 5) {
    unsigned value = 0;
    for (int i = 0; i < 5; ++i) {
      const int b = bit + i;
      const unsigned set = b < 96 ? (id[b / 8] >> (7 - b % 8)) & 1u : 0u;
      value = (value << 1) | set;
    }
    out += kAlphabet[value];
  }
  return out;
}

std::string TimeOrderedIDs::Make(std::uint32_t seconds, std::uint32_t counter) const {
  return Encode({static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
                 static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds), machineAndProcess_[0],
                 machineAndProcess_[1], machineAndProcess_[2], machineAndProcess_[3], machineAndProcess_[4],
                 static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 8),
                 static_cast<std::uint8_t>(counter)});
}

std::string TimeOrderedIDs::Next() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(core::WallClock::now().time_since_epoch());
  const core::MutexLock lock(mu_);
  std::uint32_t seconds = static_cast<std::uint32_t>(now.count());
  std::uint32_t counter = counter_;
  if (made_) {
    counter = (counter_ + 1) & kCounterMask;
    // Never behind the last id: a clock stepped back keeps the last second,
    // and a counter that wrapped within that second moves to the next one.
    if (seconds <= lastSeconds_) {
      seconds = lastSeconds_;
      if (counter < counter_) {
        ++seconds;
      }
    }
  }
  made_ = true;
  counter_ = counter;
  lastSeconds_ = seconds;
  return Make(seconds, counter);
}

std::string NewTimeOrderedID() {
  static TimeOrderedIDs ids;
  return ids.Next();
}

}  // namespace tarvo::randomid
