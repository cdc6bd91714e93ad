/*
 * Turns a protobuf parameter specification into a JSON schema object by walking its map of
 * children and adding one property for each kind it handles. CreateSchemas starts the walk at the
 * root; dictionaries and one-of children go back through ObjectOf, which calls the same walker on
 * an object of its own. No state is shared between calls, and the specification is only read.
 */
#include "internal/spot/client/data-acquisition/schema-generator/schema_generator.h"

#include <string>

#include <nlohmann/json.hpp>

#include "bosdyn/api/service_customization.pb.h"

namespace tarvo::spot::schema_generator {

namespace {

namespace api = bosdyn::api;
using schema::JsonObject;

// {member: {"value": schema}}: a wrapped scalar of CustomParam's JSON form.
JsonObject Wrapped(const char* member, schema::AnyJsonType value) {
  return JsonObject().WithProperty(member, JsonObject().WithProperty("value", std::move(value)));
}

// Declared ahead because ObjectOf and this function call each other.
void UpdateJSONObject(const google::protobuf::Map<std::string, api::DictParam::ChildSpec>& specs,
                      JsonObject& target);

JsonObject ObjectOf(const api::DictParam::Spec& spec) {
  JsonObject object;
  UpdateJSONObject(spec.specs(), object);
  return object;
}

void UpdateJSONObject(const google::protobuf::Map<std::string, api::DictParam::ChildSpec>& specs,
                      JsonObject& target) {
  for (const auto& [name, child] : specs) {
    // Reading an absent spec would yield protobuf's default instance, so the child is skipped by
    // name here and gets no property.
    if (!child.has_spec()) {
      continue;
    }
    const api::CustomParam::Spec& spec = child.spec();
    switch (spec.spec_case()) {
      case api::CustomParam::Spec::kBoolSpec:
        // WithProperty hands back the extended object, so the result has to be assigned to target
        // or the property is lost.
        target = target.WithProperty(
            name, Wrapped("boolValue", schema::JsonBool().WithDefault(spec.bool_spec().default_value().value())));
        break;
      case api::CustomParam::Spec::kIntSpec:
        target = target.WithProperty(
            name, Wrapped("intValue", schema::JsonInt().WithDefault(spec.int_spec().default_value().value())));
        break;
      case api::CustomParam::Spec::kDoubleSpec:
        target = target.WithProperty(
            name, Wrapped("doubleValue", schema::JsonNum().WithDefault(spec.double_spec().default_value().value())));
        break;
      case api::CustomParam::Spec::kStringSpec:
        // The default is a plain string here, not a wrapper message as for the numbers and
        // booleans, hence no value() call.
        target = target.WithProperty(
            name, Wrapped("stringValue", schema::JsonString().WithDefault(spec.string_spec().default_value())));
        break;
      case api::CustomParam::Spec::kDictSpec:
        target = target.WithProperty(
            name, JsonObject().WithProperty(
                      "dictValue", JsonObject().WithProperty("values", ObjectOf(spec.dict_spec()))));
        break;
      case api::CustomParam::Spec::kOneOfSpec: {
        const api::OneOfParam::Spec& one_of = spec.one_of_spec();
        JsonObject values;
        for (const auto& [key, option] : one_of.specs()) {
          // A child without a spec reads as an empty one and still appears, as {"type": "object"}
          // under "values", so its key stays visible to the caller.
          values = values.WithProperty(key, JsonObject().WithProperty("values", ObjectOf(option.spec())));
        }
        target = target.WithProperty(
            name, JsonObject().WithProperty("oneOfValue",
                                            JsonObject()
                                                .WithProperty("key", schema::JsonString().WithDefault(
                                                                         one_of.default_key()))
                                                .WithProperty("values", values)));
        break;
      }
      case api::CustomParam::Spec::kListSpec:
        target = target.WithProperty(name, schema::JsonArray<nlohmann::json>());
        break;
      case api::CustomParam::Spec::kRoiSpec:
        target = target.WithProperty(name, JsonObject());
        break;
      case api::CustomParam::Spec::SPEC_NOT_SET:
        break;
    }
  }
}

}  // namespace

JsonObject CreateSchemas(const api::DictParam::Spec* spec) {
  // Only the root gets this flag; the objects made by ObjectOf do not, so an empty nested
  // dictionary stays an object.
  JsonObject object = JsonObject().WithNullIfEmpty();
  if (spec != nullptr) {
    UpdateJSONObject(spec->specs(), object);
  }
  return object;
}

}  // namespace tarvo::spot::schema_generator
