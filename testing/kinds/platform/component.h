// The kind "platform" for tests: a stand-in for the component that answers
// "flow/createFromFolder" {"name", "flowId", "description", "path", "type",
// "templateType"}. While the call lasts it reads the folder the request
// names (the names of its entries and the text of its "manifest.json") and
// keeps both with the request in the record the test holds. With a refusal
// set in the record it fails every call with that text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::platform {

inline constexpr const char* kKind = "platform";

struct Record {
  struct Request {
    std::string payload;
    std::vector<std::string> entries;  // of the named folder, sorted
    std::string manifest;              // its "manifest.json"
  };
  core::Mutex mu;
  std::vector<Request> requests TARVO_GUARDED_BY(mu);
  std::string refuse TARVO_GUARDED_BY(mu);

  std::vector<Request> Requests() {
    const core::MutexLock lock(mu);
    return requests;
  }
  void Refuse(std::string text) {
    const core::MutexLock lock(mu);
    refuse = std::move(text);
  }
};

factory::DefinitionPtr Definition(std::shared_ptr<Record> record);

}  // namespace tarvo::kinds::platform
