#include "internal/dji/functions/org/org.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dji/shared/fake_component_test_util.h"
#include "internal/dji/shared/fake_socket_test_util.h"
#include "internal/dji/shared/stub_router_test_util.h"

namespace tarvo::dji::org {
namespace {

using nlohmann::json;

TEST(DjiOrg, Configure) {
  struct Case {
    const char* name;
    json settings;
    Config want;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"no section", json::object(), {"brindlemoor", "Brindlemoor", "robot-1", "robot-1 aircraft"},
       {"no 'org' settings specified in agent settings; using defaults"}},
      {"not a map", {{"org", "x"}}, {"brindlemoor", "Brindlemoor", "robot-1", "robot-1 aircraft"},
       {"no 'org' settings specified in agent settings; using defaults"}},
      {"all set",
       {{"org", {{"organizationID", "o1"}, {"organizationName", "Org"}, {"dockName", "d"}, {"aircraftName", "a"}}}},
       {"o1", "Org", "d", "a"},
       {}},
      {"bad keys",
       {{"org", {{"organizationID", 5}, {"organizationName", ""}, {"dockName", "dock"}}}},
       {"brindlemoor", "Brindlemoor", "dock", "robot-1 aircraft"},
       {"invalid/missing 'organizationID' specified in agent settings; using defaults",
        "invalid/missing 'organizationName' specified in agent settings; using defaults",
        "invalid/missing 'aircraftName' specified in agent settings; using defaults"}},
  };
  for (const Case& c : cases) {
    testing::FakeComponent cmpt;
    const Config got = Configure(cmpt, c.settings);
    EXPECT_EQ(json(got), json(c.want)) << c.name;
    std::size_t infos = 0;
    for (const std::string& line : cmpt.Lines()) {
      infos += line.find("\"level\":\"info\"") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(infos, c.logged.size()) << c.name;
    for (const std::string& text : c.logged) {
      EXPECT_EQ(cmpt.Logged(text), 1u) << c.name << ": " << text;
    }
  }
  // The bad key's line names the key and holds the default.
  testing::FakeComponent cmpt;
  (void)Configure(cmpt, {{"org", {{"organizationName", ""}}}});
  bool found = false;
  for (const std::string& line : cmpt.Lines()) {
    if (line.find("'organizationName'") != std::string::npos) {
      EXPECT_NE(line.find(R"("organizationName":"Brindlemoor")"), std::string::npos) << line;
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// The org answers on a router over the fake socket.
struct Fixture {
  Fixture() : socket("D", "A") {
    auto made = router::New(cmpt, socket, nullptr);
    EXPECT_TRUE(made.has_value());
    router = *made;
  }
  // The reply data of a dock request, as the router published it.
  std::string Ask(const std::string& method, const std::string& data) {
    socket.Deliver("thing/product/D/requests", json::parse(R"({"tid":"t","bid":"b","gateway":"D","method":")" +
                                                           method + R"(","data":)" + data + "}"));
    auto reply = socket.NextPublishedText();
    if (!reply) {
      return "no reply";
    }
    EXPECT_EQ(reply->first, "thing/product/D/requests_reply");
    const std::string& text = reply->second;
    const auto at = text.find(R"("data":)");
    return at == std::string::npos ? text : text.substr(at + 7, text.size() - at - 8);
  }

  std::shared_ptr<testing::FakeComponent> cmpt = std::make_shared<testing::FakeComponent>();
  testing::FakeSocket socket;
  std::shared_ptr<router::Router> router;
};

const Config kConfig{"org-1", "Org One", "Dock", "Drone"};

TEST(DjiOrg, AnswersBeforeAndAfterABind) {
  Fixture f;
  ASSERT_TRUE(New(*f.router, kConfig));
  const std::string status = R"({"devices":[{"sn":"D"},{"sn":"X"}]})";
  EXPECT_EQ(f.Ask("airport_bind_status", status),
            R"({"result":0,"output":{"bind_status":[)"
            R"({"sn":"D","is_device_bind_organization":false,"organization_id":"org-1","organization_name":"Org One","device_callsign":"Dock"},)"
            R"({"sn":"X","is_device_bind_organization":false,"organization_id":"org-1","organization_name":"Org One","device_callsign":"Drone"}]}})");
  EXPECT_EQ(f.Ask("airport_bind_status", "{}"), R"({"result":0,"output":{"bind_status":[]}})");
  EXPECT_EQ(f.Ask("airport_organization_get", R"({"device_binding_code":"c","organization_id":"org-1"})"),
            R"({"result":0,"output":{"organization_name":"Org One"}})");
  EXPECT_EQ(f.Ask("airport_organization_get", R"({"device_binding_code":"c","organization_id":"ORG-1"})"),
            R"({"result":1,"output":null})");
  EXPECT_EQ(f.Ask("airport_organization_get", R"({"organization_id":7})"), R"({"result":1,"output":null})");
  // A bind naming another organisation binds nothing.
  EXPECT_EQ(f.Ask("airport_organization_bind",
                  R"({"bind_devices":[{"sn":"D","organization_id":"org-1"},{"sn":"X","organization_id":"other"}]})"),
            R"({"result":1,"output":null})");
  EXPECT_NE(f.Ask("airport_bind_status", status).find(R"("is_device_bind_organization":false)"), std::string::npos);
  EXPECT_EQ(f.Ask("airport_organization_bind",
                  R"({"bind_devices":[{"sn":"D","organization_id":"org-1","device_binding_code":"c",)"
                  R"("device_callsign":"x","device_model_key":"3-1-0"},{"sn":"X","organization_id":"org-1"}]})"),
            R"({"result":0,"output":{"err_infos":[{"err_code":0,"sn":"D"},{"err_code":0,"sn":"X"}]}})");
  const std::string after = f.Ask("airport_bind_status", status);
  EXPECT_EQ(after.find(R"("is_device_bind_organization":false)"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("sn":"X","is_device_bind_organization":true)"), std::string::npos) << after;
  EXPECT_EQ(f.Ask("airport_organization_bind", R"({"bind_devices":[]})"),
            R"({"result":0,"output":{"err_infos":[]}})");
}

TEST(DjiOrg, FailuresAndRegistration) {
  // Before the dock is known the bind status fails, and the router answers
  // it with result 1; a bind of no devices answers an empty list and binds.
  testing::StubRouter stub;
  stub.dock_sn = std::nullopt;
  ASSERT_TRUE(New(stub, kConfig));
  auto status = stub.Answerer(types::RequestType::kAirportBindStatus)(R"({"devices":[{"sn":"D"}]})");
  EXPECT_FALSE(status.Data.has_value());
  ASSERT_FALSE(status.Err);
  EXPECT_EQ(status.Err.error().what(), "dock is not discovered yet");
  auto undecodable = stub.Answerer(types::RequestType::kAirportOrganizationBind)("{not json");
  ASSERT_FALSE(undecodable.Err);
  auto empty = stub.Answerer(types::RequestType::kAirportOrganizationBind)(R"({"bind_devices":[]})");
  ASSERT_TRUE(empty.Err);
  EXPECT_EQ(empty.Data, R"({"result":0,"output":{"err_infos":[]}})");
  stub.dock_sn = "D";
  auto bound = stub.Answerer(types::RequestType::kAirportBindStatus)("null");
  EXPECT_EQ(bound.Data, R"({"result":0,"output":{"bind_status":[]}})");
  auto after = stub.Answerer(types::RequestType::kAirportBindStatus)(R"({"devices":[{"sn":"D"}]})");
  ASSERT_TRUE(after.Data.has_value());
  EXPECT_NE(after.Data->find(R"("is_device_bind_organization":true)"), std::string::npos) << *after.Data;

  // Another answerer already holds "airport_organization_get".
  Fixture f;
  ASSERT_TRUE(f.router->RegisterRequestAnswerer(types::RequestType::kAirportOrganizationGet,
                                                [](const messages::RawJson&) { return messages::RequestAnswer{}; }));
  auto s = New(*f.router, kConfig);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(),
            "failed to register request answerer for organization get: a request callback already exists for this "
            "method");
  // The bind status registration made before stays.
  EXPECT_EQ(f.router->RegisterRequestAnswerer(types::RequestType::kAirportBindStatus, nullptr).error().what(),
            "a request callback already exists for this method");
}

}  // namespace
}  // namespace tarvo::dji::org
