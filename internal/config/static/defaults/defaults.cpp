#include "internal/config/static/defaults/defaults.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/config/static/defaults/embedded.h"

namespace tarvo::config::static_config {

const ErrorKind ErrNoFileExist("no default file exists");

namespace {

std::unexpected<Error> NoFile(Error cause) { return Fail(Error(ErrNoFileExist, "", std::move(cause))); }

}  // namespace

Result<std::string> ReadDefault(std::string_view name) {
  const auto& documents = embedded::Documents();
  auto it = std::find_if(documents.begin(), documents.end(),
                         [&](const embedded::Document& d) { return d.name == name; });
  if (it == documents.end()) {
    return NoFile(Errorf("open {}: file does not exist", name));
  }
  return std::string(it->content);
}

Status CreateFileFromDefault(const std::string& path, std::string_view name, bool overwrite) {
  auto content = ReadDefault(name);
  if (!content) {
    return Fail(content.error());
  }
  // Without overwrite the file is only ever created, never truncated, so an
  // existing file (even one made a moment ago by someone else) is left alone.
  if (!overwrite) {
    if (auto written = filehelpers::WriteNewFile(path, *content, 0644); !written) {
      if (written.error().is(filehelpers::ErrFileExists)) {
        return Ok();
      }
      return NoFile(written.error());
    }
    return Ok();
  }
  // Replaced whole: the new text goes to a hidden file beside it first.
  const std::string temporary = filehelpers::AddHiddenPrefix(path) + ".tmp";
  ::unlink(temporary.c_str());
  if (auto written = filehelpers::WriteNewFile(temporary, *content, 0644); !written) {
    return NoFile(written.error());
  }
  if (auto moved = files::Rename(temporary, path, true); !moved) {
    ::unlink(temporary.c_str());
    return NoFile(moved.error());
  }
  return Ok();
}

Result<nlohmann::json> UnmarshalUsingDefault(std::string_view name) {
  auto content = ReadDefault(name);
  if (!content) {
    return Fail(content.error());
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(*content);
    if (!doc.is_object()) {
      return NoFile(Errorf("default document {} is not a JSON object", name));
    }
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return NoFile(Error(e.what()));
  }
}

}  // namespace tarvo::config::static_config
