// File-system operations shared by several components: atomic writes through
// a hidden temporary file, MIME type sniffing, the rule for hidden names (a
// base name that begins with ".") and the reserved-key test for file
// attributes. The file watcher is in watcher.h.
#pragma once

#include <sys/types.h>

#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::filehelpers {

// How many bytes of a file MIME sniffing looks at.
inline constexpr std::size_t kMIMEReadLimit = 1024 * 1024;

// How an atomic write makes and moves its temporary file.
struct AtomicWriteOptions {
  // Permission bits of the new file, before the process's file-creation mask.
  mode_t mode = 0666;
  // The temporary file, in the target's directory; empty: a hidden random
  // name (".<random UUID>"). A file left there by an interrupted write is
  // removed first, so the new file never inherits its permission bits.
  std::string temporary;
  // Moves the temporary file onto the target; empty: files::Rename with moves
  // between file systems allowed (which also flushes the target's directory).
  std::function<Status(const std::string& from, const std::string& to)> move{};
  // A write that fails after making its temporary file removes it again, so
  // that nothing but the target's old content is left.
  bool remove_temporary_on_failure = false;
};

// The step at which an atomic write failed.
enum class AtomicWriteStep {
  kCreate,  // making the temporary file: "open ..." or "remove ..."
  kWrite,   // filling and flushing it: "read: ...", "write ...", "fsync ...", "close ..."
  kMove,    // the move's own error, unchanged
};

// The agent's one atomic write of a whole file: the stream goes to a new
// temporary file, which is flushed to disk and then moved over the target,
// so that after a crash the target holds either its old or its new content,
// and once this returns, the new. The stream is read to its end and left
// open. On failure the target is untouched, *failed (when given) tells the
// step, and the temporary file may remain (it is removed by the next write
// through the same name).
Status WriteFileAtomically(const std::string& path, std::istream& reader, const AtomicWriteOptions& options,
                           AtomicWriteStep* failed = nullptr);

// Fills a buffer with the next bytes of a source: the number put in buf (0
// only at the end), or the error that ends the source.
using ReadFunction = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// WriteFileAtomically over a source that is no stream (an HTTP body, a
// descriptor read with checks of its own): read is called until it gives 0.
// An error of read fails the write at AtomicWriteStep::kWrite, unchanged.
Status WriteFileAtomically(const std::string& path, const ReadFunction& read, const AtomicWriteOptions& options,
                           AtomicWriteStep* failed = nullptr);

// AtomicWriteToFileFromReader over the bytes.
Status AtomicWriteToFile(const std::string& path, std::string_view bytes);

// WriteFileAtomically through a hidden random temporary name with permission
// bits 0666; failures read "failed to create temporary file: ...", "failed
// to write temporary file: ..." and "failed to move temporary file into
// place: ...".
Status AtomicWriteToFileFromReader(const std::string& path, std::istream& reader);

// True when the status of the path can be read.
bool DoesFileExist(const std::string& path);

// Writes all of bytes to the open descriptor, repeating short and interrupted
// writes; path only names the file in the error ("write <path>: <error>").
Status WriteAll(int fd, std::string_view bytes, const std::string& path);

// The kind of the error of WriteNewFile when the path already exists.
extern const ErrorKind ErrFileExists;

// Makes a new file at path (permission bits mode before the process's
// file-creation mask), writes the bytes to it and flushes them and the new
// directory entry to disk before returning. A path that exists is left alone and fails with ErrFileExists. A
// file that was made but could not be filled is removed again. *created (when
// given) tells whether the failure came after the file was made: the error
// then reads "write ...", "fsync ..." or "close ...", else "open ...".
Status WriteNewFile(const std::string& path, std::string_view bytes, mode_t mode, bool* created = nullptr);

// The sniffed MIME type of an open file and the status of the sniffing. The
// type is there even when the sniffing failed: then it is the type given to
// content that cannot be read.
struct MIMEType {
  std::string type;
  Status status;
};
// Reads at most kMIMEReadLimit bytes from the descriptor's current offset, then
// seeks it back to the start of the file (a failure to seek is ignored).
MIMEType GetFileMIMEType(int fd);

// The path with "." in front of its base name, unchanged when it already has
// one: /a/b.txt gives /a/.b.txt.
std::string AddHiddenPrefix(std::string_view path);
// The path with one leading "." less on its base name: /a/..b gives /a/.b.
std::string RemoveHiddenPrefix(std::string_view path);
// True when the base name begins with ".".
bool IsHiddenFile(std::string_view path);
// Renames the path to RemoveHiddenPrefix(path) and gives the new path; fails
// with "error renaming file: <cause>".
Result<std::string> UnhideFile(const std::string& path);

// The agent's reserved-key test for files::ExtendedAttributeSet: true only for
// "modified_time".
bool IsFileAttributeReserved(std::string_view key);

}  // namespace tarvo::filehelpers
