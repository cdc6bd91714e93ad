/*
 * Attaches a timestamp, caller-chosen attributes and the robot's position to files as extended
 * attributes. Each call folds its options into one settings struct. WriteFile creates a hidden
 * working file and RenameFile moves an existing file to such a name; both then run the same
 * attribute step, which sets the extra attributes, then the timestamp and position, and reveals
 * the file last. WritePositionAttributes enters at the position step and works on the file in
 * place. When the attribute step fails, WriteFile removes the working file and RenameFile tries to
 * move it back to its source.
 */
#include "internal/shared/geolocate/geolocate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "corelib-shared/files/files.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/float_text.h"
#include "corelib/transform/transform.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::geolocate {
namespace {

// Equals the default of filePermissions in the settings struct. The two must change together, or
// passing mode 0 would give other permissions than passing no option.
constexpr mode_t kDefaultFilePermissions = 0644;
constexpr std::string_view kPositionAddress = "/map/position/get";
constexpr std::string_view kTimestampKey = "timestamp";
// The keys a positioned file has, in the order they are written.
constexpr std::array<std::string_view, 8> kPositionKeys = {"frame-id", "x", "y", "z", "qx", "qy", "qz", "qw"};

// Options run in list order on a default-constructed struct, so a later one wins:
// WithOverwrite(true) followed by WithOverwrite(false) leaves overwrite off.
geolocatedFileWriter Settings(const std::vector<Option>& options) {
  geolocatedFileWriter w;
  for (const auto& option : options) {
    option(w);
  }
  return w;
}

// The robot's current position from the map component's position service.
Result<transform::Transform> CurrentPosition(const Context& ctx, const geolocatedFileWriter& w) {
  auto endpoint = types::NewTarvoURIBuilder()->FromLocal(kPositionAddress);
  if (!endpoint) {
    return Fail(endpoint.error(), "error building get position uri");
  }
  // Without a caller of its own the write uses the standard caller of the
  // operation's context, which routes through the context's registry.
  const auto caller = w.serviceCaller ? w.serviceCaller : types::NewCaller(ctx);
  auto tx_id = randomid::NewUUID();
  if (!tx_id) {
    return Fail(tx_id.error(), "error calling get position service");
  }
  auto request = std::make_shared<types::DefaultCallableRequest>(
      std::make_shared<types::TarvoURI>(std::move(*endpoint)), std::string(), std::move(*tx_id),
      std::map<std::string, std::string>{}, time::Now());
  auto response = caller->CallAndHandleResponses(ctx, request);
  if (!response) {
    return Fail(response.error(), "error calling get position service");
  }
  auto position = transform::TransformFromJSON(response->Payload);
  if (!position) {
    return Fail(position.error(), "error unmarshalling get position response");
  }
  // A geodetic answer (latitude, longitude, ...) reads as a record without
  // rotation and translation: it is no position in the fixed frame.
  if (!position->Translation || !position->Rotation) {
    return Fail("position has no translation or rotation");
  }
  // The dereferenced result is not a local variable, so without std::move the return would copy
  // the transform.
  return std::move(*position);
}

// The predicate turns a reserved key into an error, so an extra attribute such as modified_time
// fails the write. An empty value removes the attribute rather than storing an empty one.
Status SetAttribute(const std::string& path, std::string_view key, std::string_view value) {
  return files::ExtendedAttributeSet(path, key, value, filehelpers::IsFileAttributeReserved);
}

Status WritePosition(const Context& ctx, const std::string& path, const geolocatedFileWriter& w) {
  // Runs before both early returns below, so a file gets its timestamp even when it is already
  // positioned or no position can be had. A failed read counts as "no timestamp"; for a missing
  // file the set that follows then reports the error.
  if (!files::ExtendedAttributeGet(path, kTimestampKey)) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch());
    if (auto s = SetAttribute(path, kTimestampKey, std::to_string(now.count())); !s) {
      return Fail(Error(fmt::format("error setting timestamp attribute; path: {}", path), s.error()),
                  "error setting timestamp file attribute");
    }
  }

  if (!w.overwrite) {
    const files::ExtendedAttributes existing = files::ExtendedAttributeList(path);
    // One missing or empty key is enough to clear this. A file with seven of the eight keys
    // therefore gets a fresh lookup and all eight are written again, while a complete one returns
    // before the service is called.
    bool positioned = true;
    for (std::string_view key : kPositionKeys) {
      auto it = existing.values.find(std::string(key));
      positioned = positioned && it != existing.values.end() && !it->second.empty();
    }
    if (positioned) {
      return Ok();
    }
  }

  auto position = CurrentPosition(ctx, w);
  if (!position) {
    if (w.isStrictPositionRequired) {
      return Fail(position.error(), "error getting current position");
    }
    return Ok();
  }

  // Both dereferences rely on CurrentPosition having rejected a transform without translation or
  // rotation.
  const transform::Vector3& t = *position->Translation;
  const transform::Quaternion& q = *position->Rotation;
  // Must stay in the order of kPositionKeys: the loop below pairs keys and values by index alone,
  // so values[0] goes to "frame-id" and values[7] to "qw".
  const std::array<std::string, 8> values = {
      position->ParentId,
      internal::FormatAttributeNumber(t.X),
      internal::FormatAttributeNumber(t.Y),
      internal::FormatAttributeNumber(t.Z),
      internal::FormatAttributeNumber(q.X),
      internal::FormatAttributeNumber(q.Y),
      internal::FormatAttributeNumber(q.Z),
      internal::FormatAttributeNumber(q.W),
  };
  for (std::size_t i = 0; i < kPositionKeys.size(); ++i) {
    if (auto s = SetAttribute(path, kPositionKeys[i], values[i]); !s) {
      return Fail(Error(fmt::format("error setting {} attribute", kPositionKeys[i]), s.error()),
                  "error setting position file attributes");
    }
  }
  return Ok();
}

