#include "internal/flow/engine/definition/definition.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/shared/resource_path.h"
#include "internal/flow/types/json_tree.h"

namespace tarvo::flow::engine::definition {
namespace {

using nlohmann::json;

Error TypeError(const json& j, std::string_view into, std::string_view field) {
  return types::FieldTypeError(j, field, into);
}

// The member for key: the exact key first, else the first one that matches
// without regard to letter case. Null members count as absent.
const json* Member(const json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) {
    return it->is_null() ? nullptr : &*it;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (tarvo::strings::EqualFold(k, key)) {
      return it->is_null() ? nullptr : &*it;
    }
  }
  return nullptr;
}

Status ReadString(const json& object, std::string_view key, std::string& out) {
  const json* m = Member(object, key);
  if (m == nullptr) {
    return Ok();
  }
  if (!m->is_string()) {
    return Fail(TypeError(*m, "string", key));
  }
  out = m->get<std::string>();
  return Ok();
}

Status ReadBool(const json& object, std::string_view key, bool& out) {
  const json* m = Member(object, key);
  if (m == nullptr) {
    return Ok();
  }
  if (!m->is_boolean()) {
    return Fail(TypeError(*m, "bool", key));
  }
  out = m->get<bool>();
  return Ok();
}

Result<std::vector<std::string>> ReadStrings(const json& list, std::string_view key) {
  if (!list.is_array()) {
    return Fail(TypeError(list, "[]string", key));
  }
  std::vector<std::string> out;
  for (const json& e : list) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) {
      return Fail(TypeError(e, "string", key));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<types::FlowSignal> ReadSignal(const json& j) {
  types::FlowSignal signal;
  if (!j.is_object()) {
    return Fail(TypeError(j, "FlowSignal", "signals"));
  }
  if (const json* e = Member(j, "entry")) {
    auto entry = ReadStrings(*e, "entry");
    if (!entry) {
      return Fail(entry.error());
    }
    signal.Entry = std::move(*entry);
  }
  if (const json* a = Member(j, "args")) {
    auto args = ReadStrings(*a, "args");
    if (!args) {
      return Fail(args.error());
    }
    signal.Args = std::move(*args);
  }
  return signal;
}

Result<std::shared_ptr<Manifest>> ManifestFromTree(const json& root) {
  if (!root.is_object()) {
    return Fail(TypeError(root, "Manifest", "(document)"));
  }
  auto manifest = std::make_shared<Manifest>();
  if (const json* m = Member(root, "main")) {
    auto main = ReadStrings(*m, "main");
    if (!main) {
      return Fail(main.error());
    }
    manifest->MainValue = std::move(*main);
  }
  if (const json* s = Member(root, "signals")) {
    if (!s->is_object()) {
      return Fail(TypeError(*s, "map[string]FlowSignal", "signals"));
    }
    std::map<std::string, types::FlowSignal> signals;
    for (auto it = s->begin(); it != s->end(); ++it) {
      if (it->is_null()) {
        signals[it.key()] = {};
        continue;
      }
      auto signal = ReadSignal(*it);
      if (!signal) {
        return Fail(signal.error());
      }
      signals[it.key()] = std::move(*signal);
    }
    manifest->SignalsValue = std::move(signals);
  }
  if (const json* a = Member(root, "arguments")) {
    if (!a->is_object()) {
      return Fail(TypeError(*a, "map[string]FlowArgumentDefinition", "arguments"));
    }
    std::map<std::string, types::FlowArgumentDefinition> arguments;
    for (auto it = a->begin(); it != a->end(); ++it) {
      types::FlowArgumentDefinition arg;
      if (!it->is_null()) {
        if (!it->is_object()) {
          return Fail(TypeError(*it, "FlowArgumentDefinition", "arguments"));
        }
        if (Status st = ReadString(*it, "type", arg.Type); !st) {
          return Fail(st.error());
        }
        if (Status st = ReadString(*it, "description", arg.Description); !st) {
          return Fail(st.error());
        }
        if (const json* d = Member(*it, "default")) {
          auto value = types::GenericFromTree(*d);
          if (!value) {
            return Fail(value.error());
          }
          arg.Default = std::move(*value);
        }
      }
      arguments[it.key()] = std::move(arg);
    }
    manifest->ArgumentsValue = std::move(arguments);
  }
  if (const json* r = Member(root, "resources")) {
    if (!r->is_array()) {
      return Fail(TypeError(*r, "[]SourceDefinition", "resources"));
    }
    for (const json& e : *r) {
      auto source = std::make_shared<SourceDefinition>();
      if (!e.is_null()) {
        if (!e.is_object()) {
          return Fail(TypeError(e, "SourceDefinition", "resources"));
        }
        for (auto [key, field] : {std::pair{"path", &source->PathValue}, std::pair{"provider", &source->ProviderValue},
                                  std::pair{"runtime", &source->RuntimeValue}}) {
          if (Status st = ReadString(e, key, *field); !st) {
            return Fail(st.error());
          }
        }
        if (const json* o = Member(e, "options")) {
          if (!o->is_array()) {
            return Fail(TypeError(*o, "RawRuntimeOptions", "options"));
          }
          for (const json& option : *o) {
            auto value = types::GenericFromTree(option);
            if (!value) {
              return Fail(value.error());
            }
            source->OptionsValue.push_back(std::move(*value));
          }
        }
      }
      manifest->ResourcesValue.push_back(std::move(source));
    }
  }
  if (const json* o = Member(root, "options")) {
    if (!o->is_object()) {
      return Fail(TypeError(*o, "FlowManifestOptions", "options"));
    }
    if (Status st = ReadBool(*o, "allowMultipleInstances", manifest->OptionsValue.AllowMultipleInstances); !st) {
      return Fail(st.error());
    }
  }
  return manifest;
}

Result<Resource> ResourceFromTree(const json& j) {
  Resource res;
  if (j.is_null()) {
    return res;
  }
  if (!j.is_object()) {
    return Fail(TypeError(j, "Resource", "resources"));
  }
  for (auto [key, field] : {std::pair{"hash", &res.Hash}, std::pair{"path", &res.Path},
                            std::pair{"contentLink", &res.ContentLink}, std::pair{"type", &res.Type},
                            std::pair{"data", &res.Data}}) {
    if (Status st = ReadString(j, key, *field); !st) {
      return Fail(st.error());
    }
  }
  if (const json* s = Member(j, "size")) {
    if (!s->is_number_unsigned() && !(s->is_number_integer() && s->get<std::int64_t>() >= 0)) {
      return Fail(TypeError(*s, "uint64", "size"));
    }
    res.Size = s->get<std::uint64_t>();
  }
  return res;
}

Result<DefinitionPtr> DefinitionFromTree(const json& j) {
  if (j.is_null()) {
    return DefinitionPtr();
  }
  if (!j.is_object()) {
    return Fail(TypeError(j, "Definition", "(document)"));
  }
  auto def = std::make_shared<Definition>();
  if (Status st = ReadString(j, "name", def->Name); !st) {
    return Fail(st.error());
  }
  if (Status st = ReadBool(j, "autostart", def->Autostart); !st) {
    return Fail(st.error());
  }
  if (Status st = ReadBool(j, "IsProtected", def->IsProtected); !st) {
    return Fail(st.error());
  }
  if (const json* r = Member(j, "resources")) {
    if (!r->is_object()) {
      return Fail(TypeError(*r, "map[string]Resource", "resources"));
    }
    for (auto it = r->begin(); it != r->end(); ++it) {
      auto res = ResourceFromTree(*it);
      if (!res) {
        return Fail(res.error());
      }
      def->Resources[it.key()] = std::move(*res);
    }
  }
  return def;
}

Result<std::shared_ptr<Manifest>> ParseManifestResource(const Context& ctx, const Resource& resource) {
  auto content = Definition::GetData(ctx, resource);
  if (!content) {
    return Fail(content.error().wrap("manifest has not been fetched yet"));
  }
  auto manifest = ParseManifestDocument(*content);
  if (!manifest) {
    return Fail(manifest.error().wrap("failed to unmarshal manifest content"));
  }
  return manifest;
}

// Expands the nested manifests of manifest in place; expanded is shared by
// the whole expansion, so each nested manifest expands once and cycles end.
Status CompileManifestResources(const Context& ctx, const Definition& def, Manifest& manifest,
                                std::set<std::string>& expanded) {
  std::vector<std::shared_ptr<SourceDefinition>> out;
  for (const auto& source : manifest.ResourcesValue) {
    if (source->ProviderValue != kManifestProvider) {
      out.push_back(source);
      continue;
    }
    const std::string& key = source->PathValue;
    if (expanded.contains(key)) {
      continue;
    }
    auto it = def.Resources.find(key);
    if (it == def.Resources.end()) {
      return Fail("manifest resource is not registered in definition resources");
    }
    auto nested = ParseManifestResource(ctx, it->second);
    if (!nested) {
      return Fail(nested.error().wrap("manifest has not been fetched yet"));
    }
    expanded.insert(key);
    if (Status st = CompileManifestResources(ctx, def, **nested, expanded); !st) {
      return st;
    }
    out.insert(out.end(), (*nested)->ResourcesValue.begin(), (*nested)->ResourcesValue.end());
  }
  manifest.ResourcesValue = std::move(out);
  return Ok();
}

Result<json> ParseTree(std::string_view text) { return types::ParseJSONText(text); }

}  // namespace

std::map<std::string, types::FlowArgumentDefinition> Manifest::Arguments() {
  return ArgumentsValue.value_or(std::map<std::string, types::FlowArgumentDefinition>{});
}

Result<types::FlowSignal> Manifest::MainEntrypoint() {
  if (SignalsValue) {
    if (auto it = SignalsValue->find("main"); it != SignalsValue->end()) {
      return it->second;
    }
  }
  if (MainValue) {
    return types::FlowSignal{*MainValue, {}};
  }
  return Fail("manifest is missing a \"main\" signal");
}

std::vector<std::shared_ptr<types::FlowSourceDefinition>> Manifest::Resources() {
  return {ResourcesValue.begin(), ResourcesValue.end()};
}

std::optional<types::FlowSignal> Manifest::Signal(const std::string& name) {
  if (!SignalsValue) {
    return std::nullopt;
  }
  auto it = SignalsValue->find(name);
  if (it == SignalsValue->end()) {
    return std::nullopt;
  }
  return it->second;
}

Result<std::shared_ptr<Manifest>> ParseManifestDocument(std::string_view text) {
  auto tree = ParseTree(text);
  if (!tree) {
    return Fail(tree.error());
  }
  return ManifestFromTree(*tree);
}

Result<std::string> Definition::GetData(const Context& ctx, const Resource& resource) {
  if (!resource.Data.empty()) {
    return resource.Data;
  }
  if (resource.Hash.empty()) {
    return Fail("resource hash is empty");
  }
  if (!shared::IsResourceDigest(resource.Hash)) {
    return Fail(Errorf("invalid resource digest \"{}\"", resource.Hash).wrap("source has not been fetched yet"));
  }
  const std::string path = shared::GetResourcePath(ctx) + "/" + resource.Hash;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(Errorf("open {}: {}", path, std::strerror(errno)).wrap("source has not been fetched yet"));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return Fail(Errorf("read {}: input/output error", path).wrap("source has not been fetched yet"));
  }
  return content;
}

