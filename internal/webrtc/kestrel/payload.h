// The JSON documents carried in the payload of signalling messages: an
// "offer" carries an OfferRequest, an "ice-candidate" an
// AddIceCandidateRequest. Keys are matched to the field names without regard
// to letter case, unknown keys are ignored, and a null leaves its field
// unset; a value of the wrong JSON type fails the whole document.
#pragma once

#include <string_view>

#include "corelib/core/error.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"

namespace tarvo::kestrel {

Result<::kestrel::v1::OfferRequest> ParseOfferRequest(std::string_view json);
Result<::kestrel::v1::AddIceCandidateRequest> ParseAddIceCandidateRequest(std::string_view json);

}  // namespace tarvo::kestrel
