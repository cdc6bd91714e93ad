#include "corelib/robot-provisioning-engine/compiler.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/robot-provisioning-engine/template.h"
#include "corelib/strings/strings.h"

namespace tarvo::robot_provisioning_engine {

namespace {

using nlohmann::json;

constexpr std::string_view kMarker = "BM_CONFIG_STEP_";

bool ValidRecipeName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// One recipe instance.
struct config {
  std::string name;
  Rendered script;
  RecipeDetails details;
  Params params;
  std::string hash;
  logging::Logger log;
};

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The offsets at which the template's own lines begin (a line break inside a
// value begins none).
std::vector<std::size_t> LineStarts(const Rendered& r) {
  std::vector<std::size_t> starts;
  if (!r.text.empty()) {
    starts.push_back(0);
  }
  for (std::size_t i = 0; i < r.text.size(); ++i) {
    if (r.text[i] == '\n' && !r.fromValue[i] && i + 1 < r.text.size()) {
      starts.push_back(i + 1);
    }
  }
  return starts;
}

// Whether the template's own text at offset begins with the word.
bool LiteralAt(const Rendered& r, std::size_t at, std::string_view word) {
  if (r.text.compare(at, word.size(), word) != 0) {
    return false;
  }
  for (std::size_t i = at; i < at + word.size(); ++i) {
    if (r.fromValue[i]) {
      return false;
    }
  }
  return true;
}

std::size_t SkipBlanks(const Rendered& r, std::size_t at) {
  while (at < r.text.size() && !r.fromValue[at] && (r.text[at] == ' ' || r.text[at] == '\t')) {
    ++at;
  }
  return at;
}

bool HasLineBeginning(const Rendered& r, std::string_view word) {
  for (const auto start : LineStarts(r)) {
    if (LiteralAt(r, SkipBlanks(r, start), word)) {
      return true;
    }
  }
  return false;
}

class defaultScriptCompiler final : public ScriptCompiler {
 public:
  explicit defaultScriptCompiler(logging::Logger log) : log_(std::move(log)) {}

  SourceSet& Sources() { return sourceSet_; }
  void SetShebang(std::string shebang) { shebangLine_ = std::move(shebang); }
  void SetDryRun() { dryRun_ = true; }
  const logging::Logger& Log() const { return log_; }

  Result<ImplementationDetails> CompileImplementationDetails(std::string_view identifier, Params params) override {
    auto configs = buildConfigsFromIdentifier(identifier, std::move(params));
    if (!configs) {
      return Fail(std::move(configs).error());
    }
    return compileImplementationDetailsForConfigs(*configs, SudoStrategy_NonInteractive);
  }
  Result<ImplementationDetails> CompileImplementationDetailsFromBytes(std::string_view name, std::string_view content,
                                                                      Params params) override {
    auto configs = buildConfigsFromBytes(StripExtension(name), content, std::move(params));
    if (!configs) {
      return Fail(std::move(configs).error());
    }
    return compileImplementationDetailsForConfigs(*configs, SudoStrategy_NonInteractive);
  }
  Result<ImplementationDetails> CompileImplementationDetailsFromFS(const ReadOnlyFS& fs, const std::string& path,
                                                                   Params params) override {
    auto content = fs.ReadFile(path);
    if (!content) {
      return Fail(std::move(content).error());
    }
    return CompileImplementationDetailsFromBytes(BaseName(path), *content, std::move(params));
  }
  Result<std::string> CompileScript(std::string_view identifier, Params params) override {
    auto configs = buildConfigsFromIdentifier(identifier, std::move(params));
    if (!configs) {
      return Fail(std::move(configs).error());
    }
    return scriptFor(*configs);
  }
  Result<std::string> CompileScriptFromBytes(std::string_view name, std::string_view content,
                                             Params params) override {
    auto configs = buildConfigsFromBytes(StripExtension(name), content, std::move(params));
    if (!configs) {
      return Fail(std::move(configs).error());
    }
    return scriptFor(*configs);
  }
  Result<std::string> CompileScriptFromFS(const ReadOnlyFS& fs, const std::string& path, Params params) override {
    auto content = fs.ReadFile(path);
    if (!content) {
      return Fail(std::move(content).error());
    }
    return CompileScriptFromBytes(BaseName(path), *content, std::move(params));
  }

