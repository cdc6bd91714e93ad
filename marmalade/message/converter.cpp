/*
 * Defines the message error kinds; the header's extern declarations give these constants the
 * external linkage that const alone would not.
 */
#include "marmalade/message/converter.h"

namespace tarvo::marmalade::message {

const ErrorKind ErrUnsupportedMessageType("unsupported message type");
const ErrorKind ErrNoopMessage("noop message");
const ErrorKind ErrNilInputMessage("input message is nil");
const ErrorKind ErrNilInputURI("input message has a nil Uri");

}  // namespace tarvo::marmalade::message
