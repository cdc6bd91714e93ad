// Files that carry where the robot was when they were made.
//
// Files the agent writes for operators and robots get extended attributes
// (in the agent's "user.bm." namespace) with the robot's position and
// orientation in the map's fixed frame and a timestamp:
//
//   "timestamp"            agent-clock nanoseconds since the Unix epoch, set
//                          once and never changed
//   "frame-id"             the frame the position is given in
//   "x", "y", "z"          the translation
//   "qx", "qy", "qz", "qw" the rotation
//
// The position comes from the map component's position service
// ("/map/position/get"). A file is written, or moved into place, under a
// hidden name (a "." before its base name) and shown under its target name
// only once its attributes are set. A missing position is not a failure
// unless the write requires one: the file then carries its timestamp and
// extra attributes only, and a later write can add the position.
#pragma once

#include <sys/types.h>

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::types {
class Caller;
}  // namespace tarvo::types

namespace tarvo::geolocate {

// The settings of one write.
struct geolocatedFileWriter {
  // Replace the position attributes of a file that has all of them already.
  bool overwrite = false;
  // Permissions of a created file.
  mode_t filePermissions = 0644;
  // Fail when the position cannot be obtained.
  bool isStrictPositionRequired = false;
  // Calls the position service; when unset, the standard caller made from the
  // operation's context (types::NewCaller).
  std::shared_ptr<types::Caller> serviceCaller;
};

using Option = std::function<void(geolocatedFileWriter&)>;

// Permissions of a created file; 0 means the default 0644.
Option WithFilePermissions(mode_t mode);
Option WithOverwrite(bool overwrite);
Option WithStrictPositionRequired(bool required);
Option WithServiceCaller(std::shared_ptr<types::Caller> caller);

using Attributes = std::map<std::string, std::string>;

// Writes the content to a new file at path, with the extra attributes and the
// position attributes. The file is created under its hidden name (path itself
// when its base name begins with "."), which must not exist yet, and renamed
// to path (replacing a file there) once the attributes are set; when they
// cannot be set, the hidden file is removed again.
Status WriteFile(const Context& ctx, const std::string& path, std::istream& content, const Attributes& attributes,
                 const std::vector<Option>& options = {});

// Moves source to the hidden name of target (between file systems too), sets
// the extra and the position attributes and renames it to target. When the
// attributes cannot be set the file is moved back to source.
Status RenameFile(const Context& ctx, const std::string& source, const std::string& target,
                  const Attributes& attributes, const std::vector<Option>& options = {});

// Gives an existing file the position attributes in place: the timestamp when
// it has none, then the position unless the file has one already (or
// overwrite is set).
Status WritePositionAttributes(const Context& ctx, const std::string& path, const std::vector<Option>& options = {});

namespace internal {
// A number as the attributes hold it: plain decimal, no exponent, the fewest
// digits that read back to the same double ("1.5", "0.0000001"); "NaN",
// "+Inf" and "-Inf".
std::string FormatAttributeNumber(double v);
}  // namespace internal

}  // namespace tarvo::geolocate
