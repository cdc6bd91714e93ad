#include "internal/config/helpers/credentials.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/mutex.h"
#include "internal/config/group/config_manager.h"
#include "internal/config/group/decode.h"
#include "internal/config/helpers/template.h"

namespace tarvo::config::helpers {

const ErrorKind ErrCredentialsGroupEmpty("credentials group empty");
const ErrorKind ErrCredentialsComponentAbsent("credentials missing for component");
const ErrorKind ErrCredentialsSystemAbsent("credentials missing for system");
const ErrorKind ErrDefaultCredentialsUsed("default credentials used");

Error DefaultCredentialsUsedError(Error cause) {
  return Error(ErrDefaultCredentialsUsed, std::string(ErrDefaultCredentialsUsed.name()), std::move(cause));
}

Error DefaultCredentialsUsedError() { return Error(ErrDefaultCredentialsUsed); }

CredentialsOption WithDefaults(staticCredentials defaults) {
  return [defaults = std::move(defaults)](CredentialsOptions& o) { o.defaults = defaults; };
}

CredentialsOption WithErrorOnDefaults() {
  return [](CredentialsOptions& o) { o.errorOnDefaults = true; };
}

CredentialsOption WithOnReload(CredentialsReloadCallback callback) {
  return [callback = std::move(callback)](CredentialsOptions& o) { o.onReload.push_back(callback); };
}

namespace {

using json = nlohmann::json;

// --- Reading the group -------------------------------------------------------
//
// The values of the group are decoded by the loose rules of a group's
// Unmarshal (RecordDecoder), but every error names only where the value sits
// and what was expected, never the value: a malformed record may hold a
// secret.

// The credentials configuration: the item "credentials" of the group, whose
// one member "credentials" maps instance names to system names to records.
struct credentialsConfig {
  std::map<std::string, std::map<std::string, std::map<std::string, staticCredentials>>> credentials;
};

Status TextField(const json& object, std::string_view name, std::string& out) {
  if (RecordDecoder(object).Field(name, out).status()) {
    return Ok();
  }
  return Fail("cannot decode '{}': expected a text", name);
}

Status DecodeACLItem(const json& value, DeviceCredentialACLItem& out) {
  if (value.is_null()) {
    return Ok();  // an empty permission
  }
  if (!value.is_object()) {
    return Fail("expected an object");
  }
  if (auto resource = TextField(value, "resource", out.Resource); !resource) {
    return resource;
  }
  return TextField(value, "action", out.Action);
}

// A list of permissions; a single permission is a list of one.
Status DecodeACL(const json& value, std::optional<DeviceCredentialACL>& out) {
  DeviceCredentialACL acl;
  if (!value.is_array()) {
    acl.emplace_back();
    if (auto item = DecodeACLItem(value, acl.back()); !item) {
      return item;
    }
  } else {
    acl.resize(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto item = DecodeACLItem(value[i], acl[i]); !item) {
        return Fail(item.error(), "item {}", i);
      }
    }
  }
  out = std::move(acl);
  return Ok();
}

Status DecodeMeta(const json& value, std::optional<DeviceCredentialMeta>& out) {
  if (!value.is_object()) {
    return Fail("expected an object of texts");
  }
  DeviceCredentialMeta meta;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (auto text = TextField(value, it.key(), meta[it.key()]); !text) {
      return text;
    }
  }
  out = std::move(meta);
  return Ok();
}

Status DecodeRecord(const json& value, staticCredentials& out) {
  if (!value.is_object()) {
    return Fail("expected an object");
  }
  if (auto id = TextField(value, "id", out.ID); !id) {
    return id;
  }
  if (auto key = TextField(value, "key", out.Key); !key) {
    return key;
  }
  RecordDecoder d(value);
  d.Nested("acl", [&](const json& acl) { return DecodeACL(acl, out.ACL); });
  d.Nested("meta", [&](const json& meta) { return DecodeMeta(meta, out.Meta); });
  return d.status();
}

