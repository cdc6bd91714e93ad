/*
 * Builds service types from ".srv" files written by the fixture and checks their names, texts,
 * messages and errors. The tests move from a type to a call through NewService and then cast the
 * interface references down to reach the field maps. Name lookup depends on what the context has
 * already registered, so the order of builds within a test matters.
 */
#include "roswire/ros/dynamic_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "roswire/ros/ros_test_util.h"

namespace tarvo::ros {
namespace {

// The constructor writes the files before a test body runs. Empty has a separator and no fields,
// Locate has a nested message in its response, and Lost refers to a message that does not exist.
class ServiceTypes : public testutil::PackagePath {
 protected:
  ServiceTypes() {
    Package("std_srvs", {{"srv/Empty.srv", "---\n"}});
    Package("demo", {{"srv/Locate.srv", "string name\n---\ngeometry_msgs/Point where\nbool found\n"},
                     {"srv/Lost.srv", "demo/Missing m\n---\n"}});
  }
};

TEST_F(ServiceTypes, EmptyService) {
  // A name that already holds a package, given with a package too, is not
  // registered yet: it becomes a name with two slashes.
  EXPECT_EQ(newDynamicServiceTypeNested("std_srvs/Empty", "std_srvs").error().what(),
            "service definition of `std_srvs/std_srvs/Empty` is not found");
  // The short name is joined with its package, and this load registers the result, which the last
  // check of the test depends on.
  auto type = newDynamicServiceTypeNested("Empty", "std_srvs");
  ASSERT_TRUE(type.has_value()) << type.error().what();
  EXPECT_EQ(type->Name(), "std_srvs/Empty");
  EXPECT_EQ(type->MD5Sum(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(type->Text(), "---\n");
  EXPECT_EQ(type->RequestType().Name(), "std_srvs/EmptyRequest");
  EXPECT_EQ(type->ResponseType().Name(), "std_srvs/EmptyResponse");
  auto call = type->NewService();
  // The interface gives out plain Message references, so reaching the field maps takes a cast; on
  // a wrong type the reference form throws and the test fails.
  auto& service = dynamic_cast<DynamicService&>(*call);
  EXPECT_TRUE(service.Request->Data().empty());
  EXPECT_TRUE(service.Response->Data().empty());
  EXPECT_EQ(service.Type().Name(), "std_srvs/Empty");
  // Once registered, the full name stands as it is.
  EXPECT_TRUE(newDynamicServiceTypeNested("std_srvs/Empty", "std_srvs").has_value());
}

// Two calls of one type are made, and a write to the first request must not show in the second.
TEST_F(ServiceTypes, EachCallHasItsOwnMessages) {
  auto type = newDynamicServiceTypeNested("demo/Locate", "");
  ASSERT_TRUE(type.has_value()) << type.error().what();
  auto first = type->NewService();
  auto second = type->NewService();
  auto& a = dynamic_cast<DynamicMessage&>(first->ReqMessage());
  auto& b = dynamic_cast<DynamicMessage&>(second->ReqMessage());
  ASSERT_NE(&a, &b);
  a.Data()["name"] = std::string("dock");
  EXPECT_EQ(b.Data().at("name"), Value(std::string()));
  auto& response = dynamic_cast<DynamicMessage&>(first->ResMessage());
  EXPECT_EQ(response.Data().at("found"), Value(false));
  EXPECT_EQ(std::get<std::shared_ptr<DynamicMessage>>(response.Data().at("where"))->Data().at("z"),
            Value(JsonFloat64{}));
  EXPECT_EQ(response.Type().Name(), "demo/LocateResponse");
}

TEST_F(ServiceTypes, TheFileIsReadOnEveryBuild) {
  auto before = newDynamicServiceTypeNested("demo/Locate", "");
  ASSERT_TRUE(before.has_value());
  // Overwriting the file while the first type is alive shows that a later build reads the disk
  // again and that the earlier type does not.
  testing::WriteFile(dir_ / "ws/demo/srv/Locate.srv", "string name\nint32 limit\n---\n");
  auto after = newDynamicServiceTypeNested("demo/Locate", "");
  ASSERT_TRUE(after.has_value()) << after.error().what();
  EXPECT_NE(after->MD5Sum(), before->MD5Sum());
  // The temporary service lives until the end of the full expression, long enough for its map to
  // be read.
  EXPECT_EQ(dynamic_cast<DynamicMessage&>(after->NewService()->ReqMessage()).Data().count("limit"), 1U);
  EXPECT_TRUE(dynamic_cast<DynamicMessage&>(after->NewService()->ResMessage()).Data().empty());
  // The type built before keeps its own definition.
  EXPECT_EQ(dynamic_cast<DynamicMessage&>(before->NewService()->ReqMessage()).Data().count("limit"), 0U);
}

TEST_F(ServiceTypes, Failures) {
  EXPECT_EQ(newDynamicServiceTypeNested("demo/Nope", "").error().what(),
            "service definition of `demo/Nope` is not found");
  // The file of Lost is found, so the error is about the message it names.
  EXPECT_EQ(newDynamicServiceTypeNested("demo/Lost", "").error().what(),
            "message definition of `demo/Missing` is not found");
}

}  // namespace
}  // namespace tarvo::ros