 private:
  Result<std::string> scriptFor(const std::vector<config>& configs) {
    auto details = compileImplementationDetailsForConfigs(configs, SudoStrategy_PasswordWhenAvailable);
    if (!details) {
      return Fail(std::move(details).error());
    }
    return scriptWithShebang(*details);
  }

  Result<config> newConfig(std::string name, std::string_view content, Params params) {
    if (!ValidRecipeName(name)) {
      return Fail("invalid recipe name {:?}: letters, digits, \"_\" and \"-\" only", name);
    }
    config c;
    c.name = std::move(name);
    c.log = log_.with({{"configName", c.name}});
    if (!params.is_object()) {
      params = json::object();
    }
    // applyTemplating: one final line feed of a string value goes.
    for (auto& [key, value] : params.items()) {
      if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (text.ends_with('\n')) {
          text.pop_back();
        }
      }
    }
    auto rendered = RenderRecipeTemplate(content, params);
    if (!rendered) {
      c.log.error("error applying script templating", {{"error", rendered.error().what()}});
      return Fail(std::move(rendered).error());
    }
    c.script = std::move(*rendered);
    auto details = [&]() -> Result<RecipeDetails> {
      auto yaml = ReadRecipeHeader(c.script.header);
      if (!yaml) {
        return Fail(std::move(yaml).error());
      }
      return ExtractRecipeDetailsFromYaml(*yaml);
    }();
    if (!details) {
      c.log.error("error adding dependencies for new config", {{"error", details.error().what()}});
      return Fail(std::move(details).error());
    }
    c.details = std::move(*details);
    static constexpr std::pair<const char*, std::string Host::*> kHostParams[] = {
        {"host_user", &Host::User}, {"host_addr", &Host::Address}, {"host_pass", &Host::Password}};
    for (const auto& [param, field] : kHostParams) {
      auto& value = (*c.details.Host).*field;
      if (value.empty()) {
        if (auto it = params.find(param); it != params.end() && it->is_string()) {
          value = it->get<std::string>();
        }
      }
    }
    for (auto& dependency : c.details.Dependencies) {
      if (!dependency.Params) {
        dependency.Params = json::object();
      }
      for (const auto& [param, field] : kHostParams) {
        (void)field;
        if (!dependency.Params->contains(param)) {
          if (auto it = params.find(param); it != params.end() && it->is_string()) {
            (*dependency.Params)[param] = *it;
          }
        }
      }
    }
    // validateParams: defaults count for validation and the hash only.
    for (const auto& [param, requirement] : c.details.ParamsRequirements) {
      if (params.contains(param)) {
        continue;
      }
      if (requirement.Compulsory) {
        auto err = Error(fmt::format("invalid params for config: {}; compulsory param missing: {}", c.name, param));
        c.log.error("error validating params", {{"error", err.what()}});
        return Fail(std::move(err));
      }
      if (requirement.Default) {
        params[param] = *requirement.Default;
      }
    }
    c.hash = c.name + "-" + strings::Md5Hex(canonical_json::LenientDump(params));
    c.params = std::move(params);
    return c;
  }

  Status expand(std::string name, std::string_view content, Params params, std::vector<config>& out,
                std::vector<std::string>& path) {
    if (std::find(path.begin(), path.end(), name) != path.end()) {
      std::string chain;
      for (const auto& p : path) {
        chain += p + " -> ";
      }
      return Fail("dependency cycle: {}{}", chain, name);
    }
    auto c = newConfig(name, content, std::move(params));
    if (!c) {
      return Fail(std::move(c).error());
    }
    path.push_back(name);
    for (const auto& dependency : c->details.Dependencies) {
      auto resolved = resolve(dependency.Name);
      if (!resolved) {
        return Fail(std::move(resolved).error());
      }
      if (auto s = expand(resolved->second, resolved->first, dependency.Params.value_or(json::object()), out, path);
          !s) {
        return s;
      }
    }
    path.pop_back();
    out.push_back(std::move(*c));
    return Ok();
  }