// An object whose members are decoded one by one; a null member counts as
// absent.
template <class T, class Decode>
Status DecodeObjectOf(const json& value, std::map<std::string, T>& out, const Decode& decode) {
  if (!value.is_object()) {
    return Fail("expected an object");
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_null()) {
      continue;
    }
    T decoded{};
    if (auto member = decode(*it, decoded); !member) {
      return Fail(member.error(), "cannot decode '{}'", it.key());
    }
    out.emplace(it.key(), std::move(decoded));
  }
  return Ok();
}

Status DecodeCredentialsConfig(const json& items, credentialsConfig& out) {
  if (!items.is_object() && !items.is_null()) {
    return Fail("expected an object");
  }
  using Systems = std::map<std::string, staticCredentials>;
  using Instances = std::map<std::string, Systems>;
  const auto systems = [](const json& v, Systems& s) { return DecodeObjectOf(v, s, DecodeRecord); };
  const auto instances = [&](const json& v, Instances& i) { return DecodeObjectOf(v, i, systems); };
  return RecordDecoder(items)
      .Nested("credentials", [&](const json& v) { return DecodeObjectOf(v, out.credentials, instances); })
      .status();
}

bool IsMissing(const Error& err) {
  return err.is(ErrCredentialsGroupEmpty) || err.is(ErrCredentialsComponentAbsent) ||
         err.is(ErrCredentialsSystemAbsent);
}

// --- The live object ---------------------------------------------------------

bool SameACL(const std::optional<DeviceCredentialACL>& a, const std::optional<DeviceCredentialACL>& b) {
  static const DeviceCredentialACL kNone;
  return (a ? *a : kNone) == (b ? *b : kNone);
}

class dynamicCredentials final : public Credentials {
 public:
  std::optional<DeviceCredentialACL> ACL() const override {
    core::ReaderLock lock(mu_);
    return acl_;
  }
  std::string ID() const override {
    core::ReaderLock lock(mu_);
    return id_;
  }
  std::string Key() const override {
    core::ReaderLock lock(mu_);
    return key_;
  }
  std::optional<DeviceCredentialMeta> Meta() const override {
    core::ReaderLock lock(mu_);
    return meta_;
  }

  // Takes the values unless they equal the ones held (permissions compared
  // place by place, an absent list being an empty one); true when taken.
  bool Replace(std::optional<DeviceCredentialACL> acl, std::string id, const std::string& key,
               const std::optional<DeviceCredentialMeta>& meta) {
    core::WriterLock lock(mu_);
    if (SameACL(acl_, acl) && id_ == id && key_ == key && meta_ == meta) {
      return false;
    }
    acl_ = std::move(acl);
    id_ = std::move(id);
    key_ = key;
    meta_ = meta;
    return true;
  }

 private:
  mutable core::SharedMutex mu_;
  std::optional<DeviceCredentialACL> acl_ TARVO_GUARDED_BY(mu_);
  std::string id_ TARVO_GUARDED_BY(mu_);
  std::string key_ TARVO_GUARDED_BY(mu_);
  std::optional<DeviceCredentialMeta> meta_ TARVO_GUARDED_BY(mu_);
};

// --- One ReadCredentials call ------------------------------------------------

// The state of one ReadCredentials call: the caller's context (for the
// registry and the templates), the system, the options and the live object.
// Reads of the group are serialized, so a slower read never overwrites the
// result of a later one.
class credentialsReader {
 public:
  credentialsReader(const Context& ctx, std::string_view system, CredentialsOptions options)
      : live(std::make_shared<dynamicCredentials>()), ctx_(ctx), system_(system), options_(std::move(options)) {}

  // The read inside ReadCredentials, which also hands over the group's
  // values. Until then changes are not followed: this read comes after
  // them.
  Status FirstRead(std::shared_ptr<types::Config> config) {
    core::MutexLock lock(mu_);
    config_ = std::move(config);
    auto reloaded = Reload();
    if (reloaded) {
      return Ok();
    }
    if (!options_.defaults) {
      return Fail(reloaded.error());
    }
    if (auto stored = Store(*options_.defaults); !stored) {
      return Fail(stored.error());
    }
    if (options_.errorOnDefaults) {
      return Fail(DefaultCredentialsUsedError(reloaded.error()));
    }
    return Ok();
  }

