// The message types the wire and JSON fuzz targets read into: a field of
// every kind, arrays of arrays of messages without fields, and the common
// nested standard types, registered once in the shared definition context
// (no package path is needed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corelib/core/fatal.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/shared_context.h"

namespace tarvo::ros::fuzzing {

inline void Check(bool ok) {
  if (!ok) {
    core::Fatal("broken invariant");
  }
}

// The types, in the order a selector byte picks them.
inline const std::array<DynamicMessageType, 4>& Types() {
  static const std::array<DynamicMessageType, 4> types = [] {
    const auto ctx = SharedPkgContext();
    const std::pair<std::string_view, std::string_view> defs[] = {
        {"std_msgs/Header", "uint32 seq\ntime stamp\nstring frame_id\n"},
        {"geometry_msgs/Point", "float64 x\nfloat64 y\nfloat64 z\n"},
        {"fz/Empty", ""},
        {"fz/Wrap", "Empty[] e\nEmpty[2] two\n"},
        {"fz/Outer", "Wrap[] w\nuint8 tail\n"},
        {"fz/All",
         "std_msgs/Header header\nbool b\nint8 i8\nint16 i16\nint32 i32\nint64 i64\nuint8 u8\nbyte by\nchar ch\n"
         "uint16 u16\nuint32 u32\nuint64 u64\nfloat32 f32\nfloat64 f64\nstring s\ntime t\nduration d\n"
         "geometry_msgs/Point p\nfloat64[3] fixed\nuint8[] bytes\nuint8[4] four\nstring[] names\nbool[] flags\n"
         "time[] stamps\nduration[2] spans\nint8[] i8s\nint16[] i16s\nuint16[] u16s\nint32[] i32s\n"
         "uint32[] u32s\nint64[] i64s\nuint64[] u64s\nfloat32[] f32s\nfloat64[] f64s\n"
         "geometry_msgs/Point[] points\nEmpty[] empties\n"},
        {"fz/Strings", "string[] a\nstring[1] b\nstd_msgs/Header[] headers\n"},
    };
    for (const auto& [name, text] : defs) {
      if (auto loaded = ctx->LoadMsgFromString(text, name); !loaded) {
        core::Fatal(loaded.error().what());
      }
    }
    auto type = [](std::string_view name) {
      auto t = NewDynamicMessageTypeLiteral(name);
      if (!t) {
        core::Fatal(t.error().what());
      }
      return *t;
    };
    return std::array<DynamicMessageType, 4>{type("fz/All"), type("fz/Outer"), type("fz/Strings"),
                                             type("fz/Empty")};
  }();
  return types;
}

// The type the input's first byte picks, and the rest of the input.
struct Input {
  const DynamicMessageType* type = nullptr;
  std::string_view rest;
};
inline Input Pick(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return {};
  }
  const auto& types = Types();
  return {&types[data[0] % types.size()], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
}

}  // namespace tarvo::ros::fuzzing