  // The content and the recipe name of an identifier: through the source
  // set, else as a file of the local file system.
  Result<std::pair<std::string, std::string>> resolve(std::string_view identifier) {
    auto resolved = sourceSet_.Resolve(identifier);
    if (resolved) {
      return std::pair{std::move(resolved->content), StripExtension(BaseName(resolved->path))};
    }
    std::error_code ec;
    const std::filesystem::path file{std::string(identifier)};
    if (!identifier.empty() && std::filesystem::is_regular_file(file, ec)) {
      std::ifstream in(file, std::ios::binary);
      if (in) {
        std::ostringstream content;
        content << in.rdbuf();
        return std::pair{content.str(), StripExtension(BaseName(identifier))};
      }
    }
    return Fail(std::move(resolved).error());
  }

  Result<std::vector<config>> buildConfigsFromIdentifier(std::string_view identifier, Params params) {
    auto resolved = resolve(identifier);
    if (!resolved) {
      return Fail(std::move(resolved).error());
    }
    return buildConfigsFromBytes(resolved->second, resolved->first, std::move(params));
  }

  Result<std::vector<config>> buildConfigsFromBytes(std::string name, std::string_view content, Params params) {
    std::vector<config> configs;
    std::vector<std::string> path;
    if (auto s = expand(std::move(name), content, std::move(params), configs, path); !s) {
      return Fail(std::move(s).error());
    }
    return configs;
  }

  // formatScriptWithSudo: the body without its first line, check() and
  // apply() renamed, "sudo " at the start of a line replaced; only the
  // template's own text is touched, never a value.
  Result<std::string> formatScriptWithSudo(const Rendered& r, const std::string& prefix,
                                           const std::string& sudo) {
    std::size_t begin = r.text.size();
    for (std::size_t i = 0; i < r.text.size(); ++i) {
      if (r.text[i] == '\n' && !r.fromValue[i]) {
        begin = i + 1;
        break;
      }
    }
    Rendered body;
    body.text = r.text.substr(begin);
    body.fromValue.assign(r.fromValue.begin() + static_cast<std::ptrdiff_t>(begin), r.fromValue.end());
    const auto starts = LineStarts(body);
    std::size_t nextStart = 0;
    std::string out;
    for (std::size_t i = 0; i < body.text.size();) {
      if (nextStart < starts.size() && starts[nextStart] == i) {
        ++nextStart;
        const std::size_t word = SkipBlanks(body, i);
        if (LiteralAt(body, word, "sudo ")) {
          out.append(body.text, i, word - i);
          out += sudo;
          i = word + 5;
          continue;
        }
      }
      if (LiteralAt(body, i, "check()")) {
        out += prefix + "_check()";
        i += 7;
      } else if (LiteralAt(body, i, "apply()")) {
        out += prefix + "_apply()";
        i += 7;
      } else {
        out += body.text[i];
        ++i;
      }
    }
    for (const auto line : SplitLines(out)) {
      if (line.size() > kMaxLineLength) {
        return Fail("bufio.Scanner: token too long");
      }
    }
    if (!out.empty() && !out.ends_with('\n')) {
      out += '\n';
    }
    return out;
  }

