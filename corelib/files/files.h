// The agent's own metadata on files, kept as extended attributes, and moves of
// files that also work between file systems.
//
// Every attribute the agent reads or writes is named "user.bm." followed by the
// agent's key. Callers may give a key with or without that prefix; keys handed
// back have it removed. Attributes outside that namespace are never read,
// listed, copied or changed. Values are byte strings.
//
// Failures of the attribute calls read "<op> <path> <name>: <system error>",
// with the operation words "xattr.get", "xattr.list", "xattr.Set" and
// "xattr.Remove". Every call is repeated while a signal interrupts it.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::files {

inline constexpr std::string_view kExtendedAttributePrefix = "user.bm.";

// The key with "user.bm." in front, unless it already begins with it.
std::string AddExtendedAttributeKeyPrefixIfNecessary(std::string_view key);

// Says whether a key may not be set; it sees the key exactly as the caller of
// ExtendedAttributeSet gave it.
using ReservedKeyTest = std::function<bool(std::string_view key)>;

// A test that reserves no key.
bool NoReservedKeys(std::string_view key);

// The value of the attribute, or the system's error (for example when the
// attribute does not exist).
Result<std::string> ExtendedAttributeGet(const std::string& path, std::string_view key);

// Every attribute of the namespace, by key without the prefix. The map is
// always there: empty with the listing error when the names cannot be listed;
// when single values cannot be read, the rest are still in it and status holds
// the failures, the newest first ("newest: ...: oldest").
struct ExtendedAttributes {
  std::map<std::string, std::string> values;
  Status status;
};
ExtendedAttributes ExtendedAttributeList(const std::string& path);

// Sets (creates or replaces) the attribute. A key that the test reserves fails
// with "unable to set attribute '<key>' with reserved key". An empty value
// removes the attribute instead, and never fails.
Status ExtendedAttributeSet(const std::string& path, std::string_view key, std::string_view value,
                            const ReservedKeyTest& reserved);

// Removes the attribute.
Status ExtendedAttributeRemove(const std::string& path, std::string_view key);

// Moves source to target. Both parents must exist. On one file system this is
// a plain rename, followed by a flush of the target's directory, so that the
// move survives a crash once this returns. With allow_cross_partition, a move between file systems (or
// after a failed rename) copies the content and the namespace's attributes to
// a hidden file beside the target (".<base>.__bm_tmp__", created exclusively
// and never through a symbolic link; when that name is taken, the same name
// with a unique suffix), renames that into place, then removes the source. A failed move leaves the source in place and
// no temporary file behind. The target gets neither the source's permission
// bits nor its times.
Status Rename(const std::string& source, const std::string& target, bool allow_cross_partition);

// Makes the directory and its missing ancestors, each with the permission
// bits mode (less the process's file-creation mask). An existing directory is
// success; an existing path that is no directory fails with "mkdir <path>:
// Not a directory", any other failure with "mkdir <path>: <system error>".
Status MkdirAll(const std::string& path, mode_t mode);

// Flushes a directory's entries to disk: a file just created in it or renamed
// into it is then found there after a crash. Fails with "failed to open
// directory <dir>: <system error>" or "failed to flush directory <dir>:
// <system error>".
Status SyncDirectory(const std::string& dir);

// The hidden temporary name of a move's target: ".<base>.__bm_tmp__" in the
// target's directory.
std::string HiddenTemporaryName(const std::string& target);

// Calls fn until it does not fail with EINTR; fn returns -1 and sets errno on
// failure, as the system calls do.
template <class Fn>
auto RetryOnInterrupt(Fn&& fn) -> decltype(fn()) {
  for (;;) {
    auto r = fn();
    if (r != -1 || errno != EINTR) {
      return r;
    }
  }
}

// The system's text for an errno value ("No such file or directory").
std::string SystemErrorText(int err);
// A failed system call on a path: "<op> <path>: <system error text>".
Error PathError(std::string_view op, const std::string& path, int err);

namespace internal {

// The system operations Rename relies on, replaceable to exercise the paths
// that one file system cannot reach.
struct RenameSystem {
  // The device number of the file system holding path (which must exist), or
  // the stat(2) errno.
  std::function<int(const std::string& path, dev_t& device)> device_of;
  // rename(2): 0, or -1 with errno set.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Flushes the directory after a completed move; empty: nothing. A failure
  // fails the move (a cross-partition move then keeps its source).
  std::function<Status(const std::string& dir)> sync_directory;
};

// The real system calls.
RenameSystem DefaultRenameSystem();

Status RenameWith(const RenameSystem& sys, const std::string& source, const std::string& target,
                  bool allow_cross_partition);

}  // namespace internal
}  // namespace tarvo::files
