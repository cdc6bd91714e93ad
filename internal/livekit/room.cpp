#include "internal/livekit/room.h"

namespace tarvo::livekit {

namespace {

class Unavailable final : public RoomClient {
 public:
  Result<std::shared_ptr<Room>> Connect(const Context& /*ctx*/, const std::string& /*url*/,
                                        const std::string& /*token*/, RoomCallbacks /*callbacks*/) override {
    return Fail("no livekit room client available");
  }
};

}  // namespace

std::shared_ptr<RoomClient> UnavailableRoomClient() { return std::make_shared<Unavailable>(); }

}  // namespace tarvo::livekit
