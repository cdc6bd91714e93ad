// The topics of a kind that defines each as it first carries a message (a
// receiver's frames, a vehicle's messages, a broker's topics), with the
// document the kind makes for it then. Later messages on a defined topic
// cost one look-up; the document is made once.
//
//   integration::FirstUseTopics topics_{face_};
//   auto defined = topics_.Define(name, [&] { return MessageDocument(name); });
//   if (!defined) { log.error("failed to generate message schema", ...); return; }
//   if (*defined) { log.info("found new topic", ...); }
//   topics_.Clear();  // when the run stops: every topic taken back
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/integration/face.h"

namespace tarvo::integration {

class FirstUseTopics {
 public:
  // The face outlives the set.
  explicit FirstUseTopics(Face& face) : face_(face) {}
  FirstUseTopics(const FirstUseTopics&) = delete;
  FirstUseTopics& operator=(const FirstUseTopics&) = delete;

  using MakeDocument = std::function<Result<std::string>()>;

  // Defines the topic on the face with the whole document make gives, unless
  // the set has defined it already: true when it was defined now, false when
  // it was before (make is not called), make's failure when it fails (the
  // topic stays undefined, to be tried again with its next message).
  Result<bool> Define(const std::string& topic, const MakeDocument& make);
  // Whether the set holds the topic.
  bool Defined(std::string_view topic) const;
  // Takes every topic of the set back from the face and forgets them.
  void Clear();

 private:
  Face& face_;
  // Held while a topic is defined or taken back, so that a definition never
  // interleaves with a clearing.
  mutable core::Mutex mu_;
  std::set<std::string, std::less<>> defined_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::integration
