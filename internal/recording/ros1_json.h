// The ROS 1 message to JSON transcoder: built once from a package name and a
// full definition text (the type's own fields, then a line of "=" and a
// "MSG: pkg/Type" section for each message it uses, as bags and MCAP
// schemas carry them), it turns serialised messages of that type into JSON:
//
//   auto t = *Ros1Transcoder::Build("geometry_msgs", twist_definition);
//   std::string json;
//   Status s = t->Transcode(bytes, json);   // {"linear":{"x":1,...},...}
//
// The JSON form: fields in definition order; uint8 arrays as one base64
// string, byte and char arrays as numbers from 0 to 255; floats in their
// shortest form at their width, "NaN", "Infinity" and "-Infinity" as
// strings; time and duration as one number of seconds with nine decimals;
// strings escaped (quote, backslash, control characters; bytes that are not
// UTF-8 as U+FFFD).
//
// A built transcoder never changes, so any number of threads may use it at
// once. A definition that refers to an unknown type, to itself through any
// chain of sections, or nests deeper than msgdefs::kMaxNestingDepth fails
// the build; bytes that do not match the definition fail Transcode, with the
// work they cause bounded by their own size.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "roswire/msgdefs/spec.h"

namespace tarvo::recording {

class Ros1Transcoder {
 public:
  static Result<std::shared_ptr<const Ros1Transcoder>> Build(std::string_view package, std::string_view definition);

  // Appends the JSON form of one serialised message to out.
  Status Transcode(std::string_view bytes, std::string& out) const;

  struct Type;

 private:
  // The resolved types, the message's own first; every message field refers
  // to another entry by index.
  std::vector<Type> types_;
};

}  // namespace tarvo::recording
