// The dynamically typed values that travel in XML-RPC documents.
//
// A value is nothing (null), a boolean, an integer, a float, a text, a byte
// sequence, a list or a text-keyed map; lists and maps nest. Writing takes
// any of these kinds; reading gives only the kinds a document can hold:
// a 32-bit integer, a boolean, a 64-bit float, a text, a byte sequence, a
// list or a map.
//
//   xmlrpc::Value v = xmlrpc::List{1, "Success", xmlrpc::List{}};
//   if (const auto* code = v.get_if<xmlrpc::List>()) { ... }
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo::xmlrpc {

struct Value;
using List = std::vector<Value>;
using Struct = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<std::uint8_t>;

struct Value {
  // std::monostate is no value at all.
  using Data = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint64_t, float, double,
                            std::string, Bytes, List, Struct>;

  Value() = default;
  Value(bool b) : data(b) {}  // NOLINT: implicit by design, as all below
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : data(sizeof(T) <= 4 ? Data(static_cast<std::int32_t>(v)) : Data(static_cast<std::int64_t>(v))) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : data(static_cast<std::uint64_t>(v)) {}
  Value(float f) : data(f) {}
  Value(double d) : data(d) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(Bytes b) : data(std::move(b)) {}
  Value(List l) : data(std::move(l)) {}
  Value(Struct s) : data(std::move(s)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(data);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&data);
  }
  bool is_nil() const { return is<std::monostate>(); }

  // The name of the value's kind: "nil", "bool", "int32", "int64", "uint64",
  // "float32", "float64", "string", "bytes", "list" or "struct".
  std::string_view KindName() const;

  friend bool operator==(const Value& a, const Value& b) { return a.data == b.data; }

  Data data;
};

// Readable text of a value for log lines and test messages: numbers and
// texts as written, lists in [], maps in {} with "name: value".
std::string DebugText(const Value& value);

}  // namespace tarvo::xmlrpc
