// The payload values of replayed MCAP messages. Each holds a copy of the
// recorded bytes (the reader reuses its buffer) and makes its JSON form only
// when the form is first asked for: JSON as recorded, ROS 1 through a
// transcoder built from the channel's schema, protobuf through descriptors
// built from the schema's file descriptor set. Transcoders and descriptors
// are built once per schema id and kept in the instance's caches, which the
// payloads share, so a payload may outlive the component that made it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/recording/mcap.h"
#include "internal/recording/ros1_json.h"

namespace tarvo::kinds::mcap {

class ProtobufType;

// The transcoders and message descriptors of one instance, by schema id.
class SchemaCaches {
 public:
  // The JSON form of a ROS 1 message of the schema.
  Result<std::string> Ros1Json(std::uint16_t schema_id, const std::string& package, const std::string& definition,
                               std::string_view data);
  // The proto3 JSON form of a protobuf message of the schema.
  Result<std::string> ProtobufJson(std::uint16_t schema_id, const std::string& name, const std::string& descriptor_set,
                                   std::string_view data);

 private:
  core::Mutex ros1_mu_;
  std::map<std::uint16_t, std::shared_ptr<const recording::Ros1Transcoder>> ros1_ TARVO_GUARDED_BY(ros1_mu_);
  core::Mutex protobuf_mu_;
  std::map<std::uint16_t, std::shared_ptr<ProtobufType>> protobuf_ TARVO_GUARDED_BY(protobuf_mu_);
};

// What the three payload values offer beyond their JSON form.
class RecordedMsg : public types::PayloadObject, public types::OrderedEncoder, public types::Marshaler {
 public:
  // The JSON form, made on first use.
  virtual Result<std::string> MarshalJSON() const = 0;
  // The stored bytes: the JSON text, or the serialised ROS 1 or protobuf message.
  types::Bytes EncodeRaw() const { return data_; }
  // Not supported: fails with "unimplemented".
  Status DecodeRaw(std::string_view bytes);

  Result<nlohmann::json> ToJSONValue() const override;
  Result<types::Bytes> EncodeOrderedJSON() const override { return MarshalJSON(); }
  Result<types::Bytes> EncodeOrderedCBOR() const override;
  Result<types::Bytes> MarshalRaw() const override { return data_; }

 protected:
  explicit RecordedMsg(std::string_view data) : data_(data) {}
  const std::string data_;
};

// A payload value for a message: the "json", "ros1" and "protobuf"
// encodings (ros1 and protobuf checked against their schema), or the error
// that drops it ("missing schema", "schema encoding doesn't match message
// encoding").
Result<std::shared_ptr<const RecordedMsg>> NewJSONMsg(const recording::McapMessage& m);
Result<std::shared_ptr<const RecordedMsg>> NewROS1Msg(const std::shared_ptr<SchemaCaches>& caches,
                                                      const recording::McapMessage& m);
Result<std::shared_ptr<const RecordedMsg>> NewProtobufMsg(const std::shared_ptr<SchemaCaches>& caches,
                                                          const recording::McapMessage& m);

}  // namespace tarvo::kinds::mcap
