#include "main/flags.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"

namespace tarvo::entry {

namespace {

Result<std::uint32_t> ParseUint32(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("invalid unsigned 32-bit value \"{}\"", text);
  }
  return static_cast<std::uint32_t>(value);
}

bool IsZero(const Flag::Value& value) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v.empty();
        } else {
          return v == V{};
        }
      },
      value);
}

}  // namespace

std::string Flag::type_name() const {
  if (std::holds_alternative<std::string>(value_)) {
    return "string";
  }
  if (std::holds_alternative<std::uint32_t>(value_)) {
    return "uint32";
  }
  return "";
}

Status Flag::Set(std::string_view text) {
  if (std::holds_alternative<bool>(value_)) {
    auto parsed = strings::ParseBool(text);
    if (!parsed) {
      return Fail(std::move(parsed.error()));
    }
    value_ = *parsed;
  } else if (std::holds_alternative<std::uint32_t>(value_)) {
    auto parsed = ParseUint32(text);
    if (!parsed) {
      return Fail(std::move(parsed.error()));
    }
    value_ = *parsed;
  } else {
    value_ = std::string(text);
  }
  changed_ = true;
  return Ok();
}

std::shared_ptr<Flag> FlagSet::Add(std::shared_ptr<Flag> flag) {
  flags_.push_back(flag);
  return flag;
}

std::shared_ptr<Flag> FlagSet::Bool(std::string name, char shorthand, bool initial, std::string usage) {
  return Add(std::make_shared<Flag>(std::move(name), shorthand, initial, std::move(usage)));
}

std::shared_ptr<Flag> FlagSet::Text(std::string name, char shorthand, std::string initial, std::string usage) {
  return Add(std::make_shared<Flag>(std::move(name), shorthand, std::move(initial), std::move(usage)));
}

std::shared_ptr<Flag> FlagSet::Uint32(std::string name, char shorthand, std::uint32_t initial, std::string usage) {
  return Add(std::make_shared<Flag>(std::move(name), shorthand, initial, std::move(usage)));
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& flag : other.flags_) {
    if (Lookup(flag->name()) == nullptr) {
      flags_.push_back(flag);
    }
  }
}

std::shared_ptr<Flag> FlagSet::Lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name() == name) {
      return flag;
    }
  }
  return nullptr;
}

std::shared_ptr<Flag> FlagSet::Short(char letter) const {
  for (const auto& flag : flags_) {
    if (flag->shorthand() != 0 && flag->shorthand() == letter) {
      return flag;
    }
  }
  return nullptr;
}

Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  auto set = [](Flag& flag, std::string_view value, std::string_view named) -> Status {
    if (auto st = flag.Set(value); !st) {
      return Fail(st.error(), "invalid argument for flag {}", named);
    }
    return Ok();
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-') {
      continue;  // not a flag
    }
    if (argument == "--") {
      return Ok();
    }
    const bool has_next = i + 1 < arguments.size();
    if (argument[1] == '-') {
      const std::string_view body = std::string_view(argument).substr(2);
      const std::size_t equals = body.find('=');
      const std::string_view name = body.substr(0, equals);
      auto flag = Lookup(name);
      if (flag == nullptr || name.empty()) {
        return Fail("unknown flag: --{}", name);
      }
      const std::string named = "--" + std::string(name);
      if (equals != std::string_view::npos) {
        if (auto st = set(*flag, body.substr(equals + 1), named); !st) {
          return st;
        }
      } else if (flag->is_bool()) {
        (void)flag->Set("true");
      } else if (has_next) {
        if (auto st = set(*flag, arguments[++i], named); !st) {
          return st;
        }
      } else {
        return Fail("flag needs an argument: --{}", name);
      }
      continue;
    }
    // One or more short letters; a letter that takes a value ends the group.
    std::string_view letters = std::string_view(argument).substr(1);
    while (!letters.empty()) {
      const char letter = letters.front();
      auto flag = Short(letter);
      if (flag == nullptr) {
        return Fail("unknown shorthand flag: '{}' in {}", letter, argument);
      }
      const std::string_view rest = letters.substr(1);
      const std::string named = std::string("-") + letter;
      if (!rest.empty() && rest.front() == '=') {
        if (auto st = set(*flag, rest.substr(1), named); !st) {
          return st;
        }
        break;
      }
      if (flag->is_bool()) {
        (void)flag->Set("true");
        letters = rest;
        continue;
      }
      if (!rest.empty() || has_next) {
        if (auto st = set(*flag, !rest.empty() ? rest : std::string_view(arguments[++i]), named); !st) {
          return st;
        }
      } else {
        return Fail("flag needs an argument: -{}", letter);
      }
      break;
    }
  }
  return Ok();
}

std::string FlagSet::FlagUsages() const {
  std::vector<std::shared_ptr<Flag>> sorted = flags_;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  for (const auto& flag : sorted) {
    Line line;
    line.head = flag->shorthand() != 0 ? fmt::format("  -{}, --{}", flag->shorthand(), flag->name())
                                       : fmt::format("      --{}", flag->name());
    if (const std::string type = flag->type_name(); !type.empty()) {
      line.head += " " + type;
    }
    line.usage = flag->usage();
    if (!flag->default_hidden() && !IsZero(flag->default_value())) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              line.usage += fmt::format(" (default \"{}\")", v);
            } else if constexpr (std::is_same_v<V, bool>) {
              line.usage += fmt::format(" (default {})", v ? "true" : "false");
            } else {
              line.usage += fmt::format(" (default {})", v);
            }
          },
          flag->default_value());
    }
    width = std::max(width, line.head.size());
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    out += line.head + std::string(width - line.head.size() + 3, ' ') + line.usage + "\n";
  }
  return out;
}

void FlagSet::VisitAll(
    const std::function<void(std::string_view name, const nlohmann::json& value, bool changed)>& visit) const {
  for (const auto& flag : flags_) {
    const nlohmann::json value = std::visit([](const auto& v) { return nlohmann::json(v); }, flag->value());
    visit(flag->name(), value, flag->changed());
  }
}

}  // namespace tarvo::entry
