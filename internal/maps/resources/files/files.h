// The file helpers of the map resources: listing a directory's files, the
// MD5 digest of a file, and copying or moving a set of named files between
// two directories with an undo.
//
// Every name is a map or asset hash (resources::IsMapHash) and is checked
// before a path is built from it. No symbolic link is followed: a source
// that is a link is refused, and a target that exists in any form (a link
// included) is left untouched. A file comes into its target directory only
// by a rename of a complete copy that refuses to replace anything, so no
// target is ever half-written or overwritten.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::maps::resources::files {

// Takes back what a copy or move added; safe to call once, and given even
// when the operation failed.
using UndoFunc = std::function<void()>;

// The base names of the directory's regular files, sorted by name; links,
// directories and other entries are left out.
Result<std::vector<std::string>> ListFilesInDir(const std::string& dir);

// The MD5 digest of the regular file's bytes as 32 lower-case hexadecimal
// characters, read without following a link at the path.
Result<std::string> Md5HexOfFile(const std::string& path);

// Copies each named file that the target directory lacks from the source
// directory. A name present in the target is skipped; one missing from the
// source fails the copy. The undo removes only the files this call placed.
std::pair<UndoFunc, Status> CopyFiles(const Context& ctx, const std::vector<std::string>& names,
                                      const std::string& sourceDir, const std::string& targetDir);

// Moves each named file that the target directory lacks; a name present in
// the target stays where it is in the source. The undo puts each moved file
// back at its source (or removes it when the source is taken meanwhile).
std::pair<UndoFunc, Status> MoveFiles(const Context& ctx, const std::vector<std::string>& names,
                                      const std::string& sourceDir, const std::string& targetDir);

}  // namespace tarvo::maps::resources::files
