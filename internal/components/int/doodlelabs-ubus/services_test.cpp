// The shapes of the radio's service schemas as the catalogue renders them,
// the rule that puts "wifi/scan" in the catalogue, and how a setting service
// reads its request: the body, the "commit" flag, the value parsers and the
// mesh text check.
#include "internal/components/int/doodlelabs-ubus/services.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "internal/shared/schema/document.h"

namespace tarvo::kinds::doodlelabs_ubus {
namespace {

using nlohmann::json;

// The request and response documents of a service made from the shapes.
std::pair<json, json> Rendered(const std::string& service, schema::AnyJsonType request, schema::AnyJsonType response) {
  // The response document comes from the same call as the request's, so a test that cares about
  // one of them still has to pass a shape for the other. The last argument stays null because no
  // call is made here: the definition is read and the object is dropped.
  const auto imp = schema::NewCallableImp(*types::NewComponentName("doodlelabs-ubus", "radio"), service,
                                          std::move(request), std::move(response), nullptr);
  // Both schemas are held as JSON text. Parsed, they compare by content: the order of an object's
  // keys no longer matters, the order of an array's elements still does. Text that is not JSON
  // throws here and fails the test.
  return {json::parse(imp.Definition->Schema.RequestSchema), json::parse(imp.Definition->Schema.ResponseSchema)};
}

// Covers a setter's request and a message reply, then a getter's null request and a value reply,
// then the empty object that "reboot" takes. Each pair goes through Rendered, so what is checked
// is the published document and not the builder object.
TEST(DoodleLabsServices, TheShapesOfTheCatalogue) {
  const auto [setter, message] = Rendered(
      "txpower/set", setterRequest("txpower", schema::JsonInt().WithKeywords({{"minimum", 1}, {"maximum", 32}})),
      messageReply());
  // The id joins the component's own name, "radio", with the service name; the kind
  // "doodlelabs-ubus" does not show in it.
  EXPECT_EQ(setter["$id"], "/radio/txpower/set");
  // The list is compared whole, so a second required key would fail the test just as a missing one
  // would.
  EXPECT_EQ(setter["required"], json({"txpower"})) << "\"commit\" is never required";
  // Keywords given to the value's schema have to come through setterRequest unchanged, nested
  // under the value's key.
  EXPECT_EQ(setter["properties"]["txpower"]["minimum"], 1);
  EXPECT_EQ(setter["properties"]["txpower"]["maximum"], 32);
  EXPECT_EQ(setter["properties"]["commit"], json({{"type", "boolean"}, {"default", false}}));
  EXPECT_EQ(message["properties"], json({{"message", {{"type", "string"}, {"default", ""}}}}));

  const auto [null, value] = Rendered("txpower/get", nullRequest(), valueReply());
  EXPECT_EQ(null["type"], "null");
  EXPECT_EQ(value["properties"], json({{"value", {{"type", "string"}, {"default", ""}}}}));

  const auto [empty, reply] = Rendered("reboot", emptyObjectRequest(), messageReply());
  EXPECT_EQ(empty["type"], "object");
  // Both keys are left out altogether; an empty "properties" object or an empty "required" list
  // would fail here.
  EXPECT_FALSE(empty.contains("properties"));
  EXPECT_FALSE(empty.contains("required"));
}

// No "wifi" settings and a "wifi" with an empty device both count as not configured. The last two
// rows differ only in the radio address and expect the same answer, which pins that the address
// plays no part.
TEST(DoodleLabsServices, TheWifiScanRuleLooksAtTheSettingsAlone) {
  const struct {
    std::optional<doodlelabs::wifiSettings> wifi;
    std::string radioIP;
    bool registered;
  } cases[] = {
      {std::nullopt, "10.0.0.5", false},
      {doodlelabs::wifiSettings{.device = ""}, "10.0.0.5", false},
      {doodlelabs::wifiSettings{.device = "wlan1"}, "10.0.0.5", true},
      {doodlelabs::wifiSettings{.device = "wlan1"}, "", true},
  };
  // The settings are built anew for each row, so no device or address carries over from the row
  // before.
  for (const auto& c : cases) {
    doodlelabs::configSettings settings;
    settings.wifi = c.wifi;
    settings.radioIP = c.radioIP;
    EXPECT_EQ(wifiDeviceConfigured(settings), c.registered) << (c.wifi ? c.wifi->device : "no wifi");
  }
}

TEST(DoodleLabsServices, TheBodyAndTheCommitFlag) {
  const struct {
    const char* payload;
    const char* error;  // the start of the decoder's text; nullptr: decoded
    bool commit;
  } cases[] = {
      {"{\"txpower\": 20}", nullptr, true},
      {"{\"commit\": false}", nullptr, false},
      {"{\"commit\": true}", nullptr, true},
      {"{\"commit\": \"false\"}", nullptr, true},
      {"{\"commit\": 0}", nullptr, true},
      {"{\"commit\": null}", nullptr, true},
      {"null", nullptr, true},
      {"[1]", "cannot read JSON array as the request object", false},
      {"\"x\"", "cannot read JSON string as the request object", false},
      {"{", "", false},
  };
  // A null error marks a body that decodes. For the others the loop goes on before the commit
  // column is read, so its value in those rows means nothing.
  for (const auto& c : cases) {
    auto body = decodeRequestBody(c.payload);
    if (c.error != nullptr) {
      ASSERT_FALSE(body) << c.payload;
      // The error is compared by its start, since the rest can be the JSON parser's own wording,
      // and it must not be empty, so a refused caller gets some reason.
      EXPECT_TRUE(body.error().what().starts_with(c.error)) << body.error().what();
      EXPECT_FALSE(body.error().what().empty());
      continue;
    }
    ASSERT_TRUE(body) << c.payload << ": " << body.error().what();
    // JSON null has to come out as an object too. It then reads like {}: no "commit" in it, so the
    // flag is true.
    EXPECT_TRUE(body->is_object()) << c.payload;
    // Only the JSON boolean false turns the commit off. The string "false", the number 0 and null
    // are not booleans, so each of them reads as true.
    EXPECT_EQ(commitFlag(*body), c.commit) << c.payload;
  }
}

// Each setter's request read with its declaration, as its handler reads it:
// the UCI text of the value, or the refusal as the service answers it.
TEST(DoodleLabsServices, TheSettersDeclarations) {
  // The declarations are named locals because the table below keeps pointers to them; they must
  // live until the loop ends.
  const auto txpower = setterDeclaration(intValue("txpower", 1, 32));
  const auto htmode = setterDeclaration(textValue("htmode"));
  const auto meshID = setterDeclaration(textValue("mesh_id"));
  const auto tpc = setterDeclaration(boolValue("tpc_enabled"));
  const struct {
    const integration::Request* declared;
    const char* body;
    const char* text;   // the UCI text; nullptr: fails
    const char* error;  // the failure's text
    bool checked = false;  // the text passes the mesh check
  } cases[] = {
      {&txpower, R"({"txpower": 20})", "20", nullptr},
      {&txpower, R"({"txpower": 20.7})", "20", nullptr},
      {&txpower, R"({"txpower": 32})", "32", nullptr},
      {&txpower, R"({"txpower": 1})", "1", nullptr},
      {&txpower, R"({"txpower": 33})", nullptr, "txpower must be between 1 and 32, got 33"},
      {&txpower, R"({"txpower": 0})", nullptr, "txpower must be between 1 and 32, got 0"},
      {&txpower, R"({"txpower": 0.9})", nullptr, "txpower must be between 1 and 32, got 0"},
      {&txpower, R"({"txpower": -0.5})", nullptr, "txpower must be between 1 and 32, got 0"},
      {&txpower, R"({"txpower": 1e300})", nullptr, "txpower must be between 1 and 32, got 9223372036854775807"},
      {&txpower, R"({"txpower": 18446744073709551615})", nullptr,
       "txpower must be between 1 and 32, got 9223372036854775807"},
      {&txpower, R"({"txpower": "20"})", nullptr, "txpower must be an integer"},
      {&txpower, R"({"txpower": true})", nullptr, "txpower must be an integer"},
      {&txpower, R"({"txpower": null})", nullptr, "txpower must be an integer"},
      {&txpower, R"({})", nullptr, "txpower must be an integer"},
      {&txpower, "null", nullptr, "txpower must be an integer"},
      {&txpower, R"({"txpower": 5, "commit": "no"})", "5", nullptr},
      {&txpower, "[1]", nullptr, "invalid request: cannot read JSON array as the request object"},
      {&txpower, "\"x\"", nullptr, "invalid request: cannot read JSON string as the request object"},
      {&htmode, R"({"htmode": "HT 20 x"})", "HT 20 x", nullptr},
      {&htmode, R"({"htmode": ""})", nullptr, "htmode must be a non-empty string"},
      {&htmode, R"({"htmode": 5})", nullptr, "htmode must be a non-empty string"},
      {&meshID, R"({"mesh_id": "fleet-1\u000b\u00a0"})", "fleet-1\v\xc2\xa0", nullptr, true},
      {&meshID, R"({"mesh_id": ""})", nullptr, "mesh_id must be a non-empty string", true},
      {&meshID, R"({"mesh_id": "a b"})", nullptr, "must not contain whitespace or quotes", true},
      {&meshID, R"({"mesh_id": "a\tb"})", nullptr, "must not contain whitespace or quotes", true},
      {&meshID, R"({"mesh_id": "a\nb"})", nullptr, "must not contain whitespace or quotes", true},
      {&meshID, R"({"mesh_id": "a\rb"})", nullptr, "must not contain whitespace or quotes", true},
      {&meshID, R"({"mesh_id": "a'b"})", nullptr, "must not contain whitespace or quotes", true},
      {&meshID, R"({"mesh_id": "a\"b"})", nullptr, "must not contain whitespace or quotes", true},
      {&tpc, R"({"tpc_enabled": true})", "1", nullptr},
      {&tpc, R"({"tpc_enabled": false})", "0", nullptr},
      {&tpc, R"({"tpc_enabled": 1})", nullptr, "tpc_enabled must be a boolean"},
      {&tpc, R"({"tpc_enabled": "true"})", nullptr, "tpc_enabled must be a boolean"},
  };
  // The fraction is dropped before the range is checked: 20.7 becomes 20 and passes, while 0.9 and
  // -0.5 both become 0 and are refused as "got 0". A number too large for a signed 64-bit integer
  // is held at 9223372036854775807, so 1e300 and 18446744073709551615 give the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A body that is not an object is refused here, with the "invalid request: " prefix; a bad
    // value is refused here too, but in its own declaration's words without that prefix.
    auto body = c.declared->Decode(c.body, setterRefusals());
    // The first declared parameter is the setter's value, with "commit" beside it, so its name is
    // the key to read. The mesh check runs only on a decoded body: an empty mesh_id is refused by
    // the declaration first and gets the "non-empty string" text. The check refuses just its six
    // characters, so a vertical tab and a no-break space pass. A decoding error is handed on
    // unchanged.
    auto text = body ? uciText((*body)[c.declared->Params().front().name], c.checked ? validateMeshString : nullptr)
                     : Result<std::string>(Fail(body.error()));
    // A null text marks a row that must fail. Its error is compared in full, because callers get
    // these words as the answer.
    if (c.text == nullptr) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(text) << text.error().what();
    EXPECT_EQ(*text, c.text);
  }
}

// The declarations publish the documents the setters always had.
TEST(DoodleLabsServices, TheSettersDeclarationsPublishTheSetterSchema) {
  const struct {
    integration::Param value;
    schema::AnyJsonType schema;
  } cases[] = {
      {intValue("txpower", 1, 32), schema::JsonInt().WithKeywords({{"minimum", 1}, {"maximum", 32}})},
      {textValue("htmode"), schema::JsonString()},
      {boolValue("qdetection"), schema::JsonBool()},
  };
  // Each row builds the same request in two ways: from the declaration that decodes it and from
  // the plain schema shape. This keeps what is accepted and what is published from drifting apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.name);
    const auto declared = setterDeclaration(c.value);
    // Both sides use the same service name and reply, so a difference can only come from the
    // request's shape. For txpower that includes the bounds: intValue has to publish 1 and 32 as
    // "minimum" and "maximum".
    EXPECT_EQ(Rendered(c.value.name + "/set", declared.Schema(), messageReply()),
              Rendered(c.value.name + "/set", setterRequest(c.value.name, c.schema), messageReply()));
  }
}

