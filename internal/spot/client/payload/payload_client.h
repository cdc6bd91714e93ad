// The robot's payload register: what is mounted on the robot (read through
// the payload service) and its registration, version, attached state and
// token (written through the payload-registration service).
//
// ListAttachedPayloads keeps, in the robot's order, the payloads an operator
// has both authorized and enabled; IsSpotCAMAttached asks whether one of them
// is a Spot CAM ("Spot CAM" anywhere in its name, case-sensitive). The four
// registration operations judge the robot's answer in three steps, the first
// failure being the error: the RPC's error, the response header's error code
// ("status code not ok; status: <code>"), then the response's status, which
// must be STATUS_OK ("status not ok for <what> request; status: <name>").
//
// Every RPC goes through the Spot call helper (CallUnary): a fresh header,
// the stubs' read lock for the whole call (Dial swaps both stubs under the
// write lock), the caller's context with the per-call limit, and every
// error handed to the redial client.
//
// A payload's secret and its token are never logged: requests are not
// logged at all, and the answer of a token request only by its status.
//
// It offers "payload/listAttachedPayloads", "payload/register",
// "payload/updateVersion", "payload/getAuthToken" and
// "payload/updateAttached". The listing answers once, with the payloads as a
// JSON array in the Spot JSON form ("[]" for none). The others refuse an
// empty request ("invalid request") and one that does not decode as their
// record ("failed to unmarshal request") before anything reaches the robot,
// send progress every second while the robot is asked, and answer "<prefix>:
// <error>" on a failure; "payload/getAuthToken" answers the token as a JSON
// string.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"

namespace bosdyn::api {
class Payload;
class PayloadCredentials;
class SoftwareVersion;
}  // namespace bosdyn::api

namespace tarvo::spot {

inline constexpr std::string_view kListAttachedPayloadsService = "payload/listAttachedPayloads";
inline constexpr std::string_view kRegisterPayloadService = "payload/register";
inline constexpr std::string_view kUpdatePayloadVersionService = "payload/updateVersion";
inline constexpr std::string_view kGetPayloadAuthTokenService = "payload/getAuthToken";
inline constexpr std::string_view kUpdatePayloadAttachedService = "payload/updateAttached";

// The name part that marks a Spot CAM among the attached payloads.
inline constexpr std::string_view kSpotCamPayloadName = "Spot CAM";

// What "payload/register" takes: {"name", "description",
// "isNoncomputePayload", "credentials": {"guid", "secret"}}.
struct RegisterPayloadRequest {
  std::string Name;
  std::string Description;
  bool IsNoncomputePayload = false;
  // Absent: the registration carries an empty GUID and secret.
  std::shared_ptr<const bosdyn::api::PayloadCredentials> Creds;
};

class PayloadClient {
 public:
  virtual ~PayloadClient() = default;

  // Offers the five services, in the order above.
  virtual void OfferServices(integration::Face& face) = 0;
  // Dials the payload service, then the registration service; the stubs are
  // replaced only when both connections exist.
  virtual Status Dial() = 0;
  virtual Result<std::string> GetPayloadAuthToken(const Context& ctx,
                                                  const bosdyn::api::PayloadCredentials& creds) = 0;
  virtual Result<bool> IsSpotCAMAttached(const Context& ctx) = 0;
  virtual Result<std::vector<bosdyn::api::Payload>> ListAttachedPayloads(const Context& ctx) = 0;
  virtual Status RegisterPayload(const Context& ctx, const RegisterPayloadRequest& request) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  // Sends REQUEST_ATTACH when attached, else REQUEST_DETACH.
  virtual Status UpdatePayloadAttached(const Context& ctx, const bosdyn::api::PayloadCredentials& creds,
                                       bool attached) = 0;
  virtual Status UpdatePayloadVersion(const Context& ctx, const bosdyn::api::PayloadCredentials& creds,
                                      const bosdyn::api::SoftwareVersion& version) = 0;
  // "nil redialClient", then "nil dialFunc".
  virtual Status VerifyCallbacks() const = 0;
};

// Dials once; a dial error makes no client.
Result<std::unique_ptr<PayloadClient>> NewPayloadClient(DialFunc dial, logging::Logger log);

}  // namespace tarvo::spot
