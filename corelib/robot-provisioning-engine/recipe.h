// Recipes: the header a recipe declares (target host, parameters,
// dependencies), the address rule that tells a local host from a remote one,
// the ssh command that reaches a remote one, and the set of sources recipes
// are found in by name.
//
// A recipe is a POSIX shell script, normally "<name>.target", whose first
// run of comment lines is a YAML header:
//
//   #!/usr/bin/env sh
//   # description: Installs packages
//   # host:
//   #   user: {{ host_user }}
//   #   addr: {{ host_addr }}
//   #   pass: {{ host_pass }}
//   # params:
//   #   package: {compulsory: True}
//   # dependencies:
//   #   - name: mkdir
//   #     params: {directory: /etc/apt/keyrings}
//   check() { ... }
//   apply() { ... }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::robot_provisioning_engine {

// The header's "host": empty fields mean the local host.
struct Host {
  std::string User;      // "user"
  std::string Address;   // "addr": host name or address, optionally ":" and a port
  std::string Password;  // "pass"
};

struct ScriptParam {
  bool Compulsory = false;               // "compulsory"
  std::optional<nlohmann::json> Default;  // "default", any YAML value
};

struct Dependency {
  std::string Name;                      // "name", without extension
  std::optional<nlohmann::json> Params;  // "params": an object when present
};

struct RecipeDetails {
  std::string Description;
  std::shared_ptr<robot_provisioning_engine::Host> Host = std::make_shared<robot_provisioning_engine::Host>();  // never null
  std::map<std::string, ScriptParam> ParamsRequirements;
  std::vector<Dependency> Dependencies;

  // The ssh command that reaches the header's host, empty for a local host
  // (see BuildSSHCommand).
  Result<std::string> SSHCommand() const;
};

// Decodes the header's YAML ("True" and "False" are booleans). Dependency
// names lose their extension ("apt.target" is "apt", "a.b/c" stays).
Result<RecipeDetails> ExtractRecipeDetailsFromYaml(std::string_view yaml);

// The YAML text of the header of a (rendered) recipe, by the header rule of
// FindHeaderLines. A line longer than kMaxLineLength fails.
Result<std::string> ReadRecipeHeader(std::string_view text);

// Whether an address means this host: blank, or (without a port)
// "127.0.0.1", "localhost" or "::1" in any letter case.
bool IsLocalAddress(std::string_view address);

// The name without the extension: the part from the last "." after the last
// "/" is removed.
std::string StripExtension(std::string_view name);

// The command that runs a shell on a remote host, reading the script from
// standard input, or empty for a local address:
//
//   [SSHPASS='<pw>' sshpass -e ]ssh -T -o ConnectTimeout=10
//     -o StrictHostKeyChecking=accept-new [-p <port>] -- '<user>'@'<host>'
//
// The address is split at ":" into host and port when that gives exactly
// two parts. The password reaches sshpass through the environment of that
// one command, never its command line. User and host are one quoted word
// each; a user or host that begins with "-" or holds a control character,
// and a port that is not all digits, are refused (ssh would read them as
// options).
Result<std::string> BuildSSHCommand(const Host& host);

// A read-only file system recipes are read from.
class ReadOnlyFS {
 public:
  virtual ~ReadOnlyFS() = default;
  // The content of the file at a relative, slash-separated path; fails for a
  // missing file and for a path that is not valid ("..", absolute, empty
  // elements).
  virtual Result<std::string> ReadFile(const std::string& path) const = 0;
};

// The files below a directory.
std::shared_ptr<ReadOnlyFS> DirFS(std::string directory);

// Files held in memory; a path may begin with "./".
class MemoryFS final : public ReadOnlyFS {
 public:
  Result<std::string> ReadFile(const std::string& path) const override;
  void Put(std::string path, std::string content);
  bool Empty() const { return files_.empty(); }

 private:
  std::map<std::string, std::string> files_;
};

// Whether a path is a valid relative path of a file system: not empty, no
// leading or trailing "/", no empty, "." or ".." element.
bool ValidFSPath(std::string_view path);

enum class DuplicatePolicy { DuplicateFirstMatch = 0, DuplicateLastMatch = 1, DuplicateError = 2 };

// Where recipes are found by name, searched in the order the sources were
// added.
class SourceSet {
 public:
  SourceSet();

  // A directory; a relative one is made absolute against the working
  // directory. Its source name is "dir:" and the directory.
  void AddDir(std::string directory);
  // A file system named "fs:" and the name ("fs" when empty).
  void AddFS(std::string name, std::shared_ptr<ReadOnlyFS> fs);
  // Files into the memory source (a leading "./" removed, an equal path
  // replaced); the source "memory" joins the order the first time.
  void AddBytes(const std::map<std::string, std::string>& files);
  // "" is ignored; a "." is put in front when missing.
  void SetDefaultExtension(std::string extension);
  void SetDuplicatePolicy(DuplicatePolicy policy) { duplicatePolicy_ = policy; }

  struct Resolved {
    std::string content;
    std::string path;  // the candidate that was found
  };
  // The recipe an identifier names: "apt" tries "apt", then "apt.target",
  // in each source in turn. Errors: "empty identifier", "recipe not found:
  // <identifier>", "multiple recipes matched "<identifier>": <source>:<path>, ...".
  Result<Resolved> Resolve(std::string_view identifier) const;

 private:
  struct sourceEntry {
    std::string name;
    std::shared_ptr<ReadOnlyFS> fs;
  };
  std::vector<sourceEntry> sources_;
  std::shared_ptr<MemoryFS> memory_;
  bool memoryAdded_ = false;
  std::string defaultExt_ = ".target";
  DuplicatePolicy duplicatePolicy_ = DuplicatePolicy::DuplicateFirstMatch;
};

}  // namespace tarvo::robot_provisioning_engine