// The requests of texts: each text listed as required and read as "" when
// absent or null, for the handler's own check; the body's and a member's
// refusals in the decoder's words, after "invalid request: ".
TEST(DoodleLabsServices, TheTextRequestsDeclarations) {
  const struct {
    const integration::Request* declared;
    const char* payload;
    json params;
    const char* error;
  } cases[] = {
      {&pathRequest(), R"({"path":"network.wifi"})", {{"path", "network.wifi"}}, nullptr},
      {&pathRequest(), "{}", {{"path", ""}}, nullptr},
      {&pathRequest(), "null", {{"path", ""}}, nullptr},
      {&pathValueRequest(), R"({"path":"a.b.c","value":null,"x":1})", {{"path", "a.b.c"}, {"value", ""}}, nullptr},
      {&pathRequest(), R"({"path": 7})", nullptr, R"(invalid request: cannot read JSON number as string "path")"},
      {&pathValueRequest(), R"({"path":7,"value":[]})", nullptr,
       R"(invalid request: cannot read JSON number as string "path")"},
      {&pathValueRequest(), R"({"path":"a","value":[]})", nullptr,
       R"(invalid request: cannot read JSON array as string "value")"},
      {&configRequest(), "[]", nullptr, "invalid request: cannot read JSON array as the request object"},
      {&destRequest(), R"("x")", nullptr, "invalid request: cannot read JSON string as the request object"},
      {&wifiScanRequest(), "{}", json::object(), nullptr},
      {&wifiScanRequest(), R"({"device":"wlan2"})", {{"device", "wlan2"}}, nullptr},
      // The RF numbers: whole and not below 0, 0 when absent; the band a text.
      {&channelRequest(), R"({"channel":36,"commit":false})", {{"channel", 36}, {"commit", false}}, nullptr},
      {&channelRequest(), R"({"channel":null,"commit":"x"})", {{"channel", 0}}, nullptr},
      {&bandwidthRequest(), R"({"bandwidth":18446744073709551615})", {{"bandwidth", 18446744073709551615ULL}},
       nullptr},
      {&channelRequest(), R"({"channel":"5"})", nullptr,
       R"(invalid request: cannot read JSON string "5" as unsigned integer "channel")"},
      {&bandwidthRequest(), R"({"bandwidth":-20})", nullptr,
       R"(invalid request: cannot read JSON number -20 as unsigned integer "bandwidth")"},
      {&channelRequest(), "[]", nullptr, "invalid request: cannot read JSON array as the request object"},
      {&bandRequest(), R"({"band":null})", {{"band", ""}}, nullptr},
      {&bandRequest(), R"({"band":5})", nullptr, R"(invalid request: cannot read JSON number as string "band")"},
      // The list of services: empty when absent, each element a text.
      {&serviceRestartRequest(), "{}", {{"services", json::array()}}, nullptr},
      {&serviceRestartRequest(), R"({"services":["network","dnsmasq"]})", {{"services", {"network", "dnsmasq"}}},
       nullptr},
      {&serviceRestartRequest(), R"({"services":"network"})", nullptr,
       R"(invalid request: cannot read JSON string as array "services")"},
      {&serviceRestartRequest(), R"({"services":["network",null]})", nullptr,
       R"(invalid request: cannot read JSON null as string in "services")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Members are read in declared order and the first refusal ends the reading: with "path" 7 and
    // "value" [], the answer names "path" alone.
    auto params = c.declared->Decode(c.payload, textsRefusals());
    if (c.error != nullptr) {
      ASSERT_FALSE(params);
      EXPECT_EQ(params.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(params) << params.error().what();
    // The whole object is compared, so it also shows what is left out: the unknown member "x", a
    // "commit" that is not a boolean, and a "device" that was not sent. An absent "path", in
    // contrast, is filled in as "".
    EXPECT_EQ(*params, c.params);
  }
  // The end of this text is the JSON parser's, so the test asks only for the prefix and for
  // something after it.
  auto unreadable = pathRequest().Decode("{", textsRefusals());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().what().starts_with("invalid request: ")) << unreadable.error().what();
  EXPECT_GT(unreadable.error().what().size(), std::string_view("invalid request: ").size());

  // The document of one text member, shared by the rows below, also as the "items" of the services
  // list.
  const json text = {{"default", ""}, {"type", "string"}};
  const struct {
    const integration::Request* declared;
    json properties;
    json required;
  } documents[] = {
      {&pathRequest(), {{"path", text}}, json::array({"path"})},
      {&pathValueRequest(), {{"path", text}, {"value", text}}, json::array({"path", "value"})},
      {&configRequest(), {{"config", text}}, json::array({"config"})},
      {&destRequest(), {{"dest", text}}, json::array({"dest"})},
      {&wifiScanRequest(), {{"device", text}}, nullptr},
      {&serviceRestartRequest(),
       {{"services", {{"type", "array"}, {"default", json::array()}, {"items", text}}}},
       json::array({"services"})},
  };
  // The RF setters publish the documents they always had.
  for (const auto& [name, declared, value] :
       {std::tuple{"channel", &channelRequest(), schema::AnyJsonType(schema::JsonInt())},
        std::tuple{"bandwidth", &bandwidthRequest(), schema::AnyJsonType(schema::JsonInt())},
        std::tuple{"band", &bandRequest(), schema::AnyJsonType(schema::JsonString())}}) {
    // The plain integer schema is expected for channel and bandwidth. Their lower bound of 0 is
    // therefore enforced when decoding but not published as a "minimum".
    EXPECT_EQ(Rendered(name, declared->Schema(), messageReply()), Rendered(name, setterRequest(name, value), messageReply()))
        << name;
  }
  // The list is held against a shape built by hand, as setterRequest covers a single value with
  // "commit" and does not fit it.
  EXPECT_EQ(Rendered("service/restart", serviceRestartRequest().Schema(), messageReply()),
            Rendered("service/restart",
                     schema::JsonObject()
                         .WithProperty("services", schema::JsonArray<std::string>().WithItems(schema::JsonString()))
                         .WithKeyword("required", json::array({"services"})),
                     messageReply()));
  // These rows check the request document alone; the message reply is there because Rendered needs
  // one.
  for (const auto& d : documents) {
    const json document = Rendered("svc", d.declared->Schema(), messageReply()).first;
    EXPECT_EQ(document["type"], "object");
    EXPECT_EQ(document["properties"], d.properties);
    // A document without "required" is turned into JSON null, which is what the "wifi/scan" row
    // expects. An empty list in its place would not match.
    EXPECT_EQ(document.contains("required") ? document["required"] : json(), d.required) << d.properties.dump();
  }
}

}  // namespace
}  // namespace tarvo::kinds::doodlelabs_ubus
