/*
 * Merges the items of the config groups into one list, stores it, and tells registered callbacks
 * what changed. Adding a group, removing one and a change inside one lead to Recompute, which uses
 * Synthesize to read and merge the groups, Diff to compare the result with the stored list, and
 * Notify to call the callbacks. One lock guards the groups, another the list and callbacks;
 * delivery runs with neither held, in turns handed out under the list lock. A group that cannot be
 * read stops the recomputation and leaves the stored list as it was.
 */
#include "internal/components/component-manager/configurator/configurator.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "internal/config/group/decode.h"

namespace tarvo::configurator {

using nlohmann::json;
using types::ComponentConfig;

ComponentNameKey KeyFromComponentName(const types::ComponentName& name) { return {name.ID(), name.Name()}; }

Option WithNamer(Namer namer) {
  return [namer = std::move(namer)](Options& o) { o.namer = namer; };
}

Option WithDefault(std::string kind) {
  return [kind = std::move(kind)](Options& o) { o.defaultIDs.push_back(kind); };
}

namespace {

// The items of one group, keyed by the text of their instance key.
using ItemsByText = std::map<std::string, ComponentConfig>;

// One item of a settings list, read by the loose rules of a group's Unmarshal.
Status DecodeItem(const json& value, ComponentConfig& item) {
  json settings;
  config::RecordDecoder decoder(value);
  decoder.Field("id", item.ID).Field("enabled", item.Enabled).Field("settings", settings);
  if (!decoder.status()) {
    return decoder.status();
  }
  if (settings.is_object()) {
    // Settings stay unset when the key is absent or null; HashConfig and MergeMissingSettings both
    // read that as an empty map.
    item.Settings = std::make_shared<const json>(std::move(settings));
  } else if (!settings.is_null()) {
    return Fail("'settings' expected a map, got '{}'", settings.type_name());
  }
  return Ok();
}

// A list of items; a single item reads as a list of one.
Status DecodeItems(const json& value, std::vector<ComponentConfig>& items) {
  if (value.is_null()) {
    return Ok();
  }
  if (!value.is_array()) {
    ComponentConfig item;
    if (auto decoded = DecodeItem(value, item); !decoded) {
      return decoded;
    }
    items.push_back(std::move(item));
    return Ok();
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    ComponentConfig item;
    if (auto decoded = DecodeItem(value[i], item); !decoded) {
      // Items read before the bad one remain in the output list, so a caller must discard the list
      // on failure, as ReadItems does.
      return Fail(decoded.error(), "'[{}]'", i);
    }
    items.push_back(std::move(item));
  }
  return Ok();
}

// A structural hash of the record's content that does not depend on the order
// of map entries: the canonical JSON text (members sorted) through MD5, of
// which the first 64 bits are kept. Missing settings count as an empty map,
// as they are read, so writing "settings": {} restarts nothing.
Result<std::uint64_t> HashConfig(const ComponentConfig& item) {
  json content = json::object();
  content["id"] = item.ID;
  content["enabled"] = item.Enabled;
  content["settings"] = item.Settings != nullptr ? *item.Settings : json::object();
  content["agentVersion"] = item.AgentVersion;
  auto text = canonical_json::Encode(content);
  if (!text) {
    return Fail(text.error());
  }
  const std::string digest = types::Hash(*text);
  std::uint64_t value = 0;
  // Sixteen hexadecimal digits of 4 bits each fill the 64-bit value exactly.
  std::from_chars(digest.data(), digest.data() + 16, value, 16);
  return value;
}

// Must be owned by a shared_ptr, as New arranges: AddConfigGroup gives each group callback a
// weak_from_this(), which would be empty otherwise, and changes would then be ignored silently.
class configurator final : public Configurator, public std::enable_shared_from_this<configurator> {
 public:
  configurator(logging::Logger log, Options options)
      : log_(std::move(log)), defaultIDs_(std::move(options.defaultIDs)), namer_(std::move(options.namer)) {
    if (!namer_) {
      namer_ = [](const ComponentConfig& config) { return config.ConfigName(); };
    }
  }

  ~configurator() override {
    // No lock is needed: a running group callback holds a shared_ptr to this object, so
    // destruction cannot start before it ends.
    for (auto& [name, cancel] : cgCancelFuncs_) {
      cancel();
    }
  }

