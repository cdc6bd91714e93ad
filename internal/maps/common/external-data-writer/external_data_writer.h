// The hooks of layer nodes whose content lives in files beside the map
// rather than in the graph: the dynamic maps hand such a node a writer and a
// reader of the map's content-addressed snapshot files.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "corelib/core/error.h"

namespace tarvo::maps {

// Stores the stream's bytes as a file and returns the name under which it
// reads back.
using WriteExternalDataToDiskFunc = std::function<Result<std::string>(std::istream& data)>;
// Opens the file of the name for reading; the stream closes the file when it
// goes.
using ReadExternalDataFromDiskFunc = std::function<Result<std::unique_ptr<std::istream>>(const std::string& name)>;

class ExternalDataWriter {
 public:
  virtual ~ExternalDataWriter() = default;
  virtual void SetWriteExternalDataToDiskFunc(WriteExternalDataToDiskFunc write) = 0;
};

class ExternalDataReader {
 public:
  virtual ~ExternalDataReader() = default;
  virtual void SetReadExternalDataFromDiskFunc(ReadExternalDataFromDiskFunc read) = 0;
};

}  // namespace tarvo::maps
