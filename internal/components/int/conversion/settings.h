// The settings of the "conversion" component: the parser deadline, the
// payload schemas by name and the conversion rules by id, read and checked
// in one pass whose first failure is the answer.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::kinds::conversion {

// The built-in payload schema, under kTransformSchemaName; "%[1]s" takes the
// topic's URI.
inline constexpr const char* kTransformSchemaName = "tarvo_3d_transform";
extern const char* const kTransformSchema;

inline constexpr std::chrono::milliseconds kDefaultParserTimeout{250};

// What a rule does with each message of its source.
enum class Handler { kCustom, kROS, kSpot, kStatic };

struct Rule {
  std::string id;
  Handler handler = Handler::kCustom;
  std::string preset;  // the preset's id; "custom" for a rule of its own
  std::string source;
  std::string prefix;
  bool enabled = true;
  bool fromPreset = false;
  std::string payloadSchemaName;
  nlohmann::json settings;  // the whole rule object
  std::string parser;       // custom rules: the JavaScript parser
};

struct Config {
  std::string name;  // the instance name; empty when not given
  std::chrono::nanoseconds parserTimeout = kDefaultParserTimeout;
  std::map<std::string, std::string> schemas;  // name -> schema template
};

// Reads the settings into config and rules in their order. The first failure
// ends the reading: what was stored before it stays (rules included).
Status ReadSettings(const nlohmann::json& settings, Config& config, std::map<std::string, Rule>& rules);

}  // namespace tarvo::kinds::conversion
