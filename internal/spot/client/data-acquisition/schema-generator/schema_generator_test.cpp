// The custom parameter schemas: the mapping of every member, the documents as
// they render, their validity as draft-07 schemas, and the deepest
// specification the robot can send.
#include "internal/spot/client/data-acquisition/schema-generator/schema_generator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/service_customization.pb.h"
#include "internal/shared/process/process.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot::schema_generator {
namespace {

namespace api = bosdyn::api;
using nlohmann::json;

// The object as it renders nested in another schema.
json Rendered(const schema::JsonObject& object) {
  // render fills the object it is given and reports whether there was something to render; a plain
  // object must report true even without properties.
  json members = json::object();
  EXPECT_TRUE(object.render(members));
  return members;
}

// {"type": "object", "properties": {k: v}} for each pair.
json Obj(std::vector<std::pair<std::string, json>> properties) {
  json out = {{"type", "object"}};
  // "properties" is left out when there are none, so Obj({}) is exactly {"type": "object"}, the
  // form an empty JsonObject renders.
  if (!properties.empty()) {
    json p = json::object();
    for (auto& [k, v] : properties) {
      p[k] = std::move(v);
    }
    out["properties"] = std::move(p);
  }
  return out;
}

// Builds the expectation from plain JSON, apart from the generator's own helper of the same name.
// Wrapped("intValue", X) is an object with the property "intValue", itself an object with the
// property "value", which is X.
json Wrapped(const char* member, json value) { return Obj({{member, Obj({{"value", std::move(value)}})}}); }

api::CustomParam::Spec& Param(api::DictParam::Spec& spec, const std::string& name) {
  // The subscript creates the child if it is absent, and mutable_spec marks its spec as present.
  // Until the caller touches one of the members, the spec has no case set.
  return *(*spec.mutable_specs())[name].mutable_spec();
}

TEST(SchemaGenerator, EachMemberMapsToItsJsonForm) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas of the table cannot capture anything.
    void (*fill)(api::CustomParam::Spec&);
    json want;
  };
  // Calling a mutable accessor such as mutable_bool_spec is enough to select that kind; the cases
  // without default rely on this.
  const std::vector<Case> cases = {
      {"bool with default",
       [](api::CustomParam::Spec& s) { s.mutable_bool_spec()->mutable_default_value()->set_value(true); },
       Wrapped("boolValue", {{"type", "boolean"}, {"default", true}})},
      {"bool without default", [](api::CustomParam::Spec& s) { s.mutable_bool_spec(); },
       Wrapped("boolValue", {{"type", "boolean"}, {"default", false}})},
      {"int with bounds (not described)",
       [](api::CustomParam::Spec& s) {
         auto* i = s.mutable_int_spec();
         // The expected schema holds just the type and the default 3, so a bound of 1 or 9 leaking
         // into the output would fail the comparison.
         i->mutable_default_value()->set_value(3);
         i->mutable_min_value()->set_value(1);
         i->mutable_max_value()->set_value(9);
       },
       Wrapped("intValue", {{"type", "integer"}, {"default", 3}})},
      {"int without default", [](api::CustomParam::Spec& s) { s.mutable_int_spec(); },
       Wrapped("intValue", {{"type", "integer"}, {"default", 0}})},
      {"double", [](api::CustomParam::Spec& s) { s.mutable_double_spec()->mutable_default_value()->set_value(2.5); },
       Wrapped("doubleValue", {{"type", "number"}, {"default", 2.5}})},
      {"string with options (not described)",
       [](api::CustomParam::Spec& s) {
         auto* t = s.mutable_string_spec();
         t->set_default_value("fast");
         t->add_options("fast");
         t->add_options("slow");
         t->set_editable(true);
       },
       Wrapped("stringValue", {{"type", "string"}, {"default", "fast"}})},
      {"list: a bare array",
       [](api::CustomParam::Spec& s) {
         // Neither the element kind nor the limit of 4 may show in the result, which is the bare
         // array with an empty list as its default.
         s.mutable_list_spec()->mutable_element_spec()->mutable_int_spec();
         s.mutable_list_spec()->mutable_max_number_of_values()->set_value(4);
       },
       json{{"type", "array"}, {"default", json::array()}}},
      {"region of interest: a bare object", [](api::CustomParam::Spec& s) { s.mutable_roi_spec(); },
       json{{"type", "object"}}},
      {"dictionary in a dictionary",
       [](api::CustomParam::Spec& s) {
         // Two dictionaries deep: each level adds a "dictValue" and a "values" object before the
         // next name, and the integer 7 sits under "n" at the bottom.
         auto& inner = Param(*s.mutable_dict_spec(), "inner");
         Param(*inner.mutable_dict_spec(), "n").mutable_int_spec()->mutable_default_value()->set_value(7);
       },
       Obj({{"dictValue",
             Obj({{"values",
                   Obj({{"inner",
                         Obj({{"dictValue",
                               Obj({{"values", Obj({{"n", Wrapped("intValue",
                                                                   {{"type", "integer"}, {"default", 7}})}})}})}})}})}})}})},
      {"empty dictionary", [](api::CustomParam::Spec& s) { s.mutable_dict_spec(); },
       Obj({{"dictValue", Obj({{"values", Obj({})}})}})},
      {"one-of with two children",
       [](api::CustomParam::Spec& s) {
         // Child "a" has a spec with one parameter, while "b" is created by the subscript alone
         // and has none. Both keys must appear, "b" with empty "values".
         auto* o = s.mutable_one_of_spec();
         o->set_default_key("a");
         Param(*(*o->mutable_specs())["a"].mutable_spec(), "x").mutable_bool_spec();
         (*o->mutable_specs())["b"];
       },
       Obj({{"oneOfValue",
             Obj({{"key", {{"type", "string"}, {"default", "a"}}},
                  {"values", Obj({{"a", Obj({{"values", Obj({{"x", Wrapped("boolValue", {{"type", "boolean"},
                                                                                          {"default", false}})}})}})},
                                  {"b", Obj({{"values", Obj({})}})}})}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::DictParam::Spec spec;
    c.fill(Param(spec, "p"));
    // The whole document is compared, not just the property "p", so an unexpected extra member
    // fails too.
    EXPECT_EQ(Rendered(CreateSchemas(&spec)), Obj({{"p", c.want}}));
  }
}

TEST(SchemaGenerator, ParametersWithoutAMemberAddNothing) {
  api::DictParam::Spec spec;
  (*spec.mutable_specs())["no spec"];
  // This child has a spec but no kind, so it passes the has_spec check and ends in SPEC_NOT_SET.
  // The child above it has no spec and stops at has_spec. Neither may leave a property.
  Param(spec, "empty spec");
  Param(spec, "kept").mutable_string_spec();
  EXPECT_EQ(Rendered(CreateSchemas(&spec)),
            Obj({{"kept", Wrapped("stringValue", {{"type", "string"}, {"default", ""}})}}));
}

TEST(SchemaGenerator, NoParametersGiveAPlainObjectNestedAndNullAtARoot) {
  const api::DictParam::Spec empty;
  // The two take different paths: null skips the walk, and the empty specification walks over no
  // children. The cast gives both list elements the same type, which the loop's initializer list
  // needs.
  for (const api::DictParam::Spec* spec : {static_cast<const api::DictParam::Spec*>(nullptr), &empty}) {
    const schema::JsonObject object = CreateSchemas(spec);
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(Rendered(object), (json{{"type", "object"}}));
    EXPECT_EQ(json::parse(schema::JsonObject().WithProperty("customParams", object).GenerateSchema("/x", false)),
              (json{{"$id", "/x"},
                    {"$schema", "https://json-schema.org/draft-07/schema#"},
                    {"hidden", false},
                    {"type", "object"},
                    {"properties", {{"customParams", {{"type", "object"}}}}}}));
    // The very object that was a plain one under "customParams" turns into the null type once it
    // is the root itself.
    EXPECT_EQ(json::parse(object.GenerateSchema("/x", false))["type"], "null");
  }
}

TEST(SchemaGenerator, DocumentsRenderSortedWithSixDecimalNumbers) {
  api::DictParam::Spec spec;
  // Added as mode, count, gain, but expected as count, gain, mode: the output must not depend on
  // the order of insertion or of the protobuf map.
  Param(spec, "mode").mutable_string_spec()->set_default_value("fast");
  Param(spec, "count").mutable_int_spec()->mutable_default_value()->set_value(3);
  // Seven decimals on purpose: 0.1234567 has to come out rounded as 0.123457.
  Param(spec, "gain").mutable_double_spec()->mutable_default_value()->set_value(0.1234567);
  // Compared as text, because parsing would hide the order of the keys and the way numbers are
  // written.
  EXPECT_EQ(CreateSchemas(&spec).GenerateSchema("/spot/x", false),
            R"({"$id":"/spot/x","$schema":"https://json-schema.org/draft-07/schema#","hidden":false,)"
            R"("properties":{"count":{"properties":{"intValue":{"properties":{"value":{"default":3,"type":"integer"}},)"
            R"("type":"object"}},"type":"object"},"gain":{"properties":{"doubleValue":{"properties":{"value":)"
            R"({"default":0.123457,"type":"number"}},"type":"object"}},"type":"object"},"mode":{"properties":)"
            R"({"stringValue":{"properties":{"value":{"default":"fast","type":"string"}},"type":"object"}},)"
            R"("type":"object"}},"type":"object"})");
}

// The deepest specification the protobuf parser reads: dictionaries nested
// until one more level no longer parses from the wire.
api::DictParam::Spec Nested(int depth) {
  api::DictParam::Spec root;
  // Walks down while root keeps ownership. Nested(2) gives a "d" holding a "d" holding "leaf".
  api::DictParam::Spec* at = &root;
  for (int i = 0; i < depth; ++i) {
    at = Param(*at, "d").mutable_dict_spec();
  }
  Param(*at, "leaf").mutable_bool_spec();
  return root;
}

TEST(SchemaGenerator, TheDeepestSpecificationTheRobotCanSendIsDescribedWhole) {
  int depth = 0;
  api::DictParam::Spec parsed;
  // Tries one level more each time and stops at the first depth that no longer parses, so the
  // limit is measured and not written down here.
  for (int d = 1; d < 1000; ++d) {
    api::DictParam::Spec candidate;
    if (!candidate.ParseFromString(Nested(d).SerializeAsString())) {
      break;
    }
    depth = d;
    // Replaced only after a successful parse, so it ends up holding the specification of the
    // greatest depth that worked.
    parsed = std::move(candidate);
  }
  // Guards the search itself: if the first round failed to parse, depth would still be 0 and the
  // checks below would prove nothing.
  ASSERT_GT(depth, 10);
  // The loop's last value is 999, so reaching it means that no parse failed.
  ASSERT_LT(depth, 999) << "the parser has no nesting limit";

  const std::string text = CreateSchemas(&parsed).GenerateSchema("/x", false);
  json at = json::parse(text);
  for (int i = 0; i < depth; ++i) {
    // Checked before stepping down, since the subscript of a non-const json adds a missing key as
    // null instead of failing.
    ASSERT_TRUE(at["properties"].contains("d")) << "level " << i;
    // One level of nesting is four keys of the parameter form plus their "properties". Assigning
    // from a part of itself works because json's assignment takes its operand by value, so the
    // copy is made before the old value goes.
    at = at["properties"]["d"]["properties"]["dictValue"]["properties"]["values"];
  }
  // Finding the leaf after exactly depth steps shows that no level was cut off.
  EXPECT_EQ(at["properties"]["leaf"], Wrapped("boolValue", {{"type", "boolean"}, {"default", false}}));
}

// Python's draft-07 meta-schema check over every document, and over one that
// is not valid, which the check must refuse.
TEST(SchemaGenerator, EveryDocumentIsAValidDraft07Schema) {
  // One parameter for each kind the generator handles, with a dictionary and a one-of that have
  // children, so that a single document covers every branch that adds a property.
  api::DictParam::Spec all;
  Param(all, "b").mutable_bool_spec();
  Param(all, "i").mutable_int_spec()->mutable_default_value()->set_value(-4);
  Param(all, "d").mutable_double_spec()->mutable_default_value()->set_value(0.5);
  Param(all, "s").mutable_string_spec()->set_default_value("x");
  Param(all, "l").mutable_list_spec();
  Param(all, "r").mutable_roi_spec();
  Param(*Param(all, "dict").mutable_dict_spec(), "inner").mutable_int_spec();
  auto* one_of = Param(all, "o").mutable_one_of_spec();
  one_of->set_default_key("a");
  Param(*(*one_of->mutable_specs())["a"].mutable_spec(), "x").mutable_string_spec();
  const api::DictParam::Spec empty;

  json documents = json::array();
  using Named = std::pair<const char*, const api::DictParam::Spec*>;
  for (const auto& [name, spec] : {Named{"all members", &all}, Named{"empty", &empty}, Named{"none", nullptr}}) {
    const schema::JsonObject object = CreateSchemas(spec);
    // Each specification goes in twice, as a root and nested under "customParams", because an
    // empty one renders differently in the two places. Three specifications make six documents.
    documents.push_back({{"name", name}, {"schema", json::parse(object.GenerateSchema("/x", false))}});
    documents.push_back(
        {{"name", std::string(name) + " nested"},
         {"schema", json::parse(schema::JsonObject().WithProperty("customParams", object).GenerateSchema("/x", false))}});
  }
  // Must live until the child process has ended, since the script reads the file from it.
  tarvo::testing::TempDir dir;
  tarvo::testing::WriteFile(dir / "schemas.json", documents.dump());
  // Exit code 1 means that a document was refused and 2 that the known bad one, whose "type" is
  // the number 5, was accepted. A missing jsonschema module also ends Python with a failure, so
  // the test fails and is not skipped.
  const std::string script = R"(
import json, sys
import jsonschema
docs = json.load(open(sys.argv[1]))
check = jsonschema.Draft7Validator(jsonschema.Draft7Validator.META_SCHEMA)
bad = [d["name"] for d in docs if not check.is_valid(d["schema"])]
if bad:
    print("not valid draft-07:", bad, file=sys.stderr)
    sys.exit(1)
if check.is_valid({"type": "object", "properties": {"x": {"type": 5}}}):
    print("the meta-schema check accepts anything", file=sys.stderr)
    sys.exit(2)
)";
  process::Options options;
  // With -c, Python puts the arguments after the script at sys.argv[1] onwards, so the path is
  // found there.
  options.Argv = {"/usr/bin/python3", "-c", script, dir / "schemas.json"};
  // Inherited so that the names of refused documents show up in the test's own output.
  options.Stderr = process::Stream::kInherit;
  auto child = process::Process::Start(std::move(options));
  // Has to be an assertion that stops the test, because child is dereferenced next.
  ASSERT_TRUE(child.has_value()) << child.error().what() << " (python3-jsonschema: scripts/install-deps)";
  const process::ExitStatus status = (*child)->Wait();
  EXPECT_TRUE(status.Success()) << status.String();
}

}  // namespace
}  // namespace tarvo::spot::schema_generator
