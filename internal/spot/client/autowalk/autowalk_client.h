// Autowalks: a GraphNav map and the mission that walks it, stored under one
// name (the map in the group "graph_nav", the mission in the group
// "missions"). The client downloads both from the robot and stores them,
// uploads both from disk (the robot's map replaced), deletes them, lists
// the names under which both are stored ("autowalk/savedAutowalks", every
// second), and plays, restarts, pauses and stops the loaded mission. It has
// no robot connection of its own: everything goes through the GraphNav and
// mission clients. The two halves of a store, upload or delete are not one
// transaction: when the second half fails, the first stays done.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/common/topic_schema.h"

namespace tarvo::spot {

inline constexpr std::string_view kSavedAutowalksTopic = "autowalk/savedAutowalks";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas AutowalkTopics();
inline constexpr std::chrono::seconds kSavedAutowalksPublishPeriod{1};

class AutowalkClient {
 public:
  virtual ~AutowalkClient() = default;

  // Offers the eight "autowalk/..." services, in their fixed order.
  virtual void OfferServices(integration::Face& face) = 0;
  virtual Status DeleteAllAutowalksFromDisk() = 0;
  virtual Status DeleteAutowalkFromDisk(const std::string& name) = 0;
  virtual Status DownloadAutowalkAndWriteToDisk(const Context& ctx, const std::string& name) = 0;
  virtual Status PauseAutowalk(const Context& ctx) = 0;
  virtual Status PlayAutowalk(const Context& ctx) = 0;
  // Publishes {"autowalks": [{"name", "id"}, ...]} every period, subscribed
  // or not, until ctx ends.
  virtual void PublishListOfSavedAutowalks(const Context& ctx) = 0;
  virtual Status ReadAutowalkFromDiskAndUpload(const Context& ctx, const std::string& name) = 0;
  virtual Status RestartAutowalk(const Context& ctx) = 0;
  virtual Status StopAutowalk(const Context& ctx) = 0;
  virtual Status VerifyCallbacks() = 0;
};

std::unique_ptr<AutowalkClient> NewAutowalkClient(MissionClient* missions,
                                                  GraphNavClient* graphnav,
                                                  std::shared_ptr<SpotSourcer> sourcer,
                                                  std::chrono::nanoseconds publish_period, logging::Logger log);

}  // namespace tarvo::spot
