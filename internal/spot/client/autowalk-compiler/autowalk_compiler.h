// The Autowalk compiler: has the robot's Autowalk service compile a walk
// into a mission ("autowalk/compile"), or compile and load it as the
// robot's current mission ("autowalk/load"). Walks come from the platform
// as base64 of their wire form and travel to the robot in chunked streams
// of pieces of at most 204,800 bytes; the answer's pieces are joined. A
// walk in which two elements share a name (two unnamed ones included) is
// refused before any call. Loading takes a sublease of its own.
//
// Thread-safe. The stub's lock is held only while a stream is opened, so a
// redial during a transfer replaces the stub for later calls only.
#pragma once

#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"

namespace bosdyn::api::autowalk {
class CompileAutowalkResponse;
class LoadAutowalkResponse;
class Walk;
}  // namespace bosdyn::api::autowalk

namespace tarvo::spot {

// The largest piece of a walk sent to the robot.
inline constexpr std::size_t kAutowalkChunkBytes = 204800;

class AutowalkCompilerClient {
 public:
  virtual ~AutowalkCompilerClient() = default;

  // Offers "autowalk/compile" and "autowalk/load", in that order.
  virtual void OfferServices(integration::Face& face) = 0;
  virtual Result<bosdyn::api::autowalk::CompileAutowalkResponse> CompileAutowalk(
      const Context& ctx, const bosdyn::api::autowalk::Walk& walk) = 0;
  virtual Status Dial() = 0;
  virtual Result<bosdyn::api::autowalk::LoadAutowalkResponse> LoadAutowalk(
      const Context& ctx, const bosdyn::api::autowalk::Walk& walk) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  // "nil redialClient", then "nil dialFunc".
  virtual Status VerifyCallbacks() = 0;
};

// Dials at once; a dial error makes no client.
Result<std::unique_ptr<AutowalkCompilerClient>> NewAutowalkCompilerClient(LeaseClient* lease,
                                                                          DialFunc dial, logging::Logger log);

// "duplicate element name: <name> at indices <first>, <second>" for the
// first name repeated in element order.
Status CheckForDuplicateElementNames(const bosdyn::api::autowalk::Walk& walk);

}  // namespace tarvo::spot
