// The file backend: one configuration group kept in one JSON file.
//
// The group's values are layered, lowest first: the defaults, the file (or,
// when it is missing, the embedded default document of the build's release),
// the environment variables with a prefix, and the command-line flags. The
// file is watched; after an edit (250 ms without a further change) it is read
// again over the values in memory and the change callback runs. Every write
// goes to "<name>.bak.json" beside the file, is flushed to disk and is then
// renamed onto "<name>.json", so the group's file is always either the old or
// the new document, never a part of one. A file that holds no JSON object
// when a write is about to replace it (a broken hand edit) is first kept as
// "<name>.json.invalid.<UTC stamp>", a new file each time. Files are opened
// without waiting and only regular files are read; text nested deeper than
// 512 levels is refused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/internal/backend/backend.h"

namespace tarvo::config::backend {

// What a file backend takes from the agent around it.
struct FileBackendServices {
  // The logger the group's logger is made from.
  logging::Logger log;
  // The configuration directory, asked for only when no WithFilePath is
  // given; empty or giving null: no directory, and the backend fails.
  std::function<std::shared_ptr<types::Paths>()> paths;
  // The build's release, which names the embedded default document; asked
  // for only when the file cannot be read. Empty or null: no release.
  std::function<std::shared_ptr<types::Host>()> host;
  // Moves the written temporary file onto the group's file. Empty: the move
  // that also crosses file systems.
  std::function<Status(const std::string& from, const std::string& to)> rename;
};

// Refuses a group name that cannot safely become the file name "<name>.json"
// in the group's directory: empty, ".", "..", or holding "/" or a NUL
// character. Other names with dots ("a..b") stay inside the directory.
Status CheckGroupFileName(std::string_view name);

// A file backend for the group, alive while ctx lasts (its watch ends with
// ctx). Fails for a refused name and when the defaults cannot be laid over
// the values; every other problem at start (unreadable file, no embedded
// default, a watch that cannot start) is logged and the group starts with
// what it could load.
Result<std::shared_ptr<ConfigBackend>> NewFileBackend(const Context& ctx, std::string name,
                                                      const std::vector<ConfigBackendOption>& options,
                                                      FileBackendServices services);

}  // namespace tarvo::config::backend