  // The group's change callback.
  void OnChange() {
    core::MutexLock lock(mu_);
    if (!config_) {
      return;
    }
    ReloadOutcome outcome;
    auto reloaded = Reload();
    if (reloaded) {
      outcome.Changed = *reloaded;
    } else {
      outcome.Err = reloaded.error();
    }
    if (outcome.Err && IsMissing(*outcome.Err) && options_.defaults) {
      if (auto stored = Store(*options_.defaults); !stored) {
        outcome.Err = stored.error();
      } else {
        outcome.Changed = *stored;
        outcome.Err =
            options_.errorOnDefaults ? std::optional<Error>(DefaultCredentialsUsedError(*outcome.Err)) : std::nullopt;
      }
    }
    outcome.Missing = outcome.Err && !outcome.Err->is(ErrDefaultCredentialsUsed) && IsMissing(*outcome.Err);
    const std::shared_ptr<Credentials> credentials = live;
    for (const auto& callback : options_.onReload) {
      callback(outcome, credentials);
    }
  }

  const std::shared_ptr<dynamicCredentials> live;

 private:
  // The record of this component and system from the group, stored.
  Result<bool> Reload() TARVO_REQUIRES(mu_) {
    const std::string instance = dependency::Get<types::ComponentName>(ctx_)->Name();
    credentialsConfig config;
    if (auto decoded =
            config_->UnmarshalConfigItems([&](const json& items) { return DecodeCredentialsConfig(items, config); });
        !decoded) {
      return Fail(decoded.error(), "failed to unmarshal credentials config");
    }
    const auto group = config.credentials.find("credentials");
    if (group == config.credentials.end()) {
      return Fail(ErrCredentialsGroupEmpty);
    }
    const auto component = group->second.find(instance);
    if (component == group->second.end()) {
      return Fail(ErrCredentialsComponentAbsent);
    }
    const auto record = component->second.find(system_);
    if (record == component->second.end()) {
      return Fail(ErrCredentialsSystemAbsent);
    }
    return Store(record->second);
  }

  // The record templated and taken into the live object; true when the
  // values changed.
  Result<bool> Store(const staticCredentials& record) TARVO_REQUIRES(mu_) {
    if (!options_.cache) {
      options_.cache = std::make_shared<js::SimpleJSTransformCache>();
    }
    const std::vector<TemplateOption> templating{WithCache(options_.cache)};
    std::optional<DeviceCredentialACL> acl;
    if (record.ACL) {
      acl.emplace();
      acl->reserve(record.ACL->size());
      for (const auto& item : *record.ACL) {
        auto resource = TemplateString(ctx_, item.Resource, templating);
        if (!resource) {
          return Fail(resource.error(), "failed to template ACL entry");
        }
        acl->push_back(DeviceCredentialACLItem{std::move(*resource), item.Action});
      }
    }
    auto id = TemplateString(ctx_, record.ID, templating);
    if (!id) {
      return Fail(id.error(), "failed to template ID");
    }
    return live->Replace(std::move(acl), std::move(*id), record.Key, record.Meta);
  }

  const Context ctx_;
  const std::string system_;
  core::Mutex mu_;  // one read of the group at a time
  CredentialsOptions options_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<types::Config> config_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

CredentialsRead ReadCredentials(const Context& ctx, std::string_view system, std::vector<CredentialsOption> options) {
  auto manager = dependency::Get<ConfigManager>(ctx);
  CredentialsOptions collected;
  for (const auto& option : options) {
    option(collected);
  }
  // The group keeps one change callback per caller context: a context of
  // this call's own (ending with the caller's) keeps every live object of a
  // component that reads several systems following the group.
  const Context own = WithCancel(ctx).first;
  auto reader = std::make_shared<credentialsReader>(own, system, std::move(collected));
  auto group = manager->NewConfigGroup(
      own, kCredentialsGroup,
      {WithManagement(ManagementAuto), WithCallback([reader](const Context&) { reader->OnChange(); })});
  if (!group) {
    return {nullptr, Fail(group.error(), "failed to create credentials config group")};
  }
  auto status = reader->FirstRead((*group)->Config());
  return {reader->live, std::move(status)};
}

}  // namespace tarvo::config::helpers