Result<std::shared_ptr<types::FlowManifest>> Definition::Manifest(const Context& ctx) {
  const Resource* found = nullptr;
  for (const auto& [key, res] : Resources) {
    if (res.Type == kManifestType) {
      found = &res;
      break;
    }
  }
  if (found == nullptr) {
    return Fail("no manifest found");
  }
  auto manifest = ParseManifestResource(ctx, *found);
  if (!manifest) {
    return Fail(manifest.error());
  }
  std::set<std::string> expanded;
  if (Status st = CompileManifestResources(ctx, *this, **manifest, expanded); !st) {
    return Fail(st.error());
  }
  return std::shared_ptr<types::FlowManifest>(std::move(*manifest));
}

Result<std::size_t> Definition::GetSourceContent(const Context& ctx, const std::string& key,
                                                 std::string& buffer) const {
  auto it = Resources.find(key);
  if (it == Resources.end()) {
    return Fail("couldn't find resource: {}", key);
  }
  auto content = GetData(ctx, it->second);
  if (!content) {
    return Fail(content.error().wrap(fmt::format("could not get source content for path '{}'", key)));
  }
  buffer += *content;
  return buffer.size();
}

Result<std::string> Definition::GetSourceContent(const Context& ctx, const std::string& key) {
  std::string buffer;
  auto n = std::as_const(*this).GetSourceContent(ctx, key, buffer);
  if (!n) {
    return Fail(n.error());
  }
  return buffer;
}

