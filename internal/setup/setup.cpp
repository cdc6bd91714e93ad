/*
 * Chooses between the two ways to register and reports progress through one SetupUi. Setup picks
 * the UI, prepares the project and robot code, rejects an impossible combination of options, and
 * then either calls the robot functions for a personal access token or hands over to Interactive.
 * Each failing step is shown once and its error returned, so later steps run only after the
 * earlier ones succeeded. The old telemetry caches are removed only at the end of an interactive
 * run.
 */
#include "internal/setup/setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "corelib/colour/colour.h"
#include "internal/auth/setup/auth_setup.h"
#include "internal/components/int/persistent-sender/delete_cache.h"
#include "internal/config/static/static_config.h"
#include "internal/setup/projects/projects.h"
#include "internal/setup/prompt/prompt.h"
#include "internal/setup/robots/robots.h"
#include "internal/shared/telemetry-cache/supervisor.h"

namespace tarvo::setup {

namespace {

// Each step needs the result of the one before: the login gives the user, the user's projects give
// the project ID, and both go into linking the robot. The name and callsign in the options are not
// used here, since the dialogue asks for them; force and mode are passed on.
Status Interactive(const Context& ctx, SetupUi& ui, const SetupOptions& options) {
  auto user = auth::setup::UserAuthSetup(ctx, nullptr);
  if (!user) {
    ui.ShowError("the user authentication process failed", user.error());
    // The error is shown first and moved out afterwards; the other way round, the message would be
    // built from a moved-from error.
    return Fail(std::move(user.error()));
  }
  projects::DefaultSetupUi project_ui;
  auto project = projects::GetProjectFlow(ctx, &project_ui, **user);
  if (!project) {
    ui.ShowError("failed to get project", project.error());
    return Fail(std::move(project.error()));
  }
  robots::DefaultSetupUi robot_ui;
  if (auto linked = robots::LinkRobotFlow(ctx, &robot_ui, *user, (*project)->ID, options.force, options.mode);
      !linked) {
    ui.ShowError("the link robot process failed", linked.error());
    return Fail(std::move(linked.error()));
  }
  // A failed clean-up is only information: the registration stands.
  if (auto removed = DeleteCache(config::static_config::getPath("path-cache")); !removed) {
    // Both removals have three outcomes: an error is shown, true reports the removal, and false,
    // meaning there was nothing to remove, stays silent. The second runs even if the first failed.
    ui.ShowInfo("telemetry.db not removed: " + removed.error().what());
  } else if (*removed) {
    ui.ShowInfo("old telemetry.db removed");
  }
  if (auto removed = DeletePersistentCache(config::static_config::getPath("path-cache")); !removed) {
    ui.ShowInfo("telemetry cache not removed: " + removed.error().what());
  } else if (*removed) {
    ui.ShowInfo("old telemetry cache removed");
  }
  return Ok();
}

}  // namespace

void DefaultSetupUi::ShowError(const std::string& message, const std::optional<Error>& error) {
  prompt::Line(out_, colour::Error(fmt::format("{}: {}", message, error ? error->what() : "<nil>")));
}

void DefaultSetupUi::ShowInfo(const std::string& message) { prompt::Line(out_, colour::Result(message)); }

void logSetupUi::ShowError(const std::string& message, const std::optional<Error>& error) {
  if (error) {
    log_.error(message, {{logging::kErrorFieldName, *error}});
  } else {
    log_.info(message);
  }
}

void logSetupUi::ShowInfo(const std::string& message) { log_.info(message); }

std::unique_ptr<SetupUi> newLogSetupUi(const logging::Logger& log) { return std::make_unique<logSetupUi>(log); }

Status Setup(const Context& ctx, SetupUi* ui, const SetupOptions& options) {
  // Both possible UIs are owned by this function, so the pointer stays valid until it returns.
  DefaultSetupUi terminal;
  std::unique_ptr<SetupUi> log_ui;
  // The token is tested before the given UI, so a UI passed by the caller is replaced in a
  // non-interactive run.
  if (!options.pat.empty()) {
    log_ui = newLogSetupUi(options.logger);
    ui = log_ui.get();
  } else if (ui == nullptr) {
    ui = &terminal;
  }
  ui->ShowInfo("Starting setup.");
  projects::Initialize();
  robots::Initialize();

  // This check comes before any request, so a wrong combination leaves the platform and the
  // configuration untouched.
  if (options.noRegistration && options.pat.empty()) {
    Error error("no-registration can only be used together with a PAT");
    ui->ShowError("invalid setup configuration", error);
    return Fail(std::move(error));
  }
  if (!options.pat.empty()) {
    ui->ShowInfo("provisioning agent in non-interactive mode");
    if (options.noRegistration) {
      // Only the token and the callsign count here; name, force and mode have no effect.
      if (auto fetched = robots::FetchTokenWithPAT(ctx, options.pat, options.callsign); !fetched) {
        ui->ShowError("could not fetch robot token in non-interactive mode", fetched.error());
        return Fail(std::move(fetched.error()));
      }
      return Ok();
    }
    if (auto registered = robots::RegisterRobotWithPAT(ctx, options.pat, options.robotName, options.callsign,
                                                       options.force, options.mode);
        !registered) {
      ui->ShowError("could not register robot in non-interactive mode", registered.error());
      return Fail(std::move(registered.error()));
    }
    return Ok();
  }
  return Interactive(ctx, *ui, options);
}

Result<bool> DeleteCache(const std::string& directory) { return kinds::persistent_sender::DeleteCache(directory); }

Result<bool> DeletePersistentCache(const std::string& directory) {
  return telemetry_cache::DeletePersistentCache(directory);
}

}  // namespace tarvo::setup