  Result<std::string> compiledScriptWithSudo(const config& c, std::size_t index, const std::string& sudo) {
    std::string prefix = c.hash;
    std::replace(prefix.begin(), prefix.end(), '-', '_');
    auto body = formatScriptWithSudo(c.script, prefix, sudo);
    if (!body) {
      c.log.error("error scanning sudo lines", {{"error", body.error().what()}});
      c.log.error("error formatting script with custom sudo", {{"error", body.error().what()}});
      return Fail(std::move(body).error());
    }
    if (HasLineBeginning(c.script, "check()") && HasLineBeginning(c.script, "apply()")) {
      return *body + "\n" + StepWrapper(index, c.name, prefix, dryRun_);
    }
    return *body;
  }

  Result<ImplementationDetails> compileImplementationDetailsForConfigs(const std::vector<config>& configs,
                                                                       const SudoStrategy& strategy) {
    // groupSequentialSameHostConfigs
    std::vector<std::vector<const config*>> groups;
    std::string groupCommand;
    for (const auto& c : configs) {
      auto command = c.details.SSHCommand();
      if (!command) {
        return Fail(std::move(command).error());
      }
      if (groups.empty() || *command != groupCommand) {
        groups.emplace_back();
        groupCommand = *command;
      }
      groups.back().push_back(&c);
    }
    std::set<std::string> emitted;
    std::size_t index = 0;
    ImplementationDetails details;
    for (const auto& group : groups) {
      const Host& host = *group.front()->details.Host;
      const std::string sudo = strategy(host.Password);
      std::string text;
      for (const config* c : group) {
        if (emitted.contains(c->hash)) {
          log_.debug("skipping adding duplicate config", {{"hash", c->hash}, {"name", c->name}});
          continue;
        }
        log_.debug("adding ordered config to implementation details", {{"configName", c->name}});
        text += "###### " + c->name + " ######\n";
        auto step = compiledScriptWithSudo(*c, index, sudo);
        if (!step) {
          log_.error("error compiling script for implementation details",
                     {{"config", c->name}, {"error", step.error().what()}});
          return Fail(std::move(step).error());
        }
        text += *step;
        if (c != &configs.back()) {
          text += "\n";
        }
        emitted.insert(c->hash);
        ++index;
      }
      const bool blank = strings::Trim(host.Address).empty();
      const bool blankUser = strings::Trim(host.User).empty();
      if (!blank && !IsLocalAddress(host.Address) && blankUser) {
        return Fail("remote target {:?} requires a username", host.Address);
      }
      details.push_back({host.Address, host.User, host.Password, std::move(text)});
    }
    return details;
  }

  Result<std::string> scriptWithShebang(const ImplementationDetails& details) {
    std::string script = shebangLine_ + std::string(kGeneratedCodeComment) + "\n\n";
    for (std::size_t i = 0; i < details.size(); ++i) {
      const auto& detail = details[i];
      auto command = BuildSSHCommand({detail.User, detail.Host, detail.Pass});
      if (!command) {
        return Fail(std::move(command).error());
      }
      if (command->empty()) {
        script += detail.Script;
        continue;
      }
      std::string body;
      if (!detail.Pass.empty()) {
        body += "printf '%s\\n' " + ShellQuote(detail.Pass) + " | sudo -Sv\n\n";
      }
      body += detail.Script;
      for (const auto line : SplitLines(body)) {
        if (line == "ENDSSH") {
          return Fail("remote script for {:?} holds a line \"ENDSSH\", which would end its here-document",
                      detail.Host);
        }
      }
      script += *command + " <<'ENDSSH'\n\n" + body + "ENDSSH\n";
      if (i + 1 < details.size()) {
        script += "\n";
      }
    }
    return script;
  }

  SourceSet sourceSet_;
  std::string shebangLine_ = std::string(kDefaultShebangLine);
  bool dryRun_ = false;
  logging::Logger log_;

  friend Status ApplyOption(ScriptCompiler&, const std::function<void(defaultScriptCompiler&)>&);
};

Status ApplyOption(ScriptCompiler& compiler, const std::function<void(defaultScriptCompiler&)>& fn) {
  auto* c = dynamic_cast<defaultScriptCompiler*>(&compiler);
  if (c == nullptr) {
    return Fail("unable to convert script compiler to default script compiler");
  }
  fn(*c);
  return Ok();
}

}  // namespace

