// The command line: flag sets with long names, one-letter short names, typed
// values (bool, text, unsigned 32-bit) and a help listing.
//
// Sets are merged by sharing their flags, so parsing the merged set fills the
// values that each original set sees:
//
//   FlagSet config("config"), command("command");
//   auto verbosity = config.Uint32("verbosity", 'v', 4, "...");
//   FlagSet all("union");
//   all.AddFlagSet(config);
//   all.AddFlagSet(command);
//   (void)all.Parse(args);          // stops at the first bad argument
//   verbosity->uint32_value();
//
// The syntax: "--name value", "--name=value", "-n value", "-nvalue", "-n=value";
// short boolean letters group ("-di"); a boolean flag without a value is
// true, and takes a value only after "=". Arguments that do not begin with
// "-" are skipped; "--" ends the flags. Parsing ends at the first flag that
// the set does not define, or whose value is missing or unreadable: the flags
// before it keep their values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib/core/error.h"
#include "internal/config/group/config_manager.h"

namespace tarvo::entry {

class Flag {
 public:
  using Value = std::variant<bool, std::string, std::uint32_t>;

  Flag(std::string name, char shorthand, Value initial, std::string usage)
      : name_(std::move(name)), shorthand_(shorthand), usage_(std::move(usage)), default_(initial), value_(initial) {}

  const std::string& name() const { return name_; }
  // 0 when the flag has no short letter.
  char shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  // "string" or "uint32"; empty for booleans.
  std::string type_name() const;
  const Value& value() const { return value_; }
  const Value& default_value() const { return default_; }
  // Whether the command line gave the flag.
  bool changed() const { return changed_; }

  bool bool_value() const { return std::get<bool>(value_); }
  const std::string& text_value() const { return std::get<std::string>(value_); }
  std::uint32_t uint32_value() const { return std::get<std::uint32_t>(value_); }

  // Keeps the default out of the help listing (for secrets).
  void HideDefault() { hide_default_ = true; }
  bool default_hidden() const { return hide_default_; }

  // Reads text as the flag's type and sets it; fails for unreadable text.
  Status Set(std::string_view text);

 private:
  std::string name_;
  char shorthand_;
  std::string usage_;
  Value default_;
  Value value_;
  bool changed_ = false;
  bool hide_default_ = false;
};

class FlagSet final : public config::FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  std::shared_ptr<Flag> Bool(std::string name, char shorthand, bool initial, std::string usage);
  std::shared_ptr<Flag> Text(std::string name, char shorthand, std::string initial, std::string usage);
  std::shared_ptr<Flag> Uint32(std::string name, char shorthand, std::uint32_t initial, std::string usage);

  // Adds every flag of other whose name this set does not hold yet; the flags
  // are shared, not copied.
  void AddFlagSet(const FlagSet& other);

  // Parses the arguments (without the program name). The error tells where
  // parsing stopped; the flags before that point are set.
  Status Parse(const std::vector<std::string>& arguments);

  // The flag of that long name, or null.
  std::shared_ptr<Flag> Lookup(std::string_view name) const;

  // One line per flag, sorted by long name: the short letter, the long name,
  // the value type of non-boolean flags, the help text and the default when
  // it is not the type's zero value and not hidden.
  std::string FlagUsages() const;

  const std::string& name() const { return name_; }

  // The flag layer of a configuration group: every flag with its value and
  // whether the command line gave it.
  void VisitAll(const std::function<void(std::string_view name, const nlohmann::json& value, bool changed)>& visit)
      const override;

 private:
  std::shared_ptr<Flag> Add(std::shared_ptr<Flag> flag);
  std::shared_ptr<Flag> Short(char letter) const;

  std::string name_;
  std::vector<std::shared_ptr<Flag>> flags_;  // in the order added
};

}  // namespace tarvo::entry
