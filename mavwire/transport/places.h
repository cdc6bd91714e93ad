// The places of a server's peers, one rule for the TCP server's connections
// and the UDP listener's senders: at most max peers hold a place at once.
// When all are taken, a new peer takes the place of one that never sent a
// valid frame or, when every one did, of the one idle longest (in each
// group, the oldest last activity goes first). The peer that gives way has
// its stream ended at once, and its place counts as given up until its owner
// closes that stream; while max given-up places are still open, a new peer
// finds no room. So junk from many ports or connections cannot lock a
// vehicle out, and nothing runs per peer to find the idlest one. One warning
// of each kind (giving way, refusing) is logged until a place frees by
// itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <utility>

namespace tarvo::mavwire::transport::detail {

// What a full server weighs of one peer.
struct Standing {
  bool proven = false;     // it sent a valid frame
  std::uint64_t last = 0;  // the stamp of its last activity; lower is idler
};

// True when a gives way before b.
inline bool GivesWayFirst(const Standing& a, const Standing& b) {
  return a.proven != b.proven ? !a.proven : a.last < b.last;
}

// Not locked: every call is made under the lock of the server that owns it.
class Places {
 public:
  // address names the server in its warnings.
  Places(std::size_t max, std::string address) : max_(max), address_(std::move(address)) {}

  // Room for a new peer beside held, the range of peers that hold a place,
  // each weighed by standing_of(peer): nothing when there is none; else the
  // end of held when a place is free, or the peer that gives way, whose
  // stream the caller ends without waiting and takes out of held.
  template <class Range, class StandingOf>
  std::optional<std::ranges::iterator_t<Range>> MakeRoom(Range& held, StandingOf standing_of) {
    const auto count = static_cast<std::size_t>(std::ranges::distance(held));
    if (count < max_) {
      return std::ranges::end(held);
    }
    if (given_up_ >= max_ || count == 0) {
      Warn(warned_refusing_, "MAVLink server full, refusing further peers", count);
      return std::nullopt;
    }
    Warn(warned_giving_way_, "MAVLink server full, new peers take the places of the idlest ones", count);
    ++given_up_;
    return std::ranges::min_element(held, GivesWayFirst, standing_of);
  }

  // Places given up whose owner has not closed their stream yet.
  std::size_t GivenUpOpen() const { return given_up_; }

  // Its owner closed a peer's stream. given_up: its place had been given up
  // before; else it frees by itself.
  void Closed(bool given_up) {
    if (given_up) {
      --given_up_;
    } else {
      warned_giving_way_ = false;
      warned_refusing_ = false;
    }
  }

 private:
  void Warn(bool& warned, const char* text, std::size_t held);

  std::size_t max_;
  std::string address_;
  std::size_t given_up_ = 0;
  bool warned_giving_way_ = false;
  bool warned_refusing_ = false;
};

}  // namespace tarvo::mavwire::transport::detail
