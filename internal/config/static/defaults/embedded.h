// The built-in file set: the documents embedded into the program at build
// time, each under its name ("defaults/agent-stable.json").
#pragma once

#include <string_view>
#include <vector>

namespace tarvo::config::static_config::embedded {

struct Document {
  std::string_view name;
  std::string_view content;
};

// Every embedded document, sorted by name.
const std::vector<Document>& Documents();

}  // namespace tarvo::config::static_config::embedded
