// The recipes built into the program: every file of the folder "recipes"
// beside this header, embedded at build time as "recipes/<file name>".
#pragma once

#include <string_view>
#include <vector>

namespace tarvo::kinds::provisioner::embedded {

struct Recipe {
  std::string_view name;
  std::string_view content;
};

// Every embedded recipe, sorted by name.
const std::vector<Recipe>& Recipes();

}  // namespace tarvo::kinds::provisioner::embedded
