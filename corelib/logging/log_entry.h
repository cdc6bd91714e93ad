// LogEntry: one captured log line, as the status, diagnostics and debugging
// collectors keep it and send it on.
//
// A collector builds entries from a hook, which reads the fields the logger
// has already encoded for the line instead of asking for them again:
//
//   auto log = logging::Root().with_hook(
//       [&](const logging::Event& e, logging::Severity s, std::string_view msg) {
//         collector.add(logging::CreateLogEntry(e, s, clock.now(), msg));
//       });
//
// Its JSON form is {"time": text, "level": text, "message": text, "fields": {...}}.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "corelib/logging/logging.h"

namespace tarvo::logging {

struct LogEntry {
  // The line's timestamp, in the format of FormatTimestamp.
  std::string time;
  // The severity's name: "trace", "debug", "info", "warn", "error", "fatal", "panic".
  std::string level;
  std::string message;
  // Every other field of the line. Never holds "level"; holds "time" only when
  // the line had no timestamp text.
  nlohmann::json::object_t fields;
};

// {"time", "level", "message", "fields"}.
void to_json(nlohmann::json& j, const LogEntry& entry);
// The inverse of to_json; missing members are left empty.
void from_json(const nlohmann::json& j, LogEntry& entry);

// The entry of a line being written, from the event a hook receives. The
// fields are decoded from the event's field text; a "time" text found there is
// the entry's time, otherwise time (the caller's now) is. When the text cannot
// be decoded, the fields decoded before the fault are kept and "err" holds the
// decoding error; an event without field text gives the fields
// {"err": "fields unavailable"}.
LogEntry CreateLogEntry(const Event& event, Severity severity, std::chrono::system_clock::time_point time,
                        std::string_view message);

// An entry made of these parts; the fields are taken as they are.
LogEntry CreateLogEntryWithFields(Severity severity, std::chrono::system_clock::time_point time,
                                  std::string_view message, nlohmann::json::object_t fields);

}  // namespace tarvo::logging