  Status AddConfigGroup(const Context& ctx, std::string_view name_view,
                        std::vector<config::ConfigGroupOption> options) override {
    const std::string name(name_view);
    {
      core::ReaderLock lock(cgLock_);
      if (cg_.contains(name)) {
        return Fail("config group {} already exists", name);
      }
    }
    auto [group_ctx, cancel] = WithCancel(ctx);
    // The pointer is weak because the configurator owns the group through cg_; a strong one held
    // by the group's callback would keep both alive for good.
    options.push_back(config::WithCallback([weak = weak_from_this(), name](const Context&) {
      if (auto self = weak.lock()) {
        self->GroupChanged(name);
      }
    }));
    // Runs without cgLock_, so a change callback arriving meanwhile can take that lock in
    // GroupChanged, find no such group and return.
    auto group = dependency::Get<config::ConfigManager>(ctx)->NewConfigGroup(group_ctx, name, std::move(options));
    if (!group) {
      cancel();
      return Fail(group.error(), "failed to instantiate config group for component settings");
    }
    {
      core::WriterLock lock(cgLock_);
      // Checked again because another call may have added the same name while no lock was held;
      // the group that comes second is cancelled and not stored.
      if (cg_.contains(name)) {
        cancel();
        return Fail("config group {} already exists", name);
      }
      cg_.emplace(name, *group);
      cgCancelFuncs_.emplace(name, cancel);
      cgOrder_.push_back(name);
    }
    // A failure here is only logged and the group stays added, so a later change of its content
    // can still bring the list up to date.
    if (auto updated = Recompute(**group); !updated) {
      log_.error("failed to load component configuration from file", {{"id", name}, {"err", updated.error()}});
    }
    return Ok();
  }

  ComponentConfigs RegisterConfigChangedCB(ConfigChangedCB cb) override {
    core::WriterLock lock(componentConfigsLock_);
    // Adding the callback and copying the list under one lock leaves no gap: a recomputation is
    // either already in the returned list or will call this callback.
    configChangedCBs_.push_back(std::move(cb));
    return componentConfigs_;
  }

  Status RemoveConfigGroup(std::string_view name_view) override {
    const std::string name(name_view);
    std::shared_ptr<config::ConfigGroup> group;
    CancelFunc cancel;
    {
      core::WriterLock lock(cgLock_);
      auto it = cg_.find(name);
      if (it == cg_.end()) {
        return Fail("config group {} does not exist", name);
      }
      // Keeps the group alive after its map entry is gone, since Recompute still reads the
      // changeset's labels from it.
      group = std::move(it->second);
      cg_.erase(it);
      cancel = cgCancelFuncs_[name];
      cgCancelFuncs_.erase(name);
      std::erase(cgOrder_, name);
    }
    cancel();
    // The group is gone even if this fails, for instance because another group cannot be read.
    return Recompute(*group);
  }

 private:
  // The change callback of the group of that name.
  void GroupChanged(const std::string& name) {
    std::shared_ptr<config::ConfigGroup> group;
    {
      core::ReaderLock lock(cgLock_);
      auto it = cg_.find(name);
      if (it == cg_.end()) {
        return;  // not added yet (its addition recomputes) or already removed
      }
      // The copied pointer keeps the group usable if it is removed between the release of the lock
      // and the recomputation.
      group = it->second;
    }
    if (auto updated = Recompute(*group); !updated) {
      log_.error("failed to update component configuration", {{"id", name}, {"err", updated.error()}});
    }
  }

