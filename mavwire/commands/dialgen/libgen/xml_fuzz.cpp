// Fuzz target: XMLToFields over an arbitrary main file that may include one
// other file. The input is split at the first 0 byte: the main file before
// it, the included file ("inc.xml") after it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "corelib/core/fatal.h"
#include "mavwire/commands/dialgen/libgen/libgen.h"

namespace {

void RemoveDir();

// A directory of the run's own, removed when the run ends.
const std::string& Dir() {
  static const std::string dir = [] {
    std::string d = "/tmp/tarvo-xml-fuzz-XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) {
      tarvo::core::Fatal("cannot make a temporary directory");
    }
    return d;
  }();
  static const bool cleanup = std::atexit(RemoveDir) == 0;
  (void)cleanup;
  return dir;
}

void RemoveDir() {
  ::unlink((Dir() + "/main.xml").c_str());
  ::unlink((Dir() + "/inc.xml").c_str());
  ::rmdir(Dir().c_str());
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  Write(Dir() + "/main.xml", input.substr(0, split));
  Write(Dir() + "/inc.xml", split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
  auto got = tarvo::libgen::XMLToFields(Dir() + "/main.xml", {Dir()});
  if (got) {
    for (const auto& def : got->definitions) {
      for (const auto& m : def.Messages) {
        for (const auto& f : m.Fields) {
          if (f.ArrayLength < 0 || f.ArrayLength > 255 || f.Type.empty()) {
            tarvo::core::Fatal("a field outside the MAVLink data model");
          }
        }
      }
    }
  }
  return 0;
}
