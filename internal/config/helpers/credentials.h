// Device credentials: the user name, secret, permissions and attributes a
// component uses to log in to one of its devices, kept in the configuration
// group "credentials".
//
// The group's item "credentials" holds, under its member "credentials", one
// object per component instance name, which holds one credential record per
// system name ("radio", "router", "upsd", "mqtt", ...):
//
//   {"configitems": {"credentials": {"credentials": {
//     "ups-1": {"upsd": {"id": "${robot.callsign}-monitor", "key": "...",
//                        "acl": [{"resource": "ups/${robot.project}", "action": "read"}],
//                        "meta": {"auth": "plain"}}}}}}}
//
// ReadCredentials gives the calling component a live object for one system:
// filled from the group, with the identity and the permission resources
// templated (TemplateString) and the secret and attributes used as stored,
// replaced by the component's defaults when the group has nothing for it, and
// updated whenever the group changes, with reload callbacks that tell the
// component what happened:
//
//   auto [creds, status] = ReadCredentials(ctx, "upsd",
//       {WithDefaults({.ID = "monitor", .Key = "secret"}),
//        WithOnReload([](const ReloadOutcome& outcome, const std::shared_ptr<Credentials>& c) { ... })});
//
// The secret never appears in an error text; this code logs nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/js/js.h"

namespace tarvo::config::helpers {

// The name of the group that holds the credentials.
inline constexpr std::string_view kCredentialsGroup = "credentials";

// What a permission allows, as the device names it; used as stored.
using DeviceCredentialAuthAction = std::string;

// One permission: JSON {"resource", "action"}.
struct DeviceCredentialACLItem {
  std::string Resource;  // templated
  DeviceCredentialAuthAction Action;
  bool operator==(const DeviceCredentialACLItem&) const = default;
};

using DeviceCredentialACL = std::vector<DeviceCredentialACLItem>;
using DeviceCredentialMeta = std::map<std::string, std::string>;

// One credential record as the group holds it, and the defaults a component
// gives: JSON {"id", "key", "acl", "meta"}.
struct staticCredentials {
  std::string ID{};                            // user name or key identifier; templated
  std::string Key{};                           // password or key secret; used as stored
  std::optional<DeviceCredentialACL> ACL{};    // absent when the record has none
  std::optional<DeviceCredentialMeta> Meta{};  // absent when the record has none
};

// The credentials of one system of a component.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // A copy of the permissions; absent when there are none.
  virtual std::optional<DeviceCredentialACL> ACL() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Key() const = 0;
  // A copy of the attributes; absent when there are none.
  virtual std::optional<DeviceCredentialMeta> Meta() const = 0;
};

// What one change of the group did to a live credentials object.
struct ReloadOutcome {
  // The live values were replaced.
  bool Changed = false;
  // The group has no record for this component and system and no defaults
  // were used.
  bool Missing = false;
  std::optional<Error> Err;
};

// Called after each change of the group, in the task that reports the change
// and under the configuration manager's group lock: it must return promptly
// and must not open configuration groups.
using CredentialsReloadCallback =
    std::function<void(const ReloadOutcome& outcome, const std::shared_ptr<Credentials>& credentials)>;

// What the options of one ReadCredentials call collect.
struct CredentialsOptions {
  std::optional<staticCredentials> defaults;
  bool errorOnDefaults = false;
  std::vector<CredentialsReloadCallback> onReload;
  // The compiled templates, made at the first template and kept for later
  // reloads.
  std::shared_ptr<js::JSTransformCache> cache;
};

using CredentialsOption = std::function<void(CredentialsOptions& options)>;

// A copy of the record is used when the group has no record for the system.
CredentialsOption WithDefaults(staticCredentials defaults);
// When the defaults are used, ReadCredentials and the reload callbacks report
// it with a DefaultCredentialsUsedError.
CredentialsOption WithErrorOnDefaults();
// Appends a reload callback; callbacks are called in the order given.
CredentialsOption WithOnReload(CredentialsReloadCallback callback);

// "credentials group empty": the group holds no credentials at all.
extern const ErrorKind ErrCredentialsGroupEmpty;
// "credentials missing for component": none for the component instance.
extern const ErrorKind ErrCredentialsComponentAbsent;
// "credentials missing for system": none for the system of the component.
extern const ErrorKind ErrCredentialsSystemAbsent;
// "default credentials used": compare with err.is(ErrDefaultCredentialsUsed).
extern const ErrorKind ErrDefaultCredentialsUsed;

// "default credentials used: " and the cause's text; the cause is the error's
// cause(), and is(ErrDefaultCredentialsUsed) holds.
Error DefaultCredentialsUsedError(Error cause);
// "default credentials used", without a cause.
Error DefaultCredentialsUsedError();

// What ReadCredentials gives: the live object (null only when the group could
// not be opened) and how reading it went.
struct CredentialsRead {
  std::shared_ptr<Credentials> credentials;
  Status status;
};

// The live credentials of the system of the calling component. ctx must
// belong to a component: its dependency registry holds the ConfigManager, the
// component's ComponentName and the Tenant. The object follows the group for
// as long as ctx lasts.
//
// When the group has no usable record for the system (none, or one that
// cannot be read or templated): without defaults the object is returned empty
// (still following the group) together with the error; with defaults it holds
// the defaults and the status is Ok, or a DefaultCredentialsUsedError with the
// error as cause when WithErrorOnDefaults was given. A group that cannot be
// opened gives no object and "failed to create credentials config group: "
// with the cause.
//
// On a change of the group the record is read again. When it is missing and
// defaults were given, the defaults are stored; any other failure (reading,
// templating) keeps the values as they were. The callbacks are then called
// with the outcome; they are not called for the first read.
CredentialsRead ReadCredentials(const Context& ctx, std::string_view system,
                                std::vector<CredentialsOption> options = {});

}  // namespace tarvo::config::helpers