  // Recomputes the list and delivers the changeset labelled from the group.
  Status Recompute(config::ConfigGroup& changed) {
    core::WriterLock lock(componentConfigsLock_);
    auto next = Synthesize();
    // Returns before a turn is taken; a turn taken but never served would block every later
    // delivery.
    if (!next) {
      return Fail(next.error());
    }
    ComponentConfigs keyed;
    for (auto& [text, item] : *next) {
      // Passing std::move(item) only makes a reference; the namer reads the item before emplace
      // moves from it.
      keyed.emplace(KeyFromComponentName(*namer_(item)), std::move(item));
    }
    // Has to come before the next statement, which overwrites the list that Diff compares against.
    Changeset changeset = Diff(keyed, changed);
    componentConfigs_ = std::move(keyed);
    // Callbacks are copied so that they run without the lock; one that registers another callback
    // would otherwise deadlock.
    const auto callbacks = configChangedCBs_;
    const std::uint64_t turn = nextTurn_++;
    lock.Unlock();

    // Changesets are delivered in the order they were computed: the next
    // recomputation may run meanwhile, but its changeset waits for this one.
    {
      core::UniqueLock delivery(deliveryMu_);
      delivery.Wait(deliveryCv_, [&]() TARVO_REQUIRES(deliveryMu_) { return serving_ == turn; });
    }
    // A callback that added or removed a group here would start a recomputation with a later turn,
    // which waits for this call to return, while this call waits for it.
    Status notified = Notify(callbacks, changeset);
    {
      core::MutexLock delivery(deliveryMu_);
      ++serving_;
    }
    // Wakes all waiters because each waits for its own number. With turns 1 and 2 waiting, waking
    // only the thread of turn 2 would leave turn 1 asleep.
    deliveryCv_.notify_all();
    return notified;
  }

  Status Notify(const std::vector<ConfigChangedCB>& callbacks, const Changeset& changeset) {
    std::optional<Error> last;
    for (const auto& cb : callbacks) {
      if (auto notified = cb(changeset); !notified) {
        log_.error("could not notify updated config", {{"err", notified.error()}});
        // One failure does not keep the other callbacks from being called; of several failures the
        // last is returned and each is logged.
        last = notified.error();
      }
    }
    if (last) {
      return Fail(*last, "could not notify updated config");
    }
    return Ok();
  }

  // The changeset from the current list to next, labelled from the group.
  Changeset Diff(const ComponentConfigs& next, config::ConfigGroup& changed)
      TARVO_REQUIRES_SHARED(componentConfigsLock_) {
    Changeset changeset;
    for (const auto& [key, item] : next) {
      auto current = componentConfigs_.find(key);
      if (current == componentConfigs_.end()) {
        changeset.Added.emplace(key, item);
      } else if (current->second.Hash != item.Hash) {
        // With "b" going from 2 to 3 the hash differs, so the key lands in both sets.
        changeset.Added.emplace(key, item);
        changeset.Deleted.insert(key);
      }
    }
    for (const auto& [key, item] : componentConfigs_) {
      if (!next.contains(key)) {
        changeset.Deleted.insert(key);
      }
    }
    auto values = changed.Config();
    changeset.Version = values->String("version");
    changeset.ChangedBy = values->String("username");
    changeset.ChangedOn = values->Int64("dateupdated");
    return changeset;
  }

  // The enabled items of one group.
  Result<ItemsByText> ReadItems(config::ConfigGroup& group) {
    auto values = group.Config();
    const json items = values->Get("configitems");
    if (!items.is_object()) {
      log_.error("couldn't get items from config", {{"id", group.Group()}});
      return Fail("couldn't get items from config");
    }
    if (items.size() != 1) {
      log_.error("expected just one item for component config", {{"id", group.Group()}, {"count", items.size()}});
      return Fail("expected just one item for component config");
    }
    // The entry's own key becomes part of a dotted path: "components" gives
    // "configitems.components.settings".
    const std::string key = "configitems." + items.begin().key() + ".settings";
    std::vector<ComponentConfig> list;
    auto decoded = values->Unmarshal(key, [&list](const json& value) { return DecodeItems(value, list); });
    if (!decoded) {
      log_.error("unable to unmarshal config key", {{"key", key}, {"err", decoded.error()}});
      return Fail("unable to unmarshal config key");
    }
    ItemsByText enabled;
    for (auto& item : list) {
      // Disabled items are dropped before their key is considered, so one neither replaces nor
      // removes an enabled item of the same key.
      if (item.Enabled) {
        const std::string text = namer_(item)->String();
        enabled.insert_or_assign(text, std::move(item));  // the later of two equal keys wins
      }
    }
    return enabled;
  }

