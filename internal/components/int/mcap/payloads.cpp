/*
 * Turns recorded MCAP messages into payload values that are converted only on demand. The three
 * New functions at the end check the schema where one is needed and copy out what a later
 * conversion will use. MarshalJSON then goes through the shared SchemaCaches, which build a
 * transcoder or protobuf descriptors the first time a schema id is met. Ordered CBOR is derived
 * from that JSON, so a schema or message that does not decode fails when a form is asked for, not
 * when the payload is created.
 */
#include "internal/components/int/mcap/payloads.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::kinds::mcap {

namespace pb = google::protobuf;

// The descriptors of one protobuf schema: a database over its file
// descriptor set (so the files may come in any order), the pool built from
// it, the message's descriptor and the factory of its dynamic messages.
class ProtobufType {
 public:
  // Members are destroyed in reverse order, so each is declared after what it points into: the
  // factory uses the pool, and the pool reads the database. The descriptor belongs to the pool and
  // is not freed separately.
  pb::SimpleDescriptorDatabase database;
  std::unique_ptr<pb::DescriptorPool> pool;
  const pb::Descriptor* descriptor = nullptr;
  std::unique_ptr<pb::DynamicMessageFactory> factory;
};

namespace {

// Checks the whole schema before the caller can cache it: the set must parse, repeated files must
// agree, every file must build and the named message must exist.
Result<std::shared_ptr<ProtobufType>> BuildProtobufType(const std::string& name, const std::string& descriptor_set) {
  pb::FileDescriptorSet set;
  if (!set.ParseFromString(descriptor_set)) {
    return Fail(Error("failed to marshal; couldn't build protobuf message descriptor",
                      Error("the schema data is not a file descriptor set")));
  }
  auto type = std::make_shared<ProtobufType>();
  // Serialised files by name, to tell repeats from conflicts. With a.proto, b.proto and an
  // identical a.proto, the third is skipped, since the database would refuse a name it already
  // holds.
  std::map<std::string, std::string> added;
  for (const pb::FileDescriptorProto& file : set.file()) {
    // A file given twice the same way is one file; differently, a conflict.
    const std::string bytes = file.SerializeAsString();
    if (auto [at, fresh] = added.emplace(file.name(), bytes); !fresh) {
      if (at->second == bytes) {
        continue;
      }
      return Fail(Error("failed to marshal; couldn't build protobuf file descriptors",
                        Error("file " + file.name() + " is given twice, differently")));
    }
    if (!type->database.Add(file)) {
      return Fail(Error("failed to marshal; couldn't build protobuf file descriptors",
                        Error("file " + file.name() + " cannot be added")));
    }
  }
  type->pool = std::make_unique<pb::DescriptorPool>(&type->database);
  // A pool over a database builds files lazily, so looking each one up forces the build. Otherwise
  // a broken file that the message does not depend on would go unnoticed.
  for (const pb::FileDescriptorProto& file : set.file()) {
    if (type->pool->FindFileByName(file.name()) == nullptr) {
      return Fail(Error("failed to marshal; couldn't build protobuf file descriptors",
                        Error("file " + file.name() + " does not build")));
    }
  }
  type->descriptor = type->pool->FindMessageTypeByName(name);
  if (type->descriptor == nullptr) {
    return Fail(Error("failed to marshal; couldn't look up protobuf message descriptor",
                      Error("no message type " + name)));
  }
  type->factory = std::make_unique<pb::DynamicMessageFactory>(type->pool.get());
  return type;
}

// "std_msgs/String" gives "std_msgs"; a name without a slash comes back whole, because find
// returns npos.
std::string PackageOf(const std::string& schema_name) { return schema_name.substr(0, schema_name.find('/')); }

class JsonMsg final : public RecordedMsg {
 public:
  explicit JsonMsg(std::string_view data) : RecordedMsg(data) {}
  Result<std::string> MarshalJSON() const override { return data_; }
};

// Copies the schema text as well as the bytes, because the transcoder may be built long after the
// reader has moved on.
class Ros1Msg final : public RecordedMsg {
 public:
  Ros1Msg(std::shared_ptr<SchemaCaches> caches, const recording::McapSchema& schema, std::uint16_t schema_id,
          std::string_view data)
      : RecordedMsg(data),
        caches_(std::move(caches)),
        package_(PackageOf(schema.name)),
        definition_(schema.data),
        schema_id_(schema_id) {}
  Result<std::string> MarshalJSON() const override {
    return caches_->Ros1Json(schema_id_, package_, definition_, data_);
  }

 private:
  const std::shared_ptr<SchemaCaches> caches_;
  const std::string package_;
  const std::string definition_;
  const std::uint16_t schema_id_;
};

class ProtobufMsg final : public RecordedMsg {
 public:
  ProtobufMsg(std::shared_ptr<SchemaCaches> caches, const recording::McapSchema& schema, std::uint16_t schema_id,
              std::string_view data)
      : RecordedMsg(data),
        caches_(std::move(caches)),
        name_(schema.name),
        descriptor_set_(schema.data),
        schema_id_(schema_id) {}
  Result<std::string> MarshalJSON() const override {
    return caches_->ProtobufJson(schema_id_, name_, descriptor_set_, data_);
  }

