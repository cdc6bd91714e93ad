// The shared part of every runtime instance a flow provider spawns: its
// loggers, its spawning context and the two mappings between the values of a
// call and the signature of the callable that is called.
//
// Inputs: the call's context comes first, then the arguments. A signature
// without an input list takes any number of inputs unconverted; otherwise
// the count must match exactly ("not enough inputs: found %d, expected %d",
// also when there are too many), an absent input becomes the zero value of
// its declared type and one that does not fit is converted to it.
//
// Outputs: each result is converted to its declared type when it does not
// fit; one result is the error when it is one and the value otherwise; of
// two or more, the first is the value and the second the error (when it is
// one); further results are dropped.
//
// Errors travel among values as values of ErrorType(); an absent value in an
// error position means no error.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/types/interfaces.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::providers {

// The type "error" of results that carry an error.
types::Type ErrorType();
// An error as a value of ErrorType().
types::Value ErrorValue(Error error);
// The error a value of ErrorType() holds, or null.
std::shared_ptr<const Error> ErrorFromValue(const types::Value& value);

// The value of a declared type that an absent input becomes: 0, false, the
// empty text, a nil list or dictionary, a record with zero fields; absent for
// abstract and opaque types.
types::Value ZeroValue(const types::Type& type);

class DefaultProviderInstance {
 public:
  // The provider's own diagnostics; the mappings write their lines here.
  logging::Logger ProviderLog = logging::Nop();
  // The flow's logger, for lines of the flow's own log.
  logging::Logger Log = logging::Nop();
  // The spawning context; the converter finds the dependency registry in it.
  Context Ctx;

  Result<types::ValueList> MappedInputsForCallSignature(const types::Value& first, const types::Signature& sig,
                                                        const types::ValueList& args) const;
  Result<types::Value> MappedOutputsForCallSignature(const types::Signature& sig,
                                                     const types::ValueList& results) const;
};

// Applies the options to a freshly spawned instance in order; the first
// refusal, unwrapped.
Status ApplyRuntimeOptions(types::RuntimeInstance& instance, const std::vector<types::RuntimeOption>& options);

// The URI of one of the agent's local services ("/<component>/<service>"),
// built with the URI builder of the registry the context carries.
Result<tarvo::types::TarvoURI> LocalURI(const Context& ctx, std::string_view text);

}  // namespace tarvo::flow::providers