  // The merged list of every group, with the defaults and the hashes.
  Result<ItemsByText> Synthesize() {
    core::ReaderLock lock(cgLock_);
    std::map<std::string, ItemsByText> read;
    for (const auto& [name, group] : cg_) {
      auto items = ReadItems(*group);
      if (!items) {
        // One unreadable group fails the whole merge; leaving it out instead would report its
        // instances as deleted.
        return Fail(items.error());
      }
      read.emplace(name, std::move(*items));
    }

    ItemsByText result;
    // Follows cgOrder_ rather than the read map, which is sorted by name, because the order of
    // addition decides which settings win.
    for (const auto& name : cgOrder_) {
      auto group = read.find(name);
      if (group == read.end()) {
        log_.error("config group skipped", {{"err", fmt::format("{} config not read", name)}});
        continue;
      }
      for (auto& [text, item] : group->second) {
        auto earlier = result.find(text);
        if (earlier == result.end()) {
          result.emplace(text, std::move(item));
        } else {
          MergeMissingSettings(earlier->second, item);
        }
      }
    }

    for (const auto& kind : defaultIDs_) {
      // Looks at the kind, not the instance name, so any enabled item of that kind suppresses the
      // default. A kind listed twice gets one default, as the second pass finds the first.
      const bool configured =
          std::any_of(result.begin(), result.end(), [&kind](const auto& entry) { return entry.second.ID == kind; });
      if (configured) {
        continue;
      }
      ComponentConfig item;
      item.ID = kind;
      item.Enabled = true;
      item.Settings = std::make_shared<const json>(json{{"logLevel", 4}});
      result.try_emplace(namer_(item)->String(), std::move(item));
    }

    // Hashes come last because merging and defaults decide the final settings; an earlier hash
    // would miss keys added by later groups.
    for (auto& [text, item] : result) {
      auto hash = HashConfig(item);
      if (!hash) {
        return Fail(hash.error(), "could not hash new config");
      }
      item.Hash = *hash;
    }
    return result;
  }

  // Copies each top-level settings key of later that earlier lacks.
  static void MergeMissingSettings(ComponentConfig& earlier, const ComponentConfig& later) {
    if (later.Settings == nullptr || !later.Settings->is_object() || later.Settings->empty()) {
      return;
    }
    // Works on a copy because Settings points to const JSON. From {"port": 1} and a later {"port":
    // 2, "host": "h"} comes {"port": 1, "host": "h"}.
    json merged = earlier.Settings != nullptr && earlier.Settings->is_object() ? *earlier.Settings : json::object();
    for (const auto& [key, value] : later.Settings->items()) {
      if (!merged.contains(key)) {
        merged[key] = value;
      }
    }
    earlier.Settings = std::make_shared<const json>(std::move(merged));
  }

  const logging::Logger log_;

  // Taken after componentConfigsLock_ whenever both are held.
  core::SharedMutex cgLock_;
  std::vector<std::string> cgOrder_ TARVO_GUARDED_BY(cgLock_);
  // The names in this map, in cgCancelFuncs_ and in cgOrder_ are the same set; additions and
  // removals update the three under one writer lock.
  std::map<std::string, std::shared_ptr<config::ConfigGroup>> cg_ TARVO_GUARDED_BY(cgLock_);
  std::map<std::string, CancelFunc> cgCancelFuncs_ TARVO_GUARDED_BY(cgLock_);

  core::SharedMutex componentConfigsLock_;
  ComponentConfigs componentConfigs_ TARVO_GUARDED_BY(componentConfigsLock_);
  std::vector<ConfigChangedCB> configChangedCBs_ TARVO_GUARDED_BY(componentConfigsLock_);

  // The turns of delivery: each computation takes the next under
  // componentConfigsLock_, and delivers when its turn is served.
  std::uint64_t nextTurn_ TARVO_GUARDED_BY(componentConfigsLock_) = 0;
  core::Mutex deliveryMu_;
  std::condition_variable deliveryCv_;
  // The turn now allowed to deliver. Both counters start at 0, so the first changeset goes out at
  // once, and turn 1 waits until this has risen to 1.
  std::uint64_t serving_ TARVO_GUARDED_BY(deliveryMu_) = 0;

  const std::vector<std::string> defaultIDs_;
  Namer namer_;
};

}  // namespace

std::shared_ptr<Configurator> New(const logging::Logger& log, const std::vector<Option>& options) {
  Options applied;
  for (const auto& option : options) {
    // Applied in the order given, so the last WithNamer wins while each WithDefault adds a kind.
    option(applied);
  }
  return std::make_shared<configurator>(log.with({{"module", "configurator"}}), std::move(applied));
}

}  // namespace tarvo::configurator
