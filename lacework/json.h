// The JSON form of the protocol's messages: keys are the field names, fields
// holding their zero value are left out, enumerations are plain numbers,
// "args" is an object of strings and bytes are base64 text. Reading matches
// keys without regard to letter case and ignores unknown keys; an
// enumeration written as a name is refused.
#pragma once

#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "lacework/lacework.pb.h"

namespace tarvo::lacework {

// One OpRequest from its JSON form.
Result<::lacework::v1::OpRequest> OpRequestFromJSON(std::string_view text);

// The JSON form of any message of the protocol.
std::string ToJSON(const google::protobuf::Message& message);

// The text form of an outcome code or an opcode: its name, or the decimal
// number for a value without one.
std::string ErrnoText(int value);
std::string OpcodeText(int value);

}  // namespace tarvo::lacework
