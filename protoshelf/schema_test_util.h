// Helpers for the schema tests: wire and JSON round trips, the field numbers
// that an encoding carries, and descriptor checks of services, enums and
// declaration order. Header-only; included by test sources only.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace tarvo::protoshelf::schema_test {

namespace pb = google::protobuf;

// Compares two messages field by field; the differences, if any, as text.
inline ::testing::AssertionResult SameMessage(const pb::Message& want, const pb::Message& got) {
  std::string diff;
  pb::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  if (differencer.Compare(want, got)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << want.GetTypeName() << " differs: " << diff;
}

// Encodes m, decodes the bytes into a fresh message of its type and expects
// the two equal.
inline void ExpectWireRoundTrip(const pb::Message& m) {
  std::string bytes;
  ASSERT_TRUE(m.SerializeToString(&bytes)) << m.GetTypeName();
  std::unique_ptr<pb::Message> back(m.New());
  ASSERT_TRUE(back->ParseFromString(bytes)) << m.GetTypeName();
  EXPECT_TRUE(SameMessage(m, *back));
}

// The JSON text of m with the default mapping (JSON names, enums by name).
inline std::string ToJson(const pb::Message& m) {
  std::string json;
  const auto status = pb::util::MessageToJsonString(m, &json);
  EXPECT_TRUE(status.ok()) << m.GetTypeName() << ": " << status.ToString();
  return json;
}

// The JSON text of m read back as a generic JSON object.
inline pb::Struct JsonObject(const pb::Message& m) {
  pb::Struct object;
  const auto status = pb::util::JsonStringToMessage(ToJson(m), &object);
  EXPECT_TRUE(status.ok()) << m.GetTypeName() << ": " << status.ToString();
  return object;
}

// Prints m as JSON, parses the text back and expects it equal to m. Gives the
// member names of the printed object, sorted.
inline std::vector<std::string> JsonRoundTrip(const pb::Message& m) {
  const std::string json = ToJson(m);
  std::unique_ptr<pb::Message> back(m.New());
  const auto status = pb::util::JsonStringToMessage(json, back.get());
  EXPECT_TRUE(status.ok()) << m.GetTypeName() << ": " << status.ToString() << " in " << json;
  EXPECT_TRUE(SameMessage(m, *back)) << json;
  std::vector<std::string> names;
  const pb::Struct object = JsonObject(m);
  for (const auto& [name, value] : object.fields()) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The field numbers at the top level of an encoding, in wire order.
inline std::vector<int> WireFieldNumbers(const std::string& bytes) {
  pb::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) {
    numbers.push_back(fields.field(i).number());
  }
  return numbers;
}

inline std::vector<int> WireFieldNumbers(const pb::Message& m) { return WireFieldNumbers(m.SerializeAsString()); }

// Expects m, whose listed fields are set and whose others are at their
// defaults, to carry exactly the fields given as "jsonName=number": their
// numbers on the wire, their names in the JSON mapping, and each name at its
// number in the schema. Round-trips m through both encodings.
inline void ExpectFields(const pb::Message& m, const std::vector<std::string>& fields) {
  SCOPED_TRACE(m.GetTypeName());
  std::vector<std::string> names;
  std::vector<int> numbers;
  for (const std::string& field : fields) {
    const auto eq = field.find('=');
    ASSERT_NE(eq, std::string::npos) << field;
    names.push_back(field.substr(0, eq));
    numbers.push_back(std::stoi(field.substr(eq + 1)));
    const pb::FieldDescriptor* descriptor = m.GetDescriptor()->FindFieldByNumber(numbers.back());
    ASSERT_NE(descriptor, nullptr) << field;
    EXPECT_EQ(descriptor->json_name(), names.back()) << field;
  }
  std::sort(names.begin(), names.end());
  std::sort(numbers.begin(), numbers.end());

  ExpectWireRoundTrip(m);
  std::vector<int> on_wire = WireFieldNumbers(m);
  std::sort(on_wire.begin(), on_wire.end());
  on_wire.erase(std::unique(on_wire.begin(), on_wire.end()), on_wire.end());
  EXPECT_EQ(on_wire, numbers);
  EXPECT_EQ(JsonRoundTrip(m), names);
}

// The top-level message names of a schema file, in declaration order.
inline std::vector<std::string> MessageNames(const pb::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.push_back(file->message_type(i)->name());
  }
  return names;
}

// The values of an enum as (name, number), in declaration order.
inline std::vector<std::pair<std::string, int>> EnumValues(const pb::EnumDescriptor* e) {
  std::vector<std::pair<std::string, int>> values;
  for (int i = 0; i < e->value_count(); ++i) {
    values.emplace_back(e->value(i)->name(), e->value(i)->number());
  }
  return values;
}

enum class Streaming { kUnary, kClient, kServer, kBidi };

// One gRPC method as the schema states it.
struct Method {
  std::string path;    // "/" package "." service "/" method
  std::string input;   // full name of the request type
  std::string output;  // full name of the response type
  Streaming streaming;

  friend bool operator==(const Method&, const Method&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Method& m) {
    static constexpr const char* kNames[] = {"unary", "client streaming", "server streaming", "bidirectional"};
    return os << m.path << " (" << m.input << " -> " << m.output << ", " << kNames[static_cast<int>(m.streaming)]
              << ")";
  }
};

// A service descriptor of the generated pool, by full name (the generated
// service class gives it: marmalade::v1::TelemetryGateway::service_full_name()).
inline const pb::ServiceDescriptor* ServiceByName(const char* full_name) {
  return pb::DescriptorPool::generated_pool()->FindServiceByName(full_name);
}

// The methods of a service read from its descriptor, in declaration order.
inline std::vector<Method> Methods(const pb::ServiceDescriptor* service) {
  std::vector<Method> methods;
  EXPECT_NE(service, nullptr);
  if (service == nullptr) {
    return methods;
  }
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    Streaming streaming = Streaming::kUnary;
    if (m->client_streaming() && m->server_streaming()) {
      streaming = Streaming::kBidi;
    } else if (m->client_streaming()) {
      streaming = Streaming::kClient;
    } else if (m->server_streaming()) {
      streaming = Streaming::kServer;
    }
    methods.push_back({"/" + service->full_name() + "/" + m->name(), m->input_type()->full_name(),
                       m->output_type()->full_name(), streaming});
  }
  return methods;
}

}  // namespace tarvo::protoshelf::schema_test
