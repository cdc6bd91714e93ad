// The gRPC side of context metadata: a context's outgoing metadata onto a
// client call, and a server call's metadata into a context.
#pragma once

#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::ctxmeta {

// Adds every outgoing key and value of ctx to the call. gRPC accepts keys made
// of 0-9, a-z, "-", "_" and "." and, except under keys ending in "-bin",
// values of printable ASCII only; it ends the process on any other metadata.
// So everything is checked first: on a key or value it would refuse, nothing
// is added and the error names the key. A context without outgoing metadata
// adds nothing.
Status ApplyOutgoing(const Context& ctx, grpc::ClientContext& call);

// A child of ctx whose incoming metadata is the metadata the client sent on
// this call.
Context NewIncomingContext(const Context& ctx, const grpc::ServerContextBase& call);

// Whether gRPC accepts the key, and the value under that key.
bool IsValidKey(std::string_view key);
bool IsValidValue(std::string_view key, std::string_view value);

}  // namespace tarvo::ctxmeta
