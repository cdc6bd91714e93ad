// One HTTP exchange of the "http" kind, as the poll tasks, the control
// handler and "makeRequest" make it, and the request payloads that control
// messages and "makeRequest" calls carry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/components/int/http/settings.h"

namespace tarvo::integration {
class Request;
}

namespace tarvo::kinds::http {

// The most of an answer's body that is read: a device that answers without
// end must not take the agent's memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// What one exchange gave: the body to publish or answer (JSON as it came,
// other answers as a quoted literal, an error status's raw body), whether it
// is JSON, and the failure, which may come with a body.
struct CallOutcome {
  std::string body;
  bool json = false;
  std::optional<Error> error;
};

// Sends the request on a client of its own (no proxy, HTTP/1.1, nothing kept
// for reuse, redirects followed up to 10 in a row, certificate verification
// off only for SkipVerifyTLS), the whole exchange within its timeout (10 s
// when none). A header that could add lines to the request refuses it before
// anything is sent. With DestinationFile the body is written to that file
// whatever the status, and no body is returned.
CallOutcome CallHTTP(const Request& request, const logging::Logger& log);

// The body of a successful answer by its content type: "application/json"
// unchanged and flagged JSON; a "text" type as a quoted literal; any other as
// the quoted literal of its base64 text.
CallOutcome HandleResponseContentType(std::string_view content_type, std::string body, const logging::Logger& log);

// The declaration of the request that control messages and "makeRequest"
// calls carry, which reads both and gives the service's published document:
// a JSON object whose keys are matched without regard to case ("address",
// "method", "body", "headers" as a map of texts, "timeout" in whole
// milliseconds, "destinationFile", and "skipVerifyTLS", which is not
// published), read in the payload's sorted order, a null member leaving
// the field as it was and a null header an empty one. Its refusals name the
// key as sent and the type as "string", "int", "bool" or
// "map[string]string".
const integration::Request& PayloadRequest();

// A control or "makeRequest" payload read with PayloadRequest, its refusal
// put after "could not unmarshal control payload to http request: ". The
// address is required; no method is "GET".
Result<Request> ParsePayload(std::string_view payload, const logging::Logger& log);

}  // namespace tarvo::kinds::http
