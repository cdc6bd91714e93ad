// A typed value of a dock or aircraft property: a boolean, an integer, a
// real, a text, an enumeration, a list or a record, held as its own C++ type
// (never as JSON) together with what the property model needs of it: the
// equality of two values of one type, the JSON form it is published in, and
// the decoding of a platform parameter into a value of the same type. A
// record whose readers expect its members in a fixed order gives that form
// with an OrderedForm(const T&) returning an nlohmann::ordered_json, found
// by argument-dependent lookup; it is then published as an ordered object.
//
//   Value v = Value::Of(CoverState::kOpen);
//   v.Is<CoverState>();          // true; an enumeration is a type of its own
//   v.Get<std::int64_t>();       // std::nullopt
//
// A Value is copied whole: a list inside it is never shared with a copy.
#pragma once

#include <any>
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::property {

class Value {
 public:
  // The absent value.
  Value() = default;

  template <class T>
  static Value Of(T v) {
    Value out;
    out.v_ = std::move(v);
    out.ops_ = &OpsOf<T>::kOps;
    return out;
  }

  bool has_value() const { return ops_ != nullptr; }
  template <class T>
  bool Is() const {
    return std::any_cast<T>(&v_) != nullptr;
  }
  // The held value, or null when it is of another type.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&v_);
  }
  // A copy of the held value, or nothing when it is of another type.
  template <class T>
  std::optional<T> Get() const {
    if (const T* p = As<T>()) {
      return *p;
    }
    return std::nullopt;
  }
  // The type held (void for the absent value).
  const std::type_info& type() const { return v_.type(); }

  // The published form; null for the absent value.
  nlohmann::json ToJson() const { return ops_ ? ops_->to_json(v_) : nlohmann::json(); }
  // The published form as an ordered object, for a type with an ordered
  // form; null otherwise.
  std::shared_ptr<const tarvo::types::PayloadObject> ToOrdered() const {
    return ops_ ? ops_->to_ordered(v_) : nullptr;
  }
  // A new value of this value's type decoded from j.
  Result<Value> Decode(const nlohmann::json& j) const;

  // Same type and equal (two absent values are equal).
  friend bool operator==(const Value& a, const Value& b) {
    if (a.ops_ == nullptr || b.ops_ == nullptr) {
      return a.ops_ == b.ops_;
    }
    return a.v_.type() == b.v_.type() && a.ops_->equal(a.v_, b.v_);
  }

 private:
  struct Ops {
    bool (*equal)(const std::any&, const std::any&);
    nlohmann::json (*to_json)(const std::any&);
    Result<Value> (*from_json)(const nlohmann::json&);
    std::shared_ptr<const tarvo::types::PayloadObject> (*to_ordered)(const std::any&);
  };

  template <class T>
  struct OpsOf {
    static bool Equal(const std::any& a, const std::any& b) {
      if constexpr (std::equality_comparable<T>) {
        return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
      } else {
        return false;
      }
    }
    static nlohmann::json ToJson(const std::any& a) { return nlohmann::json(*std::any_cast<T>(&a)); }
    static std::shared_ptr<const tarvo::types::PayloadObject> ToOrdered(const std::any& a) {
      if constexpr (requires(const T& v) {
                      { OrderedForm(v) } -> std::same_as<nlohmann::ordered_json>;
                    }) {
        return telemetryhelpers::NewOrderedPayload(OrderedForm(*std::any_cast<T>(&a)));
      } else {
        return nullptr;
      }
    }
    static Result<Value> FromJson(const nlohmann::json& j) {
      if constexpr (std::is_same_v<T, nlohmann::json>) {
        return Value::Of(j);
      } else if constexpr (std::default_initializable<T> &&
                           requires(const nlohmann::json& in, T& out) {
                             nlohmann::adl_serializer<T>::from_json(in, out);
                           }) {
        // A real is not a whole number: the decoder would cut 150.5 to 150.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if (j.is_number_float()) {
            return Fail(Error("number is not a whole number"), "value does not decode");
          }
        }
        try {
          return Value::Of(j.get<T>());
        } catch (const nlohmann::json::exception& e) {
          return Fail(Error(e.what()), "value does not decode");
        }
      } else {
        return Fail("value has no decodable JSON form");
      }
    }
    static constexpr Ops kOps{&Equal, &ToJson, &FromJson, &ToOrdered};
  };

  std::any v_;
  const Ops* ops_ = nullptr;
};

inline Result<Value> Value::Decode(const nlohmann::json& j) const {
  if (ops_ == nullptr) {
    return Fail("value has no type to decode into");
  }
  return ops_->from_json(j);
}

}  // namespace tarvo::dji::property
