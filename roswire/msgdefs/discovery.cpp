// Discovery of the ROS packages under the package-path roots and of their
// definition files.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <pugixml.hpp>

#include "corelib/glob/glob.h"
#include "roswire/msgdefs/context.h"

namespace tarvo::msgdefs {

namespace {

// The names in a directory, in byte order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A directory itself, not a link to one.
bool IsDirectoryNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory, following links, as globbing treats the directories it
// descends through.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) {
    return name;
  }
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::optional<ROSPackage> ReadPackageXML(const std::string& path) {
  pugi::xml_document doc;
  // Blank text is kept: the name is not trimmed.
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return std::nullopt;
  }
  ROSPackage package;
  const pugi::xml_node name = doc.document_element().child("name");
  for (pugi::xml_node text = name.first_child(); text; text = text.next_sibling()) {
    if (text.type() == pugi::node_pcdata || text.type() == pugi::node_cdata) {
      package.Name += text.value();
    }
  }
  return package;
}

bool HasGlobMeta(std::string_view component) {
  return component.find_first_of("*?[{\\") != std::string_view::npos;
}

// The paths that a glob pattern matches, component by component: a
// component without glob characters is taken as it stands, one with them is
// matched against the names of each directory reached so far. nullopt when a
// component does not compile.
std::optional<std::vector<std::string>> GlobPaths(std::string_view pattern) {
  std::vector<std::string> current = {pattern.starts_with('/') ? "/" : ""};
  std::vector<std::string_view> components;
  for (std::size_t start = 0; start <= pattern.size();) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) {
      end = pattern.size();
    }
    if (end > start) {
      components.push_back(pattern.substr(start, end - start));
    }
    start = end + 1;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    std::vector<std::string> next;
    if (!HasGlobMeta(components[i])) {
      for (const std::string& base : current) {
        std::string path = Join(base, std::string(components[i]));
        if (last ? Exists(path) : IsDirectory(path)) {
          next.push_back(std::move(path));
        }
      }
    } else {
      Result<glob::Glob> matcher = glob::Compile(components[i], "/");
      if (!matcher) {
        return std::nullopt;
      }
      for (const std::string& base : current) {
        const std::optional<std::vector<std::string>> names = ListDirectory(base.empty() ? "." : base);
        if (!names) {
          continue;
        }
        for (const std::string& name : *names) {
          if (!matcher->Match(name)) {
            continue;
          }
          std::string path = Join(base, name);
          if (last || IsDirectory(path)) {
            next.push_back(std::move(path));
          }
        }
      }
    }
    current = std::move(next);
  }
  return current;
}

// Indexes the definitions of one package directory into out.
void IndexPackage(const std::string& dir, const std::string& package, std::string_view kind,
                  std::map<std::string, std::string>& out) {
  const std::string pattern = fmt::format("{}/*.{}", Join(dir, std::string(kind)), kind);
  const std::optional<std::vector<std::string>> paths = GlobPaths(pattern);
  if (!paths) {
    return;
  }
  const std::size_t suffix = kind.size() + 1;
  for (const std::string& path : *paths) {
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    out[fmt::format("{}/{}", package, base.substr(0, base.size() - suffix))] = path;
  }
}

// Walks one root depth first in lexical order. A package whose
// "package.xml" does not parse ends the walk of the root.
void WalkRoot(const std::string& root, std::string_view kind, std::map<std::string, std::string>& out) {
  if (!IsDirectoryNoFollow(root)) {
    return;
  }
  // Directories still to visit; the next one is at the back.
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const std::optional<std::vector<std::string>> names = ListDirectory(dir);
    if (!names) {
      continue;
    }
    if (std::binary_search(names->begin(), names->end(), "package.xml")) {
      const std::optional<ROSPackage> package = ReadPackageXML(Join(dir, "package.xml"));
      if (!package) {
        return;
      }
      IndexPackage(dir, package->Name, kind, out);
      continue;
    }
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      std::string path = Join(dir, *it);
      if (IsDirectoryNoFollow(path)) {
        pending.push_back(std::move(path));
      }
    }
  }
}

}  // namespace

std::map<std::string, std::string> findPackages(std::string_view kind, const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  for (const std::string& root : roots) {
    WalkRoot(root, kind, out);
  }
  return out;
}

std::shared_ptr<PkgContext> NewPkgContext(const std::vector<std::string>& roots) {
  std::shared_ptr<PkgContext> ctx(new PkgContext());
  ctx->msgPathMap_ = findPackages("msg", roots);
  ctx->srvPathMap_ = findPackages("srv", roots);
  ctx->actionPathMap_ = findPackages("action", roots);
  return ctx;
}

}  // namespace tarvo::msgdefs
