/*
 * Builds LogEntry values from log events and converts them to and from JSON. A hook runs while its
 * line is still an unclosed JSON object, so CreateLogEntry closes a copy of that text and parses
 * it with a builder that keeps partial results. It then moves the timestamp out of the decoded
 * fields into the entry and drops the level, which comes from the severity argument.
 */
#include "corelib/logging/log_entry.h"

#include <string>
#include <utility>
#include <vector>

#include "corelib/logging/internal.h"

namespace tarvo::logging {
namespace {

using nlohmann::json;

// Builds a JSON value from parser events and keeps what it has built when the
// parser stops at an error, so that the fields before a fault survive.
class KeepingBuilder final : public nlohmann::json_sax<json> {
 public:
  // Mutable, so that the caller can move the finished fields out.
  json& result() { return root_; }
  const std::string& error() const { return error_; }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& /*text*/) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  // The empty object is put in its place first and filled there, so root_ holds everything read so
  // far whenever parsing stops.
  bool start_object(std::size_t /*size*/) override {
    open_.push_back(place(json::object()));
    return true;
  }
  // One pending key is enough for nested objects. In {"a":{"b":1}}, "a" is used when the inner
  // object is placed, before "b" overwrites it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) override {
    open_.push_back(place(json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  // Returning false ends the parse; root_ is left as it was.
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  // Stores v where the parser is: the root, the pending key of the innermost
  // object (a repeated key keeps its last value) or the end of the innermost
  // array. The pointer stays valid while the value is the innermost open one.
  json* place(json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *open_.back();
    if (top.is_object()) {
      // operator[] adds the key if it is absent. Growing a container can't move an open child:
      // object members live in map nodes, and an array gets no new element until its last one is
      // closed.
      json& slot = top[key_];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  json root_;
  // The path from the root to the innermost open container, innermost last; the pointers refer
  // into root_.
  std::vector<json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

void to_json(json& j, const LogEntry& entry) {
  j = json{{"time", entry.time}, {"level", entry.level}, {"message", entry.message}, {"fields", entry.fields}};
}

// A "fields" member that isn't an object counts as missing. value() falls back only for absent
// keys: a "time" of another type, or a j that isn't an object, throws. Clearing first keeps a
// reused entry from holding old fields.
void from_json(const json& j, LogEntry& entry) {
  entry.time = j.value("time", "");
  entry.level = j.value("level", "");
  entry.message = j.value("message", "");
  entry.fields.clear();
  if (const auto it = j.find("fields"); it != j.end() && it->is_object()) {
    entry.fields = it->get<json::object_t>();
  }
}

LogEntry CreateLogEntryWithFields(Severity severity, std::chrono::system_clock::time_point time,
                                  std::string_view message, json::object_t fields) {
  LogEntry entry;
  entry.time = FormatTimestamp(time);
  entry.level = std::string(internal::SeverityName(severity));
  entry.message = std::string(message);
  entry.fields = std::move(fields);
  return entry;
}

LogEntry CreateLogEntry(const Event& event, Severity severity, std::chrono::system_clock::time_point time,
                        std::string_view message) {
  if (!event.has_field_text()) {
    json::object_t fields;
    fields[std::string(kErrorFieldName)] = "fields unavailable";
    return CreateLogEntryWithFields(severity, time, message, std::move(fields));
  }
  LogEntry entry;
  const std::string_view text = event.field_text();
  if (text.starts_with('{')) {
    // Logger::write calls hooks before it adds the message and the final brace, so {"a":1 arrives
    // here and {"a":1} is parsed.
    std::string closed(text);
    closed.push_back('}');
    KeepingBuilder builder;
    const bool ok = json::sax_parse(closed, &builder);
    if (builder.result().is_object()) {
      entry.fields = std::move(builder.result().get_ref<json::object_t&>());
    }
    // For {"a":1,"b":x the builder has stored a but no b, since a slot is made only when its value
    // arrives. The error text replaces any decoded field of the same name.
    if (!ok) {
      entry.fields[std::string(kErrorFieldName)] = builder.error();
    }
  }
  entry.level = std::string(internal::SeverityName(severity));
  entry.message = std::string(message);
  // Logger::write adds the timestamp before it runs the hooks, so the entry shows the line's own
  // time and not a second clock reading. A "time" that isn't text stays among the fields.
  if (const auto it = entry.fields.find(std::string(kTimestampFieldName));
      it != entry.fields.end() && it->second.is_string()) {
    entry.time = it->second.get<std::string>();
    entry.fields.erase(it);
  } else {
    entry.time = FormatTimestamp(time);
  }
  // This also removes a caller's field named "level", which Logger::write puts in place of the
  // line's own.
  entry.fields.erase(std::string(kLevelFieldName));
  return entry;
}

}  // namespace tarvo::logging
