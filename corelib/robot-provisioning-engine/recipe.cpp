#include "corelib/robot-provisioning-engine/recipe.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/robot-provisioning-engine/template.h"
#include "corelib/strings/strings.h"

namespace tarvo::robot_provisioning_engine {

namespace {

using nlohmann::json;

// A plain YAML scalar as its JSON value by the YAML core schema.
json PlainScalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    return true;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    return false;
  }
  const bool numeric = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '+' || c == '.' || c == 'e' ||
           c == 'E';
  });
  if (numeric && std::isdigit(static_cast<unsigned char>(text.back())) != 0) {
    std::string number = text.front() == '+' ? text.substr(1) : text;
    // JSON refuses leading zeros ("007" stays text) and a bare leading ".".
    const json parsed = canonical_json::ParseOrDiscarded(number);
    if (!parsed.is_discarded() && parsed.is_number()) {
      return parsed;
    }
  }
  return text;
}

Result<json> ToJSON(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!") {  // quoted
        return json(node.Scalar());
      }
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) {
        auto v = ToJSON(item);
        if (!v) {
          return v;
        }
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& item : node) {
        if (!item.first.IsScalar()) {
          return Fail("yaml: a map key is not a scalar");
        }
        auto v = ToJSON(item.second);
        if (!v) {
          return v;
        }
        out[item.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return json(nullptr);
}

Result<std::string> ScalarString(const YAML::Node& node, std::string_view key) {
  if (!node || node.IsNull()) {
    return std::string();
  }
  if (!node.IsScalar()) {
    return Fail("yaml: cannot decode {} into a string", key);
  }
  return node.Scalar();
}

bool ControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

class dirFS final : public ReadOnlyFS {
 public:
  explicit dirFS(std::string root) : root_(std::move(root)) {}
  Result<std::string> ReadFile(const std::string& path) const override {
    if (!ValidFSPath(path)) {
      return Fail("open {}: invalid argument", path);
    }
    const std::filesystem::path full = std::filesystem::path(root_) / path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec)) {
      return Fail("open {}: file does not exist", path);
    }
    std::ifstream in(full, std::ios::binary);
    if (!in) {
      return Fail("open {}: file does not exist", path);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  std::string root_;
};

}  // namespace

Result<std::string> RecipeDetails::SSHCommand() const { return BuildSSHCommand(*Host); }

