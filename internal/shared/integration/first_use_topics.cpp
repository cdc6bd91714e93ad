/*
 * Keeps a record of the topics put on the face, so that a repeated topic costs one look-up and
 * Clear can take back exactly what was defined, with one mutex around each operation.
 */
#include "internal/shared/integration/first_use_topics.h"

#include <utility>

namespace tarvo::integration {

Result<bool> FirstUseTopics::Define(const std::string& topic, const MakeDocument& make) {
  const core::MutexLock lock(mu_);
  if (defined_.contains(topic)) {
    return false;
  }
  auto document = make();
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  face_.DefineTelemetryDocument(topic, *document);
  // Recorded only after the face call, so a failed make leaves no entry.
  defined_.insert(topic);
  return true;
}

bool FirstUseTopics::Defined(std::string_view topic) const {
  const core::MutexLock lock(mu_);
  return defined_.contains(topic);
}

void FirstUseTopics::Clear() {
  const core::MutexLock lock(mu_);
  for (const std::string& topic : defined_) {
    face_.RemoveTelemetry(topic);
  }
  defined_.clear();
}

}  // namespace tarvo::integration
