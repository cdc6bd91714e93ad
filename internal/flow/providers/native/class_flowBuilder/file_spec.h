// A file that a flow builder compiles into a flow folder: its name in the
// folder, its provider and runtime options in the manifest, and how it is
// written there.
#pragma once

#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::providers::native::classflowbuilder {

// One runtime option of a manifest resource.
using FileSpecOption = types::ValueMap;

class FileSpec {
 public:
  virtual ~FileSpec() = default;
  virtual std::string Filename() = 0;
  virtual std::vector<FileSpecOption> Options() = 0;
  virtual std::string Provider() = 0;
  // Writes the file into folder; a long copy ends when ctx does.
  virtual Status Save(const Context& ctx, const std::string& folder) = 0;
};

// Names come from script code and are joined to the folder being
// compiled: an absolute name or a ".." element would write outside it.
// Sub-folders (which must exist) stay allowed.
Status CheckNameInsideFolder(const std::string& name);

// The folder joined with the name, with one "/" between them.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace tarvo::flow::providers::native::classflowbuilder
