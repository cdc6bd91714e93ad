// The test package "t" of the wire, JSON and schema tests: one small type
// per case, geometry_msgs' Twist, and a type with a field of every kind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/ros_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros::testutil {

using MessagePtr = std::shared_ptr<DynamicMessage>;

// Two lowercase digits for a byte, high half first: the bytes 10 and 255 give 0aff.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, byte 255 would be -1 and index before the table; as unsigned it gives
    // 15, the digit f.
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// The inverse of Hex: 0aff gives the bytes 10 and 255. Text that holds no digits, such as zz,
// makes std::stoi throw.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  // The bound asks for a whole pair, so a last odd digit is dropped: abc gives the one byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The error text of a failed result, or "succeeded".
template <class T>
std::string ErrorText(const Result<T>& r) {
  // A test that expects a failure can compare this text directly; an unexpected success then shows
  // as a mismatch.
  return r.has_value() ? "succeeded" : r.error().what();
}

// A text, or the error text of its failure.
inline std::string TextOrError(const Result<std::string>& r) { return r.has_value() ? *r : r.error().what(); }

// The constructor puts the definitions on disk before a test body runs, and the static helpers
// then build types and messages from them by full name, such as t/I32.
class FormTypes : public PackagePath {
 protected:
  FormTypes() {
    // Twist names Vector3 without a package, so both must be in geometry_msgs for it to resolve.
    testing::WriteFile(dir_ / "std/geometry_msgs/msg/Vector3.msg", "float64 x\nfloat64 y\nfloat64 z\n");
    testing::WriteFile(dir_ / "std/geometry_msgs/msg/Twist.msg", "Vector3 linear\nVector3 angular\n");
    // The one-field types call their field x because With() writes to that name. Several types
    // nest on purpose: A holds B, which holds C, and Outer holds a list of Wrap, which holds a
    // list of Empty.
    Package("t", {{"msg/Empty.msg", ""},
                  {"msg/Str.msg", "string x\n"},
                  {"msg/I16.msg", "int16 x\n"},
                  {"msg/I32.msg", "int32 x\n"},
                  {"msg/I64.msg", "int64 x\n"},
                  {"msg/U8.msg", "uint8 x\n"},
                  {"msg/U32.msg", "uint32 x\n"},
                  {"msg/Bool.msg", "bool x\n"},
                  {"msg/F32.msg", "float32 x\n"},
                  {"msg/F64.msg", "float64 x\n"},
                  {"msg/Stamp.msg", "time x\n"},
                  {"msg/Span.msg", "duration x\n"},
                  {"msg/I32s.msg", "int32[] x\n"},
                  {"msg/F64s.msg", "float64[] x\n"},
                  {"msg/Strs.msg", "string[] x\n"},
                  {"msg/F32x3.msg", "float32[3] x\n"},
                  {"msg/F32x2.msg", "float32[2] x\n"},
                  {"msg/U8x2.msg", "uint8[2] x\n"},
                  {"msg/U8s.msg", "uint8[] x\n"},
                  {"msg/Strx2.msg", "string[2] x\n"},
                  {"msg/I8x4.msg", "int8[4] x\n"},
                  {"msg/Pair.msg", "int32 a\nstring b\nint32 c\n"},
                  {"msg/Pose.msg", "geometry_msgs/Point position\n"},
                  {"msg/Empties.msg", "Empty[] x\n"},
                  {"msg/Points.msg", "geometry_msgs/Point[] x\n"},
                  {"msg/Wrap.msg", "Empty[] e\n"},
                  {"msg/Outer.msg", "Wrap[] w\n"},
                  {"msg/I8.msg", "int8 x\n"},
                  {"msg/U64.msg", "uint64 x\n"},
                  {"msg/U8x4.msg", "uint8[4] x\n"},
                  {"msg/I32x3.msg", "int32[3] x\n"},
                  {"msg/Stamps.msg", "time[] x\n"},
                  {"msg/F32s.msg", "float32[] x\n"},
                  {"msg/Mixed.msg", "bool flag\nint32 count\nfloat64 value\nstring label\n"},
                  {"msg/A.msg", "B b\n"},
                  {"msg/B.msg", "C c\n"},
                  {"msg/C.msg", "int32 x\n"},
                  {"msg/All.msg",
                   "bool b\nint8 i8\nint16 i16\nint32 i32\nint64 i64\nuint8 u8\nbyte by\nchar ch\nuint16 u16\n"
                   "uint32 u32\nuint64 u64\nfloat32 f32\nfloat64 f64\nstring s\ntime t\nduration d\n"
                   "Pose pose\nfloat64[3] fixed\nuint8[] bytes\nuint8[2] two\nstring[] names\nbool[] flags\n"
                   "time[] stamps\nduration[1] spans\nint8[] i8s\nint16[] i16s\nuint16[] u16s\nuint32[] u32s\n"
                   "int64[] i64s\nuint64[] u64s\nfloat32[] f32s\ngeometry_msgs/Point[] points\nEmpty[2] empties\n"}});
  }

  // A failed build is recorded with EXPECT, since ASSERT needs a function that returns void. The
  // caller then gets an empty type, whose messages have no fields, and the test runs on.
  static DynamicMessageType Type(std::string_view name) {
    auto type = NewDynamicMessageTypeLiteral(name);
    EXPECT_TRUE(type.has_value()) << name << ": " << type.error().what();
    return type.value_or(DynamicMessageType());
  }
  // Makes a zero-valued message and replaces its field x. Nothing here checks that the value has
  // the field's kind, so callers pass the exact C++ type, such as std::int16_t for t/I16.
  static MessagePtr With(std::string_view type, Value x) {
    MessagePtr m = Type(type).NewDynamicMessage();
    m->Data()["x"] = std::move(x);
    return m;
  }
  // Gives the serialized bytes or the error. Whatever was written to the buffer before a failure
  // is dropped with it, so a test does not see a partial body.
  static Result<std::string> Body(const DynamicMessage& m) {
    std::string out;
    if (Status s = m.Serialize(out); !s) {
      return Fail(std::move(s.error()));
    }
    return out;
  }
};

}  // namespace tarvo::ros::testutil
