// The MAVLink XML definition reader: a message-definition file and every file
// it includes, turned into plain records (one OutDefinition per file) and the
// protocol version. The run-time dialect is built from these records.
//
// Only the subset the dialect needs is read (version, dialect, include,
// enums and their entries, messages and their fields with the extensions
// marker); every other element and attribute is ignored, and the root
// element's name is not checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::libgen {

struct OutEnumValue {
  std::string Value;  // as written
  std::string Name;
  std::string Description;  // line feeds removed
};

struct OutEnum {
  std::string Name;
  std::string Description;
  std::vector<OutEnumValue> Values;
};

struct OutField {
  std::string Description;  // the element's raw inner markup, line feeds removed
  std::string Name;         // dialectNameToCamel of OriginalName
  std::string OriginalName;
  std::string Type;  // a name of dialectTypeToField ("uint8", "float32", "string", ...)
  bool IsEnum = false;
  int Index = 0;  // position among all fields of the message in document order
  bool IsExtension = false;
  int ArrayLength = 0;  // 0 for a field that is not an array
};

struct OutMessage {
  std::string Name;  // dialectNameToCamel of OriginalName
  std::string OriginalName;
  std::string Description;
  std::int64_t Id = 0;
  std::vector<OutField> Fields;  // document order (the dialect re-orders it)
};

struct OutDefinition {
  std::string Name;  // the file's name, extension included
  std::vector<OutEnum> Enums;
  std::vector<OutMessage> Messages;
};

// What XMLToFields read: every file once, each after the files it includes,
// the main file last.
struct Definitions {
  std::vector<OutDefinition> definitions;
  std::int64_t version = 0;
};

// Reads the main definition file and, recursively, its includes, which are
// looked up in include_dirs in order (never beside the including file). Any
// failure ends the whole read.
Result<Definitions> XMLToFields(const std::string& path, const std::vector<std::string>& include_dirs);

// GPS_RAW_INT -> GpsRawInt, GPS2_RAW -> Gps2Raw, target_system -> TargetSystem.
std::string dialectNameToCamel(std::string_view name);

// The field type name of a MAVLink base type ("uint16_t" -> "uint16",
// "char" -> "string"), or empty for a type outside the table.
std::string_view dialectTypeToField(std::string_view mavlink_type);

}  // namespace tarvo::libgen
