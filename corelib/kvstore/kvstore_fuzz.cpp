// Fuzz target: the replay of a store file, which reads whatever a crash, a
// full disk or a damaged disk left behind. Any crash, sanitizer report or
// broken invariant (a fatal fault) is a finding. Invariants: a replay that
// succeeds keeps only whole records (every value lies inside them), a torn
// tail is a suffix, and writing the replayed items out again and replaying
// that gives the same items.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/fatal.h"
#include "corelib/kvstore/kvstore.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::kvstore;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto mtime = Clock::time_point(std::chrono::seconds(1700000000));
  const auto now = mtime + std::chrono::seconds(5);
  auto replayed = Replay(bytes, mtime, now);
  if (!replayed) {
    Check(replayed.error().is(ErrDamaged));
    return 0;
  }
  Check(replayed->goodEnd <= size);
  Check(replayed->torn == (replayed->goodEnd != size));
  std::string rewritten;
  for (const auto& [key, entry] : replayed->index) {
    Check(entry.offset + entry.length <= replayed->goodEnd);
    Check(!entry.expires || *entry.expires > now);
    const std::string_view value = bytes.substr(entry.offset, entry.length);
    std::optional<std::int64_t> ex;
    if (entry.expires) {
      ex = std::chrono::duration_cast<std::chrono::seconds>(*entry.expires - mtime).count();
    }
    rewritten += SetRecord(key, value, ex);
  }
  auto again = Replay(rewritten, mtime, now);
  Check(again.has_value() && !again->torn);
  Check(again->index.size() == replayed->index.size());
  for (const auto& [key, entry] : again->index) {
    auto it = replayed->index.find(key);
    Check(it != replayed->index.end());
    Check(rewritten.substr(entry.offset, entry.length) == bytes.substr(it->second.offset, it->second.length));
    Check(entry.expires == it->second.expires);
  }
  return 0;
}
