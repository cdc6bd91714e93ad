/*
 * Keeps one process-wide room client behind a mutex: a scope object swaps its own client in and
 * puts the earlier one back when it dies, and a lookup with nothing installed gets a client that
 * refuses to join.
 */
#include "internal/livekit/room.h"

#include <utility>

#include "corelib/core/mutex.h"

namespace tarvo::livekit {

namespace {

class Unavailable final : public RoomClient {
 public:
  Result<std::shared_ptr<Room>> Connect(const Context& /*ctx*/, const std::string& /*url*/,
                                        const std::string& /*token*/, RoomCallbacks /*callbacks*/) override {
    return Fail("no livekit room client available");
  }
};

core::Mutex default_mu;
std::shared_ptr<RoomClient> installed TARVO_GUARDED_BY(default_mu);

}  // namespace

std::shared_ptr<RoomClient> UnavailableRoomClient() { return std::make_shared<Unavailable>(); }

std::shared_ptr<RoomClient> DefaultRoomClient() {
  {
    const core::MutexLock lock(default_mu);
    if (installed != nullptr) {
      return installed;
    }
  }
  return UnavailableRoomClient();
}

ScopedDefaultRoomClient::ScopedDefaultRoomClient(std::shared_ptr<RoomClient> client) {
  const core::MutexLock lock(default_mu);
  before_ = std::exchange(installed, std::move(client));
}

ScopedDefaultRoomClient::~ScopedDefaultRoomClient() {
  const core::MutexLock lock(default_mu);
  // Puts back whatever this scope found, so nested scopes must end in the reverse order of their
  // creation.
  installed = std::move(before_);
}

}  // namespace tarvo::livekit