std::string StripExtension(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

Result<RecipeDetails> ExtractRecipeDetailsFromYaml(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail("yaml: {}", e.what());
  }
  RecipeDetails details;
  if (!root || root.IsNull()) {
    return details;
  }
  if (!root.IsMap()) {
    return Fail("yaml: the recipe header is not a map");
  }
  try {
    auto description = ScalarString(root["description"], "description");
    if (!description) {
      return Fail(std::move(description).error());
    }
    details.Description = std::move(*description);
    if (const auto host = root["host"]; host && !host.IsNull()) {
      if (!host.IsMap()) {
        return Fail("yaml: host is not a map");
      }
      for (auto [key, field] : {std::pair{"user", &Host::User}, std::pair{"addr", &Host::Address},
                                std::pair{"pass", &Host::Password}}) {
        auto value = ScalarString(host[key], key);
        if (!value) {
          return Fail(std::move(value).error());
        }
        (*details.Host).*field = std::move(*value);
      }
    }
    if (const auto params = root["params"]; params && !params.IsNull()) {
      if (!params.IsMap()) {
        return Fail("yaml: params is not a map");
      }
      for (const auto& item : params) {
        ScriptParam param;
        const auto& decl = item.second;
        if (decl && !decl.IsNull()) {
          if (!decl.IsMap()) {
            return Fail("yaml: the declaration of param {} is not a map", item.first.Scalar());
          }
          if (const auto compulsory = decl["compulsory"]; compulsory && !compulsory.IsNull()) {
            auto value = ToJSON(compulsory);
            if (!value || !value->is_boolean()) {
              return Fail("yaml: compulsory of param {} is not a boolean", item.first.Scalar());
            }
            param.Compulsory = value->get<bool>();
          }
          if (const auto def = decl["default"]; def) {
            auto value = ToJSON(def);
            if (!value) {
              return Fail(std::move(value).error());
            }
            param.Default = std::move(*value);
          }
        }
        details.ParamsRequirements[item.first.Scalar()] = std::move(param);
      }
    }
    if (const auto dependencies = root["dependencies"]; dependencies && !dependencies.IsNull()) {
      if (!dependencies.IsSequence()) {
        return Fail("yaml: dependencies is not a list");
      }
      for (const auto& item : dependencies) {
        if (!item.IsMap()) {
          return Fail("yaml: a dependency is not a map");
        }
        Dependency dependency;
        auto name = ScalarString(item["name"], "name");
        if (!name) {
          return Fail(std::move(name).error());
        }
        dependency.Name = StripExtension(*name);
        if (const auto params = item["params"]; params && !params.IsNull()) {
          auto value = ToJSON(params);
          if (!value) {
            return Fail(std::move(value).error());
          }
          if (!value->is_object()) {
            return Fail("yaml: the params of dependency {} are not a map", dependency.Name);
          }
          dependency.Params = std::move(*value);
        }
        details.Dependencies.push_back(std::move(dependency));
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail("yaml: {}", e.what());
  }
  return details;
}

Result<std::string> ReadRecipeHeader(std::string_view text) {
  const auto lines = SplitLines(text);
  for (const auto line : lines) {
    if (line.size() > kMaxLineLength) {
      return Fail("bufio.Scanner: token too long");
    }
  }
  const auto header = FindHeaderLines(lines);
  std::string yaml;
  for (std::size_t i = 0; i < header.stripped.size(); ++i) {
    if (i > 0) {
      yaml += '\n';
    }
    yaml += header.stripped[i];
  }
  return yaml;
}

bool IsLocalAddress(std::string_view address) {
  const std::string_view trimmed = strings::Trim(address);
  if (trimmed.empty()) {
    return true;
  }
  // An address with a port (host:port or [host]:port) is reached over ssh,
  // also on a loopback host.
  if (trimmed.front() == '[') {
    const auto close = trimmed.find(']');
    if (close != std::string_view::npos && close + 1 < trimmed.size() && trimmed[close + 1] == ':') {
      return false;
    }
  } else if (const auto colon = trimmed.find(':');
             colon != std::string_view::npos && trimmed.find(':', colon + 1) == std::string_view::npos) {
    return false;
  }
  const std::string lower = strings::ToLower(trimmed);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "::1";
}

Result<std::string> BuildSSHCommand(const Host& host) {
  if (IsLocalAddress(host.Address)) {
    return std::string();
  }
  std::string address = host.Address;
  std::string port;
  bool split = false;
  if (const auto colon = address.find(':');
      colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
    split = true;
    port = address.substr(colon + 1);
    address = address.substr(0, colon);
  }
  using Field = std::pair<const char*, const std::string*>;
  for (const auto& [what, value] : {Field{"user", &host.User}, Field{"host", &address}}) {
    if (value->starts_with('-') || ControlCharacter(*value)) {
      return Fail("remote target {} {:?} is not usable: it begins with \"-\" or holds a control character", what,
                  *value);
    }
  }
  if (split && (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
    return Fail("remote target port {:?} is not a number", port);
  }
  std::string command;
  if (!host.Password.empty()) {
    command = "SSHPASS=" + ShellQuote(host.Password) + " sshpass -e ";
  }
  command += "ssh -T -o ConnectTimeout=10 -o StrictHostKeyChecking=accept-new";
  if (!port.empty()) {
    command += " -p " + port;
  }
  command += " -- " + ShellQuote(host.User) + "@" + ShellQuote(address);
  return command;
}

bool ValidFSPath(std::string_view path) {
  if (path.empty()) {
    return false;
  }
  if (path == ".") {
    return true;
  }
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const std::string_view element = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (element.empty() || element == "." || element == "..") {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

std::shared_ptr<ReadOnlyFS> DirFS(std::string directory) { return std::make_shared<dirFS>(std::move(directory)); }

Result<std::string> MemoryFS::ReadFile(const std::string& path) const {
  std::string_view p = path;
  if (p.starts_with("./")) {
    p.remove_prefix(2);
  }
  const auto it = files_.find(std::string(p));
  if (it == files_.end()) {
    return Fail("open {}: file does not exist", path);
  }
  return it->second;
}

void MemoryFS::Put(std::string path, std::string content) {
  if (path.starts_with("./")) {
    path.erase(0, 2);
  }
  files_[std::move(path)] = std::move(content);
}

SourceSet::SourceSet() : memory_(std::make_shared<MemoryFS>()) {}

void SourceSet::AddDir(std::string directory) {
  if (!directory.starts_with('/')) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(directory, ec);
    if (!ec) {
      directory = absolute.lexically_normal().string();
      while (directory.size() > 1 && directory.ends_with('/')) {
        directory.pop_back();
      }
    }
  }
  sources_.push_back({"dir:" + directory, DirFS(directory)});
}

void SourceSet::AddFS(std::string name, std::shared_ptr<ReadOnlyFS> fs) {
  sources_.push_back({"fs:" + (name.empty() ? std::string("fs") : std::move(name)), std::move(fs)});
}

void SourceSet::AddBytes(const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    memory_->Put(path, content);
  }
  if (!memoryAdded_) {
    memoryAdded_ = true;
    sources_.push_back({"memory", memory_});
  }
}

void SourceSet::SetDefaultExtension(std::string extension) {
  if (extension.empty()) {
    return;
  }
  if (!extension.starts_with('.')) {
    extension.insert(extension.begin(), '.');
  }
  defaultExt_ = std::move(extension);
}

Result<SourceSet::Resolved> SourceSet::Resolve(std::string_view identifier) const {
  if (identifier.empty()) {
    return Fail("empty identifier");
  }
  std::string id(identifier);
  if (id.starts_with("./")) {
    id.erase(0, 2);
  }
  std::vector<std::string> candidates;
  const auto slash = id.rfind('/');
  const auto dot = id.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    candidates.push_back(id);
  } else {
    candidates.push_back(id);
    candidates.push_back(id + defaultExt_);
  }
  struct hit {
    std::string source;
    Resolved resolved;
  };
  std::vector<hit> hits;
  for (const auto& source : sources_) {
    for (const auto& candidate : candidates) {
      auto content = source.fs->ReadFile(candidate);
      if (!content && candidate.starts_with("./")) {
        content = source.fs->ReadFile(candidate.substr(2));
      }
      if (!content) {
        continue;
      }
      hits.push_back({source.name, {std::move(*content), candidate}});
      if (duplicatePolicy_ == DuplicatePolicy::DuplicateFirstMatch) {
        return std::move(hits.back().resolved);
      }
    }
  }
  if (hits.empty()) {
    return Fail("recipe not found: {}", identifier);
  }
  if (duplicatePolicy_ != DuplicatePolicy::DuplicateError || hits.size() == 1) {
    return std::move(hits.back().resolved);
  }
  std::string list;
  for (const auto& h : hits) {
    if (!list.empty()) {
      list += ", ";
    }
    list += h.source + ":" + h.resolved.path;
  }
  return Fail("multiple recipes matched {:?}: {}", std::string(identifier), list);
}

}  // namespace tarvo::robot_provisioning_engine
