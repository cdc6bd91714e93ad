/*
 * Fits the values around a provider call to the types its signature names. On the way in, the
 * first value is put before the arguments, absent slots get a zero value, accepted values stay as
 * they are and the others are converted. On the way out, results are converted in the same manner,
 * except that absent values and errors pass untouched, and the list is then reduced to one value
 * or a failure. Errors travel in the same lists as opaque values, wrapped by ErrorValue and
 * recognised by ErrorFromValue. Two helpers stand apart: one applies runtime options in order, the
 * other builds local URIs with the builder from the context's registry.
 */
#include "internal/flow/providers/instance.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "internal/flow/providers/kinds.h"

namespace tarvo::flow::providers {

using types::Kind;
using types::Type;
using types::Value;
using types::ValueList;

// Built once on first use and then shared, so ErrorValue and ErrorFromValue work with the same
// type handle.
Type ErrorType() {
  static const Type type = types::NewOpaqueType("error", "interface");
  return type;
}

Value ErrorValue(Error error) { return Value::OfOpaque(ErrorType(), std::make_shared<const Error>(std::move(error))); }

// Callers below read a null result as "this value is not an error".
std::shared_ptr<const Error> ErrorFromValue(const Value& value) { return value.opaque<Error>(ErrorType()); }

// Used for inputs that were left absent. The result itself may be absent: "interface{}", for
// example, has no zero of its own.
Value ZeroValue(const Type& type) {
  if (!type.valid()) {
    return {};
  }
  switch (type.kind()) {
    case Kind::kBool: return Value::Of(false);
    case Kind::kInt8: return Value::Of(std::int8_t{0});
    case Kind::kInt16: return Value::Of(std::int16_t{0});
    case Kind::kInt32: return Value::Of(std::int32_t{0});
    case Kind::kInt64: return Value::Of(std::int64_t{0});
    case Kind::kUint8: return Value::Of(std::uint8_t{0});
    case Kind::kUint16: return Value::Of(std::uint16_t{0});
    case Kind::kUint32: return Value::Of(std::uint32_t{0});
    case Kind::kUint64: return Value::Of(std::uint64_t{0});
    case Kind::kFloat32: return Value::Of(0.0F);
    case Kind::kFloat64: return Value::Of(0.0);
    case Kind::kString: return Value::Of(std::string());
    case Kind::kJSONString: return Value::Of(types::JSONString{});
    case Kind::kDuration: return Value::Of(types::Duration{0});
    // Lists and dictionaries start as a typed nil, not as an empty container; the difference shows
    // in JSON, where a nil list is written as null.
    case Kind::kStringList:
    case Kind::kAnyList:
    case Kind::kStringMap:
    case Kind::kAnyMap:
    case Kind::kTelemetryMessageList:
    case Kind::kCommandResponseList:
    case Kind::kCallableResponseList:
    case Kind::kControlAckList:
    case Kind::kTransformList: return Value::NilOf(type.kind());
    case Kind::kTarvoURI: return Value::Of(tarvo::types::TarvoURI{});
    case Kind::kCommandResponse: return Value::Of(tarvo::types::CommandResponse{});
    case Kind::kCallableResponse: return Value::Of(tarvo::types::CallableResponse{});
    case Kind::kControlAck: return Value::Of(tarvo::types::ControlAck{});
    case Kind::kTransform: return Value::Of(types::TransformResponseMessage{});
    case Kind::kMarker: return Value::Of(types::Marker{});
    default: return {};  // abstract and opaque types: no value
  }
}

namespace {

// Keeps a missing type list apart from an empty one in the log: "<nil>" against "[]".
std::string TypeNames(const std::optional<std::vector<Type>>& types) {
  if (!types) {
    return "<nil>";
  }
  std::string out = "[";
  for (std::size_t i = 0; i < types->size(); ++i) {
    out += (i == 0 ? "" : " ");
    out += (*types)[i].name();
  }
  return out + "]";
}

std::string ValueTexts(const ValueList& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : " ");
    out += types::DefaultText(values[i]);
  }
  return out + "]";
}

// The conversion's own error is attached as the cause, so the reason stays reachable beneath the
// message about the argument.
Error ArgumentError(const Value& value, const Type& want, const Error& cause) {
  return Error(fmt::format("can't convert type for value ({}): want ({}) got ({})", types::DefaultText(value),
                           want.name(), value.type().name()),
               cause);
}

}  // namespace