types::FlowLoaderPtr Definition::NewFlowLoader(types::HostAccessorPtr host, const logging::Logger& log,
                                               const std::string& instance_id, const std::string& flow_id,
                                               bool tracing, tracer::ProviderPtr provider) {
  loader::LoaderOptions options;
  options.host = std::move(host);
  options.definition = shared_from_this();
  options.log = log;
  options.instanceID = instance_id;
  options.flowID = flow_id;
  options.tracing = tracing;
  options.tracerProvider = std::move(provider);
  return loader::Loader::New(std::move(options));
}

Result<DefinitionPtr> ParseDefinition(std::string_view text) {
  auto tree = ParseTree(text);
  if (!tree) {
    return Fail(tree.error());
  }
  return DefinitionFromTree(*tree);
}

Result<std::map<std::string, DefinitionPtr>> ParseDefinitions(std::string_view text) {
  auto tree = ParseTree(text);
  if (!tree) {
    return Fail(tree.error());
  }
  if (!tree->is_object()) {
    return Fail(TypeError(*tree, "map[string]*Definition", "(document)"));
  }
  std::map<std::string, DefinitionPtr> out;
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    auto def = DefinitionFromTree(*it);
    if (!def) {
      return Fail(def.error());
    }
    out[it.key()] = std::move(*def);
  }
  return out;
}

}  // namespace tarvo::flow::engine::definition
