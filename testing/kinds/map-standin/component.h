// The kind "map-standin" for tests, its instances named "map" by the tests'
// settings: a stand-in for the map component that offers "staticMaps/import"
// and "staticMaps/load" with the request and reply forms and the refusal
// texts of the real component.
//
// "staticMaps/import" {"filePath"} reads the file while the call lasts (the
// real component extracts the archive into its own folders) and answers
// {"hash"}: the lower-case hexadecimal SHA-256 of the file's bytes. An empty
// file stands for an archive without maps ("no maps found in archive").
// "staticMaps/load" {"sourceHash" or "sourceId", "dynamicMapId"} needs an
// imported hash and one of the dynamic maps the definition was made with.
// Every request and what the component made of it is kept in the shared
// record the test holds.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::map_standin {

inline constexpr const char* kKind = "map-standin";

struct Record {
  struct Load {
    std::string sourceHash;
    std::string dynamicMapId;
  };
  core::Mutex mu;
  // Every request payload of a service, in order.
  std::map<std::string, std::vector<std::string>> requests TARVO_GUARDED_BY(mu);
  // Imported file contents by hash.
  std::map<std::string, std::string> imported TARVO_GUARDED_BY(mu);
  // Successful loads, in order.
  std::vector<Load> loads TARVO_GUARDED_BY(mu);

  std::vector<std::string> Requests(const std::string& service) {
    const core::MutexLock lock(mu);
    auto it = requests.find(service);
    return it == requests.end() ? std::vector<std::string>{} : it->second;
  }
  std::map<std::string, std::string> Imported() {
    const core::MutexLock lock(mu);
    return imported;
  }
  std::vector<Load> Loads() {
    const core::MutexLock lock(mu);
    return loads;
  }
};

// The kind; its instances know the dynamic maps given and share the record.
factory::DefinitionPtr Definition(std::set<std::string> dynamic_maps, std::shared_ptr<Record> record);

}  // namespace tarvo::kinds::map_standin