std::string SudoStrategy_NonInteractive(const std::string& /*password*/) { return "sudo -n "; }

std::string SudoStrategy_PasswordWhenAvailable(const std::string& password) {
  if (password.empty()) {
    return "sudo -n ";
  }
  return "printf '%s\\n' " + ShellQuote(password) + " | sudo -S ";
}

std::string StepWrapper(std::size_t index, std::string_view recipe, std::string_view functionPrefix, bool dryRun) {
  const std::string m = fmt::format("{}{}={}: ", kMarker, index, recipe);
  const std::string_view dry = dryRun ? " - DRY RUN ONLY" : "";
  std::string w;
  w += "(\n";
  w += "\tset -e\n";
  w += "\n";
  w += "\tCHANGE_REQUIRED=0\n";
  w += "\n";
  w += fmt::format("\tprintf \"{}CHECKING...\\n\"\n", m);
  w += fmt::format("\t{}_check\n", functionPrefix);
  w += "\tif [ $CHANGE_REQUIRED -eq 0 ]; then\n";
  w += fmt::format("\t\tprintf \"{}UNCHANGED\\n\"\n", m);
  w += "\telse\n";
  w += fmt::format("\t\tprintf \"{}APPLYING...{}\\n\"\n", m, dry);
  if (!dryRun) {
    w += fmt::format("\t\t{}_apply\n", functionPrefix);
  }
  w += fmt::format("\t\tprintf \"{}APPLIED{}\\n\"\n", m, dry);
  w += "\tfi\n";
  w += ")\n";
  w += "\n";
  w += "# Catch any errors from the check apply subshell above and log them with our config step key. We then exit "
       "with the same status.\n";
  w += "exitStatus=$?\n";
  w += "if [ $exitStatus -ne 0 ]; then\n";
  w += fmt::format("\tprintf \"{}FAILED{}\\n\"\n", m, dryRun ? "" : " - exit status: $exitStatus");
  w += "\texit $exitStatus\n";
  w += "fi\n";
  return w;
}

Result<std::unique_ptr<ScriptCompiler>> NewScriptCompilerWithOptions(logging::Logger log,
                                                                     std::vector<CompilerOption> options) {
  std::unique_ptr<ScriptCompiler> compiler = std::make_unique<defaultScriptCompiler>(std::move(log));
  for (const auto& option : options) {
    if (auto s = option(*compiler); !s) {
      return Fail(std::move(s).error());
    }
  }
  return compiler;
}

Result<std::unique_ptr<ScriptCompiler>> NewScriptCompiler(std::string recipesDirectory, std::string shebangLine,
                                                          logging::Logger log, std::vector<CompilerOption> options) {
  options.insert(options.begin(), {WithRecipesFromDir(std::move(recipesDirectory)), WithShebangLine(std::move(shebangLine))});
  return NewScriptCompilerWithOptions(std::move(log), std::move(options));
}

CompilerOption WithRecipesFromDir(std::string directory) {
  return [directory = std::move(directory)](ScriptCompiler& compiler) {
    return ApplyOption(compiler, [&](defaultScriptCompiler& c) {
      c.Sources().AddDir(directory);
      c.Log().info("added recipes source directory", {{"dir", directory}});
    });
  };
}

CompilerOption WithShebangLine(std::string shebang) {
  return [shebang = std::move(shebang)](ScriptCompiler& compiler) {
    return ApplyOption(compiler, [&](defaultScriptCompiler& c) {
      if (!shebang.empty()) {
        c.SetShebang(shebang);
      }
    });
  };
}

CompilerOption WithDryRun() {
  return [](ScriptCompiler& compiler) {
    return ApplyOption(compiler, [](defaultScriptCompiler& c) {
      c.SetDryRun();
      c.Log().info("script compiler dry run option added");
    });
  };
}

}  // namespace tarvo::robot_provisioning_engine