 private:
  const std::shared_ptr<SchemaCaches> caches_;
  const std::string name_;
  const std::string descriptor_set_;
  const std::uint16_t schema_id_;
};

// Passing this check also guarantees a non-null schema, which the callers then dereference.
Status CheckSchema(const recording::McapMessage& m, std::string_view encoding) {
  if (m.schema == nullptr || m.schema->encoding.empty()) {
    return Fail("missing schema");
  }
  if (m.schema->encoding != encoding) {
    return Fail("schema encoding doesn't match message encoding");
  }
  return Ok();
}

}  // namespace

// The schema id alone is the cache key: package and definition matter only until a build succeeds,
// so one id must mean one schema for the life of the caches. A failed build is not stored, and the
// next message with that id tries again.
Result<std::string> SchemaCaches::Ros1Json(std::uint16_t schema_id, const std::string& package,
                                           const std::string& definition, std::string_view data) {
  // A transcoder needs no lock to be used; the lock covers the cache only.
  std::shared_ptr<const recording::Ros1Transcoder> transcoder;
  {
    const core::MutexLock lock(ros1_mu_);
    auto found = ros1_.find(schema_id);
    if (found == ros1_.end()) {
      auto built = recording::Ros1Transcoder::Build(package, definition);
      if (!built) {
        return Fail(Error("failed to marshal; couldn't build JSON transcoder", std::move(built.error())));
      }
      found = ros1_.emplace(schema_id, std::move(*built)).first;
    }
    transcoder = found->second;
  }
  std::string out;
  if (Status s = transcoder->Transcode(data, out); !s) {
    return Fail(Error("failed to marshal; couldn't transcode", std::move(s.error())));
  }
  return out;
}

Result<std::string> SchemaCaches::ProtobufJson(std::uint16_t schema_id, const std::string& name,
                                               const std::string& descriptor_set, std::string_view data) {
  // Declared before the message so that it is destroyed after it: a dynamic message depends on its
  // factory and pool, which this pointer keeps alive once the lock is released.
  std::shared_ptr<ProtobufType> type;
  {
    const core::MutexLock lock(protobuf_mu_);
    auto found = protobuf_.find(schema_id);
    if (found == protobuf_.end()) {
      auto built = BuildProtobufType(name, descriptor_set);
      if (!built) {
        return Fail(std::move(built.error()));
      }
      found = protobuf_.emplace(schema_id, std::move(*built)).first;
    }
    type = found->second;
  }
  // The pool and the factory are safe for use from several threads at once.
  std::unique_ptr<pb::Message> message(type->factory->GetPrototype(type->descriptor)->New());
  if (!message->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(Error("failed to marshal; failed to parse protobuf message", Error("the bytes do not parse")));
  }
  std::string out;
  const auto status = pb::util::MessageToJsonString(*message, &out, pb::util::JsonPrintOptions());
  if (!status.ok()) {
    return Fail(Error("failed to marshal; failed to marshal parsed message", Error(std::string(status.message()))));
  }
  return out;
}

Status RecordedMsg::DecodeRaw(std::string_view) { return Fail("unimplemented"); }

// Converts and parses anew on each call, since MarshalJSON keeps no result.
Result<nlohmann::json> RecordedMsg::ToJSONValue() const {
  Result<std::string> text = MarshalJSON();
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return canonical_json::Parse(*text);
}

Result<types::Bytes> RecordedMsg::EncodeOrderedCBOR() const {
  Result<nlohmann::json> value = ToJSONValue();
  if (!value) {
    return Fail(std::move(value.error()));
  }
  const std::vector<std::uint8_t> cbor = nlohmann::json::to_cbor(*value);
  return types::Bytes(cbor.begin(), cbor.end());
}

// Makes no check of the text; it is first parsed in ToJSONValue.
Result<std::shared_ptr<const RecordedMsg>> NewJSONMsg(const recording::McapMessage& m) {
  return std::make_shared<const JsonMsg>(m.data);
}

Result<std::shared_ptr<const RecordedMsg>> NewROS1Msg(const std::shared_ptr<SchemaCaches>& caches,
                                                      const recording::McapMessage& m) {
  if (Status s = CheckSchema(m, "ros1msg"); !s) {
    return Fail(std::move(s.error()));
  }
  // The id comes from the channel, which must not be null here.
  return std::make_shared<const Ros1Msg>(caches, *m.schema, m.channel->schema_id, m.data);
}

Result<std::shared_ptr<const RecordedMsg>> NewProtobufMsg(const std::shared_ptr<SchemaCaches>& caches,
                                                          const recording::McapMessage& m) {
  if (Status s = CheckSchema(m, "protobuf"); !s) {
    return Fail(std::move(s.error()));
  }
  return std::make_shared<const ProtobufMsg>(caches, *m.schema, m.channel->schema_id, m.data);
}

}  // namespace tarvo::kinds::mcap