// The returned list has first at index 0 and args after it, one entry for each type of the
// signature. The first value that cannot be converted ends the mapping, and no partial list is
// returned.
Result<ValueList> DefaultProviderInstance::MappedInputsForCallSignature(const Value& first,
                                                                        const types::Signature& sig,
                                                                        const ValueList& args) const {
  // Checked before the call because the texts of the arguments would otherwise be built even with
  // tracing off.
  if (ProviderLog.enabled(logging::Severity::kTrace)) {
    ProviderLog.trace("mapping inputs for call signature", {{"sig", TypeNames(sig.I())}, {"args", ValueTexts(args)}});
  }
  ValueList inputs;
  inputs.reserve(args.size() + 1);
  inputs.push_back(first);
  inputs.insert(inputs.end(), args.begin(), args.end());
  if (!sig.I()) {
    return inputs;  // every input taken as "interface{}": nothing to convert
  }
  const std::vector<Type>& expected = *sig.I();
  // The count includes first: with two arguments the signature must name three types. Too many
  // inputs stop here as well as too few, which keeps expected[k] within bounds below.
  if (inputs.size() != expected.size()) {
    ProviderLog.error("number of inputs doesn't match the number of inputs for signature",
                      {{"inputs", inputs.size()}, {"sig-types", expected.size()}});
    return Fail("not enough inputs: found {}, expected {}", inputs.size(), expected.size());
  }
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Type& want = expected[k];
    Value start = inputs[k];
    // Has to come before Accepts, which refuses absent values; they would go on to a conversion
    // that fails.
    if (start.absent()) {
      inputs[k] = ZeroValue(want);
      continue;
    }
    // An invalid type sets no demand. Asking Accepts before converting matters for interface
    // types: PayloadValue takes an int32 as it is, but no conversion between the two exists.
    if (!want.valid() || want.Accepts(start)) {
      continue;
    }
    if (ProviderLog.enabled(logging::Severity::kTrace)) {
      ProviderLog.trace("converting value to signature type", {{"value", types::DefaultText(start)},
                                                               {"src", start.type().name()},
                                                               {"dst", want.name()}});
    }
    // The instance's context goes along because some conversions, such as text to a URI, need the
    // registry it carries.
    auto converted = ConvertValueToSignatureType(Ctx, start, want);
    if (!converted) {
      ProviderLog.error("could not convert argument value",
                        {{"index", k},
                         {"value", types::DefaultText(start)},
                         {"sig", want.name()},
                         {"arg", types::DefaultText(start)},
                         {"src", start.type().name()},
                         {"dst", want.name()}});
      return Fail(ArgumentError(start, want, converted.error()));
    }
    inputs[k] = std::move(*converted);
  }
  return inputs;
}

Result<Value> DefaultProviderInstance::MappedOutputsForCallSignature(const types::Signature& sig,
                                                                     const ValueList& results) const {
  if (ProviderLog.enabled(logging::Severity::kTrace)) {
    ProviderLog.trace("mapping outputs for call signature",
                      {{"sig", TypeNames(sig.O())}, {"args", ValueTexts(results)}});
  }
  // A call without results succeeds with an absent value. This also guarantees that kept has an
  // entry further down.
  if (results.empty()) {
    return Value();
  }
  ValueList kept;
  kept.reserve(results.size());
  for (std::size_t j = 0; j < results.size(); ++j) {
    const Value& result = results[j];
    Type want;
    // Unlike the inputs, the counts need not match: a result beyond the signature's list keeps an
    // invalid type and passes through unconverted.
    if (sig.O() && j < sig.O()->size()) {
      want = (*sig.O())[j];
    }
    // Errors skip conversion whatever type the signature names; otherwise a provider's own error
    // would be replaced by a conversion failure.
    if (!want.valid() || result.absent() || want.Accepts(result) || ErrorFromValue(result) != nullptr) {
      kept.push_back(result);
      continue;
    }
    if (ProviderLog.enabled(logging::Severity::kTrace)) {
      ProviderLog.trace("converting value to signature type", {{"value", types::DefaultText(result)},
                                                               {"src", result.type().name()},
                                                               {"dst", want.name()}});
    }
    auto converted = ConvertValueToSignatureType(Ctx, result, want);
    if (!converted) {
      ProviderLog.error("could not convert return value", {{"index", j},
                                                           {"sig", want.name()},
                                                           {"ret", types::DefaultText(result)},
                                                           {"src", result.type().name()},
                                                           {"dst", want.name()}});
      return Fail(ArgumentError(result, want, converted.error()));
    }
    kept.push_back(std::move(*converted));
  }
  // A lone result may be either the value or the error, so it is examined before being returned.
  if (kept.size() == 1) {
    if (auto err = ErrorFromValue(kept[0])) {
      return Fail(*err);
    }
    return kept[0];
  }
  // With two or more results the second is the error position: [v, e] fails with e and drops v,
  // while a second result that is no error yields v. Later results are converted but not returned.
  if (auto err = ErrorFromValue(kept[1])) {
    return Fail(*err);
  }
  return kept[0];
}

// Options run in the order given, so a later one sees the effect of those before it. The first
// failure ends the loop, and options already applied are not undone.
Status ApplyRuntimeOptions(types::RuntimeInstance& instance, const std::vector<types::RuntimeOption>& options) {
  for (const types::RuntimeOption& option : options) {
    if (Status s = option(instance); !s) {
      return Fail(s.error());
    }
  }
  return Ok();
}

// Needs a context that carries a registry with a URI builder in it; each absence is reported
// separately, and the text is not looked at until both are found.
Result<tarvo::types::TarvoURI> LocalURI(const Context& ctx, std::string_view text) {
  auto registry = dependency::FromContext(ctx);
  if (registry == nullptr) {
    return Fail("the context carries no dependency registry");
  }
  auto builder = dependency::GetFromRegistry<tarvo::types::TarvoURIBuilder>(*registry);
  if (builder == nullptr) {
    return Fail("the dependency registry holds no URI builder");
  }
  return builder->FromLocal(text);
}

}  // namespace tarvo::flow::providers
