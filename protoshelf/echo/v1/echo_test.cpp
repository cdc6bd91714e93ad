/*
 * Pins the echo schema by comparing the generated descriptors with literal names, and shows that a
 * message without text takes no bytes on the wire. The two tests share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protoshelf/echo/v1/echo.grpc.pb.h"
#include "protoshelf/echo/v1/echo.pb.h"
#include "protoshelf/schema_test_util.h"

namespace tarvo::protoshelf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace schema_test;

TEST(EchoSchema, MessageAndService) {
  const auto* file = echo::v1::Message::descriptor()->file();
  EXPECT_EQ(file->name(), "echo/v1/echo.proto");
  EXPECT_EQ(file->package(), "echo.v1");
  EXPECT_THAT(MessageNames(file), ElementsAre("Message"));
  EXPECT_THAT(Methods(ServiceByName(echo::v1::Echo::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/echo.v1.Echo/Echo", "echo.v1.Message", "echo.v1.Message", Streaming::kBidi},
              }));

  echo::v1::Message m;
  m.set_message("hello");
  ExpectFields(m, {"message=1"});
}

TEST(EchoSchema, EmptyTextEncodesToNothing) {
  echo::v1::Message empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  echo::v1::Message back;
  // Parsing clears the target before it reads. The old text makes that visible: without it, a
  // parse that left the message untouched would pass too.
  back.set_message("stale");
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.message(), "");
}

}  // namespace
}  // namespace tarvo::protoshelf
