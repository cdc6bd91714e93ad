// Parsed ROS 1 definitions: the records every part of the ROS library reads
// (fields, constants, messages, services, actions), the built-in types with
// the value kinds they are held in, and the small text rules of the grammar
// (names, types, constant literals). Parsing itself, which registers what it
// parses and computes MD5 sums, is an operation of PkgContext (context.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::msgdefs {

// How deep one definition may nest messages inside messages. Every walk over
// a definition tree (MD5 sums, type building, zero values, wire and JSON
// forms, schemas) stops there with an error naming the path, so that a
// hostile package path cannot exhaust the stack.
inline constexpr std::size_t kMaxNestingDepth = 100;

// The types a constant may have, in this order.
inline constexpr std::string_view PrimitiveTypes[] = {"int8",   "uint8",   "int16",   "uint16", "int32",
                                                      "uint32", "int64",   "uint64",  "float32", "float64",
                                                      "string", "bool",    "char",    "byte"};
// "time", "duration" and the primitive types: field types never given a package.
inline constexpr std::string_view BuiltinTypes[] = {"time",   "duration", "int8",    "uint8",   "int16",  "uint16",
                                                    "int32",  "uint32",   "int64",   "uint64",  "float32", "float64",
                                                    "string", "bool",     "char",    "byte"};

bool IsPrimitiveType(std::string_view type);
bool IsBuiltinType(std::string_view type);

// The built-in field types; kMessage (0) is any message type. byte and char
// are held as uint8.
enum class BuiltInType : std::uint8_t {
  kMessage = 0,
  kBool = 1,
  kInt8 = 2,
  kInt16 = 3,
  kInt32 = 4,
  kInt64 = 5,
  kUint8 = 6,
  kUint16 = 7,
  kUint32 = 8,
  kUint64 = 9,
  kFloat32 = 10,
  kFloat64 = 11,
  kString = 12,
  kTime = 13,
  kDuration = 14,
};

// These four look at the short type name only: "foo/int32" counts as int32.
BuiltInType ToBuiltInType(std::string_view short_type);
// The identifier form of a field name: linear_velocity gives LinearVelocity.
std::string ToMemberName(std::string_view name);
// The value kind: "int32", "uint8" (also for byte and char), "ros.Time", or
// "<package>.<type>" for a message.
std::string ToValueType(std::string_view package, std::string_view short_type);
// "0", "0.0", "false", two double quotes, "ros.Time{}", "<package>.<type>{}".
std::string GetZeroValue(std::string_view package, std::string_view short_type);

struct Field {
  std::string Package;  // of a message type; empty for built-in types
  std::string Type;     // short type, without package and brackets
  std::string Name;
  bool IsBuiltin = false;
  ::tarvo::msgdefs::BuiltInType BuiltInType = ::tarvo::msgdefs::BuiltInType::kMessage;
  bool IsArray = false;
  std::int32_t ArrayLen = 0;  // -1 variable, N fixed, 0 not an array
  std::string MemberName;
  std::string ValueType;
  std::string ZeroValue;

  // "int32 x", "float64[9] covariance", "Point[] points": the short type.
  std::string String() const;
  bool operator==(const Field&) const = default;
};

Field NewField(std::string package, std::string type, std::string name, bool is_array, std::int32_t array_len);

// The converted value of a constant: byte is signed 8-bit, char unsigned.
using ConstantValue = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                                   std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::string>;

struct Constant {
  std::string Type;  // one of PrimitiveTypes
  std::string Name;
  ConstantValue Value;
  std::string ValueText;  // the literal as read
  std::string MemberName;  // the name upper-cased

  // "int32 X = 16": the converted value in its plain print form.
  std::string String() const;
  bool operator==(const Constant&) const = default;
};

struct MsgSpec {
  std::vector<Field> Fields;
  std::vector<Constant> Constants;
  std::string Text;  // the definition as given
  std::string MD5Sum;
  std::string FullName;
  std::string ShortName;
  std::string Package;

  // "msg pkg/Name {", a tab-indented line per constant then per field, "}".
  std::string String() const;
  bool operator==(const MsgSpec&) const = default;
};

struct SrvSpec {
  std::string Package;
  std::string ShortName;
  std::string FullName;
  std::string Text;
  std::string MD5Sum;
  std::shared_ptr<const MsgSpec> Request;   // registered as FullName + "Request"
  std::shared_ptr<const MsgSpec> Response;  // registered as FullName + "Response"
};

struct ActionSpec {
  std::string Package;
  std::string ShortName;
  std::string FullName;
  std::string Text;
  std::string MD5Sum;
  std::shared_ptr<const MsgSpec> Goal;
  std::shared_ptr<const MsgSpec> Feedback;
  std::shared_ptr<const MsgSpec> Result;
  std::shared_ptr<const MsgSpec> ActionGoal;
  std::shared_ptr<const MsgSpec> ActionFeedback;
  std::shared_ptr<const MsgSpec> ActionResult;
};

// A line of a message definition that does not parse. Its Error text is
// "[<full name>@<line>] <message>", the line counted from 0.
struct SyntaxError {
  std::string FullName;
  int Line = 0;
  std::string Message;

  std::string String() const;
};
// The kind of the Error that carries a SyntaxError's text.
extern const ErrorKind ErrSyntax;

// An option of NewMsgSpec, applied in order; the first failure stops them.
using MsgSpecOption = std::function<Status(MsgSpec&)>;
MsgSpecOption OptionPackageName(std::string package);
MsgSpecOption OptionShortName(std::string short_name);

Result<MsgSpec> NewMsgSpec(std::vector<Field> fields, std::vector<Constant> constants, std::string text,
                           std::string full_name, const std::vector<MsgSpecOption>& options = {});

// The package and short name of a full name: "pkg/Name", or "Name" with an
// empty package. More than one "/" fails with "Invalid name <full name>".
struct ResourceName {
  std::string Package;
  std::string Name;
};
Result<ResourceName> packageResourceName(std::string_view full_name);

// A type text read: "geometry_msgs/Point[]" gives geometry_msgs, Point,
// true, -1. A length that is not a 32-bit decimal number fails.
struct ParsedType {
  std::string Package;
  std::string Type;
  bool IsArray = false;
  std::int32_t ArrayLen = 0;
};
Result<ParsedType> parseType(std::string_view type);

// A letter, then letters, digits, "_" or "/", and no "//".
bool isLegalResourceBaseName(std::string_view name);
// A legal base name followed by any number of "[digits]" groups.
bool isValidMsgType(std::string_view type);

// The value of a constant literal of a primitive type (see ConstantValue).
Result<ConstantValue> convertConstantValue(std::string_view type, std::string_view text);

}  // namespace tarvo::msgdefs
