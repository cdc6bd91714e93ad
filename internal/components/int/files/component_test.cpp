// The service and topic schemas.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/components/int/files/schemas.h"
#include "internal/shared/file-progress/progress.h"

namespace tarvo::kinds::files {
namespace {

using ojson = nlohmann::ordered_json;

std::vector<std::string> Keys(const std::string& text) {
  const ojson parsed = ojson::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

TEST(FilesSchemasTest, SeventeenServicesWithTheirAddressesAndMemberOrder) {
  ASSERT_EQ(kServices.size(), 17u);
  for (const auto& service : kServices) {
    SCOPED_TRACE(service.name);
    auto [request, response] = ServiceSchemas("myfiles", service.name);
    ASSERT_FALSE(request.empty());
    const std::string id = "/myfiles/" + std::string(service.path);
    EXPECT_EQ(ojson::parse(request).at("$id"), id);
    EXPECT_EQ(ojson::parse(response).at("$id"), id);
    const bool attributes = service.name.starts_with("attributes.");
    std::vector<std::string> request_keys = {"$id", "$schema"};
    if (!attributes) request_keys.push_back("hidden");
    request_keys.push_back("type");
    if (service.name == "ops.write") request_keys.push_back("definitions");
    request_keys.push_back("properties");
    EXPECT_EQ(Keys(request), request_keys);
    EXPECT_EQ(Keys(response), (std::vector<std::string>{"$id", "$schema", "type", "properties"}));
    if (!attributes) {
      EXPECT_EQ(ojson::parse(request).at("hidden"), false);
    }
  }
  EXPECT_EQ(ServiceSchemas("x", "ops.unknown"), (std::pair<std::string, std::string>{}));
}

TEST(FilesSchemasTest, TextsOfTheServices) {
  const std::string draft = R"("$schema":"https://json-schema.org/draft-07/schema#")";
  struct Case {
    std::string name;
    std::string request;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"ops.copy",
       R"({"$id":"/myfiles/ops/copy",)" + draft +
           R"(,"hidden":false,"type":"object","properties":{"source":{"type":"string"},"destination":{"type":"string"}}})",
       R"({"$id":"/myfiles/ops/copy",)" + draft + R"(,"type":"object","properties":{}})"},
      {"attributes.get",
       R"({"$id":"/myfiles/attributes/get",)" + draft +
           R"(,"type":"object","properties":{"path":{"type":"string"},"key":{"type":"string"}}})",
       R"({"$id":"/myfiles/attributes/get",)" + draft + R"(,"type":"string","properties":{}})"},
      {"ops.list",
       R"({"$id":"/myfiles/ops/list",)" + draft +
           R"(,"hidden":false,"type":"object","properties":{"source":{"type":"string"},"maxdepth":{"type":"integer"},"showHidden":{"type":"boolean"}}})",
       R"({"$id":"/myfiles/ops/list",)" + draft + R"(,"type":"array","properties":{"items":{"type":"object"}}})"},
      {"monitoring.start",
       R"({"$id":"/myfiles/monitoring/start",)" + draft +
           R"(,"hidden":false,"type":"object","properties":{"id":{"type":"string"},"paths":{"type":"array","items":{"type":"string"}},"content":{"type":"boolean"}}})",
       R"({"$id":"/myfiles/monitoring/start",)" + draft + R"(,"type":"object","properties":{}})"},
      {"transfers.upload.start",
       R"({"$id":"/myfiles/transfers/uploads/start",)" + draft +
           R"(,"hidden":false,"type":"object","properties":{"id":{"type":"string"},"params":{"type":"object"}}})",
       R"({"$id":"/myfiles/transfers/uploads/start",)" + draft + R"(,"type":"object","properties":{}})"},
      {"ops.write",
       R"({"$id":"/myfiles/ops/write",)" + draft +
           R"(,"hidden":false,"type":"object","definitions":{"filePermissionsMode":{"type":"object","properties":{"canRead":{"type":"boolean"},"canWrite":{"type":"boolean"},"canExecute":{"type":"boolean"}}}},)"
           R"("properties":{"permissions":{"type":"object","properties":{"user":{"$ref":"#/definitions/filePermissionsMode"},"group":{"$ref":"#/definitions/filePermissionsMode"},"other":{"$ref":"#/definitions/filePermissionsMode"}}},"path":{"type":"string"},"content":{"type":"string"}}})",
       R"({"$id":"/myfiles/ops/write",)" + draft + R"(,"type":"string","properties":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [request, response] = ServiceSchemas("myfiles", c.name);
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(response, c.response);
  }
}

TEST(FilesSchemasTest, TopicSchemas) {
  const std::string draft = R"("$schema":"https://json-schema.org/draft-07/schema#")";
  EXPECT_EQ(MonitoringStatusSchema("f"), R"({"$id":"/f/monitoring/status",)" + draft +
                                             R"(,"hidden":false,"type":"object","properties":{"processes":{"type":"object"}}})");
  EXPECT_EQ(FileChangeSchema("f", "monitoring/changes/tmp/a"),
            R"({"$id":"/f/monitoring/changes/tmp/a",)" + draft + R"(,"hidden":false,"type":"string","properties":{}})");
  EXPECT_EQ(file_progress::CreateMonitorDownloadsSchema("f", true),
            R"({"$id":"/f/transfers/downloads",)" + draft + R"(,"hidden":true,"type":"object","properties":{}})");
  EXPECT_EQ(file_progress::CreateMonitorUploadsSchema("g", false),
            R"({"$id":"/g/transfers/uploads",)" + draft + R"(,"hidden":false,"type":"object","properties":{}})");
}

}  // namespace
}  // namespace tarvo::kinds::files
