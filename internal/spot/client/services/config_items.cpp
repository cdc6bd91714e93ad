#include "internal/spot/client/services/config_items.h"

#include <utility>

#include "corelib-shared/v2/types/control.h"

namespace tarvo::spot {

using nlohmann::json;

Result<json> ReadConfigItems(config::ConfigGroup* group, const logging::Logger& log) {
  json items;
  Status read = group == nullptr
                    ? Status(Fail("no config group"))
                    : group->Config()->Unmarshal("configitems", [&items](const json& value) -> Status {
                        if (!value.is_object() && !value.is_null()) {
                          return Fail("cannot unmarshal {} into a string-keyed object", value.type_name());
                        }
                        items = value;
                        return Ok();
                      });
  if (!read) {
    Error err("no config items stored", std::move(read.error()));
    log.error(err.what());
    return Fail(std::move(err));
  }
  if (items.is_null()) {
    Error err("nil config items returned");
    log.error(err.what());
    return Fail(std::move(err));
  }
  return items;
}

Status WriteConfigItems(config::ConfigGroup& group, const json& items, const logging::Logger& log,
                        std::string_view replace_failure) {
  if (auto replaced = group.Config()->Replace("configitems", items); !replaced) {
    log.error(replace_failure, {{"err", replaced.error()}});
    return replaced;
  }
  if (auto written = group.SafeWriteToFile(); !written) {
    log.error("error writing new config items to disk", {{"err", written.error()}});
    return written;
  }
  return Ok();
}

}  // namespace tarvo::spot
