// The agent's lease on the robot's "body" resource, the lease that every
// motion, docking, navigation and mission request carries.
//
// TakeLease takes the lease from whoever holds it (an operator's tablet
// included): it never asks politely. A retention task then renews it every
// 2 s on the Spot main loop's context; a failed or refused renewal drops the
// lease and is not retried (a new TakeLease is needed). Command senders get
// the held lease, advanced, from GetLease, or a sublease of it from
// GetSublease, which AdvanceSublease moves on until a later GetLease or
// GetSublease makes it outdated:
//
//   held [7]        GetLease -> [7,0], GetLease -> [7,1]
//                   GetSublease -> [7,2,0] (held [7,2]); AdvanceSublease -> [7,2,1]
//   held [7,4,9]    GetLease -> [7,5]
//
// GetLease and GetSublease hand out copies taken under the lease lock, so a
// command sender serialising its lease never races a later advance. Takes
// and returns run one at a time; no reader waits for their calls to the
// robot.
//
// It publishes "lease/leaseHeld" every second and, once a lease has been
// taken, "lease/lastAcquisitionTimestamp" (Unix nanoseconds), and offers
// "lease/acquire" and "lease/return".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api {
class Lease;
}  // namespace bosdyn::api

namespace tarvo::spot {

inline constexpr std::string_view kLeaseHeldTopic = "lease/leaseHeld";
inline constexpr std::string_view kLeaseLastAcquisitionTopic = "lease/lastAcquisitionTimestamp";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas LeaseTopics();
inline constexpr std::string_view kLeaseAcquireService = "lease/acquire";
inline constexpr std::string_view kLeaseReturnService = "lease/return";
inline constexpr std::string_view kBodyResource = "body";

inline constexpr std::chrono::seconds kLeaseRetentionPeriod{2};
inline constexpr std::chrono::seconds kLeasePublishPeriod{1};

// "no valid lease held"
extern const ErrorKind ErrNoValidLease;
// "outdated sublease"
extern const ErrorKind ErrOutdatedSublease;

class LeaseClient {
 public:
  virtual ~LeaseClient() = default;

  // Advances a sublease handed out by GetSublease (its third number); fails
  // with ErrOutdatedSublease once the held lease has moved on, or without one.
  virtual Status AdvanceSublease(bosdyn::api::Lease* sublease) = 0;
  // Offers "lease/acquire", then "lease/return".
  virtual void OfferServices(integration::Face& face) = 0;
  virtual Status Dial() = 0;
  // Advances the held lease and gives a copy of it.
  virtual Result<bosdyn::api::Lease> GetLease() = 0;
  // Advances the held lease and gives a new sublease of it.
  virtual Result<bosdyn::api::Lease> GetSublease() = 0;
  // Installs a lease obtained elsewhere (a mission's), as SetLease does, but
  // only while none is held: the mark for RemoveInstalledLease, or nullopt
  // when a lease was held and nothing changed.
  virtual std::optional<std::uint64_t> InstallLeaseIfNoneHeld(const bosdyn::api::Lease& lease) = 0;
  virtual bool IsValidLeaseHeld() const = 0;
  // Publishes the two status values every second until ctx ends.
  virtual void PublishLeaseStatus(const Context& ctx) = 0;
  // Returns the held lease to the robot; nothing is sent without one. The
  // lease is no longer held afterwards, even when the robot refuses it.
  virtual Status ReturnLease(const Context& ctx) = 0;
  // Drops the lease installed under mark, unless a take, return, SetLease or
  // later install has replaced it since: whoever holds the lease then keeps it.
  virtual void RemoveInstalledLease(std::uint64_t mark) = 0;
  // Installs a lease obtained elsewhere; starts no retention and leaves the
  // acquisition time as it is.
  virtual void SetLease(const bosdyn::api::Lease& lease) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  // Takes the body lease with ctx and starts its retention; nothing is sent
  // while a lease is held.
  virtual Status TakeLease(const Context& ctx) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client. Retention tasks run on
// main_loop, and end with it.
Result<std::unique_ptr<LeaseClient>> NewLeaseClient(const Context& main_loop, TimeClient* time,
                                                    DialFunc dial, std::shared_ptr<SpotSourcer> sourcer,
                                                    logging::Logger log);

}  // namespace tarvo::spot
