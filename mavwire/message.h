// MAVLink messages of a run-time dialect: a dynamic message (its definition
// and a map from field name to value), the undecoded MessageRaw, and the
// float wrappers whose JSON text carries NaN and the infinities.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::libgen {
struct OutField;
}

namespace tarvo::mavwire {

class DialectMessageRT;
enum class DialectFieldType : std::uint8_t;

// A single-precision number written to JSON in its own precision, with
// "nan", "+inf" and "-inf" as JSON strings.
struct JsonFloat32 {
  explicit JsonFloat32(float f = 0) : F(f) {}
  float F;
  std::string MarshalJSON() const;
  // Five decimals ("2.50000"); "NaN", "+Inf", "-Inf".
  std::string String() const;
  bool operator==(const JsonFloat32&) const = default;
};

// The same for a double-precision number.
struct JsonFloat64 {
  explicit JsonFloat64(double f = 0) : F(f) {}
  double F;
  std::string MarshalJSON() const;
  std::string String() const;
  bool operator==(const JsonFloat64&) const = default;
};

// One field's value. A field of type T holds T (or a list of T for an array
// field); "float32" and "float64" hold the wrappers, "string" a text. The
// boolean and the list of texts are left only by the JSON reader; the codec
// refuses them.
using Value = std::variant<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                           std::int64_t, std::uint64_t, JsonFloat32, JsonFloat64, std::string,
                           std::vector<std::int8_t>, std::vector<std::uint8_t>, std::vector<std::int16_t>,
                           std::vector<std::uint16_t>, std::vector<std::int32_t>, std::vector<std::uint32_t>,
                           std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<JsonFloat32>,
                           std::vector<JsonFloat64>, bool, std::vector<std::string>>;

// The interface of every message.
class Message {
 public:
  virtual ~Message() = default;
  virtual std::uint32_t GetId() const = 0;
  virtual Status SetField(std::string_view name, Value value) = 0;
};

// A message that was not decoded: its id and the payload as received.
struct MessageRaw final : Message {
  MessageRaw(std::uint32_t id, std::vector<std::uint8_t> content) : Id(id), Content(std::move(content)) {}
  std::uint32_t Id;
  std::vector<std::uint8_t> Content;

  std::uint32_t GetId() const override { return Id; }
  // Always fails with "cannot set fields in raw message".
  Status SetField(std::string_view name, Value value) override;
};

template <class T>
concept PlainFloat = std::same_as<T, float> || std::same_as<T, double> || std::same_as<T, std::vector<float>> ||
                     std::same_as<T, std::vector<double>>;

// A message whose definition is known only at run time. It refers to its
// definition, which belongs to the dialect: the dialect must outlive it.
class DynamicMessage final : public Message {
 public:
  explicit DynamicMessage(const DialectMessageRT& t) : T(&t) {}

  const DialectMessageRT* T;
  // Field values by the field's name as written in the definition.
  std::map<std::string, Value, std::less<>> Fields;

  std::uint32_t GetId() const override;
  const std::string& GetName() const;

  // Stores the value when it has exactly the form the field holds; a
  // refusal changes nothing.
  Status SetField(std::string_view name, Value value) override;
  // Plain numbers (and lists of them) for "float32" and "float64" fields,
  // stored in their wrappers.
  template <PlainFloat F>
  Status SetField(std::string_view name, const F& value) {
    return SetPlain(name, value);
  }

  Result<std::string> GenerateJSONSchema(std::string_view base, std::string_view name) const;
  // The JSON form: members sorted by name, compact.
  Result<std::string> MarshalJSON() const;
  // Fills the map from a JSON object, member by member in document order;
  // the first failure is returned and the members before it stay stored.
  Status UnmarshalJSON(std::string_view text);

  // Stores a value for a field of this message's definition, with the checks
  // of SetField; the codec's decoder stores through it, with the field's
  // type it already knows.
  Status SetFieldOf(const libgen::OutField& field, Value value);
  Status SetFieldOf(const libgen::OutField& field, DialectFieldType type, Value value);

 private:
  Status SetPlain(std::string_view name, float value);
  Status SetPlain(std::string_view name, double value);
  Status SetPlain(std::string_view name, const std::vector<float>& value);
  Status SetPlain(std::string_view name, const std::vector<double>& value);
};

// The JSON form of a field map (what MarshalJSON writes).
std::string FieldsJSON(const std::map<std::string, Value, std::less<>>& fields);

}  // namespace tarvo::mavwire