// Sets the extra and the position attributes on the working file, then shows
// it under its target name unless the target is hidden itself.
Status ApplyAttributes(const Context& ctx, const std::string& working, bool target_hidden,
                       const Attributes& attributes, const geolocatedFileWriter& w) {
  // Extras go first, so a refused key ends the operation before the position service is asked.
  for (const auto& [key, value] : attributes) {
    if (auto s = SetAttribute(working, key, value); !s) {
      return Fail(Error(fmt::format("error setting file attribute; path: {}, key: {}, value: {}", working, key, value),
                        s.error()),
                  "error writing file attributes");
    }
  }
  if (auto s = WritePosition(ctx, working, w); !s) {
    return Fail(s.error(), "error writing position attributes");
  }
  // Has to be the last step, since from here on others can see the file by its target name. A
  // hidden target needs no rename because the working name is already the final one.
  if (!target_hidden) {
    if (auto shown = filehelpers::UnhideFile(working); !shown) {
      return Fail(shown.error(), "error unhiding file");
    }
  }
  return Ok();
}

// Writes the whole stream to fd.
Status CopyInto(int fd, const std::string& path, std::istream& content) {
  std::array<char, 64 * 1024> buf;
  // A stream of 70000 bytes takes two rounds: 65536 bytes, then a short read of 4464 that also
  // ends the loop. gcount, not the stream state, tells how much of the last read is valid.
  while (content) {
    content.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(content.gcount());
    std::size_t done = 0;
    // write may accept less than it was offered. With n = 100 and a first result of 60, the next
    // call starts at offset 60 and offers the other 40.
    while (done < n) {
      const ssize_t w = files::RetryOnInterrupt([&] { return ::write(fd, buf.data() + done, n - done); });
      if (w < 0) {
        return Fail(files::PathError("write", path, errno));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // Reaching the end sets the eof and fail bits as well, so only the bad bit marks a real read
  // error.
  if (content.bad()) {
    return Fail("read error on the content stream");
  }
  return Ok();
}

// Creates the working file (which must not exist), fills it and sets its
// permissions.
Status CreateHiddenFile(const std::string& working, std::istream& content, mode_t permissions) {
  // O_EXCL makes an existing file of this name an error instead of truncating it.
  const int fd = files::RetryOnInterrupt(
      [&] { return ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions); });
  if (fd < 0) {
    return Fail(files::PathError("open", working, errno));
  }
  Status copied = CopyInto(fd, working, content);
  // With a mask of 077, open turns 0644 into 0600; the fchmod makes it 0644 again.
  if (copied) {
    // Give back what the process's file-creation mask took away.
    if (::fchmod(fd, permissions) != 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(files::PathError("chmod", working, err), "error setting file permissions");
    }
  }
  // close comes first in the condition so that it runs whether or not the copy worked. Its error
  // counts only after a good copy, which keeps an earlier copy error as the one reported.
  if (::close(fd) != 0 && copied && errno != EINTR) {
    copied = Fail(files::PathError("close", working, errno));  // a late write error of the file system
  }
  // O_EXCL guarantees that this call created the file, so the unlink removes nothing that was
  // there before.
  if (!copied) {
    ::unlink(working.c_str());
    return Fail(copied.error(), "error copying data to file");
  }
  return Ok();
}

}  // namespace

namespace internal {

std::string FormatAttributeNumber(double v) { return strings::FixedNumberText(v); }

}  // namespace internal

Option WithFilePermissions(mode_t mode) {
  return [mode](geolocatedFileWriter& w) { w.filePermissions = mode == 0 ? kDefaultFilePermissions : mode; };
}

Option WithOverwrite(bool overwrite) {
  return [overwrite](geolocatedFileWriter& w) { w.overwrite = overwrite; };
}

Option WithStrictPositionRequired(bool required) {
  return [required](geolocatedFileWriter& w) { w.isStrictPositionRequired = required; };
}

// The option keeps its own share of the caller and copies it on each use, so one option object can
// serve several writes.
Option WithServiceCaller(std::shared_ptr<types::Caller> caller) {
  return [caller = std::move(caller)](geolocatedFileWriter& w) { w.serviceCaller = caller; };
}

Status WriteFile(const Context& ctx, const std::string& path, std::istream& content, const Attributes& attributes,
                 const std::vector<Option>& options) {
  const geolocatedFileWriter w = Settings(options);
  // Judged from path, not from the working name, which is hidden in either case. "data.bin" works
  // as ".data.bin" and is revealed; ".cache" works as ".cache" and stays.
  const bool hidden = filehelpers::IsHiddenFile(path);
  const std::string working = filehelpers::AddHiddenPrefix(path);

  if (auto s = CreateHiddenFile(working, content, w.filePermissions); !s) {
    return Fail(s.error(), "error creating hidden file: {}", working);
  }
  if (auto s = ApplyAttributes(ctx, working, hidden, attributes, w); !s) {
    ::unlink(working.c_str());
    return s;
  }
  return Ok();
}

Status RenameFile(const Context& ctx, const std::string& source, const std::string& target,
                  const Attributes& attributes, const std::vector<Option>& options) {
  const geolocatedFileWriter w = Settings(options);
  const bool hidden = filehelpers::IsHiddenFile(target);
  const std::string working = filehelpers::AddHiddenPrefix(target);

  if (auto s = files::Rename(source, working, true); !s) {
    return Fail(s.error(), "error renaming file from: {}, to: {}", source, working);
  }
  // A failed unhide ends up here too; the file is then still expected under its working name.
  if (auto s = ApplyAttributes(ctx, working, hidden, attributes, w); !s) {
    (void)files::Rename(working, source, true);  // best effort: the error to report is the first one
    return s;
  }
  return Ok();
}

// There is no hidden name and no rollback here: the file stays visible throughout, and attributes
// set before an error remain on it.
Status WritePositionAttributes(const Context& ctx, const std::string& path, const std::vector<Option>& options) {
  return WritePosition(ctx, path, Settings(options));
}

}  // namespace tarvo::geolocate
