#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "protoshelf/registry.h"

namespace tarvo::protoshelf {
namespace {

TEST(RegisterAllSchemas, EverySchemaResolvesByName) {
  RegisterAllSchemas();
  RegisterAllSchemas();  // a second call changes nothing
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();

  struct Case {
    const char* file;
    const char* type;  // a message or enum of the file, by full name
  } cases[] = {
      {"common/v1/common.proto", nullptr},
      {"echo/v1/echo.proto", "echo.v1.Message"},
      {"edmund/v2/edmund.proto", "edmund.v2.ConfigGroupSettings.ItemsEntry"},
      {"kestrel/v1/kestrel.proto", "kestrel.v1.AddIceCandidateRequest"},
      {"placemat/v1/placemat.proto", "placemat.v1.ServiceResponseChunk"},
      {"telemetry/v1/telemetry.proto", "marmalade.v1.TelemetryMessage.MetaEntry"},
      {"telemetry/v2/message.proto", "telemetry.v2.ConfigAction"},
      {"telemetry/v2/sender.proto", nullptr},
      {"tumbler/v1/event.proto", "tumbler.v1.NotificationAction.NotificationTarget"},
      {"uri/v1/uri.proto", "uri.v1.TarvoURIQueryValues"},
      {"quoits.proto", "quoits.v1.StatusMessage"},
      {"tusker.v1.proto", "tusker.v1.ExclusiveCommandChannelMessage"},
      {"uri.v1.proto", "tusker.v1.TarvoUriPath"},
      {"lantern.proto", "pipeline.v1.StreamDefList"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto* file = pool->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    if (c.type != nullptr) {
      const auto* message = pool->FindMessageTypeByName(c.type);
      ASSERT_NE(message, nullptr) << c.type;
      EXPECT_EQ(message->file(), file);
    }
  }
  EXPECT_NE(pool->FindEnumTypeByName("tumbler.v1.NotificationAction.NotificationLevel"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("edmund.v2.Status"), nullptr);
  EXPECT_NE(pool->FindExtensionByName("common.v1.required"), nullptr);
  EXPECT_NE(pool->FindExtensionByName("edmund.v2.required"), nullptr);
  EXPECT_NE(pool->FindServiceByName("telemetry.v2.TelemetrySender"), nullptr);
}

}  // namespace
}  // namespace tarvo::protoshelf
