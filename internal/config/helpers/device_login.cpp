/*
 * Reads a device's credentials once and hangs two handlers on their later reloads: one that logs
 * the outcome, one that ends the component's run. Both handlers treat ErrDefaultCredentialsUsed as
 * a normal outcome, and so does the first read as long as it still delivers credentials.
 */
#include "internal/config/helpers/device_login.h"

#include <string>
#include <utility>

#include "corelib-shared/v2/types/component.h"

namespace tarvo::config::helpers {

Result<std::shared_ptr<Credentials>> ReadDeviceLogin(const Context& ctx, std::string_view device,
                                                     staticCredentials defaults, const logging::Logger& log,
                                                     std::function<void(Error)> stop) {
  // Copied because device is only a view, while the handlers below keep the name beyond this call.
  const std::string name(device);
  auto reporter = [log, name](const ReloadOutcome& outcome, const std::shared_ptr<Credentials>&) {
    if (!outcome.Err && outcome.Changed) {
      log.info(name + " credentials updated from device store");
    } else if (outcome.Err && !outcome.Err->is(ErrDefaultCredentialsUsed)) {
      log.error("failed to reload " + name + " credentials", {{"error", *outcome.Err}});
    }
  };
  auto loss = [log, name, stop = std::move(stop)](const ReloadOutcome& outcome, const std::shared_ptr<Credentials>&) {
    if (!outcome.Err || outcome.Err->is(ErrDefaultCredentialsUsed)) {
      return;
    }
    log.warn(name + " credentials became unavailable; stopping component for restart", {{"error", *outcome.Err}});
    stop(types::NewRecoverableError(Error(name + " credentials became unavailable", *outcome.Err)));
  };
  auto read = ReadCredentials(ctx, device,
                              {WithDefaults(std::move(defaults)), WithErrorOnDefaults(),
                               WithOnReload(std::move(reporter)), WithOnReload(std::move(loss))});
  if (!read.status) {
    // The fallback to the defaults arrives as an error together with usable credentials; the null
    // check tells it from a read that gave nothing, which fails like any other error.
    if (read.status.error().is(ErrDefaultCredentialsUsed) && read.credentials != nullptr) {
      log.warn("device credentials not found; using manufacturer defaults");
    } else {
      return Fail(types::NewRecoverableError(Error("failed to read " + name + " credentials", read.status.error())));
    }
  }
  // Keeps a null pointer from reaching the caller as a success; there is no cause to attach here.
  if (read.credentials == nullptr) {
    return Fail(types::NewRecoverableError(Error("failed to read " + name + " credentials")));
  }
  return std::move(read.credentials);
}

}  // namespace tarvo::config::helpers
