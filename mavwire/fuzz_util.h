// The fuzz targets' dialect: the embedded common message set, read once
// through a temporary file as the component reads it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "corelib/core/fatal.h"
#include "mavwire/commands/dialgen/libgen/libgen.h"
#include "mavwire/definitions/definitions.h"
#include "mavwire/dialect.h"

namespace tarvo::mavwire::fuzzutil {

inline std::shared_ptr<const DialectRT> CommonDialect() {
  std::string dir = "/tmp/tarvo-mavwire-fuzz-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    core::Fatal("cannot make a temporary directory");
  }
  const std::string path = dir + "/common.xml";
  {
    std::ofstream out(path, std::ios::binary);
    out << CommonDefinitions();
  }
  auto defs = libgen::XMLToFields(path, {});
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  if (!defs) {
    core::Fatal("cannot read the common set: " + defs.error().what());
  }
  auto d = NewDialectRT(static_cast<std::uint64_t>(defs->version), std::move(defs->definitions));
  if (!d) {
    core::Fatal("cannot build the common dialect: " + d.error().what());
  }
  return *d;
}

}  // namespace tarvo::mavwire::fuzzutil
