#include <gtest/gtest.h>

#include <string>

#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/forms_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros {
namespace {

using testutil::ErrorText;
using testutil::TextOrError;

class Schema : public testutil::FormTypes {
 protected:
  Schema() {
    Package("s", {{"msg/Kinds.msg",
                   "int32[3] fixed\nint32[] var\nuint8[] u8s\nbyte[] bys\nchar[] chs\nuint8[16] sixteen\n"
                   "uint8 u8\nbyte by\nchar ch\nfloat32 f\nbool b\nstring s\ntime[] stamps\nduration d\n"
                   "Header header\ngeometry_msgs/Point[] points\nint32 CONSTANT=7\n"},
                  {"msg/Outer.msg", "Inner inner\n"},
                  {"msg/Inner.msg", "int8 x\n"}});
  }
};

TEST_F(Schema, DescribesTheJsonFormFieldByField) {
  const std::string time = R"({"properties":{"nsec":{"type":"integer"},"sec":{"type":"integer"}},"type":"object"})";
  const std::string integer = R"({"type":"integer"})";
  const std::string string = R"({"type":"string"})";
  const std::string want =
      R"({"$id":"/ros/testy","$schema":"http://json-schema.org/draft-07/schema#","properties":{)"
      R"("b":{"type":"boolean"},"by":)" + integer + R"(,"bys":)" + string + R"(,"ch":)" + integer +
      R"(,"chs":)" + string + R"(,"d":)" + time + R"(,"f":{"type":"number"},)"
      R"("fixed":{"items":{"type":"integer"},"type":"array"},)"
      R"("header":{"properties":{"frame_id":{"type":"string"},"seq":{"type":"integer"},"stamp":)" + time +
      R"(},"type":"object"},)"
      R"("points":{"items":{"properties":{"x":{"type":"number"},"y":{"type":"number"},"z":{"type":"number"}},)"
      R"("type":"object"},"type":"array"},)"
      R"("s":)" + string + R"(,"sixteen":)" + string + R"(,"stamps":{"items":)" + time +
      R"(,"type":"array"},"u8":)" + integer + R"(,"u8s":)" + string +
      R"(,"var":{"items":{"type":"integer"},"type":"array"}},"type":"object"})";
  Result<std::string> schema = Type("s/Kinds").GenerateJSONSchema("/ros/", "testy");
  ASSERT_TRUE(schema.has_value()) << ErrorText(schema);
  EXPECT_EQ(*schema, want);

  EXPECT_EQ(TextOrError(Type("t/Empty").GenerateJSONSchema("a&b", "")),
            R"({"$id":"a\u0026b","$schema":"http://json-schema.org/draft-07/schema#","properties":{},)"
            R"("type":"object"})");
}

TEST_F(Schema, NestedTypesAreResolvedAfresh) {
  const DynamicMessageType outer = Type("s/Outer");
  EXPECT_EQ(TextOrError(outer.GenerateJSONSchema("", "o")),
            R"({"$id":"o","$schema":"http://json-schema.org/draft-07/schema#","properties":{"inner":)"
            R"({"properties":{"x":{"type":"integer"}},"type":"object"}},"type":"object"})");
  // Once the package path no longer holds the nested type, the schema
  // names the field whose type it cannot resolve.
  testing::TempDir other;
  msgdefs::testutil::WritePackage(other / "s", "s", {{"msg/Outer.msg", "Inner inner\n"}});
  SetRosPkgPath(other.path());
  const std::string error = ErrorText(outer.GenerateJSONSchema("", "o"));
  EXPECT_EQ(error.rfind("Schema Field: inner: ", 0), 0U) << error;
}

}  // namespace
}  // namespace tarvo::ros
